"""Saving and loading a fitted forest, against one prediction.

Fits a random forest (100 trees by default) on a synthetic regression
problem of 100k rows, then times, best of --repeat runs:

- one predict on the 100k training rows (the yardstick),
- saving the native model to bytes and loading it back,
- pickling and unpickling the fitted estimator (protocol 5), when the
  estimator pickles,

and prints the ratios to predict, the blob size and the model's own memory
(arrays by capacity, nodes and map entries, as the native code counts them).

Then the pickle of a classification forest (--trees trees of depth
--max-depth on --rows x 20) beside scikit-learn's forest of the same
settings on the same data: both sizes, both node counts, and the bytes per
node of each, so that forests of different node counts compare.

Both forests' and a --stages-stage boosting regressor's blobs also say what
their nodes' covers (the training rows and weight of every leaf, format 7)
take of them, counted from the layout of docs/model_format.md: a form byte
per tree and a u32 per leaf (u64 past 2^32 - 1 rows), and an f64 more per
leaf where a leaf's weight is not its row count.

    PYTHONPATH=python:build/<dir>/pkg python benchmarks/bench_persistence.py
"""

import argparse
import pickle
import time

import numpy as np

from sklearn.datasets import make_classification
from sklearn.ensemble import RandomForestClassifier as SkForest

from qmv import GradientBoostingRegressor, RandomForestClassifier, RandomForestRegressor
from qmv import _qmv_engine as engine
from qmv import _qmv_engine as state


def best_of(repeat, fn):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def cover_bytes(model):
    """The bytes the covers take in the model's blob (docs/model_format.md,
    tree item 13), from the arrays of its trees."""
    total = 0
    for a in engine.tree_arrays(model):
        leaf = a["children_left"] < 0
        counts, weights = a["n_node_samples"][leaf], a["weighted_n_node_samples"][leaf]
        width = 8 if counts.max() > 2**32 - 1 else 4
        total += 1 + width * leaf.sum() + (8 * leaf.sum() if np.any(weights != counts) else 0)
    return total


def print_covers(name, blob, model):
    covers = cover_bytes(model)
    print(f"{name}: blob {len(blob) / 2**20:.2f} MiB, of which covers {covers / 2**20:.2f} MiB "
          f"(+{covers / (len(blob) - covers):.1%} over the blob without them)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=10)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--max-depth", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--n-jobs", type=int, default=-1)
    parser.add_argument("--stages", type=int, default=300)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    X = rng.random((args.rows, args.cols))
    y = 3.0 * X[:, 0] - 2.0 * X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(args.rows)

    start = time.perf_counter()
    est = RandomForestRegressor(n_estimators=args.trees, max_depth=args.max_depth,
                                random_state=0, n_jobs=args.n_jobs).fit(X, y)
    fit_s = time.perf_counter() - start
    model = est.native_model_

    predict_s, _ = best_of(args.repeat, lambda: est.predict(X))
    save_s, blob = best_of(args.repeat, lambda: state.dump(model))
    load_s, loaded = best_of(args.repeat, lambda: state.load_forest(blob))
    same = np.array_equal(np.asarray(loaded.predict(X)), np.asarray(model.predict(X)))
    memory = state.nbytes(model)

    print(f"forest: {args.trees} trees, max_depth {args.max_depth}, "
          f"{args.rows} x {args.cols} rows x columns (fit {fit_s:.2f} s)")
    print(f"predict {args.rows} rows : {predict_s * 1e3:9.1f} ms")
    print(f"save to bytes        : {save_s * 1e3:9.1f} ms   {save_s / predict_s:5.2f} x predict")
    print(f"load from bytes      : {load_s * 1e3:9.1f} ms   {load_s / predict_s:5.2f} x predict")
    print(f"blob size            : {len(blob) / 2**20:9.1f} MiB")
    print(f"model memory         : {memory / 2**20:9.1f} MiB   blob / memory = {len(blob) / memory:.3f}")
    print(f"loaded model predicts the same: {same}")
    print_covers("regression forest", blob, model)

    try:
        dumps_s, data = best_of(args.repeat, lambda: pickle.dumps(est, protocol=5))
    except TypeError as exc:
        print(f"estimator pickling   : unavailable ({exc})")
        return
    loads_s, _ = best_of(args.repeat, lambda: pickle.loads(data))
    print(f"pickle.dumps         : {dumps_s * 1e3:9.1f} ms   {dumps_s / predict_s:5.2f} x predict")
    print(f"pickle.loads         : {loads_s * 1e3:9.1f} ms   {loads_s / predict_s:5.2f} x predict")
    print(f"pickle size          : {len(data) / 2**20:9.1f} MiB")
    compare_with_sklearn(args)
    boosting_covers(args, X, y)


def compare_with_sklearn(args):
    X, y = make_classification(n_samples=args.rows, n_features=20, n_informative=10,
                               random_state=0)
    settings = dict(n_estimators=args.trees, max_depth=args.max_depth, random_state=0, n_jobs=-1)
    ours = RandomForestClassifier(**settings).fit(X, y)
    theirs = SkForest(**settings).fit(X, y)
    ours_bytes = len(pickle.dumps(ours, protocol=5))
    theirs_bytes = len(pickle.dumps(theirs, protocol=5))
    ours_nodes = sum(engine.node_counts(ours.native_model_))
    theirs_nodes = sum(t.tree_.node_count for t in theirs.estimators_)
    per_node = (ours_bytes / ours_nodes) / (theirs_bytes / theirs_nodes)
    print(f"\nclassification forest, {args.trees} trees, max_depth {args.max_depth}, "
          f"{args.rows} x 20, pickled (protocol 5)")
    print(f"qmv          : {ours_bytes / 2**20:8.2f} MiB  {ours_nodes:9d} nodes  "
          f"{ours_bytes / ours_nodes:6.1f} bytes/node")
    print(f"scikit-learn : {theirs_bytes / 2**20:8.2f} MiB  {theirs_nodes:9d} nodes  "
          f"{theirs_bytes / theirs_nodes:6.1f} bytes/node")
    print(f"qmv / scikit-learn at the same node count: {per_node:.3f}")
    print_covers("classification forest", state.dump(ours.native_model_), ours.native_model_)


def boosting_covers(args, X, y):
    est = GradientBoostingRegressor(n_estimators=args.stages, random_state=0, n_jobs=args.n_jobs).fit(X, y)
    data = pickle.dumps(est, protocol=5)
    print(f"\nboosting regressor, {args.stages} stages, {args.rows} x {args.cols}: "
          f"pickle {len(data) / 2**20:.2f} MiB, {sum(engine.node_counts(est.native_model_))} nodes")
    print_covers("boosting regressor", state.dump(est.native_model_), est.native_model_)


if __name__ == "__main__":
    main()
