"""The binned split search (max_bins=255) against the exact one and against LightGBM, XGBoost and scikit-learn.

Run with `make bench` (or `python benchmarks/bench_binned.py [--rows N]
[--stages S] [--repeat R] [--small] [--growth-10m]`). Sections:

- boosting, depth 3 and 6, regression, two classes, five classes: qmv exact
  (max_bins None; skipped above --exact-max-rows) and qmv binned
  (max_bins=255) against LightGBM (num_leaves=2**depth, max_bin=255),
  XGBoost (tree_method="hist", max_bin=256) and HistGradientBoosting*
  (max_leaf_nodes=2**depth, max_bins=255, early_stopping=False), all at the
  same stages, depth and learning rate, leaves of one row allowed and no L2
  penalty (qmv's defaults);
- forest, 100 trees of depth 10: qmv binned against LightGBM
  boosting_type="rf" (bagging_fraction=0.632, bagging_freq=1,
  feature_fraction = the forest's columns per tree / all columns) and
  RandomForest* (the same max_features, per split there);
- a single tree of depth 8: qmv binned (and exact) against DecisionTree*;
- growth: qmv binned boosting (regression, depth 6) seconds per 1M rows at
  rows/10 and rows (and 10 x rows with --growth-10m), beside LightGBM.

The training set has --rows rows and --cols columns (make_classification /
make_regression), the test set a quarter as many more (at most 250k), and
the score is the test accuracy or R^2. Each fit runs in a fresh child
process forked after the data exists: its peak extra memory is the
high-water mark of the resident set after the fit minus the resident set
before it (from a reset mark where the kernel allows it), in MB and as a
multiple of the training X's float64 size. With --repeat R each fit runs R
times (a fresh process each) and the table shows the median time and the
largest peak.

Every library runs on all the cores this process may use (n_jobs=-1 for
qmv and scikit-learn, that many threads for LightGBM and XGBoost), or on
--threads threads each (on a machine other work also loads, LightGBM's
spinning OpenMP threads slow down by tens of times when they ask for every
core). The
column `qmv/this` is qmv binned's fit time over the row's: below 1 means qmv
binned is faster; on qmv exact's row it is the speed-up of binning.

max_bins goes through the estimators' parameter when they have it, else
through the native settings the estimators send (qmv._base.tree_settings,
patched in the child process only).
"""

from __future__ import annotations

import argparse
import math
import multiprocessing as mp
import os
import statistics
import sys
import time

import numpy as np
from sklearn import datasets

import qmv

sys.path.insert(0, os.path.dirname(__file__))
from run import _peak_bytes, _reset_peak  # noqa: E402

THREADS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
# n_jobs of qmv and scikit-learn: -1 (every core) unless --threads is given.
NJOBS = -1

# The data of the current case group, made in the parent and inherited by
# every forked child, so that no child pays for making it.
DATA = None

# ---------------------------------------------------------------------------
# data


def make_data(task: str, n: int, d: int):
    n_test = min(n // 4, 250_000)
    total = n + n_test
    if task == "regression":
        X, y = datasets.make_regression(n_samples=total, n_features=d, n_informative=d // 2,
                                        noise=10.0, random_state=0)
    else:
        classes = 2 if task == "binary" else 5
        X, y = datasets.make_classification(n_samples=total, n_features=d, n_informative=d // 2,
                                            n_redundant=d // 4, n_classes=classes, random_state=0)
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    return X[:n], y[:n], X[n:], y[n:]


def score(task: str, y_true, y_pred) -> float:
    y_pred = np.asarray(y_pred, dtype=np.float64).reshape(-1)
    if task != "regression":
        return float(np.mean(y_true == y_pred))
    ss = float(np.sum((y_true - np.mean(y_true)) ** 2))
    return 1.0 - float(np.sum((y_true - y_pred) ** 2)) / ss if ss > 0 else 0.0


# ---------------------------------------------------------------------------
# fitters


def _qmv_has_max_bins() -> bool:
    return "max_bins" in qmv.GradientBoostingRegressor().get_params()


def _patch_max_bins(max_bins: int) -> None:
    """Sets max_bins in the native settings every estimator sends (for
    estimators without the parameter). Called in the child only."""
    import qmv._base as base

    original = base.tree_settings

    def patched(est, *a, **k):
        s = original(est, *a, **k)
        s["max_bins"] = max_bins
        return s

    base.tree_settings = patched
    import qmv._boosting
    import qmv._forest
    import qmv._tree

    for m in (qmv._tree, qmv._forest, qmv._boosting):
        if hasattr(m, "tree_settings"):
            m.tree_settings = patched


def qmv_estimator(model: str, task: str, p: dict, max_bins):
    """qmv's estimator; max_bins None is the exact search."""
    reg = task == "regression"
    if model == "boosting":
        cls = qmv.GradientBoostingRegressor if reg else qmv.GradientBoostingClassifier
        est = cls(n_estimators=p["stages"], max_depth=p["depth"], learning_rate=0.1, random_state=0,
                  n_jobs=NJOBS)
    elif model == "forest":
        cls = qmv.RandomForestRegressor if reg else qmv.RandomForestClassifier
        est = cls(n_estimators=p["trees"], max_depth=p["depth"], random_state=0, n_jobs=NJOBS)
    elif model == "tree":
        cls = qmv.QMVRegressor if reg else qmv.QMVClassifier
        est = cls(max_depth=p["depth"], n_jobs=NJOBS)
    else:
        raise ValueError(model)
    if "max_bins" in est.get_params():
        est.set_params(max_bins=max_bins)
    else:
        _patch_max_bins(0 if max_bins is None else int(max_bins))
    return est


def forest_columns(task: str, d: int) -> int:
    """The columns per tree of qmv's forest at its default max_features
    ('sqrt' for classifiers, every column for regressors), as the native
    rule resolves them (floor, at least 1)."""
    if task == "regression":
        return d
    return max(1, min(d, int(math.floor(math.sqrt(d)))))


def baseline(who: str, model: str, task: str, p: dict, d: int):
    reg = task == "regression"
    if who == "lightgbm":
        import lightgbm as lgb

        cls = lgb.LGBMRegressor if reg else lgb.LGBMClassifier
        # min_child_samples=1 as qmv's min_samples_leaf=1; min_child_weight
        # at LightGBM's default (with 0 log-loss trees can fail on an empty side).
        common = dict(max_depth=p["depth"], num_leaves=2 ** p["depth"], max_bin=255, min_child_samples=1,
                      min_child_weight=1e-3, reg_lambda=0.0, n_jobs=THREADS, random_state=0, verbose=-1)
        if model == "forest":
            return cls(boosting_type="rf", n_estimators=p["trees"], bagging_fraction=0.632, bagging_freq=1,
                       feature_fraction=forest_columns(task, d) / d, **common)
        return cls(n_estimators=p["stages"], learning_rate=0.1, **common)
    if who == "xgboost":
        import xgboost as xgb

        cls = xgb.XGBRegressor if reg else xgb.XGBClassifier
        return cls(tree_method="hist", n_estimators=p["stages"], max_depth=p["depth"], max_bin=256,
                   learning_rate=0.1, min_child_weight=1e-3, reg_lambda=0.0, n_jobs=THREADS, random_state=0)
    from sklearn import ensemble, tree

    if who == "sklearn-hgb":
        cls = ensemble.HistGradientBoostingRegressor if reg else ensemble.HistGradientBoostingClassifier
        return cls(max_iter=p["stages"], max_depth=p["depth"], max_leaf_nodes=2 ** p["depth"], max_bins=255,
                   learning_rate=0.1, min_samples_leaf=1, early_stopping=False, random_state=0)
    if who == "sklearn-forest":
        cls = ensemble.RandomForestRegressor if reg else ensemble.RandomForestClassifier
        mf = 1.0 if reg else "sqrt"
        return cls(n_estimators=p["trees"], max_depth=p["depth"], max_features=mf, n_jobs=NJOBS, random_state=0)
    if who == "sklearn-tree":
        cls = tree.DecisionTreeRegressor if reg else tree.DecisionTreeClassifier
        return cls(max_depth=p["depth"], random_state=0)
    raise ValueError(who)


# ---------------------------------------------------------------------------
# one fit in a fresh process


def _child(conn, who, model, task, p):
    Xtr, ytr, Xte, yte = DATA
    try:
        before = _reset_peak()
        if who == "qmv exact":
            m = qmv_estimator(model, task, p, None)
        elif who == "qmv binned":
            m = qmv_estimator(model, task, p, 255)
        else:
            m = baseline(who, model, task, p, Xtr.shape[1])
        if who == "sklearn-hgb" and NJOBS != -1:  # its OpenMP threads
            from threadpoolctl import threadpool_limits

            _limits = threadpool_limits(limits=NJOBS, user_api="openmp")
        t0 = time.perf_counter()
        m.fit(Xtr, ytr)
        elapsed = time.perf_counter() - t0
        peak = _peak_bytes() - before
        conn.send((elapsed, peak, score(task, yte, m.predict(Xte))))
    except Exception as e:  # a fitter failing on these settings is reported, not fatal
        print(f"{who} failed: {type(e).__name__}: {e}", file=sys.stderr)
        conn.send((float("nan"), float("nan"), float("nan")))
    conn.close()


def fit(who, model, task, p, repeat):
    times, peaks, sc = [], [], float("nan")
    ctx = mp.get_context("fork")
    for _ in range(repeat):
        parent, child = ctx.Pipe()
        proc = ctx.Process(target=_child, args=(child, who, model, task, p))
        proc.start()
        child.close()
        try:
            t, m, sc = parent.recv()
        except EOFError:  # the child died (out of memory, a crash)
            t, m, sc = float("nan"), float("nan"), float("nan")
            print(f"{who}: the fit's process died", file=sys.stderr)
        proc.join()
        times.append(t)
        peaks.append(m)
    return statistics.median(times), max(peaks), sc


def set_data(task, n, d):
    global DATA
    DATA = None
    t0 = time.perf_counter()
    DATA = make_data(task, n, d)
    return time.perf_counter() - t0


# ---------------------------------------------------------------------------
# tables

HDR = (f"{'case':42} {'fitter':>14} {'fit s':>8} {'peak MB':>8} {'x X':>6} {'score':>7} {'qmv/this':>9}")


def print_row(case, who, r, ref, x_bytes):
    t, m, s = r
    ratio = ref / t if t > 0 else float("nan")
    print(f"{case:42} {who:>14} {t:8.2f} {m / 2**20:8.0f} {m / x_bytes:6.2f} {s:7.4f} {ratio:9.3f}", flush=True)


def run_group(case, model, task, p, fitters, n, d, repeat, summary):
    x_bytes = n * d * 8
    results = {who: fit(who, model, task, p, repeat) for who in fitters}
    ref = results["qmv binned"][0]
    for who in fitters:
        print_row(case, who, results[who], ref, x_bytes)
    summary.append((case, ref, {who: r[0] for who, r in results.items()}))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="training rows (default 1M)")
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--stages", type=int, default=100, help="boosting stages (default 100)")
    ap.add_argument("--trees", type=int, default=100, help="forest trees (default 100)")
    ap.add_argument("--repeat", type=int, default=1, help="fits per row, a fresh process each; median time")
    ap.add_argument("--exact-max-rows", type=int, default=1_000_000,
                    help="skip the qmv exact rows above this many training rows (default 1M)")
    ap.add_argument("--small", action="store_true",
                    help="100k rows, 20 stages, 20 trees, only the exact depth-3 rows (fits two cores)")
    ap.add_argument("--growth-stages", type=int, default=None, help="stages of the growth table (default --stages)")
    ap.add_argument("--growth-10m", action="store_true", help="add 10 x rows (10M by default) to the growth table")
    ap.add_argument("--no-growth", action="store_true", help="skip the growth table")
    ap.add_argument("--threads", type=int, default=0,
                    help="threads of every library (default 0: every core this process may use)")
    ap.add_argument("--only", default="", help="run only the sections whose name contains this text "
                    "(boost, forest, tree, growth)")
    args = ap.parse_args(argv)
    if args.small:
        args.rows, args.stages, args.trees = min(args.rows, 100_000), min(args.stages, 20), min(args.trees, 20)
    global THREADS, NJOBS
    if args.threads > 0:
        THREADS = NJOBS = args.threads
    n, d = args.rows, args.cols
    growth_stages = args.growth_stages or args.stages
    x_bytes = n * d * 8
    started = time.perf_counter()

    import lightgbm
    import sklearn
    import xgboost

    mode = "estimator parameter" if _qmv_has_max_bins() else "patched tree_settings"
    print(f"threads: {THREADS} (cores {os.cpu_count()})  rows {n}  columns {d}  X {x_bytes / 2**20:.0f} MB  "
          f"stages {args.stages}  trees {args.trees}  repeat {args.repeat}")
    print(f"qmv max_bins through the {mode}; lightgbm {lightgbm.__version__}  xgboost {xgboost.__version__}  "
          f"scikit-learn {sklearn.__version__}  numpy {np.__version__}")
    summary = []

    def wanted(section):
        return not args.only or args.only in section

    if wanted("boost"):
        print("\nboosting: qmv exact and binned against LightGBM, XGBoost hist, HistGradientBoosting")
        print(HDR)
        print("-" * len(HDR))
        for task in ("regression", "binary", "multiclass"):
            made = set_data(task, n, d)
            print(f"# {task}: data made in {made:.1f} s", flush=True)
            for depth in (3, 6):
                p = dict(stages=args.stages, depth=depth)
                exact = n <= args.exact_max_rows and not (args.small and depth > 3)
                fitters = (["qmv exact"] if exact else []) + ["qmv binned", "lightgbm", "xgboost", "sklearn-hgb"]
                name = {"regression": "reg", "binary": "2 classes", "multiclass": "5 classes"}[task]
                run_group(f"boost {name} d{depth} {args.stages} st", "boosting", task, p, fitters, n, d,
                          args.repeat, summary)

    if wanted("forest"):
        print(f"\nforest, {args.trees} trees of depth 10: qmv binned against LightGBM rf and RandomForest")
        print(HDR)
        print("-" * len(HDR))
        for task in ("binary", "regression"):
            set_data(task, n, d)
            p = dict(trees=args.trees, depth=10)
            name = {"regression": "reg", "binary": "2 classes"}[task]
            k = forest_columns(task, d)
            run_group(f"forest {name} d10 {args.trees} trees ({k}/{d} col)", "forest", task, p,
                      ["qmv binned", "lightgbm", "sklearn-forest"], n, d, args.repeat, summary)

    if wanted("tree"):
        print("\nsingle tree of depth 8: qmv binned (and exact) against DecisionTree")
        print(HDR)
        print("-" * len(HDR))
        for task in ("binary", "regression"):
            set_data(task, n, d)
            name = {"regression": "reg", "binary": "2 classes"}[task]
            fitters = (["qmv exact"] if n <= args.exact_max_rows else []) + ["qmv binned", "sklearn-tree"]
            run_group(f"tree {name} d8", "tree", task, dict(depth=8), fitters, n, d, args.repeat, summary)

    if wanted("growth") and not args.no_growth:
        sizes = [n // 10, n] + ([n * 10] if args.growth_10m else [])
        print(f"\ngrowth: qmv binned boosting (regression, depth 6, {growth_stages} stages) against rows, "
              "beside LightGBM")
        gh = (f"{'rows':>10} {'qmv s':>8} {'s per 1M':>9} {'qmv MB':>8} {'x X':>6} {'lgbm s':>8} "
              f"{'s per 1M':>9} {'lgbm MB':>8} {'qmv/lgbm':>9}")
        print(gh)
        print("-" * len(gh))
        p = dict(stages=growth_stages, depth=6)
        for rows in sizes:
            set_data("regression", rows, d)
            q = fit("qmv binned", "boosting", "regression", p, args.repeat)
            b = fit("lightgbm", "boosting", "regression", p, args.repeat)
            xb = rows * d * 8
            print(f"{rows:10d} {q[0]:8.2f} {q[0] / rows * 1e6:9.2f} {q[1] / 2**20:8.0f} {q[1] / xb:6.2f} "
                  f"{b[0]:8.2f} {b[0] / rows * 1e6:9.2f} {b[1] / 2**20:8.0f} {q[0] / b[0]:9.3f}", flush=True)

    if summary:
        print("\nqmv binned's fit time over each peer's (below 1: qmv binned faster); "
              "exact/binned is binning's speed-up")
        peers = ["lightgbm", "xgboost", "sklearn-hgb", "sklearn-forest", "sklearn-tree"]
        sh = f"{'case':42} " + " ".join(f"{p:>14}" for p in peers) + f" {'exact/binned':>13}"
        print(sh)
        print("-" * len(sh))
        for case, ref, times in summary:
            cells = " ".join(f"{ref / times[p]:14.3f}" if p in times else f"{'':>14}" for p in peers)
            ex = f"{times['qmv exact'] / ref:13.2f}" if "qmv exact" in times else f"{'':>13}"
            print(f"{case:42} {cells} {ex}")
    print(f"\ntotal {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
