"""Monotonic constraints: what they cost in accuracy, against scikit-learn's
estimators under the same constraints.

Run with `python benchmarks/bench_constraints.py [--quick]`. On each small
data set, each estimator is fitted with and without `monotonic_cst` (the
directions domain knowledge gives) on the same splits; printed per pair:
the mean test score (R^2 or accuracy) over the splits free and constrained,
the cost (free minus constrained), and the constrained model's largest
step against its directions over a grid of each constrained column from
every test row (0 when the constraint holds). The baselines are
scikit-learn's HistGradientBoosting*, RandomForest* and DecisionTree* with
the same constraints, fitted on the same splits.
"""

from __future__ import annotations

import argparse

import numpy as np
from sklearn import datasets, ensemble, tree
from sklearn.model_selection import train_test_split

import qmv


def data_sets():
    Xd, yd = datasets.load_diabetes(return_X_y=True)
    # bmi, blood pressure and the s5 serum (log triglycerides) raise the
    # disease progression.
    diabetes = ("diabetes", Xd, yd, False, {2: 1, 3: 1, 8: 1})
    Xb, yb = datasets.load_breast_cancer(return_X_y=True)
    # Larger radius, concave points and area: less likely benign (class 1).
    cancer = ("breast_cancer", Xb, yb, True, {0: -1, 7: -1, 23: -1})
    rng = np.random.default_rng(0)
    X = rng.normal(size=(4000, 6))
    y = 3 * X[:, 0] + 2 * np.tanh(X[:, 1]) - X[:, 2] + 0.5 * np.sin(2 * X[:, 3]) + rng.normal(scale=1.0, size=4000)
    synthetic = ("synthetic", X, y, False, {0: 1, 1: 1, 2: -1})
    return [diabetes, cancer, synthetic]


def estimators(classification):
    """(name, qmv factory, scikit-learn factory): each takes monotonic_cst."""
    if classification:
        return [
            ("tree", lambda c: qmv.QMVClassifier(max_depth=6, monotonic_cst=c),
             lambda c: tree.DecisionTreeClassifier(max_depth=6, random_state=0, monotonic_cst=c)),
            ("forest", lambda c: qmv.RandomForestClassifier(n_estimators=100, random_state=0, monotonic_cst=c),
             lambda c: ensemble.RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=-1,
                                                       monotonic_cst=c)),
            ("boosting", lambda c: qmv.GradientBoostingClassifier(random_state=0, monotonic_cst=c),
             lambda c: ensemble.HistGradientBoostingClassifier(random_state=0, monotonic_cst=c)),
        ]
    return [
        ("tree", lambda c: qmv.QMVRegressor(max_depth=6, monotonic_cst=c),
         lambda c: tree.DecisionTreeRegressor(max_depth=6, random_state=0, monotonic_cst=c)),
        ("forest", lambda c: qmv.RandomForestRegressor(n_estimators=100, random_state=0, monotonic_cst=c),
         lambda c: ensemble.RandomForestRegressor(n_estimators=100, random_state=0, n_jobs=-1, monotonic_cst=c)),
        ("boosting", lambda c: qmv.GradientBoostingRegressor(random_state=0, monotonic_cst=c),
         lambda c: ensemble.HistGradientBoostingRegressor(random_state=0, monotonic_cst=c)),
    ]


def worst_break(est, X, directions, classification):
    """The largest step of the prediction against its direction along a grid
    of each constrained column, from every row of X."""
    worst = 0.0
    for column, direction in directions.items():
        grid = np.quantile(X[:, column], np.linspace(0.0, 1.0, 25))
        rows = np.repeat(X, len(grid), axis=0)
        rows[:, column] = np.tile(grid, len(X))
        out = est.predict_proba(rows)[:, 1] if classification else est.predict(rows)
        steps = direction * np.diff(out.reshape(len(X), len(grid)), axis=1)
        worst = max(worst, float(-steps.min()))
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two splits instead of five")
    args = parser.parse_args()
    splits = 2 if args.quick else 5
    print(f"{'data':14} {'model':9} {'library':8} {'free':>7} {'monotone':>9} {'cost':>7} {'worst break':>12}")
    for name, X, y, classification, directions in data_sets():
        cst = [directions.get(j, 0) for j in range(X.shape[1])]
        for model, ours, theirs in estimators(classification):
            for library, make in (("qmv", ours), ("sklearn", theirs)):
                free, tied, breaks = [], [], []
                for seed in range(splits):
                    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=seed)
                    free.append(make(None).fit(Xtr, ytr).score(Xte, yte))
                    est = make(cst).fit(Xtr, ytr)
                    tied.append(est.score(Xte, yte))
                    breaks.append(worst_break(est, Xte[:100], directions, classification))
                f, t = float(np.mean(free)), float(np.mean(tied))
                print(f"{name:14} {model:9} {library:8} {f:7.4f} {t:9.4f} {f - t:7.4f} {max(breaks):12.2e}")


if __name__ == "__main__":
    main()
