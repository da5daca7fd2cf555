"""Run by test_dask_faults.py in a process of its own, on a LocalCluster of
two worker processes, with the scenario named on the command line:

forest    the first worker to start growing trees is killed (SIGKILL) at that
          moment; prints whether the kill happened, the killed process, the
          worker processes after the fit, and whether the model equals the
          local fit;
boosting  a worker is killed after a few rounds of a boosting fit; prints
          the error the fit raised and what the estimator holds after it;
parts     a worker is killed in the middle of a binned boosting fit on a
          Dask array, its rows in parts on the workers; prints the error, if
          any, and whether the model is the local fit's;
forest parts  the same for a binned forest.

Output: one JSON line."""

import json
import os
import signal
import sys

import distributed
import numpy as np
from sklearn.datasets import make_classification

import qmv.dask
from qmv import RandomForestClassifier, _qmv_engine
from qmv.dask import TREES_KEY, DaskGradientBoostingRegressor, DaskRandomForestClassifier


class KillWhenTreesStart(distributed.WorkerPlugin):
    """Kills its worker's process as a task growing trees starts executing,
    on the first worker of the cluster to get there, once."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).startswith(TREES_KEY):
            return
        try:
            fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        os.kill(os.getpid(), signal.SIGKILL)


def forest(client, marker):
    X, y = make_classification(n_samples=400, n_features=10, n_informative=5,
                               n_classes=3, random_state=1)
    settings = {"n_estimators": 12, "max_depth": 5, "oob_score": True, "random_state": 4,
                "n_jobs": 1}
    before = sorted(client.run(os.getpid).values())
    client.register_plugin(KillWhenTreesStart(marker))
    remote = DaskRandomForestClassifier(client=client, **settings).fit(X, y)
    local = RandomForestClassifier(**settings).fit(X, y)
    after = sorted(client.run(os.getpid).values())
    killed = int(open(marker).read()) if os.path.exists(marker) else None
    return {
        "killed": killed,
        "workers_before": before,
        "workers_after": after,
        "same_model": _qmv_engine.dump(remote.native_model_) == _qmv_engine.dump(local.native_model_),
        "same_predictions": bool(np.array_equal(remote.predict_proba(X), local.predict_proba(X))),
    }


def boosting(client, marker):
    X = np.random.default_rng(0).normal(size=(300, 6))
    y = X[:, 0] - 2.0 * X[:, 3]
    estimator = DaskGradientBoostingRegressor(n_estimators=30, max_depth=3, random_state=0,
                                              client=client)
    estimator.fit(X, y)
    before = _qmv_engine.dump(estimator.native_model_)
    victim = max(client.run(os.getpid).values())
    choose = qmv.dask._qmv_engine.choose_depth_splits
    calls = []

    def choose_then_kill(scans):
        calls.append(1)
        if len(calls) == 5:
            os.kill(victim, signal.SIGKILL)
        return choose(scans)

    qmv.dask._qmv_engine.choose_depth_splits = choose_then_kill
    try:
        estimator.set_params(n_estimators=40).fit(X, y)
        error = None
    except Exception as e:  # what the fit raised is the result
        error = {"type": type(e).__name__, "message": str(e)}
    return {
        "error": error,
        "kept_model": _qmv_engine.dump(estimator.native_model_) == before,
        "n_estimators_": estimator.n_estimators_,
    }


def parts(client, marker, forest=False):
    import dask.array as da

    import qmv._dask_parts

    from qmv import GradientBoostingRegressor, RandomForestRegressor
    from qmv.dask import DaskRandomForestRegressor

    X = np.random.default_rng(0).normal(size=(3000, 6))
    y = X[:, 0] - 2.0 * X[:, 3]
    Xd, yd = da.from_array(X, chunks=(1000, 6)), da.from_array(y, chunks=1000)
    if forest:
        settings = dict(n_estimators=12, max_depth=6, max_bins=31, oob_score=True, random_state=0)
        local_cls, dask_cls = RandomForestRegressor, DaskRandomForestRegressor
    else:
        settings = dict(n_estimators=30, max_depth=3, max_bins=31, subsample=0.8, random_state=0)
        local_cls, dask_cls = GradientBoostingRegressor, DaskGradientBoostingRegressor
    estimator = dask_cls(client=client, **settings)
    before_pids = sorted(client.run(os.getpid).values())
    victim = max(before_pids)
    drive = qmv._dask_parts.drive

    def drive_then_kill(n, call, **kwargs):
        calls = []

        def counted(p, merges, patience):
            calls.append(1)
            if len(calls) == 40:
                os.kill(victim, signal.SIGKILL)
            return call(p, merges, patience)

        return drive(n, counted, **kwargs)

    qmv._dask_parts.drive = drive_then_kill
    try:
        estimator.fit(Xd, yd)
        error = None
    except Exception as e:  # what the fit raised is the result
        error = {"type": type(e).__name__, "message": str(e)}
    local = local_cls(**settings).fit(X, y)
    return {
        "error": error,
        "killed": victim,
        "workers_before": before_pids,
        "workers_after": sorted(client.run(os.getpid).values()),
        "same_model": error is None
        and _qmv_engine.dump(estimator.native_model_) == _qmv_engine.dump(local.native_model_),
    }


def main(scenario, marker):
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    client = distributed.Client(cluster)
    try:
        scenarios = {"forest": forest, "boosting": boosting, "parts": parts,
                     "forest parts": lambda c, m: parts(c, m, forest=True)}
        print(json.dumps(scenarios[scenario](client, marker)))
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
