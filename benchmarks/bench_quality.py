"""Accuracy of the estimators' learning settings against scikit-learn.

Run with `make bench` (or `python benchmarks/bench_quality.py [--quick]`).
Each row fits qmv and scikit-learn on the same split with the same depth,
stages or trees, and prints both test scores beside both fit times:

- boosting leaf values: leaf_values='newton' (the default) and 'mean' (the
  native rule) for every loss, against GradientBoosting*;
- forest column draws: max_features_per='tree' and 'depth' against
  RandomForest* at the same max_features and depth;
- importances: the share of the one informative column, weighted and native;
- class_weight: balanced accuracy on imbalanced classes, with and without;
- the binned search (max_bins=255) against the exact one and against
  HistGradientBoosting* at the same settings, for boosting (depth 3, 100
  stages) and forests (100 trees of depth 10), on the forest section's sets:
  its two differences, which the binned search keeps within 0.003 (binned
  minus exact above -0.003, binned minus HistGradientBoosting above -0.003).

Scores are R^2 (regression), accuracy or balanced accuracy (classification).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
from sklearn import datasets, ensemble
from sklearn.metrics import balanced_accuracy_score
from sklearn.model_selection import train_test_split

import qmv


# The settings of scikit-learn's GradientBoosting* and forests where qmv's
# defaults differ (see qmv.native_settings): each row compares like with like.
SK_BOOSTING = dict(max_depth=3, n_estimators=100, learning_rate=0.1, min_samples_leaf=1, max_bins=None,
                   early_stopping=False)
EXACT_FOREST = dict(max_bins=None)


def timed_fit(est, Xtr, ytr):
    start = time.perf_counter()
    est.fit(Xtr, ytr)
    return est, time.perf_counter() - start


def split(X, y, seed=0):
    return train_test_split(np.ascontiguousarray(X, dtype=np.float64), y, test_size=0.25, random_state=seed)


def row(case, setting, ours, ours_s, theirs, theirs_s):
    print(f"{case:44} {setting:24} {ours:9.4f} {ours_s:8.2f} {theirs:10.4f} {theirs_s:8.2f}", flush=True)


def header(title):
    print(f"\n{title}")
    print(f"{'case':44} {'qmv setting':24} {'qmv score':>9} {'qmv s':>8} {'sk score':>10} {'sk s':>8}")


def boosting_leaves(quick):
    header("boosting: leaf values per loss (depth 3, 100 stages)")
    X, y = datasets.make_regression(5000, 10, noise=10, random_state=0)
    Xtr, Xte, ytr, yte = split(X, y)
    for loss, ours, theirs in [
        ("squared_error", {}, {}),
        ("absolute_error", {}, {}),
        ("huber", {}, {}),
        ("quantile", {"quantile_alpha": 0.5}, {"alpha": 0.5}),
    ]:
        sk, sk_s = timed_fit(ensemble.GradientBoostingRegressor(loss=loss, random_state=0, **theirs), Xtr, ytr)
        for leaves in ("newton", "mean"):
            est, s = timed_fit(
                qmv.GradientBoostingRegressor(loss=loss, leaf_values=leaves, random_state=0, **SK_BOOSTING, **ours),
                Xtr, ytr,
            )
            row(f"regression 5000x10 {loss}", f"leaf_values={leaves}", est.score(Xte, yte), s,
                sk.score(Xte, yte), sk_s)
    n = 20_000 if quick else 100_000
    X, y = datasets.make_classification(n, 20, random_state=0)
    Xtr, Xte, ytr, yte = split(X, y)
    X3, y3 = datasets.make_classification(5000, 20, n_informative=6, n_classes=4, random_state=0)
    cases = [("log_loss", X, y), ("exponential", X, y), ("log_loss 4 classes", X3, y3)]
    for name, Xc, yc in cases:
        Xtr, Xte, ytr, yte = split(Xc, yc)
        loss = name.split()[0]
        sk, sk_s = timed_fit(ensemble.GradientBoostingClassifier(loss=loss, random_state=0), Xtr, ytr)
        for leaves in ("newton", "mean"):
            est, s = timed_fit(qmv.GradientBoostingClassifier(loss=loss, leaf_values=leaves, random_state=0,
                                                              **SK_BOOSTING), Xtr, ytr)
            row(f"classification {len(yc) // 1000}k {name}", f"leaf_values={leaves}", est.score(Xte, yte), s,
                sk.score(Xte, yte), sk_s)


def forest_data(quick):
    n = 5_000 if quick else 20_000
    X, y = datasets.make_classification(n, 20, n_informative=10, n_redundant=5, random_state=0)
    yield "classification", f"make_classification {n // 1000}k", X, y
    X, y = datasets.make_classification(n, 20, n_informative=10, n_classes=3, random_state=0)
    yield "classification", f"3 classes {n // 1000}k", X, y
    X, y = datasets.load_breast_cancer(return_X_y=True)
    yield "classification", "breast_cancer", X, y
    X, y = datasets.make_regression(n, 20, n_informative=10, noise=10, random_state=0)
    yield "regression", f"make_regression {n // 1000}k", X, y
    X, y = datasets.make_friedman1(n, random_state=0)
    yield "regression", f"friedman1 {n // 1000}k", X, y
    X, y = datasets.load_diabetes(return_X_y=True)
    yield "regression", "diabetes", X, y


def forest_columns(quick):
    header("forest: columns drawn per tree or per depth (100 trees, depth 10)")
    trees = 30 if quick else 100
    for task, name, X, y in forest_data(quick):
        Xtr, Xte, ytr, yte = split(X, y)
        ours_cls = qmv.RandomForestClassifier if task == "classification" else qmv.RandomForestRegressor
        theirs_cls = ensemble.RandomForestClassifier if task == "classification" else ensemble.RandomForestRegressor
        for mf in (["sqrt"] if task == "classification" else [0.33, "sqrt"]):
            sk, sk_s = timed_fit(theirs_cls(trees, max_depth=10, max_features=mf, n_jobs=-1, random_state=0),
                                 Xtr, ytr)
            for per in ("tree", "depth"):
                est, s = timed_fit(
                    ours_cls(trees, max_depth=10, max_features=mf, max_features_per=per, random_state=0,
                             **EXACT_FOREST), Xtr, ytr
                )
                row(f"{name} max_features={mf}", f"max_features_per={per}", est.score(Xte, yte), s,
                    sk.score(Xte, yte), sk_s)


def importances(quick):
    header("importances: share of the only informative column x0 (5000 rows, 6 columns)")
    rng = np.random.default_rng(1)
    X = rng.normal(size=(5000, 6))
    y = X[:, 0] + rng.normal(size=5000) * 0.5
    sk, sk_s = timed_fit(ensemble.RandomForestRegressor(50, max_depth=10, n_jobs=-1, random_state=0), X, y)
    for est in (qmv.QMVRegressor(), qmv.RandomForestRegressor(50, random_state=0),
                qmv.GradientBoostingRegressor(random_state=0)):
        est, s = timed_fit(est, X, y)
        for attr in ("feature_importances_", "improvement_importances_"):
            imp = getattr(est, attr)
            row(type(est).__name__, attr[:22], imp[0], s, sk.feature_importances_[0], sk_s)
            print(f"{'':44} {'  largest noise column':24} {imp[1:].max():9.4f}")


def class_weights(quick):
    if "class_weight" not in qmv.RandomForestClassifier().get_params():
        return
    header("class_weight: balanced accuracy on 95% / 5% classes")
    n = 5_000 if quick else 20_000
    X, y = datasets.make_classification(n, 20, n_informative=5, weights=[0.95], flip_y=0.02, random_state=0)
    Xtr, Xte, ytr, yte = split(X, y)
    pairs = [
        (qmv.QMVClassifier(max_depth=6), __import__("sklearn.tree").tree.DecisionTreeClassifier(max_depth=6)),
        (qmv.RandomForestClassifier(50, max_depth=8, max_features_per="tree", random_state=0, **EXACT_FOREST),
         ensemble.RandomForestClassifier(50, max_depth=8, n_jobs=-1, random_state=0)),
        (qmv.RandomForestClassifier(50, max_depth=8, max_features_per="depth", random_state=0, **EXACT_FOREST),
         ensemble.RandomForestClassifier(50, max_depth=8, n_jobs=-1, random_state=0)),
        (qmv.GradientBoostingClassifier(random_state=0, **SK_BOOSTING),
         ensemble.GradientBoostingClassifier(random_state=0)),
    ]
    for ours, theirs in pairs:
        for weight in (None, "balanced"):
            ours.set_params(class_weight=weight)
            if "class_weight" in theirs.get_params():
                theirs.set_params(class_weight=weight)
                sk, sk_s = timed_fit(theirs, Xtr, ytr)
                sk_score = balanced_accuracy_score(yte, sk.predict(Xte))
            else:
                # scikit-learn's boosting takes class weights as sample weights.
                from sklearn.utils.class_weight import compute_sample_weight

                start = time.perf_counter()
                theirs.fit(Xtr, ytr, sample_weight=compute_sample_weight(weight, ytr))
                sk_s = time.perf_counter() - start
                sk_score = balanced_accuracy_score(yte, theirs.predict(Xte))
            est, s = timed_fit(ours, Xtr, ytr)
            per = " (per depth)" if ours.get_params().get("max_features_per") == "depth" else ""
            row(type(ours).__name__ + per, f"class_weight={weight}", balanced_accuracy_score(yte, est.predict(Xte)),
                s, sk_score, sk_s)


def binned_search(quick):
    print("\nbinned search (max_bins=255) against the exact search and HistGradientBoosting* at the same settings")
    print(f"{'case':32} {'model':9} {'exact':>8} {'binned':>8} {'hgb':>8} {'b-exact':>8} {'b-hgb':>8}"
          f" {'exact s':>8} {'binned s':>8} {'hgb s':>8}")
    stages = 30 if quick else 100
    for task, name, X, y in forest_data(quick):
        Xtr, Xte, ytr, yte = split(X, y)
        classify = task == "classification"
        boost = qmv.GradientBoostingClassifier if classify else qmv.GradientBoostingRegressor
        forest = qmv.RandomForestClassifier if classify else qmv.RandomForestRegressor
        hist = ensemble.HistGradientBoostingClassifier if classify else ensemble.HistGradientBoostingRegressor
        fits = [
            ("boosting", lambda **kw: boost(random_state=0, **{**SK_BOOSTING, "n_estimators": stages, **kw}),
             hist(max_iter=stages, max_depth=3, max_leaf_nodes=8, learning_rate=0.1, early_stopping=False,
                  l2_regularization=0.0, min_samples_leaf=1, max_bins=255, random_state=0)),
            ("forest", lambda **kw: forest(stages, max_depth=10, random_state=0, **{**EXACT_FOREST, **kw}), None),
        ]
        for model, make, theirs in fits:
            exact, exact_s = timed_fit(make(), Xtr, ytr)
            binned, binned_s = timed_fit(make(max_bins=255), Xtr, ytr)
            e, b = exact.score(Xte, yte), binned.score(Xte, yte)
            if theirs is not None:
                theirs, hist_s = timed_fit(theirs, Xtr, ytr)
                h = theirs.score(Xte, yte)
                versus = f"{h:8.4f} {b - e:8.4f} {b - h:8.4f} {exact_s:8.2f} {binned_s:8.2f} {hist_s:8.2f}"
            else:
                versus = f"{'':8} {b - e:8.4f} {'':8} {exact_s:8.2f} {binned_s:8.2f}"
            print(f"{name:32} {model:9} {e:8.4f} {b:8.4f} {versus}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    ap.add_argument("--only", default="", help="run only the sections whose name contains this text")
    args = ap.parse_args(argv)
    print(f"cores: {os.cpu_count()}  python {sys.version.split()[0]}")
    for section in (boosting_leaves, forest_columns, importances, class_weights, binned_search):
        if args.only in section.__name__:
            section(args.quick)


if __name__ == "__main__":
    main()
