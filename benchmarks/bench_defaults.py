"""Accuracy and fit time of every library at its own defaults.

Run with `make bench` (or `python benchmarks/bench_defaults.py [--rows
20000,100000] [--peers]`). For each data set it fits, on the same 75/25
split, scikit-learn's RandomForest* and HistGradientBoosting* (and with
--peers LightGBM and XGBoost hist), and qmv's forests and boosting at their
defaults and at the native settings (qmv.native_settings), every one on all
cores, and prints the test score (accuracy or R^2) and fit seconds of each,
with qmv's score minus the peer's and its time over the peer's, measured in
the same run. The guide's table of defaults comes from this script.

The shipped sets are used whole; the synthetic ones (20 columns) at each
of --rows. A 2-core machine takes --rows 20000.
"""

from __future__ import annotations

import argparse
import gc
import os
import time

import numpy as np
from sklearn import datasets, ensemble
from sklearn.model_selection import train_test_split

import qmv

SHIPPED = {
    "breast_cancer": (datasets.load_breast_cancer, True),
    "digits": (datasets.load_digits, True),
    "wine": (datasets.load_wine, True),
    "diabetes": (datasets.load_diabetes, False),
}

SYNTHETIC = {
    "classification": (lambda n: datasets.make_classification(n, 20, random_state=0), True),
    "10 informative": (lambda n: datasets.make_classification(n, 20, n_informative=10, n_redundant=5,
                                                              random_state=0), True),
    "3 classes": (lambda n: datasets.make_classification(n, 20, n_informative=10, n_classes=3,
                                                         random_state=0), True),
    "make_regression": (lambda n: datasets.make_regression(n, 20, n_informative=10, noise=10,
                                                           random_state=0), False),
    "friedman1": (lambda n: datasets.make_friedman1(n, 20, noise=1, random_state=0), False),
}


def fitted(est, Xtr, ytr, Xte, yte):
    gc.collect()
    start = time.perf_counter()
    est.fit(Xtr, ytr)
    seconds = time.perf_counter() - start
    return est.score(Xte, yte), seconds


def models(classification, peers):
    pick = (lambda c, r: c) if classification else (lambda c, r: r)
    forest = pick(qmv.RandomForestClassifier, qmv.RandomForestRegressor)
    boosting = pick(qmv.GradientBoostingClassifier, qmv.GradientBoostingRegressor)
    out = {
        "sk forest": pick(ensemble.RandomForestClassifier, ensemble.RandomForestRegressor)(n_jobs=-1,
                                                                                           random_state=0),
        "qmv forest": forest(random_state=0),
        "qmv forest native": forest(random_state=0, **qmv.native_settings(forest)),
        "sk HGB": pick(ensemble.HistGradientBoostingClassifier,
                       ensemble.HistGradientBoostingRegressor)(random_state=0),
        "qmv boosting": boosting(random_state=0),
        "qmv boosting native": boosting(random_state=0, **qmv.native_settings(boosting)),
    }
    if peers:
        import lightgbm
        import xgboost

        out["LightGBM"] = pick(lightgbm.LGBMClassifier, lightgbm.LGBMRegressor)(random_state=0, verbose=-1)
        out["XGBoost"] = pick(xgboost.XGBClassifier, xgboost.XGBRegressor)(tree_method="hist", random_state=0)
    return out


def run_set(name, X, y, classification, peers):
    Xtr, Xte, ytr, yte = train_test_split(np.ascontiguousarray(X, dtype=np.float64), y, test_size=0.25,
                                          random_state=0)
    results = {label: fitted(est, Xtr, ytr, Xte, yte) for label, est in models(classification, peers).items()}
    cells = []
    for label, (score, seconds) in results.items():
        base = {"qmv forest": "sk forest", "qmv forest native": "sk forest", "qmv boosting": "sk HGB",
                "qmv boosting native": "sk HGB"}.get(label)
        cell = f"{label} {score:.4f} {seconds:.2f}s"
        if base:
            b_score, b_seconds = results[base]
            cell += f" ({score - b_score:+.4f}, x{seconds / b_seconds:.2f})"
        cells.append(cell)
    print(f"{name} ({len(y)} rows): " + " | ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="20000,100000", help="rows of the synthetic sets, comma-separated")
    parser.add_argument("--peers", action="store_true", help="also LightGBM and XGBoost")
    parser.add_argument("--quick", action="store_true", help="the shipped sets and 20,000 rows")
    args = parser.parse_args()
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    rows = [20000] if args.quick else [int(r) for r in args.rows.split(",")]
    print("each library at its defaults; cells: score, fit seconds (qmv: score minus the peer's, time ratio)")
    for name, (load, classification) in SHIPPED.items():
        X, y = load(return_X_y=True)
        run_set(name, X, y, classification, args.peers)
    for n in rows:
        for name, (make, classification) in SYNTHETIC.items():
            X, y = make(n)
            run_set(name, X, y, classification, args.peers)


if __name__ == "__main__":
    main()
