"""Prediction at scale: qmv's compiled trees against scikit-learn and LightGBM.

Fits, on --rows x 20 (1M by default; --quick: 100k), a 100-tree depth-10
classification forest (qmv, scikit-learn's RandomForestClassifier and
LightGBM's rf mode) and 500-stage depth-6 boosting (qmv and LightGBM; fewer
stages with --quick), then times, best of --repeat, on every core:

- forest predict_proba on all rows, and one row at a time (median),
- boosting predict on all rows,

and prints each time with its ratio to the baselines, qmv's rows per second
per core, and the bytes of X its trees read per row against the memory
bandwidth measured by copying a large array in the same run.

Then the latency of one call on one row, as a model serving requests sees
it (median of many calls, each on another row, in microseconds), on models
fitted on --latency-rows x 20 (100k by default; --quick: 20k):

- a 100-tree depth-8 classification forest's predict_proba, against
  LightGBM's rf mode and scikit-learn's RandomForestClassifier,
- 500-stage depth-3 boosting, regression predict and classification
  predict_proba, against LightGBM and scikit-learn's HistGradientBoosting.

    python benchmarks/bench_predict.py [--rows N] [--quick] [--latency-rows N] [--latency-only]
"""

import argparse
import math
import os
import statistics
import sys
import time

import numpy as np
from sklearn.datasets import make_classification, make_regression

sys.path.insert(0, os.path.dirname(__file__))
from run import baseline  # noqa: E402

import qmv  # noqa: E402


def best_of(repeat, fn):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def single_row_median(fn, X, calls=300):
    times = []
    for i in range(calls):
        row = X[i % len(X)][None, :]
        start = time.perf_counter()
        fn(row)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def latency_line(name, ours, theirs):
    """One row of the latency table: qmv's median in microseconds, then each
    baseline's with qmv's time over theirs."""
    parts = [f"{name:34} qmv {ours * 1e6:8.1f} us"]
    parts += [f"{who} {t * 1e6:8.1f} us (ratio {ours / t:.2g})" for who, t in theirs]
    print("  ".join(parts), flush=True)


def latency(rows):
    """Median time of one call on one row: qmv (2000 calls) against the
    baselines (fewer calls where one takes milliseconds)."""
    X, y = make_classification(n_samples=rows, n_features=20, n_informative=10, random_state=0)
    Xr, yr = make_regression(n_samples=rows, n_features=20, n_informative=10, noise=10.0, random_state=0)
    X, Xr = np.ascontiguousarray(X), np.ascontiguousarray(Xr)
    print(f"\none call on one row (median, microseconds); models fitted on {rows} rows x 20")
    p = dict(max_depth=8, n_estimators=100, d=20)
    forest = qmv.RandomForestClassifier(n_estimators=100, max_depth=8, random_state=0).fit(X, y)
    lrf = baseline("lightgbm-rf", "classification", p).fit(X, y)
    sk = baseline("sklearn-forest", "classification", p).fit(X, y)
    latency_line("forest d8 x100 predict_proba", single_row_median(forest.predict_proba, X, 2000),
                 [("lightgbm-rf", single_row_median(lrf.predict_proba, X, 300)),
                  ("scikit-learn", single_row_median(sk.predict_proba, X, 50))])

    b = dict(max_depth=3, n_estimators=500)
    for task, data, target, method in [("regression", Xr, yr, "predict"), ("classification", X, y, "predict_proba")]:
        cls = qmv.GradientBoostingRegressor if task == "regression" else qmv.GradientBoostingClassifier
        gb = cls(n_estimators=500, max_depth=3, random_state=0).fit(data, target)
        lgb = baseline("lightgbm", task, b).fit(data, target)
        hgb = baseline("sklearn-hgb", task, b).fit(data, target)
        latency_line(f"boosting d3 x500 {task[:3]} {method}", single_row_median(getattr(gb, method), data, 2000),
                     [("lightgbm", single_row_median(getattr(lgb, method), data, 300)),
                      ("scikit-learn-hgb", single_row_median(getattr(hgb, method), data, 300))])


def bandwidth_bytes_per_second():
    a = np.ones(2**27 // 8)  # 128 MiB
    b = np.empty_like(a)
    seconds = best_of(5, lambda: np.copyto(b, a))
    return 2 * a.nbytes / seconds  # read and write


def line(name, ours, theirs, who):
    print(f"{name:36} qmv {ours * 1e3:9.2f} ms  {who:14} {theirs * 1e3:9.2f} ms  ratio {ours / theirs:6.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="100k rows, 100 stages (a small machine)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--latency-rows", type=int, default=None,
                        help="training rows of the one-row latency models (100k; --quick: 20k)")
    parser.add_argument("--latency-only", action="store_true", help="only the one-row latency table")
    args = parser.parse_args()
    latency_rows = args.latency_rows or (20_000 if args.quick else 100_000)
    if args.latency_only:
        print(f"cores {os.cpu_count()}")
        latency(latency_rows)
        return
    rows = 100_000 if args.quick else args.rows
    stages = 100 if args.quick else 500
    cores = os.cpu_count()
    X, y = make_classification(n_samples=rows, n_features=20, n_informative=10, random_state=0)
    X = np.ascontiguousarray(X)
    print(f"cores {cores}  rows {rows}  columns 20")

    p = dict(max_depth=10, n_estimators=100, d=20)
    forest = qmv.RandomForestClassifier(n_estimators=100, max_depth=10, random_state=0).fit(X, y)
    sk = baseline("sklearn-forest", "classification", p).fit(X, y)
    lrf = baseline("lightgbm-rf", "classification", p).fit(X, y)
    ours = best_of(args.repeat, lambda: forest.predict_proba(X))
    line("forest d10 x100 predict_proba", ours, best_of(args.repeat, lambda: sk.predict_proba(X)), "scikit-learn")
    line("", ours, best_of(args.repeat, lambda: lrf.predict_proba(X)), "lightgbm-rf")
    forest_ours = ours
    one = single_row_median(forest.predict_proba, X)
    line("forest single row (median)", one, single_row_median(lrf.predict_proba, X), "lightgbm-rf")
    line("", one, single_row_median(sk.predict_proba, X), "scikit-learn")

    gb = qmv.GradientBoostingClassifier(n_estimators=stages, max_depth=6, random_state=0).fit(X, y)
    lgb = baseline("lightgbm", "classification", dict(max_depth=6, n_estimators=stages)).fit(X, y)
    ours = best_of(args.repeat, lambda: gb.predict(X))
    line(f"boosting d6 x{stages} predict", ours, best_of(args.repeat, lambda: lgb.predict(X)), "lightgbm")

    # Throughput: each tree step reads one 8-byte value of X per row.
    bandwidth = bandwidth_bytes_per_second()
    depth = 10
    per_row = 100 * depth * 8
    print(f"\nforest: {rows / forest_ours / cores:,.0f} rows/s per core; at most {per_row} bytes of X "
          f"read per row ({rows * per_row / forest_ours / 2**30:.1f} GiB/s of X reads; "
          f"copy bandwidth {bandwidth / 2**30:.1f} GiB/s, X itself {X.nbytes / 2**20:.0f} MiB)")
    print(f"boosting: {rows / ours / cores:,.0f} rows/s per core")
    latency(latency_rows)


if __name__ == "__main__":
    main()
