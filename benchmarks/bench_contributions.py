"""SHAP contributions: qmv's predict_contributions against shap and LightGBM.

Fits, on --rows x 20 (100k by default; --quick: 20k), a --trees-tree (100)
depth --depth (8) forest, a regressor by default (--task classification:
a two-class classifier, whose contributions have two outputs), and times,
best of --repeat, on every core:

- qmv's predict_contributions on all rows;
- LightGBM's predict(..., pred_contrib=True) on all rows, for a model of the
  same size: --trees trees of depth --depth and 2^depth - 1 leaves at most
  (num_leaves=255 for depth 8), fitted on the same rows;
- shap's TreeExplainer (path-dependent, on one thread: it has no other) on
  the same trees as qmv's, fed from qmv.tree_arrays, on the first
  --shap-rows rows (10k; --quick: 2k) only, against qmv on those rows; its
  time for all rows is that time scaled by the rows;
- qmv's Algorithm 2 walk of every tree (walk='paths', what the level-wise
  walk replaces) on those rows, for what the level-wise structure saves.

Each line gives the time, its ratio to qmv's, and the leaves per tree;
then the largest difference between qmv's values and shap's, and between
the sums and the predictions.

    python benchmarks/bench_contributions.py [--rows N] [--quick] [--task regression|classification]
"""

import argparse
import math
import os
import time

import numpy as np
from sklearn.datasets import make_classification, make_regression

import qmv
from qmv import _qmv_engine


def best_of(repeat, fn):
    best, out = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def shap_trees(est):
    """The forest's trees as shap's TreeExplainer takes a model: each tree's
    arrays, its split nodes holding the cover-weighted mean of their leaves
    and every value divided by the tree count (the forest's mean)."""
    trees = qmv.tree_arrays(est)
    out = []
    for a in trees:
        values = a["value"][:, 0, :].copy()
        left, right, cover = a["children_left"], a["children_right"], a["weighted_n_node_samples"]
        for i in range(len(left) - 1, -1, -1):
            if left[i] >= 0:
                values[i] = (cover[left[i]] * values[left[i]] + cover[right[i]] * values[right[i]]) / cover[i]
        out.append(dict(children_left=left, children_right=right,
                        children_default=np.where(a["missing_go_to_left"] == 1, left, right),
                        features=a["feature"], thresholds=a["threshold"], values=values / len(trees),
                        node_sample_weight=cover))
    return dict(trees=out)


def line(name, rows, seconds, reference=None, leaves=None):
    text = f"{name:34} {rows:>8} rows {seconds:9.3f} s"
    if reference is not None:
        text += f"   qmv / this {reference / seconds:7.3f}"
    if leaves is not None:
        text += f"   leaves per tree {leaves:6.1f}"
    print(text, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=None, help="rows fitted and explained (100k; --quick: 20k)")
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--task", choices=("regression", "classification"), default="regression")
    parser.add_argument("--shap-rows", type=int, default=None, help="rows shap explains (10k; --quick: 2k)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="fewer rows, for a 2-core machine")
    args = parser.parse_args()
    rows = args.rows or (20_000 if args.quick else 100_000)
    shap_rows = min(rows, args.shap_rows or (2_000 if args.quick else 10_000))
    classification = args.task == "classification"
    if classification:
        X, y = make_classification(n_samples=rows, n_features=args.features, n_informative=10, random_state=0)
    else:
        X, y = make_regression(n_samples=rows, n_features=args.features, n_informative=10, noise=10.0,
                               random_state=0)
    X = np.ascontiguousarray(X)
    cores = len(os.sched_getaffinity(0))
    print(f"cores {cores}  rows {rows}  columns {args.features}  "
          f"{args.trees} trees of depth {args.depth}  {args.task}")

    cls = qmv.RandomForestClassifier if classification else qmv.RandomForestRegressor
    forest = cls(n_estimators=args.trees, max_depth=args.depth, random_state=0).fit(X, y)
    leaves = np.mean([(len(a["feature"]) + 1) / 2 for a in qmv.tree_arrays(forest)])
    ours, values = best_of(args.repeat, lambda: forest.predict_contributions(X))
    line("qmv predict_contributions", rows, ours, leaves=leaves)

    import lightgbm as lgb

    lgb_cls = lgb.LGBMClassifier if classification else lgb.LGBMRegressor
    # min_child_samples=1 lets the trees grow to their leaf limit, as qmv's
    # grow to their depth; one thread per core of this process.
    booster = lgb_cls(n_estimators=args.trees, max_depth=args.depth, num_leaves=2 ** args.depth - 1,
                      min_child_samples=1, min_child_weight=1e-3, verbose=-1, random_state=0,
                      n_jobs=cores).fit(X, y)
    lgb_leaves = np.mean([t["num_leaves"] for t in booster.booster_.dump_model()["tree_info"]])
    theirs, _ = best_of(args.repeat, lambda: booster.predict(X, pred_contrib=True))
    line("lightgbm pred_contrib", rows, theirs, ours, lgb_leaves)

    import shap

    explainer = shap.TreeExplainer(shap_trees(forest))
    part = X[:shap_rows]
    ours_part, _ = best_of(args.repeat, lambda: forest.predict_contributions(part))
    line("qmv predict_contributions", shap_rows, ours_part)
    start = time.perf_counter()
    expected = np.asarray(explainer.shap_values(part, check_additivity=False))
    shap_part = time.perf_counter() - start
    line("shap TreeExplainer (one thread)", shap_rows, shap_part, ours_part)
    line("  scaled to all rows", rows, shap_part * rows / shap_rows, ours)
    paths, _ = best_of(args.repeat, lambda: _qmv_engine.predict_contributions(forest.native_model_, part, -1,
                                                                              "paths"))
    line("qmv Algorithm 2 walk (paths)", shap_rows, paths, ours_part)

    raw = forest.predict_proba(X) if classification else forest.predict(X)[:, None]
    sums = (values if values.ndim == 3 else values[:, :, None]).sum(axis=1)
    print(f"\nlargest difference to shap {np.abs(values[:shap_rows, :-1] - expected).max():.2e}, "
          f"of the sums to the predictions {np.abs(sums - raw).max():.2e}")


if __name__ == "__main__":
    main()
