"""Fits on a Dask LocalCluster against the local fits, same total threads.

For 2 and 4 worker processes sharing `--threads` threads, prints for the
forest (tree-parallel) and for boosting (feature-parallel) the local fit time
(n_jobs = the threads), the cluster fit time, their ratio (the forest's
target is at most 1.3) and whether the models are identical; for boosting
also the depths exchanged and the cluster's cost per depth, and the round
trip of one depth measured on data so small that the scans cost nothing.

    python benchmarks/bench_dask.py                       # the full sizes
    python benchmarks/bench_dask.py --rows 100000 --boost-rows 20000
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import distributed
from qmv import GradientBoostingRegressor, RandomForestRegressor, _qmv_engine
from qmv.dask import DaskGradientBoostingRegressor, DaskRandomForestRegressor


def make_data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    y = X @ rng.standard_normal(d) + 0.5 * rng.standard_normal(n)
    return X, y


def timed(fit):
    start = time.perf_counter()
    est = fit()
    return est, time.perf_counter() - start


def same(a, b):
    return _qmv_engine.dump(a.native_model_) == _qmv_engine.dump(b.native_model_)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--forest-depth", type=int, default=8)
    parser.add_argument("--boost-rows", type=int, default=1_000_000)
    parser.add_argument("--boost-cols", type=int, default=40)
    parser.add_argument("--stages", type=int, default=100)
    parser.add_argument("--boost-depth", type=int, default=6)
    args = parser.parse_args()

    Xf, yf = make_data(args.rows, args.cols)
    Xb, yb = make_data(args.boost_rows, args.boost_cols, seed=1)
    Xs, ys = make_data(2000, 8, seed=2)
    forest = dict(n_estimators=args.trees, max_depth=args.forest_depth, max_features=0.5,
                  random_state=0, n_jobs=args.threads)
    boost = dict(n_estimators=args.stages, max_depth=args.boost_depth, random_state=0,
                 n_jobs=args.threads)
    small = dict(n_estimators=20, max_depth=args.boost_depth, random_state=0, n_jobs=args.threads)

    local_forest, t_forest = timed(lambda: RandomForestRegressor(**forest).fit(Xf, yf))
    local_boost, t_boost = timed(lambda: GradientBoostingRegressor(**boost).fit(Xb, yb))
    local_small, t_small = timed(lambda: GradientBoostingRegressor(**small).fit(Xs, ys))
    print(f"threads {args.threads}; forest {args.rows} x {args.cols}, {args.trees} trees; "
          f"boosting {args.boost_rows} x {args.boost_cols}, {args.stages} stages, "
          f"depth {args.boost_depth}")
    print(f"local: forest {t_forest:.2f} s, boosting {t_boost:.2f} s")
    for workers in (2, 4):
        per_worker = max(1, args.threads // workers)
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=per_worker,
                                      processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            remote, t = timed(lambda: DaskRandomForestRegressor(client=client, **forest).fit(Xf, yf))
            print(f"{workers} workers x {per_worker} threads: forest {t:.2f} s, "
                  f"ratio {t / t_forest:.2f} (target <= 1.30), identical {same(remote, local_forest)}")
            remote, t = timed(lambda: DaskGradientBoostingRegressor(client=client, **boost).fit(Xb, yb))
            depths = remote._exchanged_depths
            print(f"{workers} workers: boosting {t:.2f} s, ratio {t / t_boost:.2f}, "
                  f"{depths} depths, {1000 * t / depths:.2f} ms per depth "
                  f"(local {1000 * t_boost / depths:.2f}), identical {same(remote, local_boost)}")
            remote, t = timed(lambda: DaskGradientBoostingRegressor(client=client, **small).fit(Xs, ys))
            depths = remote._exchanged_depths
            print(f"{workers} workers: round trip per depth {1000 * (t - t_small) / depths:.2f} ms "
                  f"(2000 x 8 rows, {depths} depths), identical {same(remote, local_small)}")


if __name__ == "__main__":
    main()
