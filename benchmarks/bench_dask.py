"""Fits on a Dask LocalCluster against the local fits, same total threads.

For 2 and 4 worker processes sharing `--threads` threads, prints for the
forest (tree-parallel) and for boosting (feature-parallel) the local fit time
(n_jobs = the threads), the cluster fit time, their ratio (the forest's
target is at most 1.3) and whether the models are identical; for boosting
also the depths exchanged and the cluster's cost per depth, and the round
trip of one depth measured on data so small that the scans cost nothing.
Then, on two worker processes, the cost per stage of a classifier's boosting
with many classes, whose class trees share each depth's round trip: the
cluster fit against the local fit (n_jobs = the threads) for each count of
`--classes`.

    python benchmarks/bench_dask.py                       # the full sizes
    python benchmarks/bench_dask.py --rows 100000 --boost-rows 20000
    python benchmarks/bench_dask.py --only-classes --classes 3,30   # a small machine
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import distributed
from qmv import GradientBoostingClassifier, GradientBoostingRegressor, RandomForestRegressor, _qmv_engine
from qmv.dask import (
    DaskGradientBoostingClassifier,
    DaskGradientBoostingRegressor,
    DaskRandomForestRegressor,
)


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


def make_classes(n, d, k, seed=3):
    """Rows of k classes, each class a cloud around a centre of its own."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, k, n)
    X = rng.standard_normal((k, d))[y] + rng.standard_normal((n, d))
    return X, y


# Boosting as these figures were first measured: the exact search, leaves of
# any size, no early stopping.
EXACT_BOOSTING = dict(max_bins=None, min_samples_leaf=1, learning_rate=0.1, early_stopping=False)


def class_costs(args):
    """Cluster against local time of a many-class boosting fit, per class count."""
    settings = dict(n_estimators=args.class_stages, max_depth=args.boost_depth, random_state=0,
                    n_jobs=args.threads, **EXACT_BOOSTING)
    per_worker = max(1, args.threads // 2)
    print(f"classifier boosting: {args.class_rows} x {args.class_cols}, "
          f"{args.class_stages} stages, depth {args.boost_depth}, 2 workers x {per_worker} threads")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=per_worker, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        for k in args.classes:
            X, y = make_classes(args.class_rows, args.class_cols, k)
            local, t_local = timed(lambda: GradientBoostingClassifier(**settings).fit(X, y))
            remote, t = timed(
                lambda: DaskGradientBoostingClassifier(client=client, **settings).fit(X, y))
            print(f"{k} classes: local {t_local:.3f} s, cluster {t:.3f} s, ratio {t / t_local:.1f}, "
                  f"{remote._exchanged_rounds} round trips, identical {same(remote, local)}")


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
    parser.add_argument("--classes", type=lambda v: [int(k) for k in v.split(",")],
                        default=[3, 300])
    parser.add_argument("--class-rows", type=int, default=3000)
    parser.add_argument("--class-cols", type=int, default=20)
    parser.add_argument("--class-stages", type=int, default=5)
    parser.add_argument("--only-classes", action="store_true",
                        help="run the many-class comparison alone")
    args = parser.parse_args()
    if args.only_classes:
        class_costs(args)
        return

    Xf, yf = make_data(args.rows, args.cols)
    Xb, yb = make_data(args.boost_rows, args.boost_cols, seed=1)
    Xs, ys = make_data(2000, 8, seed=2)
    # The exact search with the trees and columns these figures were first
    # measured with (the defaults then).
    forest = dict(n_estimators=args.trees, max_depth=args.forest_depth, max_features=0.5,
                  max_features_per="tree", random_state=0, n_jobs=args.threads)
    boost = dict(n_estimators=args.stages, max_depth=args.boost_depth, random_state=0,
                 n_jobs=args.threads, **EXACT_BOOSTING)
    small = dict(n_estimators=20, max_depth=args.boost_depth, random_state=0, n_jobs=args.threads,
                 **EXACT_BOOSTING)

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
            depths = remote._exchanged_rounds
            print(f"{workers} workers: boosting {t:.2f} s, ratio {t / t_boost:.2f}, "
                  f"{depths} depths, {1000 * t / depths:.2f} ms per depth "
                  f"(local {1000 * t_boost / depths:.2f}), identical {same(remote, local_boost)}")
            remote, t = timed(lambda: DaskGradientBoostingRegressor(client=client, **small).fit(Xs, ys))
            depths = remote._exchanged_rounds
            print(f"{workers} workers: round trip per depth {1000 * (t - t_small) / depths:.2f} ms "
                  f"(2000 x 8 rows, {depths} depths), identical {same(remote, local_small)}")
    class_costs(args)


if __name__ == "__main__":
    main()
