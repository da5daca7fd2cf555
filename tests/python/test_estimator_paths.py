"""The estimators' own native path: its answers against the main module's,
leaf ids and decision paths against the nodes, threads, weights of zero and
arrays the native code cannot read in place."""

import numpy as np
import pytest
from scipy import sparse

from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)
from conftest import ALL, CLASSIFIERS, estimator_data, make_estimator, names

SMALL = {RandomForestClassifier: {"n_estimators": 6, "random_state": 0},
         RandomForestRegressor: {"n_estimators": 6, "random_state": 0},
         GradientBoostingClassifier: {"n_estimators": 8, "random_state": 0},
         GradientBoostingRegressor: {"n_estimators": 8, "random_state": 0}}


def make(cls, **params):
    return make_estimator(cls, SMALL, **params)


def data_for(cls, n_samples=3000, n_classes=3, seed=0):
    return estimator_data(cls, n_samples, n_classes=n_classes, seed=seed)


ids = names


@pytest.mark.parametrize("cls", ALL, ids=ids(ALL))
def test_predictions_equal_the_main_modules(cls):
    X, y = data_for(cls)
    est = make(cls, n_jobs=3).fit(X, y)
    native = est.native_model_
    out = est.predict(X)
    if cls in CLASSIFIERS:
        np.testing.assert_array_equal(out, est.classes_[np.asarray(native.predict(X), int)])
        np.testing.assert_array_equal(est.predict_proba(X), np.asarray(native.predict_proba(X)))
    else:
        np.testing.assert_array_equal(out, np.asarray(native.predict(X)))


def preorder(root):
    """The nodes of a tree in the order the leaf ids number them."""
    out, stack = [], [root]
    while stack:
        node = stack.pop()
        out.append(node)
        if not node.is_leaf:
            stack.append(node.right)
            stack.append(node.left)
    return out


def walk(root, row, columns=None):
    """The nodes one row passes, by following the thresholds."""
    path = [root]
    while not path[-1].is_leaf:
        node = path[-1]
        col = node.split_feature if columns is None else columns[node.split_feature]
        path.append(node.left if row[col] <= node.split_threshold else node.right)
    return path


def trees_of(est):
    if isinstance(est, (QMVClassifier, QMVRegressor)):
        return [(est.tree_, None)]
    if isinstance(est, (RandomForestClassifier, RandomForestRegressor)):
        return [(t.root, cols) for t, cols in zip(est.native_model_.estimators_, est.feature_subsets_)]
    raise TypeError(type(est))


@pytest.mark.parametrize("cls", [QMVClassifier, QMVRegressor, RandomForestClassifier,
                                 RandomForestRegressor])
def test_apply_and_decision_path_follow_the_nodes(cls):
    X, y = data_for(cls, n_samples=400)
    est = make(cls, max_depth=5).fit(X, y)
    trees = trees_of(est)
    nodes = [preorder(root) for root, _ in trees]
    leaves = est.apply(X)
    paths = est.decision_path(X)
    if isinstance(paths, tuple):
        indicator, offsets = paths
        assert leaves.shape == (len(X), len(trees))
    else:
        indicator, offsets = paths, np.array([0, len(nodes[0])])
        assert leaves.shape == (len(X),)
        leaves = leaves[:, None]
    assert sparse.issparse(indicator) and indicator.shape == (len(X), offsets[-1])
    np.testing.assert_array_equal(np.diff(offsets), [len(n) for n in nodes])
    dense = indicator.toarray()
    for r in range(0, len(X), 7):
        expected = np.zeros(offsets[-1], dtype=np.int64)
        for t, (root, cols) in enumerate(trees):
            path = walk(root, X[r], cols)
            position = {id(n): i for i, n in enumerate(nodes[t])}
            assert position[id(path[-1])] == leaves[r, t]
            for node in path:
                expected[offsets[t] + position[id(node)]] = 1
        np.testing.assert_array_equal(dense[r], expected)


@pytest.mark.parametrize("cls,n_classes", [(GradientBoostingClassifier, 2),
                                           (GradientBoostingClassifier, 3),
                                           (GradientBoostingRegressor, None)])
def test_boosting_apply_shape_and_decision_function(cls, n_classes):
    X, y = data_for(cls, n_samples=300, n_classes=n_classes or 2)
    est = make(cls).fit(X, y)
    leaves = est.apply(X)
    if cls is GradientBoostingRegressor:
        assert leaves.shape == (300, est.n_estimators_)
        return
    per_stage = 1 if n_classes == 2 else n_classes
    assert leaves.shape == (300, est.n_estimators_, per_stage)
    assert leaves.min() >= 0
    scores = est.decision_function(X)
    if n_classes == 2:
        assert scores.shape == (300,)
        np.testing.assert_array_equal(est.predict(X), est.classes_[(scores > 0).astype(int)])
    else:
        assert scores.shape == (300, n_classes)
        np.testing.assert_array_equal(est.predict(X), est.classes_[scores.argmax(axis=1)])


@pytest.mark.parametrize("cls", [QMVClassifier, QMVRegressor], ids=ids([QMVClassifier, QMVRegressor]))
def test_single_tree_does_not_depend_on_n_jobs(cls):
    X, y = data_for(cls, n_samples=20000)
    fits = [cls(max_depth=8, n_jobs=n).fit(X, y) for n in (1, 2, -1)]
    reference = fits[0]
    for est in fits[1:]:
        assert est.depth_features_ == reference.depth_features_
        for a, b in zip(preorder(reference.tree_), preorder(est.tree_)):
            assert (a.split_feature, a.split_threshold, a.value) == (
                b.split_feature, b.split_threshold, b.value)
        np.testing.assert_array_equal(est.apply(X), reference.apply(X))


def test_a_row_of_weight_zero_is_absent():
    X, y = data_for(QMVClassifier, n_samples=1000)
    w = np.ones(len(y))
    w[::10] = 0.0
    keep = w > 0
    for cls in (QMVClassifier, QMVRegressor):
        Xc, yc = data_for(cls, n_samples=1000)
        weighted = cls(max_depth=6).fit(Xc, yc, sample_weight=w)
        removed = cls(max_depth=6).fit(Xc[keep], yc[keep])
        np.testing.assert_array_equal(weighted.predict(Xc), removed.predict(Xc))
    for cls in CLASSIFIERS:
        proba = make(cls, max_depth=6).fit(X, y, sample_weight=w).predict_proba(X)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)


def test_weights_of_zero_may_take_a_whole_class_away():
    X, y = data_for(QMVClassifier, n_samples=600)
    w = np.where(y == 1, 0.0, 1.0)
    for cls in (QMVClassifier, RandomForestClassifier):
        est = make(cls).fit(X, y, sample_weight=w)
        np.testing.assert_array_equal(est.classes_, [0, 1, 2])
        proba = est.predict_proba(X)
        assert proba.shape == (600, 3)
        np.testing.assert_array_equal(proba[:, 1], 0.0)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
        assert set(est.predict(X)) <= {0, 2}
    with pytest.raises(ValueError, match="only one class"):
        make(GradientBoostingClassifier).fit(X, y, sample_weight=(y == 2).astype(float))


def unaligned(a):
    """A copy of a float64 array at an odd byte offset of its buffer."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=np.float64, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("cls", ALL, ids=ids(ALL))
def test_unaligned_arrays_give_what_aligned_ones_give(cls):
    X, y = data_for(cls, n_samples=500)
    y = y.astype(np.float64)
    w = np.linspace(0.5, 2.0, len(y))
    expected = make(cls).fit(X, y, sample_weight=w).predict(X)
    est = make(cls).fit(unaligned(X), unaligned(y), sample_weight=unaligned(w))
    np.testing.assert_array_equal(est.predict(unaligned(X)), expected)
    # The main module copies them too.
    native = est.native_model_
    np.testing.assert_array_equal(native.predict(unaligned(X)), native.predict(X))


@pytest.mark.parametrize("cls,n_classes", [(GradientBoostingClassifier, 2),
                                           (GradientBoostingClassifier, 3),
                                           (GradientBoostingRegressor, None)])
def test_staged_predictions_equal_models_cut_after_each_stage(cls, n_classes):
    X, y = data_for(cls, n_samples=2500, n_classes=n_classes or 2)
    settings = dict(n_estimators=7, subsample=0.8, max_depth=3, random_state=4)
    est = cls(**settings).fit(X, y)
    staged = list(est.staged_predict(X))
    assert len(staged) == est.n_estimators_ == 7
    if cls is GradientBoostingClassifier:
        staged_proba = list(est.staged_predict_proba(X))
        staged_scores = list(est.staged_decision_function(X))
    for stage in (1, 4, 7):
        cut = cls(**{**settings, "n_estimators": stage}).fit(X, y)
        np.testing.assert_array_equal(staged[stage - 1], cut.predict(X))
        if cls is GradientBoostingClassifier:
            np.testing.assert_array_equal(staged_proba[stage - 1], cut.predict_proba(X))
            np.testing.assert_array_equal(staged_scores[stage - 1], cut.decision_function(X))
    np.testing.assert_array_equal(staged[-1], est.predict(X))


@pytest.mark.parametrize("cls", ALL, ids=ids(ALL))
def test_any_memory_layout_of_x_predicts_the_same(cls):
    X, y = data_for(cls, n_samples=1500)
    est = make(cls).fit(X, y)
    expected = est.predict(X)
    wide = np.zeros((X.shape[0] * 2, X.shape[1] * 3))
    wide[::2, ::3] = X
    for layout in (np.asfortranarray(X), wide[::2, ::3], X[::-1][::-1]):
        np.testing.assert_array_equal(est.predict(layout), expected)


def _depth_of(node):
    stack, deepest = [(node, 0)], 0
    while stack:
        node, depth = stack.pop()
        deepest = max(deepest, depth)
        if not node.is_leaf:
            stack += [(node.left, depth + 1), (node.right, depth + 1)]
    return deepest


@pytest.mark.parametrize("max_depth", [0, 1, 4, 12])
def test_depth_and_leaves_of_a_single_tree(max_depth):
    from sklearn.exceptions import NotFittedError

    X, y = data_for(QMVClassifier, n_samples=800)
    with pytest.raises(NotFittedError):
        QMVClassifier().get_depth()
    est = QMVClassifier(max_depth=max_depth).fit(X, y)
    nodes = preorder(est.tree_)
    assert est.get_depth() == _depth_of(est.tree_) <= max_depth
    assert est.get_n_leaves() == sum(n.is_leaf for n in nodes)
    # A chain: one leaf per level, whatever max_depth the fit was allowed.
    chain = QMVClassifier(max_depth=1000).fit(np.arange(200.0)[:, None], np.arange(200) % 2)
    assert chain.get_depth() == _depth_of(chain.tree_) > 64
