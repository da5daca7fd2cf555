"""The binned split search through the estimators (``max_bins``): the same
model whatever the threads, the exact search's tree on columns of few
values, NaN and weights as in the exact search, pickles, warm starts, the
inspection tools, the Dask estimators, float32 input and the refusals."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone

import qmv
from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
    _qmv_engine,
)
from qmv._persistence import dump_native
from conftest import ALL, CLASSIFIERS, ENSEMBLES, names

SMALL = {
    QMVClassifier: dict(max_depth=5),
    QMVRegressor: dict(max_depth=5),
    RandomForestClassifier: dict(n_estimators=6, max_depth=5, max_features=3, random_state=3),
    RandomForestRegressor: dict(n_estimators=6, max_depth=5, max_features=0.5, random_state=3),
    GradientBoostingClassifier: dict(n_estimators=8, max_depth=3, subsample=0.8, random_state=3),
    GradientBoostingRegressor: dict(n_estimators=8, max_depth=3, subsample=0.8, random_state=3),
}


def make(cls, **params):
    return cls(**{**SMALL[cls], **params})


def data(cls, n=600, seed=0, nan=0.1):
    """Six columns, one of few values; NaN in a fraction ``nan`` of the cells
    of columns 0 and 3; weights; three classes or a noisy target."""
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 6))
    X[:, 5] = rng.randint(0, 4, size=n)
    target = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + X[:, 5] - X[:, 2] ** 2
    X[rng.uniform(size=n) < nan, 0] = np.nan
    X[rng.uniform(size=n) < nan, 3] = np.nan
    w = rng.uniform(0.1, 3.0, size=n)
    if cls in CLASSIFIERS:
        y = np.digitize(target, [-1.0, 1.0])
    else:
        y = target + rng.normal(scale=0.3, size=n)
    return X, y, w


def outputs(est, X):
    """Everything an estimator predicts from X."""
    out = [est.predict(X)]
    if hasattr(est, "predict_proba"):
        out.append(est.predict_proba(X))
    if hasattr(est, "decision_function"):
        out.append(est.decision_function(X))
    return out


def assert_same_outputs(a, b, X):
    for left, right in zip(outputs(a, X), outputs(b, X), strict=True):
        np.testing.assert_array_equal(left, right)


def arrays(est):
    """The flat arrays of every tree of a fitted estimator."""
    return _qmv_engine.tree_arrays(est.native_model_)


def assert_same_trees(a, b, keys=None, close=()):
    """The trees of two fitted estimators node by node: exactly, but the
    ``close`` arrays, which need only be near (sums in another order)."""
    left, right = arrays(a), arrays(b)
    assert len(left) == len(right)
    for t, (x, y) in enumerate(zip(left, right)):
        for key in keys or x:
            if key in close:
                np.testing.assert_allclose(x[key], y[key], rtol=1e-12, atol=1e-12,
                                           err_msg=f"tree {t}, {key}")
            else:
                np.testing.assert_array_equal(x[key], y[key], err_msg=f"tree {t}, {key}")


def assert_same_state(a, b):
    """The saved states of two fits with other n_jobs: the same bytes, but
    the ensembles' n_jobs field (one i32 of the payload) and therefore the
    header's checksum (bytes 24 to 32, docs/model_format.md)."""
    (kind_a, blob_a), (kind_b, blob_b) = dump_native(a.native_model_), dump_native(b.native_model_)
    assert kind_a == kind_b and len(blob_a) == len(blob_b)
    assert blob_a[:24] == blob_b[:24]
    differ = [i for i in range(32, len(blob_a)) if blob_a[i] != blob_b[i]]
    if kind_a == "tree":  # a tree's settings have no thread count
        assert differ == []
    else:
        assert not differ or differ[-1] - differ[0] < 4, differ


# -- (a) the same model for every n_jobs ---------------------------------------


@pytest.mark.parametrize("max_bins", [4, 64, 255])
@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_binned_fit_is_the_same_for_every_n_jobs(cls, max_bins):
    X, y, w = data(cls)
    reference = make(cls, max_bins=max_bins, n_jobs=1).fit(X, y, sample_weight=w)
    for n_jobs in (2, 7, -1):
        est = make(cls, max_bins=max_bins, n_jobs=n_jobs).fit(X, y, sample_weight=w)
        assert_same_outputs(est, reference, X)
        assert_same_trees(est, reference)
        assert_same_state(est, reference)


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_binned_model_is_a_model_of_its_own(cls):
    """Few bins on continuous columns move the thresholds off the exact
    search's; max_bins=None is the exact search (the native default)."""
    X, y, w = data(cls)
    exact = make(cls, max_bins=None).fit(X, y, sample_weight=w)
    assert qmv.native_settings(cls).get("max_bins", cls().max_bins) is None
    binned = make(cls, max_bins=4).fit(X, y, sample_weight=w)
    thresholds = np.concatenate([t["threshold"] for t in arrays(binned)])
    exact_thresholds = np.concatenate([t["threshold"] for t in arrays(exact)])
    assert not np.array_equal(np.sort(thresholds), np.sort(exact_thresholds))


# -- (b) columns of at most max_bins values: the exact search's tree -----------


def few_values(n=500, seed=1, values=12, nan=0.0):
    """Columns of at most ``values`` distinct numbers each (uneven, some
    negative, one of two values), NaN in column 1 when ``nan``."""
    rng = np.random.RandomState(seed)
    X = np.column_stack([
        rng.randint(0, values, size=n) * 0.37 - 1.5,
        rng.choice(np.linspace(-3, 8, values) ** 2, size=n),
        rng.randint(0, 2, size=n).astype(float),
        rng.randint(0, values, size=n).astype(float) ** 3,
    ])
    target = np.sin(X[:, 0]) + 0.1 * X[:, 1] + X[:, 2] - 0.002 * X[:, 3]
    X[rng.uniform(size=n) < nan, 1] = np.nan
    return X, target + rng.normal(scale=0.2, size=n), rng.uniform(0.5, 2.0, size=n)


FEW_VALUES = {
    "classifier": (QMVClassifier, dict(max_depth=6), True),
    "classifier, entropy": (QMVClassifier, dict(max_depth=6, criterion="entropy"), True),
    "regressor": (QMVRegressor, dict(max_depth=6, min_samples_leaf=3), False),
    "boosting regressor": (GradientBoostingRegressor,
                           dict(n_estimators=6, max_depth=3, random_state=0), False),
    "boosting classifier": (GradientBoostingClassifier,
                            dict(n_estimators=4, max_depth=3, random_state=0), True),
    "forest regressor": (RandomForestRegressor,
                         dict(n_estimators=4, max_depth=4, bootstrap=False, max_features=None,
                              random_state=0), False),
}


# A C++ bug of the binned search (src/search/binned): when one child of a
# split cannot be split further (pure, or fewer rows than min_samples_split),
# its sibling is searched with the parent's histograms instead of its own.
def _few_values_cases():
    for name in FEW_VALUES:
        for max_bins in (12, 64, 255):
            for nan, nan_id in ((0.0, "no NaN"), (0.15, "NaN")):
                yield pytest.param(name, max_bins, nan, id=f"{name}-{max_bins}-{nan_id}")


@pytest.mark.parametrize("name, max_bins, nan", list(_few_values_cases()))
def test_columns_of_few_values_give_the_exact_tree(name, max_bins, nan):
    cls, params, classify = FEW_VALUES[name]
    X, y, w = few_values(nan=nan)
    if classify:
        y = np.digitize(y, [0.5, 1.5])
    exact = cls(**params).fit(X, y, sample_weight=w)
    binned = cls(max_bins=max_bins, **params).fit(X, y, sample_weight=w)
    # Sums of other orders (histograms) may differ in their last bits.
    assert_same_trees(binned, exact, close=("value", "weighted_n_node_samples"))
    np.testing.assert_allclose(binned.predict(X), exact.predict(X), rtol=1e-12, atol=1e-12)
    if cls in (QMVClassifier, QMVRegressor):
        assert qmv.export_text(binned) == qmv.export_text(exact)


# 10 rows of x1 = 0, all of class 0 (a pure child once the root splits x1),
# and 8 rows of x1 in {1, 3}; x0 in {0, 1, 2, 3, 5}.
SIBLING_X = np.array([[i % 3, 0.0] for i in range(10)]
                     + [[5, 1], [5, 1], [3, 1], [1, 3], [5, 3], [5, 1], [3, 1], [1, 3]], dtype=float)
SIBLING_Y = np.array([0] * 10 + [0, 0, 1, 1, 1, 1, 1, 1])


@pytest.mark.parametrize("keep_rows", [
    pytest.param(False, id="rows released"),
    # A leaf keeps its rows: the summed child is the right one.
    pytest.param(True, id="rows kept"),
])
@pytest.mark.parametrize("cls, params", [
    (QMVClassifier, {}),  # the left child is pure
    (QMVRegressor, {}),
    (QMVClassifier, {"min_samples_split": 9}),  # impure, but the right child has 8 rows
], ids=["classifier, pure sibling", "regressor, pure sibling", "classifier, small sibling"])
def test_sibling_of_an_unsplittable_child_is_searched_on_its_rows(cls, params, keep_rows):
    """Every column has at most 5 values: the binned tree is the exact one.
    The exact search splits depth 1 on x0 (the right child: x0 <= 4). The
    left child cannot be split and, as a leaf, may let go of its rows: the
    right child must then be summed from its own rows, not derived as the
    root's histograms minus an empty one (which finds x1 again with the
    root's improvement and then splits nothing)."""
    y = SIBLING_Y.copy()
    if params:
        y[0] = 1
    exact = cls(max_depth=2, n_jobs=1, keep_training_rows=keep_rows, **params).fit(SIBLING_X, y)
    binned = cls(max_depth=2, max_bins=255, n_jobs=1, keep_training_rows=keep_rows,
                 **params).fit(SIBLING_X, y)
    assert exact.depth_features_ == {0: 1, 1: 0}
    assert binned.depth_features_ == exact.depth_features_
    assert binned.depth_improvements_ == pytest.approx(exact.depth_improvements_)
    assert_same_trees(binned, exact, close=("value", "weighted_n_node_samples"))


# -- (c) NaN on either side with missing='learn' --------------------------------


def nan_fixture(nan_target):
    """x0 in 1..8 splits the targets 0 | 10 at 4.5; the NaN rows' target
    says where they belong. x1 is noise."""
    x0 = np.repeat(np.arange(1.0, 9.0), 5)
    y = np.where(x0 <= 4, 0.0, 10.0)
    x0 = np.concatenate([x0, np.full(6, np.nan)])
    y = np.concatenate([y, np.full(6, nan_target)])
    x1 = np.random.RandomState(0).normal(size=len(x0))
    return np.column_stack([x0, x1]), y


@pytest.mark.parametrize("max_bins", [2, 4, 16, 255])
@pytest.mark.parametrize("nan_target, left", [(0.0, True), (10.0, False)], ids=["left", "right"])
@pytest.mark.parametrize("cls", [QMVRegressor, QMVClassifier], ids=names([QMVRegressor, QMVClassifier]))
def test_nan_rows_go_where_they_score_best(cls, nan_target, left, max_bins):
    X, y = nan_fixture(nan_target)
    if cls is QMVClassifier:
        y = (y > 5).astype(int)
    est = cls(max_depth=1, max_bins=max_bins, missing="learn").fit(X, y)
    (tree,) = arrays(est)
    assert tree["feature"][0] == 0
    assert tree["threshold"][0] == 4.5  # both bins' edges are the values 4 and 5
    assert bool(tree["missing_go_to_left"][0]) is left
    nan_row = np.array([[np.nan, 0.0]])
    assert est.predict(nan_row)[0] == est.predict(np.array([[1.0 if left else 8.0, 0.0]]))[0]
    np.testing.assert_array_equal(est.predict(X), y)
    exact = cls(max_depth=1, missing="learn").fit(X, y)
    assert_same_trees(est, exact)


@pytest.mark.parametrize("max_bins", [2, 16])
def test_nan_rows_go_right_with_missing_right(max_bins):
    X, y = nan_fixture(0.0)
    est = QMVRegressor(max_depth=1, max_bins=max_bins, missing="right").fit(X, y)
    (tree,) = arrays(est)
    assert not tree["missing_go_to_left"][0]
    assert est.predict(np.array([[np.nan, 0.0]]))[0] == est.predict(np.array([[8.0, 0.0]]))[0]


def test_a_column_all_nan_but_one_row_and_a_constant_column_fit():
    X = np.column_stack([np.full(50, np.nan), np.ones(50), np.arange(50.0)])
    X[7, 0] = 3.0
    y = (np.arange(50) > 20).astype(float)
    for max_bins in (64, 255):  # at least the 50 values of column 2: one bin each
        est = QMVRegressor(max_depth=3, max_bins=max_bins).fit(X, y)
        np.testing.assert_array_equal(est.predict(X), y)
        assert est.depth_features_[0] == 2


# -- (d) a weight of 2 is the row repeated -------------------------------------


WEIGHTED = {
    "classifier": (QMVClassifier, dict(max_depth=6), True),
    "regressor": (QMVRegressor, dict(max_depth=6), False),
    # Not boosting: its initial score is unweighted.
    "forest, all rows": (RandomForestRegressor,
                         dict(n_estimators=3, max_depth=4, bootstrap=False, max_features=None,
                              random_state=0), False),
}


@pytest.mark.parametrize("nan", [0.0, 0.15], ids=["no NaN", "NaN"])
@pytest.mark.parametrize("name", list(WEIGHTED))
def test_weight_two_is_the_row_repeated(name, nan):
    """On columns of at most max_bins values, whose bins the rows' repetition
    cannot move (the bins of other columns are made from the rows, whatever
    their weights)."""
    cls, params, classify = WEIGHTED[name]
    X, y, _ = few_values(n=300, seed=4, nan=nan)
    if classify:
        y = np.digitize(y, [0.5, 1.5])
    doubled = np.arange(0, 300, 7)
    w = np.ones(len(y))
    w[doubled] = 2.0
    order = np.sort(np.concatenate([np.arange(len(y)), doubled]))  # each repeat beside its row
    weighted = cls(max_bins=32, min_samples_leaf=1, **params).fit(X, y, sample_weight=w)
    repeated = cls(max_bins=32, min_samples_leaf=1, **params).fit(X[order], y[order])
    assert_same_trees(weighted, repeated,
                      keys=("children_left", "children_right", "feature", "threshold",
                            "missing_go_to_left", "value", "weighted_n_node_samples"),
                      close=("value", "weighted_n_node_samples"))


# -- (e) pickles ----------------------------------------------------------------


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_binned_estimators_pickle(cls):
    X, y, w = data(cls)
    est = make(cls, max_bins=16).fit(X, y, sample_weight=w)
    back = pickle.loads(pickle.dumps(est))
    assert back.max_bins == 16 and clone(back).max_bins == 16
    assert_same_outputs(back, est, X)
    assert_same_trees(back, est)


def test_a_pickled_binned_tree_saves_max_bins():
    # A fit's trees know their covers and save as format 7, whose tree
    # settings hold max_bins (from format 4); the same trees loaded from
    # older blobs save as 4 (binned) and 3 (exact), see tests/cpp.
    for cls in (QMVClassifier, QMVRegressor):
        X, y, _ = data(cls)
        est = cls(max_depth=3, max_bins=16).fit(X, y)
        kind, blob = dump_native(est.native_model_)
        assert int.from_bytes(blob[8:12], "little") == 7
        loaded = _qmv_engine.load_tree(bytes(blob))
        assert _qmv_engine.settings(loaded)["max_bins"] == 16
        back = pickle.loads(pickle.dumps(est))
        assert _qmv_engine.settings(back.native_model_)["max_bins"] == 16
        np.testing.assert_array_equal(back.predict(X), est.predict(X))


# -- (f) warm starts, early stopping, staged predictions, inspection ------------


def test_warm_start_with_another_max_bins_is_refused():
    for cls in ENSEMBLES:
        X, y, _ = data(cls)
        est = make(cls, n_estimators=3, max_bins=16, warm_start=True).fit(X, y)
        for other in (32, None):
            est.set_params(n_estimators=5, max_bins=other)
            with pytest.raises(ValueError, match="max_bins"):
                est.fit(X, y)
        assert len(arrays(est)) >= 3  # the fitted model is kept
        exact = make(cls, n_estimators=3, warm_start=True).fit(X, y)
        exact.set_params(n_estimators=5, max_bins=16)
        with pytest.raises(ValueError, match="max_bins"):
            exact.fit(X, y)


@pytest.mark.parametrize("cls", ENSEMBLES, ids=names(ENSEMBLES))
def test_binned_warm_start_equals_the_fit_at_once(cls):
    X, y, w = data(cls)
    grown = make(cls, n_estimators=5, max_bins=32, warm_start=True).fit(X, y, sample_weight=w)
    grown.set_params(n_estimators=10)
    grown.fit(X, y, sample_weight=w)
    at_once = make(cls, n_estimators=10, max_bins=32).fit(X, y, sample_weight=w)
    assert_same_outputs(grown, at_once, X)
    assert_same_trees(grown, at_once)


@pytest.mark.parametrize("cls", [GradientBoostingClassifier, GradientBoostingRegressor],
                         ids=names([GradientBoostingClassifier, GradientBoostingRegressor]))
def test_binned_boosting_early_stopping_and_staged_predictions(cls):
    X, y, w = data(cls, n=800)
    est = cls(n_estimators=200, max_depth=3, learning_rate=0.5, n_iter_no_change=3,
              max_bins=32, random_state=0).fit(X, y, sample_weight=w)
    assert est.n_estimators_ < 200
    assert 1 <= est.best_iteration_ <= est.n_estimators_
    assert len(est.validation_score_) == est.n_estimators_
    again = cls(n_estimators=200, max_depth=3, learning_rate=0.5, n_iter_no_change=3,
                max_bins=32, random_state=0, n_jobs=3).fit(X, y, sample_weight=w)
    assert_same_trees(again, est)
    np.testing.assert_array_equal(again.validation_score_, est.validation_score_)
    staged = list(est.staged_predict(X))
    assert len(staged) == est.n_estimators_
    np.testing.assert_array_equal(staged[-1], est.predict(X))
    # Stage i equals the model of i + 1 stages.
    three = cls(n_estimators=3, max_depth=3, learning_rate=0.5, n_iter_no_change=3,
                max_bins=32, random_state=0).fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(staged[2], three.predict(X))


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_apply_and_decision_path_of_binned_models(cls):
    X, y, w = data(cls)
    est = make(cls, max_bins=8).fit(X, y, sample_weight=w)
    leaves = est.apply(X)
    assert leaves.shape[0] == X.shape[0]
    trees = arrays(est)
    flat = leaves.reshape(len(X), -1)
    assert flat.shape[1] == len(trees)
    for t, tree in enumerate(trees):
        assert (tree["children_left"][flat[:, t]] == -1).all()  # every row ends in a leaf
    if hasattr(est, "decision_path"):
        path = est.decision_path(X)
        indicator = path[0] if isinstance(path, tuple) else path
        offsets = path[1] if isinstance(path, tuple) else np.array([0, len(trees[0]["feature"])])
        assert indicator.shape == (len(X), offsets[-1])
        for t in range(len(trees)):
            rows = np.arange(len(X))
            assert (indicator[rows, offsets[t] + flat[:, t]] == 1).all()


def test_export_and_plot_of_binned_trees():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    X, y, _ = data(QMVClassifier)
    tree = QMVClassifier(max_depth=3, max_bins=8).fit(X, y)
    text = qmv.export_text(tree, X=X)
    assert "depth 0: every split on" in text
    (arr,) = arrays(tree)
    splits = arr["children_left"] != -1
    assert text.count(" <= ") == splits.sum()  # one line for each split's left branch
    assert qmv.export_graphviz(tree).startswith("digraph")
    forest = RandomForestRegressor(n_estimators=3, max_depth=3, max_bins=8, random_state=0)
    forest.fit(*data(RandomForestRegressor)[:2])
    assert "every split on" in qmv.export_text(forest, index=1)
    fig, ax = plt.subplots()
    try:
        assert qmv.plot_tree(tree, ax=ax)
    finally:
        plt.close(fig)


# -- (g) the Dask estimators ----------------------------------------------------


def _dask_cases():
    from qmv import dask as qdask

    return [
        pytest.param(qdask.DaskGradientBoostingClassifier, GradientBoostingClassifier,
                     id="boosting classifier"),
        pytest.param(qdask.DaskGradientBoostingRegressor, GradientBoostingRegressor,
                     id="boosting regressor"),
        pytest.param(qdask.DaskRandomForestClassifier, RandomForestClassifier,
                     id="forest classifier"),
        pytest.param(qdask.DaskRandomForestRegressor, RandomForestRegressor,
                     id="forest regressor"),
    ]


@pytest.mark.parametrize("dask_cls, local_cls", _dask_cases())
def test_dask_estimators_with_max_bins_give_the_local_model(client, dask_cls, local_cls):
    X, y, w = data(local_cls)
    params = {**SMALL[local_cls], "max_bins": 16, "n_jobs": 1}
    remote = dask_cls(client=client, **params).fit(X, y, sample_weight=w)
    local = local_cls(**params).fit(X, y, sample_weight=w)
    assert remote.max_bins == 16
    assert_same_outputs(remote.to_local(), local, X)
    assert_same_trees(remote, local)


def test_dask_estimators_check_max_bins_before_the_cluster():
    from qmv import dask as qdask

    X, y, _ = data(RandomForestRegressor)
    with pytest.raises(ValueError, match="'max_bins'"):
        qdask.DaskGradientBoostingRegressor(max_bins=1).fit(X, y)
    with pytest.raises(ValueError, match="absolute error"):
        qdask.DaskRandomForestRegressor(criterion="absolute_error", max_bins=16).fit(X, y)


# -- (h) float32 input ----------------------------------------------------------


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_float32_input_gives_the_model_of_its_float64_values(cls):
    X, y, w = data(cls)
    X32 = X.astype(np.float32)
    # The forests score their out-of-bag rows, boosting holds rows out.
    extra = {"oob_score": True} if cls in (RandomForestClassifier, RandomForestRegressor) else {}
    if cls in (GradientBoostingClassifier, GradientBoostingRegressor):
        extra = {"n_iter_no_change": 2, "validation_fraction": 0.2}
    from32 = make(cls, max_bins=32, **extra).fit(X32, y, sample_weight=w)
    from64 = make(cls, max_bins=32, **extra).fit(X32.astype(np.float64), y, sample_weight=w)
    assert_same_trees(from32, from64)
    assert_same_outputs(from32, from64, X32)
    assert pickle.dumps(from32) == pickle.dumps(from64)


def _traced_peak(fit):
    """The largest memory NumPy and Python held at once while ``fit`` ran."""
    import tracemalloc

    tracemalloc.start()
    try:
        fit()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_a_binned_fit_makes_no_float64_copy_of_a_float32_x(cls):
    X, y, w = data(cls, n=20000)
    X32 = np.hstack([X, X, X]).astype(np.float32)  # 1.4 MB; a float64 copy is 2.9 MB
    w[::10] = 0.0  # the rows of weight 0 are dropped: a float32 copy, of the rest
    est = make(cls, max_bins=32, warm_start=True) if cls in ENSEMBLES else make(cls, max_bins=32)
    assert _traced_peak(lambda: est.fit(X32, y, sample_weight=w)) < 2 * X32.nbytes
    if cls in ENSEMBLES:  # a warm start replays the kept trees on the float32 values
        est.set_params(n_estimators=est.n_estimators + 2)
        assert _traced_peak(lambda: est.fit(X32, y, sample_weight=w)) < 2 * X32.nbytes
    # The exact search reads float64 values: it converts, as before.
    assert _traced_peak(lambda: make(cls, max_bins=None).fit(X32, y, sample_weight=w)) > 2 * X32.nbytes


@pytest.mark.parametrize("cls", ENSEMBLES, ids=names(ENSEMBLES))
def test_a_warm_start_on_float32_x_equals_the_float64_fit_at_once(cls):
    # The continued fit replays the kept trees on the float32 values (the
    # boosting scores, the forest's out-of-bag rows).
    X, y, w = data(cls)
    X32 = X.astype(np.float32)
    extra = {"oob_score": True} if cls in (RandomForestClassifier, RandomForestRegressor) else {}
    grown = make(cls, n_estimators=4, max_bins=32, warm_start=True, **extra).fit(X32, y, sample_weight=w)
    grown.set_params(n_estimators=8).fit(X32, y, sample_weight=w)
    at_once = make(cls, n_estimators=8, max_bins=32, **extra).fit(X32.astype(np.float64), y, sample_weight=w)
    assert_same_trees(grown, at_once)
    assert_same_outputs(grown, at_once, X32)
    if extra:
        assert grown.oob_score_ == at_once.oob_score_


def test_the_native_fit_refuses_float32_for_the_exact_search():
    X, y, _ = data(QMVRegressor, n=50)
    for cls in (QMVRegressor, RandomForestRegressor, GradientBoostingRegressor):
        model = make(cls, max_bins=None)._fit_plan().build(len(X))
        with pytest.raises(ValueError, match="float32 X is read by the binned search only"):
            _qmv_engine.fit(model, X.astype(np.float32), y, None)


# -- (i) refusals ---------------------------------------------------------------


BAD_MAX_BINS = [0, 1, 256, -3, 2.5, 32.0, np.float64(32), True, False, "32", [32]]


@pytest.mark.parametrize("value", BAD_MAX_BINS, ids=repr)
@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_bad_max_bins_is_refused(cls, value):
    X, y, _ = data(cls, n=60)
    with pytest.raises(ValueError, match=r"The 'max_bins' parameter must be None .* \[2, 255\]"):
        make(cls, max_bins=value).fit(X, y)


@pytest.mark.parametrize("value", [2, 255, np.int64(16), np.uint8(200)], ids=repr)
def test_max_bins_takes_any_integer_type_in_range(value):
    X, y, _ = data(QMVRegressor, n=100)
    exact = QMVRegressor(max_depth=3, max_bins=int(value)).fit(X, y)
    assert_same_trees(QMVRegressor(max_depth=3, max_bins=value).fit(X, y), exact)


@pytest.mark.parametrize("criterion", ["absolute_error", "mae"])
@pytest.mark.parametrize("cls", [QMVRegressor, RandomForestRegressor],
                         ids=names([QMVRegressor, RandomForestRegressor]))
def test_absolute_error_criterion_needs_the_exact_search(cls, criterion):
    X, y, _ = data(cls, n=100)
    with pytest.raises(ValueError, match="does not score absolute error.*max_bins=None"):
        make(cls, criterion=criterion, max_bins=32).fit(X, y)
    make(cls, criterion=criterion).fit(X, y)  # the exact search scores it


def test_boosting_absolute_error_loss_is_fine_with_bins():
    X, y, w = data(GradientBoostingRegressor)
    est = GradientBoostingRegressor(loss="absolute_error", n_estimators=5, max_bins=32,
                                    random_state=0).fit(X, y, sample_weight=w)
    assert np.isfinite(est.predict(X)).all()
    again = GradientBoostingRegressor(loss="absolute_error", n_estimators=5, max_bins=32,
                                      random_state=0, n_jobs=4).fit(X, y, sample_weight=w)
    assert_same_trees(again, est)
