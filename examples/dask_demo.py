"""qmv on a Dask cluster: a LocalCluster of worker processes on loopback fits a
forest (tree-parallel) and boosting (feature-parallel), predicts lazily on a
Dask array, and compares every model with the local fit. Then binned fits on
rows partitioned over workers of 650 MB each: 3,000,000 x 20 float64
(458 MiB), which no worker could hold beside what a fit needs, generated on
the workers and never gathered.

Run with `.venv/bin/python examples/dask_demo.py` (needs the dask extra:
pip install 'qmv[dask]'). `make demo` stays on one machine.
"""

from __future__ import annotations

import time

import dask.array as da
import distributed
import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import qmv
from qmv import _qmv_engine
from qmv.dask import (
    DaskGradientBoostingClassifier,
    DaskGradientBoostingRegressor,
    DaskRandomForestClassifier,
    DaskRandomForestRegressor,
)


def timed(fit):
    start = time.perf_counter()
    est = fit()
    return est, time.perf_counter() - start


def compare(name, local_cls, dask_cls, settings, X, y, client):
    local, t_local = timed(lambda: local_cls(**settings).fit(X, y))
    # The rows as a Dask array: the cluster gathers and validates them on a worker.
    Xd = da.from_array(X, chunks=(128, X.shape[1]))
    yd = da.from_array(y, chunks=128)
    remote, t_remote = timed(lambda: dask_cls(client=client, **settings).fit(Xd, yd))
    same = _qmv_engine.dump(local.native_model_) == _qmv_engine.dump(remote.native_model_)
    lazy = remote.predict(Xd)  # a Dask array, one block per block of rows
    agree = np.array_equal(lazy.compute(), local.predict(X))
    print(f"{name:28s} local {t_local:6.2f} s   cluster {t_remote:6.2f} s   "
          f"same model {same}   lazy predictions equal {agree}   "
          f"score {remote.to_local().score(X, y):.4f}")
    return same and agree


def main():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  host="127.0.0.1", dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        print(f"cluster: {len(client.nthreads())} worker processes, "
              f"{sum(client.nthreads().values())} threads, scheduler {client.scheduler.address}")
        Xc, yc = load_breast_cancer(return_X_y=True)
        Xr, yr = load_diabetes(return_X_y=True)
        results = [
            compare("RandomForestClassifier", qmv.RandomForestClassifier,
                    DaskRandomForestClassifier,
                    dict(n_estimators=200, oob_score=True, random_state=0, n_jobs=4), Xc, yc, client),
            compare("RandomForestRegressor", qmv.RandomForestRegressor, DaskRandomForestRegressor,
                    dict(n_estimators=100, max_depth=8, random_state=0, n_jobs=4), Xr, yr, client),
            compare("GradientBoostingClassifier", qmv.GradientBoostingClassifier,
                    DaskGradientBoostingClassifier,
                    dict(n_estimators=50, random_state=0, n_jobs=4), Xc, yc, client),
            compare("GradientBoostingRegressor", qmv.GradientBoostingRegressor,
                    DaskGradientBoostingRegressor,
                    dict(n_estimators=50, learning_rate=0.05, random_state=0, n_jobs=4), Xr, yr,
                    client),
        ]
    print("every cluster model equals its local fit" if all(results) else "MISMATCH")
    in_parts()
    return 0 if all(results) else 1


def in_parts(rows=3_000_000, cols=20):
    """Binned fits whose rows stay in partitions on workers too small for all of them."""
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", memory_limit="650MB") as cluster, \
            distributed.Client(cluster):
        state = da.random.RandomState(0)
        X = state.standard_normal((rows, cols), chunks=(rows // 8, cols))
        y = X[:, 0] - 2 * X[:, 1] + da.sin(3 * X[:, 2]) + 0.3 * state.standard_normal(rows, chunks=rows // 8)
        print(f"in parts: {rows:,} x {cols} float64 ({X.nbytes / 2**20:.0f} MiB) on 4 workers of 650 MB")
        sample = X[:100_000].compute(), y[:100_000].compute()
        for name, est in (
            ("GradientBoostingRegressor", DaskGradientBoostingRegressor(max_bins=255, max_depth=6, n_estimators=20,
                                                                        learning_rate=0.2, random_state=0)),
            ("RandomForestRegressor", DaskRandomForestRegressor(max_bins=255, max_depth=8, n_estimators=8,
                                                                max_features=0.5, random_state=0)),
        ):
            _, seconds = timed(lambda: est.fit(X, y))
            print(f"{name:28s} fitted in parts in {seconds:6.2f} s   R2 on 100,000 rows {est.score(*sample):.4f}")


if __name__ == "__main__":
    raise SystemExit(main())
