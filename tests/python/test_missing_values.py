"""Missing values in X: NaN rows go where each split learned they belong.

With missing='learn' (the default) every split tries a node's NaN rows on
both sides; with missing='right' they always go right, the native models'
rule. Infinite values are ordinary numbers under both.
"""

import pickle

import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from conftest import ALL, BOOSTERS, CLASSIFIERS, REGRESSORS, TREES, make_estimator, names

from qmv import QMVClassifier, QMVRegressor
from qmv import _qmv_native as native

# Small ensembles with a fixed seed; the single trees as they are.
SMALL = {cls: {"n_estimators": 8, "random_state": 0} for cls in ALL if cls not in TREES}


def make(cls, **params):
    return make_estimator(cls, SMALL, **params)


def low_values_missing(n=4000, seed=0):
    """x0 decides y; a third of the rows of class 0 lose their x0.

    Their NaN belongs with the low values of x0, that is on the left, where
    the rule 'NaN goes right' cannot put it at depth 1.
    """
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(int)
    X[(y == 0) & (rng.random(n) < 0.35), 0] = np.nan
    return X, y


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=names(CLASSIFIERS))
def test_learned_side_beats_nan_goes_right(cls):
    X, y = low_values_missing()
    Xtr, Xte, ytr, yte = train_test_split(X, y, random_state=0)
    # One boosting stage: with Newton leaves the next stages split x0 again
    # and make up for most of the wrong side.
    kw = {"n_estimators": 1} if cls in BOOSTERS else {}
    learned = make(cls, max_depth=1, **kw).fit(Xtr, ytr).score(Xte, yte)
    right = make(cls, max_depth=1, missing="right", **kw).fit(Xtr, ytr).score(Xte, yte)
    assert learned > right + 0.05, (learned, right)


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_without_nan_both_rules_grow_the_native_model(cls):
    X, y = low_values_missing()
    X = np.nan_to_num(X, nan=-1.0)
    X[::50, 1] = np.inf  # infinities are numbers, not missing values
    if cls in REGRESSORS:
        y = X[:, 0] * 2.0 + np.where(np.isinf(X[:, 1]), 3.0, 0.0)
    learned = make(cls, max_depth=3).fit(X, y)
    right = make(cls, max_depth=3, missing="right").fit(X, y)  # the native rule
    np.testing.assert_array_equal(learned.predict(X), right.predict(X))
    np.testing.assert_array_equal(learned.apply(X), right.apply(X))
    if cls in CLASSIFIERS:
        np.testing.assert_array_equal(learned.predict_proba(X), right.predict_proba(X))


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_same_model_for_every_thread_count_and_after_pickling(cls):
    X, y = low_values_missing(n=3000, seed=1)
    if cls in REGRESSORS:
        y = np.where(np.isnan(X[:, 0]), -1.0, X[:, 0]) + X[:, 1]
    X[::7, 2] = np.nan
    one = make(cls, max_depth=4, n_jobs=1).fit(X, y)
    many = make(cls, max_depth=4, n_jobs=-1).fit(X, y)
    want = one.predict(X)
    np.testing.assert_array_equal(want, many.predict(X))
    np.testing.assert_array_equal(want, pickle.loads(pickle.dumps(one)).predict(X))
    np.testing.assert_array_equal(one.apply(X), many.apply(X))


def test_split_without_nan_sends_later_nan_to_the_heavier_child():
    # x0 <= 0.5 holds 7 rows of 10; no NaN in training.
    X = np.array([[0.0], [0.1], [0.2], [0.3], [0.4], [0.45], [0.5], [1.0], [1.1], [1.2]])
    y = np.array([0.0] * 7 + [10.0] * 3)
    learned = QMVRegressor(max_depth=1).fit(X, y)
    right = QMVRegressor(max_depth=1, missing="right").fit(X, y)
    assert learned.predict([[np.nan]])[0] == 0.0
    assert right.predict([[np.nan]])[0] == 10.0


def test_nan_block_goes_to_the_side_it_resembles():
    # NaN rows have the targets of the high values: they go right with
    # them under either rule; with low targets, only learning sends them left.
    x = np.r_[np.linspace(0, 1, 20), [np.nan] * 6]
    high = np.r_[np.zeros(10), np.ones(10), np.ones(6)]
    low = np.r_[np.zeros(10), np.ones(10), np.zeros(6)]
    for y, expect in ((high, 1.0), (low, 0.0)):
        tree = QMVRegressor(max_depth=1).fit(x[:, None], y)
        assert tree.predict([[np.nan]])[0] == expect
        assert tree.score(x[:, None], y) == 1.0


def test_native_module_keeps_nan_going_right():
    x = np.r_[np.linspace(0, 1, 20), [np.nan] * 6][:, None]
    y = np.r_[np.zeros(10), np.ones(10), np.zeros(6)]
    model = native.QMVModel(task="regression", criterion="mse", max_depth=1, min_samples_split=2,
                            min_samples_leaf=1, min_impurity_decrease=0.0)
    model.fit(x, y)
    probe = np.array([[np.nan]])
    # NaN joins the ten high values on the right: 10 ones and 6 zeros.
    assert model.predict(probe) == [10 / 16]
    assert QMVRegressor(max_depth=1, missing="right").fit(x, y).predict(probe).tolist() == [10 / 16]


@pytest.mark.parametrize("bad", ["left", None, 1])
def test_unknown_rule_is_refused(bad):
    X, y = low_values_missing(n=100)
    with pytest.raises(ValueError, match="missing"):
        QMVClassifier(missing=bad).fit(X, y)


def test_nan_left_nodes_follow_the_learned_sides():
    from qmv import _qmv_engine

    x = np.r_[np.linspace(0, 1, 20), [np.nan] * 6][:, None]
    low = np.r_[np.zeros(10), np.ones(10), np.zeros(6)]
    learned = QMVRegressor(max_depth=1).fit(x, low)
    right = QMVRegressor(max_depth=1, missing="right").fit(x, low)
    # Root, left leaf, right leaf in preorder: only the root splits.
    assert _qmv_engine.nan_left_nodes(learned.native_model_) == [True, False, False]
    assert _qmv_engine.nan_left_nodes(right.native_model_) == [False, False, False]


def test_exports_show_where_nan_goes_left():
    from qmv import export_graphviz, export_text

    x = np.r_[np.linspace(0, 1, 20), [np.nan] * 6][:, None]
    low = np.r_[np.zeros(10), np.ones(10), np.zeros(6)]
    learned = QMVRegressor(max_depth=1).fit(x, low)
    right = QMVRegressor(max_depth=1, missing="right").fit(x, low)
    (left,) = [ln for ln in export_text(learned).splitlines() if ln.startswith("|--- x[0] <=")]
    assert left.endswith("or NaN")
    assert "or NaN" in export_graphviz(learned)
    assert "NaN" not in export_text(right) + export_graphviz(right)
