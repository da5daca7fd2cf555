"""max_depth=None: trees grow until no node can be split."""

import pickle

import numpy as np
import pytest

import qmv

# One column, alternating labels: every run of one label needs its own leaf,
# and a level-wise tree reaches them only many levels down.
N = 64
X_ALT = np.arange(N, dtype=float).reshape(-1, 1)
Y_ALT = np.arange(N) % 2


def leaves(node):
    if node.is_leaf:
        return [node]
    return leaves(node.left) + leaves(node.right)


def test_single_tree_grows_until_leaves_are_pure():
    capped = qmv.QMVClassifier().fit(X_ALT, Y_ALT)  # the default depth, 10
    full = qmv.QMVClassifier(max_depth=None).fit(X_ALT, Y_ALT)
    assert capped.get_depth() == 10 and capped.score(X_ALT, Y_ALT) < 1.0
    assert full.get_depth() > 10 and full.score(X_ALT, Y_ALT) == 1.0
    for leaf in leaves(full.tree_):
        assert np.count_nonzero(leaf.class_counts) == 1
    # None is the same tree as any limit it never reaches.
    deep = qmv.QMVClassifier(max_depth=10_000).fit(X_ALT, Y_ALT)
    assert full.get_depth() == deep.get_depth()
    np.testing.assert_array_equal(full.apply(X_ALT), deep.apply(X_ALT))


@pytest.mark.parametrize("min_samples_leaf,min_samples_split", [(4, 2), (1, 9)])
def test_growth_stops_at_the_row_limits(min_samples_leaf, min_samples_split):
    rng = np.random.RandomState(1)
    X = rng.uniform(size=(200, 3))
    y = rng.normal(size=200)  # noise: only the row limits end the growth
    est = qmv.QMVRegressor(max_depth=None, min_samples_leaf=min_samples_leaf,
                           min_samples_split=min_samples_split).fit(X, y)
    counts = np.bincount(est.apply(X))
    used = counts[counts > 0]
    assert used.min() >= min_samples_leaf
    # On this noise every leaf ends too small to split: growth went past the
    # default depth and stopped only at the row limits.
    assert used.max() < max(min_samples_split, 2 * min_samples_leaf)
    assert est.get_depth() > 10
    np.testing.assert_array_equal(
        est.predict(X), qmv.QMVRegressor(max_depth=5000, min_samples_leaf=min_samples_leaf,
                                         min_samples_split=min_samples_split).fit(X, y).predict(X))


@pytest.mark.parametrize("cls", [qmv.RandomForestClassifier, qmv.RandomForestRegressor])
def test_forest_with_unlimited_depth_fits_its_training_rows(cls):
    forest = cls(n_estimators=4, max_depth=None, bootstrap=False, max_features=None,
                 random_state=0, n_jobs=2).fit(X_ALT, Y_ALT)
    np.testing.assert_array_equal(forest.predict(X_ALT), Y_ALT)
    restored = pickle.loads(pickle.dumps(forest))
    np.testing.assert_array_equal(restored.predict(X_ALT), forest.predict(X_ALT))


def test_boosting_takes_unlimited_depth_too():
    gb = qmv.GradientBoostingRegressor(n_estimators=2, max_depth=None, learning_rate=1.0, min_samples_leaf=1,
                                       random_state=0).fit(X_ALT, Y_ALT.astype(float))
    np.testing.assert_allclose(gb.predict(X_ALT), Y_ALT, atol=1e-12)


@pytest.mark.parametrize("bad", [-1, 2.0, "None", True])
def test_other_depths_are_still_refused(bad):
    with pytest.raises(ValueError, match="max_depth"):
        qmv.QMVClassifier(max_depth=bad).fit(X_ALT, Y_ALT)
