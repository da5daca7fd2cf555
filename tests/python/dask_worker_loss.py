"""Run by test_dask_faults.py in a process of its own: a forest fit on a
LocalCluster whose first worker to start growing trees is killed (SIGKILL) at
that moment. Prints one JSON line: whether the kill happened, the killed
process, the worker processes after the fit, and whether the model equals
the local fit."""

import json
import os
import signal
import sys

import distributed
import numpy as np
from sklearn.datasets import make_classification

from qmv import RandomForestClassifier, _qmv_state
from qmv.dask import TREES_KEY, DaskRandomForestClassifier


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


def main(marker):
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    client = distributed.Client(cluster)
    try:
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
        print(json.dumps({
            "killed": killed,
            "workers_before": before,
            "workers_after": after,
            "same_model": _qmv_state.dump(remote.native_model_) == _qmv_state.dump(local.native_model_),
            "same_predictions": bool(np.array_equal(remote.predict_proba(X), local.predict_proba(X))),
        }))
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main(sys.argv[1])
