"""Benchmarks of qmv against the libraries users would pick instead.

Run with `make bench` (or `python benchmarks/run.py [--quick] [--full]`).
Every case fits qmv and its baseline in the same run, on the same data and
settings, and prints both times, their ratio (qmv / baseline, below 1 means
qmv is faster), both test scores and qmv's peak memory during the fit.

qmv's fits run in a child process each, so that the peak resident set of
the fit (high-water mark after the fit minus the one before it) is its own.
"""

from __future__ import annotations

import argparse
import math
import multiprocessing as mp
import os
import resource
import statistics
import sys
import time

import numpy as np
from sklearn import datasets
from sklearn.model_selection import train_test_split

import qmv._qmv_native as native

# ---------------------------------------------------------------------------
# data


def make_data(kind: str, n: int, d: int, seed: int = 0):
    if kind == "classification":
        X, y = datasets.make_classification(n_samples=n, n_features=d, n_informative=max(2, d // 2),
                                            n_redundant=d // 4, n_classes=2, random_state=seed)
    elif kind == "multiclass":
        X, y = datasets.make_classification(n_samples=n, n_features=d, n_informative=max(3, d // 2),
                                            n_classes=3, random_state=seed)
    elif kind == "regression":
        X, y = datasets.make_regression(n_samples=n, n_features=d, n_informative=max(2, d // 2),
                                        noise=10.0, random_state=seed)
    elif kind == "alternating":
        # Targets +1 / -1 by row: for absolute error, most boundaries tie.
        X = np.random.default_rng(seed).normal(size=(n, d))
        y = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
    elif kind == "breast_cancer":
        X, y = datasets.load_breast_cancer(return_X_y=True)
    elif kind == "diabetes":
        X, y = datasets.load_diabetes(return_X_y=True)
    else:
        raise ValueError(kind)
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    return train_test_split(X, y, test_size=0.25, random_state=seed)


# ---------------------------------------------------------------------------
# qmv models, built from the native classes


def qmv_model(model: str, task: str, p: dict):
    mf = {"sqrt": native._max_features_sqrt, "all": native._max_features_all}
    if model == "tree":
        return native.QMVModel(task, p.get("criterion", "gini" if task == "classification" else "mse"),
                               p["max_depth"], 2, 1, 0.0)
    if model == "forest":
        return native.RandomForestModel(task, "gini" if task == "classification" else "mse",
                                        p["max_depth"], 2, 1, 0.0, p["n_estimators"],
                                        mf[p.get("max_features", "sqrt")](), True, 1.0, False, 0, -1)
    if model == "boosting":
        loss = "log_loss" if task == "classification" else "squared_error"
        return native.GradientBoostingModel(task, loss, p["max_depth"], 2, 1, 0.0, p["n_estimators"],
                                            0.1, 1.0, native._max_features_all(), 0.1, 0, 1e-4,
                                            0.0, 0.0, 1.0, 0.9, 0, -1)
    raise ValueError(model)


def score(task: str, y_true, y_pred) -> float:
    y_pred = np.asarray(y_pred)
    if task == "classification":
        return float(np.mean(y_true == y_pred))
    ss = float(np.sum((y_true - np.mean(y_true)) ** 2))
    return 1.0 - float(np.sum((y_true - y_pred) ** 2)) / ss if ss > 0 else 0.0


def _max_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _status_bytes(field: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _reset_peak() -> int:
    """Starts a new high-water mark of the resident set where the kernel
    allows it, and returns the baseline to subtract from the next peak.

    Without the reset, a fit whose peak stays below what building the data
    already reached would read as 0 MB."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        rss = _status_bytes("VmRSS")
        if rss is not None:
            return rss
    except OSError:
        pass
    return _max_rss_bytes()


def _peak_bytes() -> int:
    hwm = _status_bytes("VmHWM")
    return hwm if hwm is not None else _max_rss_bytes()


def _qmv_child(conn, model, task, p, data_key, repeats):
    Xtr, Xte, ytr, yte = make_data(*data_key)
    times = []
    before = _reset_peak()
    for _ in range(repeats):
        m = qmv_model(model, task, p)
        t0 = time.perf_counter()
        m.fit(Xtr, ytr)
        times.append(time.perf_counter() - t0)
    peak = _peak_bytes() - before
    conn.send((times, score(task, yte, m.predict(Xte)), peak))
    conn.close()


def run_qmv(model, task, p, data_key, repeats):
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=_qmv_child, args=(child, model, task, p, data_key, repeats))
    proc.start()
    result = parent.recv()
    proc.join()
    return result


# ---------------------------------------------------------------------------
# baselines


def baseline(name: str, task: str, p: dict):
    from sklearn import ensemble, tree

    depth, n_est = p["max_depth"], p.get("n_estimators", 100)
    if name == "sklearn-tree":
        if task == "classification":
            return tree.DecisionTreeClassifier(max_depth=depth)
        crit = {"mse": "squared_error", "mae": "absolute_error"}[p.get("criterion", "mse")]
        return tree.DecisionTreeRegressor(max_depth=depth, criterion=crit)
    if name == "sklearn-forest":
        cls = ensemble.RandomForestClassifier if task == "classification" else ensemble.RandomForestRegressor
        mf = "sqrt" if p.get("max_features", "sqrt") == "sqrt" else 1.0
        return cls(n_estimators=n_est, max_depth=depth, max_features=mf, n_jobs=-1, random_state=0)
    if name == "sklearn-gb":
        cls = ensemble.GradientBoostingClassifier if task == "classification" else ensemble.GradientBoostingRegressor
        return cls(n_estimators=n_est, max_depth=depth, learning_rate=0.1, random_state=0)
    if name == "sklearn-hgb":
        cls = (ensemble.HistGradientBoostingClassifier if task == "classification"
               else ensemble.HistGradientBoostingRegressor)
        return cls(max_iter=n_est, max_depth=depth, learning_rate=0.1, early_stopping=False, random_state=0)
    import lightgbm as lgb

    # min_child_weight at LightGBM's default: with 0 its log-loss trees can fail
    # on a split with an empty side.
    common = dict(n_estimators=n_est, max_depth=depth, num_leaves=2 ** depth, learning_rate=0.1,
                  min_child_samples=1, min_child_weight=1e-3, verbose=-1, random_state=0, n_jobs=-1)
    cls = lgb.LGBMClassifier if task == "classification" else lgb.LGBMRegressor
    if name == "lightgbm-rf":
        mf = 1.0 if p.get("max_features", "sqrt") == "all" else None
        return cls(boosting_type="rf", bagging_freq=1, bagging_fraction=0.632,
                   feature_fraction_bynode=mf or 1.0 / math.sqrt(p["d"]), **common)
    if name == "lightgbm":
        return cls(**common)
    raise ValueError(name)


def run_baseline(name, task, p, data_key, repeats):
    Xtr, Xte, ytr, yte = make_data(*data_key)
    times = []
    for _ in range(repeats):
        b = baseline(name, task, p)
        t0 = time.perf_counter()
        b.fit(Xtr, ytr)
        times.append(time.perf_counter() - t0)
    return times, score(task, yte, b.predict(Xte))


# ---------------------------------------------------------------------------
# cases


def cases(args):
    big = [10_000, 100_000] + ([1_000_000] if args.full else [])
    if args.quick:
        big = [10_000]
    n_tree = 20_000 if args.quick else 200_000
    out = []
    # The targets of the single tree: gini and mse at depth 8 on 200k x 20, mae at depth 4 on 20k.
    out.append(("tree gini d8", "tree", "classification", dict(max_depth=8, criterion="gini"),
                ("classification", n_tree, 20), ["sklearn-tree"]))
    out.append(("tree mse d8", "tree", "regression", dict(max_depth=8, criterion="mse"),
                ("regression", n_tree, 20), ["sklearn-tree"]))
    out.append(("tree mae d4", "tree", "regression", dict(max_depth=4, criterion="mae"),
                ("regression", 2_000 if args.quick else 20_000, 20), ["sklearn-tree"]))
    out.append(("tree mae d4 tied targets", "tree", "regression", dict(max_depth=4, criterion="mae"),
                ("alternating", 2_000 if args.quick else 20_000, 20), ["sklearn-tree"]))
    for n in big:
        trees = 100 if n <= 100_000 else 20
        out.append((f"forest clf {n // 1000}k", "forest", "classification",
                    dict(max_depth=8, n_estimators=trees, d=20), ("classification", n, 20),
                    ["sklearn-forest", "lightgbm-rf"]))
        out.append((f"forest reg {n // 1000}k", "forest", "regression",
                    dict(max_depth=8, n_estimators=trees, d=20), ("regression", n, 20),
                    ["sklearn-forest", "lightgbm-rf"]))
        stages = 100 if n <= 10_000 else 20
        out.append((f"boost clf {n // 1000}k", "boosting", "classification",
                    dict(max_depth=3, n_estimators=stages), ("classification", n, 20),
                    ["sklearn-gb", "sklearn-hgb", "lightgbm"]))
        out.append((f"boost reg {n // 1000}k", "boosting", "regression",
                    dict(max_depth=3, n_estimators=stages), ("regression", n, 20),
                    ["sklearn-gb", "lightgbm"]))
    out.append(("tree breast_cancer", "tree", "classification", dict(max_depth=6, criterion="gini"),
                ("breast_cancer", 0, 0), ["sklearn-tree"]))
    out.append(("forest breast_cancer", "forest", "classification", dict(max_depth=8, n_estimators=100, d=30),
                ("breast_cancer", 0, 0), ["sklearn-forest", "lightgbm-rf"]))
    out.append(("boost diabetes", "boosting", "regression", dict(max_depth=3, n_estimators=100),
                ("diabetes", 0, 0), ["sklearn-gb", "lightgbm"]))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    ap.add_argument("--full", action="store_true", help="add the 1M-row ensemble cases")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", default="", help="run only cases whose name contains this text")
    args = ap.parse_args(argv)

    print(f"cores: {os.cpu_count()}  python {sys.version.split()[0]}  numpy {np.__version__}")
    hdr = (f"{'case':24} {'qmv s':>8} {'baseline':>15} {'base s':>8} {'ratio':>7} "
           f"{'qmv score':>9} {'base score':>10} {'qmv peak MB':>11}")
    print(hdr)
    print("-" * len(hdr))
    for name, model, task, p, data_key, bases in cases(args):
        if args.only and args.only not in name:
            continue
        n = data_key[1]
        reps = args.repeats if (n or 1000) <= 100_000 else 1
        q_times, q_score, q_peak = run_qmv(model, task, p, data_key, reps)
        q = statistics.median(q_times)
        for b in bases:
            b_times, b_score = run_baseline(b, task, p, data_key, reps)
            t = statistics.median(b_times)
            print(f"{name:24} {q:8.3f} {b:>15} {t:8.3f} {q / t:7.3f} {q_score:9.4f} {b_score:10.4f} "
                  f"{q_peak / 2**20:11.1f}", flush=True)

    # Growth rate of the single tree's fit time in the rows: time / (n log2 n)
    # should stay about flat if the fit is n log n.
    print("\nsingle tree (gini, depth 8, 20 columns): fit time against rows")
    print(f"{'rows':>9} {'qmv s':>8} {'s per n log2 n (x1e9)':>22} {'sklearn s':>10}")
    sizes = [12_500, 25_000, 50_000] if args.quick else [25_000, 50_000, 100_000, 200_000, 400_000, 800_000]
    for n in sizes:
        key = ("classification", int(n / 0.75), 20)
        q_times, _, _ = run_qmv("tree", "classification", dict(max_depth=8), key, 1 if n > 200_000 else 3)
        b_times, _ = run_baseline("sklearn-tree", "classification", dict(max_depth=8), key, 1)
        q = statistics.median(q_times)
        print(f"{n:9d} {q:8.3f} {q / (n * math.log2(n)) * 1e9:22.2f} {statistics.median(b_times):10.3f}",
              flush=True)


if __name__ == "__main__":
    main()
