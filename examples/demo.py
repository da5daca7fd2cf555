"""qmv demo: fit and score every model on data sets that ship with scikit-learn.

Run with `make demo`.
"""

from __future__ import annotations

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.model_selection import train_test_split

import qmv


def split(loader):
    data = loader()
    Xtr, Xte, ytr, yte = train_test_split(data.data, data.target, test_size=0.25, random_state=0)
    return data.feature_names, Xtr, Xte, ytr, yte


def timed_fit(model, X, y):
    t0 = time.perf_counter()
    model.fit(X, y)
    return time.perf_counter() - t0


def top_importances(names, importances, k=3):
    order = np.argsort(importances)[::-1][:k]
    return ", ".join(f"{names[i]} {importances[i]:.3f}" for i in order)


def main():
    cancer = split(load_breast_cancer)
    diabetes = split(load_diabetes)
    wine = split(load_wine)

    print("== Single level-wise tree: breast cancer (569 rows, 30 features)")
    names, Xtr, Xte, ytr, yte = cancer
    tree = qmv.QMVClassifier(max_depth=4)
    t = timed_fit(tree, Xtr, ytr)
    print(f"test accuracy {tree.score(Xte, yte):.4f}   fit {t * 1e3:.1f} ms")
    print("depth  feature                    improvement")
    for depth, feature in tree.depth_features_.items():
        print(f"{depth:5d}  {names[feature]:25s}  {tree.depth_improvements_[depth]:.4f}")

    print("\n== Random forest, n_jobs=-1")
    forest = qmv.RandomForestClassifier(n_estimators=200, max_depth=8, oob_score=True, random_state=0)
    t = timed_fit(forest, Xtr, ytr)
    print(f"breast cancer: test accuracy {forest.score(Xte, yte):.4f}   oob accuracy {forest.oob_score_:.4f}"
          f"   fit {t * 1e3:.1f} ms")
    print(f"  top importances: {top_importances(names, forest.feature_importances_)}")
    names, Xtr, Xte, ytr, yte = diabetes
    forest = qmv.RandomForestRegressor(n_estimators=200, max_depth=8, oob_score=True, random_state=0)
    t = timed_fit(forest, Xtr, ytr)
    print(f"diabetes:      test R^2 {forest.score(Xte, yte):.4f}        oob R^2 {forest.oob_score_:.4f}"
          f"        fit {t * 1e3:.1f} ms")
    print(f"  top importances: {top_importances(names, forest.feature_importances_)}")

    print("\n== Gradient boosting")
    runs = [
        ("breast cancer, log_loss", cancer, qmv.GradientBoostingClassifier(n_estimators=200, random_state=0)),
        ("wine (3 classes), log_loss", wine, qmv.GradientBoostingClassifier(n_estimators=200, random_state=0)),
        ("diabetes, squared_error", diabetes,
         qmv.GradientBoostingRegressor(n_estimators=200, learning_rate=0.05, random_state=0)),
        ("diabetes, early stopping", diabetes,
         qmv.GradientBoostingRegressor(n_estimators=1000, learning_rate=0.05, n_iter_no_change=10,
                                       validation_fraction=0.2, random_state=0)),
    ]
    for label, (_names, Xtr, Xte, ytr, yte), model in runs:
        t = timed_fit(model, Xtr, ytr)
        metric = "accuracy" if hasattr(model, "classes_") else "R^2"
        print(f"{label:28s} test {metric} {model.score(Xte, yte):.4f}   stages {model.n_estimators_:4d}"
              f"   last train loss {model.train_score_[-1]:.4f}   fit {t * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
