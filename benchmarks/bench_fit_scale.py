"""Whole fits at scale, ensembles and the single tree, against LightGBM and scikit-learn.

Run with `make bench` (or `python benchmarks/bench_fit_scale.py [--rows N]
[--quick] [--growth]`). Every fit runs in a fresh child process, which
reports the fit's time and its extra peak resident memory (high-water mark
after the fit minus the resident set before it, from a reset mark where the
kernel allows it, else `ru_maxrss`). Ratios are qmv / baseline from the same
run: below 1 means qmv is faster or smaller.

qmv is fitted through its scikit-learn estimators, with their defaults
(nodes keep no row lists), on the same settings as the native models of
run.py.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import sys
import time

import numpy as np
from sklearn import datasets

import qmv

sys.path.insert(0, os.path.dirname(__file__))
from run import _peak_bytes, _reset_peak, baseline, score  # noqa: E402


def data(task: str, n: int, d: int):
    if task == "classification":
        X, y = datasets.make_classification(n_samples=n, n_features=d, n_informative=d // 2,
                                            n_redundant=d // 4, random_state=0)
    else:
        X, y = datasets.make_regression(n_samples=n, n_features=d, n_informative=d // 2,
                                        noise=10.0, random_state=0)
    return np.ascontiguousarray(X, dtype=np.float64), np.ascontiguousarray(y, dtype=np.float64)


def qmv_estimator(model: str, task: str, p: dict):
    """The estimator fitting what run.py's qmv_model fits natively."""
    classification = task == "classification"
    if model == "forest":
        cls = qmv.RandomForestClassifier if classification else qmv.RandomForestRegressor
        return cls(n_estimators=p["n_estimators"], max_depth=p["max_depth"], max_features="sqrt",
                   random_state=0, n_jobs=-1)
    if model == "boosting":
        cls = qmv.GradientBoostingClassifier if classification else qmv.GradientBoostingRegressor
        return cls(n_estimators=p["n_estimators"], max_depth=p["max_depth"], random_state=0, n_jobs=-1)
    if model == "tree":
        cls = qmv.QMVClassifier if classification else qmv.QMVRegressor
        return cls(max_depth=p["max_depth"], n_jobs=p["n_jobs"])
    raise ValueError(model)


def _child(conn, who, model, task, p, n, d):
    X, y = data(task, n, d)
    before = _reset_peak()
    m = qmv_estimator(model, task, p) if who == "qmv" else baseline(who, task, p)
    try:
        t0 = time.perf_counter()
        m.fit(X, y)
        elapsed = time.perf_counter() - t0
        peak = _peak_bytes() - before
        conn.send((elapsed, peak, score(task, y[:100_000], m.predict(X[:100_000]))))
    except Exception as e:  # a baseline that fails on these settings is reported, not fatal
        print(f"{who} failed: {e}", file=sys.stderr)
        conn.send((float("nan"), float("nan"), float("nan")))
    conn.close()


def fit_once(who, model, task, p, n, d):
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=_child, args=(child, who, model, task, p, n, d))
    proc.start()
    result = parent.recv()
    proc.join()
    return result


def line(name, who, q, b, x_bytes):
    (qt, qm, qs), (bt, bm, bs) = q, b
    print(f"{name:30} {qt:8.2f} {who:>15} {bt:8.2f} {qt / bt:7.3f} {qm / 2**20:9.0f} {bm / 2**20:9.0f} "
          f"{qm / x_bytes:6.2f} {qs:7.4f} {bs:7.4f}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--quick", action="store_true", help="100k rows, fewer cases (a smoke run)")
    ap.add_argument("--growth", action="store_true", help="add the table of fit time against rows")
    ap.add_argument("--sklearn-gb-stages", type=int, default=5,
                    help="stages of scikit-learn's GradientBoosting*, scaled up to 100 (it is linear in them)")
    args = ap.parse_args(argv)
    n = 100_000 if args.quick else args.rows
    d = args.cols
    x_bytes = n * d * 8
    print(f"cores: {os.cpu_count()}  rows {n}  columns {d}  X {x_bytes / 2**20:.0f} MB")
    hdr = (f"{'case':30} {'qmv s':>8} {'baseline':>15} {'base s':>8} {'ratio':>7} {'qmv MB':>9} "
           f"{'base MB':>9} {'qmv/X':>6} {'qmv sc':>7} {'base sc':>7}")
    print(hdr)
    print("-" * len(hdr))
    depths = [3] if args.quick else [3, 6]
    for task in ("regression", "classification"):
        for depth in depths:
            p = dict(max_depth=depth, n_estimators=100)
            name = f"boost {task[:3]} d{depth} 100 stages"
            q = fit_once("qmv", "boosting", task, p, n, d)
            line(name, "lightgbm", q, fit_once("lightgbm", "boosting", task, p, n, d), x_bytes)
            few = dict(p, n_estimators=args.sklearn_gb_stages)
            t, m, s = fit_once("sklearn-gb", "boosting", task, few, n, d)
            line(name, f"sklearn-gb x{100 // args.sklearn_gb_stages}", q,
                 (t * 100 / args.sklearn_gb_stages, m, s), x_bytes)
    for task in ("classification", "regression"):
        # The single tree alone on every core, against itself on one and
        # against scikit-learn's tree (which uses one).
        p = dict(max_depth=8, n_jobs=-1)
        name = f"tree {task[:3]} d8 n_jobs=-1"
        q = fit_once("qmv", "tree", task, p, n, d)
        line(name, "qmv n_jobs=1", q, fit_once("qmv", "tree", task, dict(p, n_jobs=1), n, d), x_bytes)
        line(name, "sklearn-tree", q, fit_once("sklearn-tree", "tree", task, p, n, d), x_bytes)
    for task in ("classification", "regression"):
        p = dict(max_depth=10, n_estimators=100, d=d)
        name = f"forest {task[:3]} d10 100 trees"
        q = fit_once("qmv", "forest", task, p, n, d)
        line(name, "lightgbm-rf", q, fit_once("lightgbm-rf", "forest", task, p, n, d), x_bytes)
        line(name, "sklearn-forest", q, fit_once("sklearn-forest", "forest", task, p, n, d), x_bytes)

    if args.growth:
        print("\nfit time against rows (regression, 20 columns): boosting 100 stages depth 3, forest 100 trees depth 8")
        print(f"{'rows':>9} {'boost s':>8} {'per 1M rows':>11} {'forest s':>9} {'per 1M rows':>11}")
        for rows in (100_000, 250_000, 500_000, 1_000_000, 2_000_000):
            bt = fit_once("qmv", "boosting", "regression", dict(max_depth=3, n_estimators=100), rows, d)[0]
            ft = fit_once("qmv", "forest", "regression", dict(max_depth=8, n_estimators=100, d=d), rows, d)[0]
            print(f"{rows:9d} {bt:8.2f} {bt / rows * 1e6:11.2f} {ft:9.2f} {ft / rows * 1e6:11.2f}", flush=True)


if __name__ == "__main__":
    main()
