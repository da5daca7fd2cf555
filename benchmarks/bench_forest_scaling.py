"""Thread scaling of the random forest fit.

Fits the same forest of 64 trees with n_jobs 1 and with n_jobs -1 (one worker
per hardware thread) and prints the core count, both times, their ratio and
the target ratio 0.75 x c, where c is the number of cores counted for the
target (the usable cores, at most 8).

Runs against whatever `qmv` is importable, e.g.
    PYTHONPATH=python:build/<dir>/pkg python benchmarks/bench_forest_scaling.py
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import qmv._qmv_native as native


def make_data(n: int, d: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    w = rng.standard_normal(d)
    y = (X @ w + 0.5 * rng.standard_normal(n) > 0).astype(np.float64)
    return X, y


def fit_seconds(X, y, n_jobs: int, n_trees: int, max_depth: int, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        model = native.RandomForestModel(
            "classification", "gini", max_depth, 2, 1, 0.0, n_trees,
            native._max_features_sqrt(), True, 1.0, False, 0, n_jobs)
        start = time.perf_counter()
        model.fit(X, y)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=12000)
    parser.add_argument("--cols", type=int, default=36)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--trees", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()

    hardware = os.cpu_count() or 1
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else hardware
    cores = min(usable, 8)
    X, y = make_data(args.rows, args.cols)
    # One warm-up fit so that page faults of the first allocations do not
    # land on the serial run.
    fit_seconds(X, y, -1, 8, args.depth, 1)
    serial = fit_seconds(X, y, 1, args.trees, args.depth, args.repeats)
    parallel = fit_seconds(X, y, -1, args.trees, args.depth, args.repeats)
    ratio = serial / parallel
    target = 0.75 * cores
    print(f"hardware threads: {hardware}, usable: {usable}, cores counted (c): {cores}")
    print(f"data: {args.rows} x {args.cols}, {args.trees} trees, max_depth {args.depth}, "
          f"best of {args.repeats}")
    print(f"n_jobs=1:  {serial:.3f} s")
    print(f"n_jobs=-1: {parallel:.3f} s")
    print(f"speed-up: {ratio:.2f}x, target: {target:.2f}x (0.75 x {cores}) -> "
          f"{'met' if ratio >= target else 'NOT met'}")


if __name__ == "__main__":
    main()
