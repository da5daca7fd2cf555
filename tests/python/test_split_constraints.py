"""Split constraints on all six estimators, with both split searches:
min_weight_fraction_leaf, monotonic_cst and interaction_cst."""

import pickle

import numpy as np
import pandas as pd
import pytest

import qmv
from qmv import _qmv_engine

from conftest import ALL, BOOSTERS, CLASSIFIERS, FORESTS, names

SEARCHES = [None, 64]  # max_bins: the exact and the binned search

SMALL = {
    "RandomForestClassifier": dict(n_estimators=8, random_state=0),
    "RandomForestRegressor": dict(n_estimators=8, random_state=0),
    "GradientBoostingClassifier": dict(n_estimators=15, random_state=0, early_stopping=False),
    "GradientBoostingRegressor": dict(n_estimators=15, random_state=0, early_stopping=False),
}


def make(cls, max_bins=None, **params):
    return cls(**{**SMALL.get(cls.__name__, {}), "max_bins": max_bins, **params})


def data(cls, n=600, seed=0, nan=True):
    """Six columns: the target rises with column 0, falls with column 1 and
    waves along column 2; columns 3 to 5 are noise. Two classes for the
    classifiers; NaN in some cells of every column."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6))
    score = 1.5 * X[:, 0] - X[:, 1] + np.sin(3 * X[:, 2]) + rng.normal(scale=0.5, size=n)
    if nan:
        X[rng.random(X.shape) < 0.04] = np.nan
    y = (score > 0).astype(int) if cls in CLASSIFIERS else score
    return X, y


def outputs(est, X):
    """What the constraints order: the probability of classes_[1], the value,
    and boosting's raw score."""
    if hasattr(est, "predict_proba"):
        out = [est.predict_proba(X)[:, 1]]
        if hasattr(est, "decision_function"):
            out.append(est.decision_function(X))
        return out
    return [est.predict(X)]


def along(rows, column, grid):
    """Every row repeated with `column` set to each value of the grid."""
    out = np.repeat(rows, len(grid), axis=0)
    out[:, column] = np.tile(grid, len(rows))
    return out


GRID = np.linspace(-3.0, 3.0, 49)


def order_breaks(est, rows, column, direction):
    """The largest step against `direction` along `column` from every row."""
    worst = 0.0
    for out in outputs(est, along(rows, column, GRID)):
        steps = direction * np.diff(out.reshape(len(rows), len(GRID)), axis=1)
        worst = max(worst, float(-steps.min()))
    return worst


# -- monotonic_cst -----------------------------------------------------------


@pytest.mark.parametrize("max_bins", SEARCHES, ids=["exact", "binned"])
@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_predictions_keep_the_order_along_every_constrained_column(cls, max_bins):
    X, y = data(cls)
    directions = [1, -1, 1, 0, -1, 0]  # column 2 waves: only the constraint orders it
    est = make(cls, max_bins, monotonic_cst=directions).fit(X, y)
    rows = X[:40]  # NaN in some of their other columns
    for column, direction in enumerate(directions):
        if direction:
            assert order_breaks(est, rows, column, direction) == 0.0, column
    # The free model breaks the order the constraint keeps on column 2.
    free = make(cls, max_bins).fit(X, y)
    assert order_breaks(free, rows, 2, 1) > 0.0


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_directions_by_name_zero_directions_and_none(cls):
    X, y = data(cls)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(6)])
    by_name = make(cls, monotonic_cst={"x0": 1, "x4": -1}).fit(frame, y)
    by_position = make(cls, monotonic_cst=np.array([1, 0, 0, 0, -1, 0])).fit(frame, y)
    for a, b in zip(outputs(by_name, frame), outputs(by_position, frame)):
        np.testing.assert_array_equal(a, b)
    # Every direction 0 is no constraint at all.
    zeros = make(cls, monotonic_cst=[0] * 6).fit(X, y)
    none = make(cls).fit(X, y)
    assert _qmv_engine.dump(zeros.native_model_) == _qmv_engine.dump(none.native_model_)


@pytest.mark.parametrize("max_bins", SEARCHES, ids=["exact", "binned"])
def test_a_splits_missing_values_count_on_the_side_they_go_to(max_bins):
    # y rises with x0; the rows without x0 are far below every other. Rising
    # (1), a split may send them left only: on the right they would pull its
    # mean under the left's. Falling (-1), right only, for the same reason.
    from qmv import QMVRegressor

    x0 = np.r_[np.linspace(0.0, 1.0, 400), np.full(200, np.nan)]
    X = np.c_[x0, np.zeros(600)]
    y = np.r_[np.linspace(0.0, 1.0, 400), np.full(200, -10.0)]
    for direction, left in ((1, True), (-1, False)):
        tree = QMVRegressor(max_depth=1, max_bins=max_bins, monotonic_cst=[direction, 0]).fit(X, y)
        (arrays,) = _qmv_engine.tree_arrays(tree.native_model_)
        assert tree.tree_.split_feature == 0 and bool(arrays["missing_go_to_left"][0]) == left
        assert tree.predict([[np.nan, 0.0]])[0] == (tree.tree_.left if left else tree.tree_.right).value


# -- interaction_cst -----------------------------------------------------------


def tree_columns(est):
    """The columns each fitted tree splits on."""
    return [set(a["feature"][a["feature"] >= 0].tolist()) for a in qmv.tree_arrays(est)]


@pytest.mark.parametrize("max_bins", SEARCHES, ids=["exact", "binned"])
@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_every_tree_splits_on_the_columns_of_one_group(cls, max_bins):
    X, y = data(cls)
    groups = [{0, 1}, (0, 2), [3]]  # columns 4 and 5 form one more group
    est = make(cls, max_bins, interaction_cst=groups).fit(X, y)
    allowed = [{0, 1}, {0, 2}, {3}, {4, 5}]
    columns = tree_columns(est)
    for used in columns:
        assert any(used <= g for g in allowed), used
    assert max(len(c) for c in columns) == 2  # the trees go on within a group
    for shorthand, most in (("no_interactions", 1), ("pairwise", 2)):
        est = make(cls, max_bins, interaction_cst=shorthand).fit(X, y)
        assert max(len(c) for c in tree_columns(est)) == most


def test_a_forest_draws_each_depth_among_the_columns_its_groups_allow():
    # max_features_per='depth', max_features 0.5: the first depth draws 3 of
    # the 6 columns, the next ones half of the group's (1 of {0, 1}, of
    # {2, 3}); with 'tree', each tree keeps its groups on its own columns.
    from qmv import RandomForestRegressor

    X, y = data(RandomForestRegressor)
    for per in ("depth", "tree"):
        est = RandomForestRegressor(n_estimators=30, max_features=0.5, max_features_per=per, random_state=1,
                                    max_depth=6, interaction_cst=[[0, 1], [2, 3], [4, 5]]).fit(X, y)
        columns = tree_columns(est)
        assert all(any(c <= set(g) for g in ([0, 1], [2, 3], [4, 5])) for c in columns)
        assert {frozenset(c) for c in columns if len(c) == 2} >= {frozenset({0, 1})}


# -- min_weight_fraction_leaf --------------------------------------------------


@pytest.mark.parametrize("max_bins", SEARCHES, ids=["exact", "binned"])
@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_every_leaf_keeps_the_share_of_the_weight(cls, max_bins):
    X, y = data(cls)
    w = np.random.default_rng(3).uniform(0.2, 3.0, len(y))
    fraction = 0.04
    extra = dict(bootstrap=False) if cls in FORESTS else {}
    est = make(cls, max_bins, min_weight_fraction_leaf=fraction, **extra).fit(X, y, sample_weight=w)
    leaves = est.apply(X).reshape(len(y), -1)
    floor = fraction * w.sum() * (1 - 1e-9)
    lightest, counts = np.inf, []
    for t in range(leaves.shape[1]):
        weights = np.bincount(leaves[:, t], weights=w)
        held = weights[np.bincount(leaves[:, t]) > 0]
        counts.append(len(held))
        lightest = min(lightest, held.min())
    assert lightest >= floor
    assert max(counts) >= 4  # the trees split, each side keeping its share
    # Without the floor some leaf is lighter.
    free = make(cls, max_bins, **extra).fit(X, y, sample_weight=w)
    free_leaves = free.apply(X).reshape(len(y), -1)
    assert min(np.bincount(free_leaves[:, t], weights=w)[np.bincount(free_leaves[:, t]) > 0].min()
               for t in range(free_leaves.shape[1])) < floor


# -- what is refused -----------------------------------------------------------


REFUSED = [
    (dict(min_weight_fraction_leaf=0.6),
     r"'min_weight_fraction_leaf' parameter must be a float in the range \[0.0, 0.5\]"),
    (dict(min_weight_fraction_leaf="0.1"), "'min_weight_fraction_leaf' parameter must be a real number"),
    (dict(monotonic_cst=[1, 0]), r"monotonic_cst has shape \(2,\) but the input data X has 6 features"),
    (dict(monotonic_cst=[2, 0, 0, 0, 0, 0]),
     r"monotonic_cst must be an array-like of -1, 0 or 1. Observed values: \[2\]"),
    (dict(monotonic_cst=[[1, 0]]), "must be None, a dict or a 1-dimensional array-like"),
    (dict(monotonic_cst={"x0": 1}), "not fitted on data with feature names"),
    (dict(monotonic_cst={"x0": 3}), r"monotonic_cst\['x0'\] must be either -1, 0 or 1. Got 3"),
    (dict(interaction_cst=[[0, 6]]), r"integer indices in \[0, n_features - 1\] = \[0, 5\]"),
    (dict(interaction_cst=[[0, -1]]), "must consist of integer indices"),
    (dict(interaction_cst=5), "must be a sequence of tuples or lists, got: 5"),
    (dict(interaction_cst="all"), "'interaction_cst' parameter must be 'pairwise', 'no_interactions'"),
]


@pytest.mark.parametrize("params, message", REFUSED, ids=[m[:40] for _, m in REFUSED])
@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_bad_constraints_are_refused_naming_them(cls, params, message):
    X, y = data(cls, n=60)
    est = make(cls, **params)
    with pytest.raises(ValueError, match=message):
        est.fit(X, y)
    assert "native_model_" not in est.__dict__


def test_names_must_be_the_frames_columns():
    from qmv import QMVRegressor

    X, y = data(QMVRegressor, n=60)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(6)])
    with pytest.raises(ValueError, match=r"monotonic_cst contains 2 unexpected feature names: \['a', 'b'\]"):
        QMVRegressor(monotonic_cst={"a": 1, "b": 0, "x1": 1}).fit(frame, y)


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=names(CLASSIFIERS))
def test_monotonic_constraints_need_two_classes(cls):
    X, y = data(cls, n=90)
    y = np.arange(len(y)) % 3
    message = "monotonic constraints are not supported for multiclass" if cls in BOOSTERS else (
        "Monotonicity constraints are not supported with multiclass classification")
    with pytest.raises(ValueError, match=message):
        make(cls, monotonic_cst=[1, 0, 0, 0, 0, 0]).fit(X, y)
    make(cls, interaction_cst="pairwise", min_weight_fraction_leaf=0.1).fit(X, y)  # these take any classes


# -- warm starts and pickles -----------------------------------------------------

WARM = [cls for cls in ALL if cls in FORESTS or cls in BOOSTERS]
CONSTRAINED = dict(monotonic_cst=[1, -1, 0, 0, 0, 0], interaction_cst=[[0, 1, 2], [3, 4, 5]],
                   min_weight_fraction_leaf=0.02)


@pytest.mark.parametrize("cls", WARM, ids=names(WARM))
def test_a_warm_start_grows_under_the_first_fits_constraints(cls):
    X, y = data(cls)
    est = make(cls, n_estimators=5, warm_start=True, **CONSTRAINED).fit(X, y)
    # Through a pickle, whose native model holds no constraints: the trees
    # grown after it obey them all the same.
    est = pickle.loads(pickle.dumps(est))
    est.set_params(n_estimators=10).fit(X, y)
    whole = make(cls, n_estimators=10, **CONSTRAINED).fit(X, y)
    assert _qmv_engine.dump(est.native_model_) == _qmv_engine.dump(whole.native_model_)
    assert order_breaks(est, X[:30], 0, 1) == 0.0 and order_breaks(est, X[:30], 1, -1) == 0.0
    est.set_params(n_estimators=12, monotonic_cst=[1, 1, 0, 0, 0, 0])
    with pytest.raises(ValueError, match="monotonic_cst"):
        est.fit(X, y)
