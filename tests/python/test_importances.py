"""Importances weighted by each node's share of the training weight."""

import pickle

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import qmv

RNG = np.random.default_rng(0)
X = RNG.normal(size=(400, 5))
W = RNG.random(400) + 0.1
Y_REG = X[:, 1] * 2 + X[:, 3] + RNG.normal(size=400) * 0.3
Y_CLS = (X[:, 1] + 0.5 * X[:, 3] > 0).astype(int)


@pytest.mark.parametrize(
    "ours, theirs, y",
    [
        (qmv.QMVRegressor, DecisionTreeRegressor, Y_REG),
        (qmv.QMVClassifier, DecisionTreeClassifier, Y_CLS),
    ],
)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("criterion_index", [0, 1])
def test_one_split_per_level_matches_scikit_learn(ours, theirs, y, weighted, criterion_index):
    # With depth 2 on this data both trees split the root and both children
    # on the same features, so their importances must agree.
    criterion = [["squared_error", "absolute_error"], ["gini", "entropy"]][ours is qmv.QMVClassifier][
        criterion_index
    ]
    w = W if weighted else None
    for depth in (1, 2):
        a = ours(max_depth=depth, criterion=criterion).fit(X, y, sample_weight=w)
        b = theirs(max_depth=depth, criterion=criterion).fit(X, y, sample_weight=w)
        t = b.tree_
        assert t.feature[0] == a.depth_features_[0]
        if depth == 2:
            # Compared only where the other tree splits both children on one feature too.
            children = [t.children_left[0], t.children_right[0]]
            assert any(t.feature[c] == a.depth_features_[1] for c in children)
            if not all(t.feature[c] == a.depth_features_[1] for c in children):
                continue
        np.testing.assert_allclose(a.feature_importances_, b.feature_importances_, atol=1e-9)


def x0_only(n=5000):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n, 6))
    return X, X[:, 0] + rng.normal(size=n) * 0.5, (X[:, 0] + rng.normal(size=n) * 0.5 > 0).astype(int)


@pytest.mark.parametrize(
    "make",
    [
        lambda: qmv.QMVRegressor(),
        lambda: qmv.QMVClassifier(),
        lambda: qmv.RandomForestRegressor(n_estimators=20, random_state=0),
        # Columns drawn once per tree would leave x0 out of most trees.
        # (Depth 10: the deep small nodes of deeper trees split on noise.)
        lambda: qmv.RandomForestClassifier(n_estimators=20, max_features=None, max_depth=10, max_bins=None,
                                           random_state=0),
        lambda: qmv.GradientBoostingRegressor(n_estimators=30, random_state=0),
        lambda: qmv.GradientBoostingClassifier(n_estimators=30, random_state=0),
    ],
)
def test_the_one_informative_column_ranks_first_by_far(make):
    X, y_reg, y_cls = x0_only()
    est = make()
    est.fit(X, y_cls if hasattr(est, "predict_proba") else y_reg)
    imp = est.feature_importances_
    assert imp.shape == (6,) and imp.sum() == pytest.approx(1.0)
    assert imp[0] > 0.8 and imp[1:].max() < 0.1
    # The native figure counts deep small nodes as much as the root.
    assert est.improvement_importances_.sum() == pytest.approx(1.0)
    assert est.improvement_importances_[0] <= imp[0]


@pytest.mark.parametrize(
    "make",
    [
        lambda **kw: qmv.QMVRegressor(criterion="absolute_error", max_depth=6, **kw),
        lambda **kw: qmv.RandomForestRegressor(n_estimators=8, random_state=3, **kw),
        lambda **kw: qmv.GradientBoostingRegressor(n_estimators=10, subsample=0.7, random_state=3, **kw),
        lambda **kw: qmv.RandomForestClassifier(n_estimators=8, random_state=3, **kw),
    ],
)
def test_same_importances_with_or_without_rows_and_on_any_thread_count(make):
    X, y_reg, y_cls = x0_only(3000)
    y = y_cls if "Classifier" in type(make()).__name__ else y_reg
    base = make(n_jobs=1).fit(X, y).feature_importances_
    for kw in ({"n_jobs": 4}, {"n_jobs": 4, "keep_training_rows": True}):
        np.testing.assert_array_equal(make(**kw).fit(X, y).feature_importances_, base)


def test_importances_survive_pickling_and_a_tree_without_splits_gives_zeros():
    est = qmv.RandomForestRegressor(n_estimators=5, random_state=0).fit(X, Y_REG)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.feature_importances_, est.feature_importances_)
    stump = qmv.QMVRegressor(max_depth=0).fit(X, Y_REG)
    np.testing.assert_array_equal(stump.feature_importances_, np.zeros(5))
