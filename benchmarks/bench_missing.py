"""Missing values: where NaN rows go, learned per split or always right.

Run with `make bench` (or `python benchmarks/bench_missing.py [--quick]`).
Each data set gets NaN in some of its columns, completely at random or
where the deciding column is low (missing not at random), and every qmv
estimator is fitted with missing='learn' and missing='right'; scikit-learn's
HistGradientBoosting* and RandomForest*, which learn a side for NaN too, are
the baselines. Printed: test score (accuracy or R^2) and fit time of each.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from sklearn import datasets, ensemble
from sklearn.model_selection import train_test_split

import qmv


# The trees, columns and search the guide's figures were measured with (the
# defaults then): the exact search, columns per tree, boosting's leaves of
# any size at rate 0.1 without early stopping.
FOREST = dict(max_features_per="tree", max_bins=None)
BOOSTING = dict(max_bins=None, min_samples_leaf=1, learning_rate=0.1, early_stopping=False)


def with_missing(X, y, how, rate, rng):
    X = X.copy()
    if how == "at random":
        X[rng.random(X.shape) < rate] = np.nan
    else:  # the most important column goes missing where it is low
        col = int(np.argmax(np.abs(np.corrcoef(np.c_[X, y].T)[-1, :-1])))
        low = X[:, col] < np.quantile(X[:, col], 0.4)
        X[low & (rng.random(len(X)) < 2.5 * rate), col] = np.nan
    return X


def data_sets(quick):
    n = 20_000 if quick else 100_000
    Xc, yc = datasets.make_classification(n_samples=n, n_features=20, n_informative=8, random_state=0)
    Xr, yr = datasets.make_regression(n_samples=n, n_features=20, n_informative=8, noise=10.0, random_state=0)
    Xb, yb = datasets.load_breast_cancer(return_X_y=True)
    return [("make_classification", Xc, yc, True), ("make_regression", Xr, yr, False),
            ("breast_cancer", Xb, yb, True)]


def estimators(classification, quick):
    trees = 50 if quick else 100
    if classification:
        return [
            ("tree", lambda m: qmv.QMVClassifier(max_depth=8, missing=m), None),
            ("forest", lambda m: qmv.RandomForestClassifier(n_estimators=trees, max_depth=10, random_state=0,
                                                            missing=m, **FOREST),
             lambda: ensemble.RandomForestClassifier(n_estimators=trees, max_depth=10, random_state=0, n_jobs=-1)),
            ("boosting", lambda m: qmv.GradientBoostingClassifier(n_estimators=trees, max_depth=3, random_state=0,
                                                                  missing=m, **BOOSTING),
             lambda: ensemble.HistGradientBoostingClassifier(max_iter=trees, max_depth=3, early_stopping=False,
                                                             random_state=0)),
        ]
    return [
        ("tree", lambda m: qmv.QMVRegressor(max_depth=8, missing=m), None),
        ("forest", lambda m: qmv.RandomForestRegressor(n_estimators=trees, max_depth=10, max_features=0.33,
                                                       random_state=0, missing=m, **FOREST),
         lambda: ensemble.RandomForestRegressor(n_estimators=trees, max_depth=10, max_features=0.33,
                                                random_state=0, n_jobs=-1)),
        ("boosting", lambda m: qmv.GradientBoostingRegressor(n_estimators=trees, max_depth=3, random_state=0,
                                                             missing=m, **BOOSTING),
         lambda: ensemble.HistGradientBoostingRegressor(max_iter=trees, max_depth=3, early_stopping=False,
                                                        random_state=0)),
    ]


def timed_score(est, Xtr, ytr, Xte, yte):
    t0 = time.perf_counter()
    est.fit(Xtr, ytr)
    return est.score(Xte, yte), time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="20k rows and 50 trees (a small machine)")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'data':<20} {'NaN':<16} {'model':<9} {'learn':>14} {'right':>14} {'scikit-learn':>14}")
    for name, X, y, classification in data_sets(args.quick):
        for how in ("at random", "where low"):
            Xm = with_missing(X, y, how, 0.15, rng)
            Xtr, Xte, ytr, yte = train_test_split(Xm, y, random_state=0)
            for model, make, baseline in estimators(classification, args.quick):
                learn = timed_score(make("learn"), Xtr, ytr, Xte, yte)
                right = timed_score(make("right"), Xtr, ytr, Xte, yte)
                theirs = timed_score(baseline(), Xtr, ytr, Xte, yte) if baseline else None
                cell = lambda r: f"{r[0]:.4f} {r[1]:6.2f}s" if r else f"{'-':>14}"  # noqa: E731
                print(f"{name:<20} {how:<16} {model:<9} {cell(learn):>14} {cell(right):>14} {cell(theirs):>14}",
                      flush=True)


if __name__ == "__main__":
    main()
