"""The scikit-learn layer: settings, conversions, fitted attributes, errors.

The learning is the native models'; these tests check that the estimators
hand the native models exactly the settings and data they should and pass
their answers back unchanged.
"""

import pickle

import numpy as np
import pandas as pd
import pytest
from joblib import parallel_config
from sklearn.base import clone, is_classifier
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import qmv
from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)
from conftest import (
    ALL,
    BOOSTERS,
    CLASSIFIERS,
    ENSEMBLES,
    FORESTS,
    REGRESSORS,
    estimator_data,
    make_estimator,
    names,
)
from qmv import _qmv_native as native


# Small ensembles keep the suite quick; the behaviour is the same.
SMALL = {RandomForestClassifier: {"n_estimators": 7}, RandomForestRegressor: {"n_estimators": 7},
         GradientBoostingClassifier: {"n_estimators": 15},
         GradientBoostingRegressor: {"n_estimators": 15}}


def make(cls, **params):
    if "random_state" in cls().get_params():
        params.setdefault("random_state", 0)
    return make_estimator(cls, SMALL, **params)


def data_for(cls, n_samples=80, n_features=6, n_classes=3, seed=0):
    return estimator_data(cls, n_samples, n_features, n_classes, seed)


# ---------------------------------------------------------------------------
# The layer adds nothing: the same settings give the native model's answers.


def native_twin(est, X, y_native, sample_weight=None):
    """A native model built by hand from the estimator's documented mapping."""
    p = est.get_params()
    task = "classification" if is_classifier(est) else "regression"
    crit = {"gini": "gini", "entropy": "entropy", "log_loss": "entropy",
            "squared_error": "mse", "absolute_error": "mae", "mse": "mse", "mae": "mae"}
    tree = dict(max_depth=p["max_depth"], min_samples_split=p["min_samples_split"],
                min_samples_leaf=p["min_samples_leaf"],
                min_impurity_decrease=p["min_impurity_decrease"])
    spec = {"sqrt": native._max_features_sqrt, "log2": native._max_features_log2}
    if isinstance(est, (QMVClassifier, QMVRegressor)):
        m = native.QMVModel(task, crit[p["criterion"]], **tree)
    elif isinstance(est, (RandomForestClassifier, RandomForestRegressor)):
        mf = p["max_features"]
        mf = spec[mf]() if isinstance(mf, str) else (
            native._max_features_all() if mf is None else native._max_features_float(mf))
        m = native.RandomForestModel(task, crit[p["criterion"]], n_estimators=p["n_estimators"],
                                     max_features=mf, bootstrap=p["bootstrap"], max_samples=1.0,
                                     oob_score=p["oob_score"], random_state=p["random_state"],
                                     n_jobs=1, **tree)
    else:
        m = native.GradientBoostingModel(
            task, p["loss"], n_estimators=p["n_estimators"], learning_rate=p["learning_rate"],
            subsample=p["subsample"], max_features=native._max_features_all(),
            validation_fraction=p["validation_fraction"],
            n_iter_no_change=p["n_iter_no_change"] or 0, tol=p["tol"], reg_alpha=p["reg_alpha"],
            reg_lambda=p["reg_lambda"], huber_delta=p["huber_delta"],
            quantile_alpha=p["quantile_alpha"], random_state=p["random_state"], n_jobs=1, **tree)
    m.fit(X, y_native, sample_weight)
    return m


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_native_settings_give_the_native_model_on_large_data_with_nan(cls):
    # Over 10,000 rows (where boosting stops early by default), weights and
    # missing values: every default that differs from the native rule shows.
    rng = np.random.RandomState(5)
    X = rng.normal(size=(10_001, 4))
    X[rng.rand(10_001) < 0.05, 1] = np.nan
    signal = np.nan_to_num(X[:, 1]) + X[:, 0]
    y = (signal > 0).astype(int) + (signal > 1) if cls in CLASSIFIERS else signal + rng.normal(size=10_001)
    w = rng.uniform(0.5, 2.0, size=10_001)
    est = make(cls, **{**qmv.native_settings(cls), "max_depth": 3}).fit(X, y, sample_weight=w)
    twin = native_twin(est, X, np.unique(y, return_inverse=True)[1].astype(np.float64)
                       if cls in CLASSIFIERS else y.astype(np.float64), w)
    X_test = X[:500].copy()
    if cls in CLASSIFIERS:
        np.testing.assert_array_equal(est.predict_proba(X_test), np.array(twin.predict_proba(X_test)))
    else:
        np.testing.assert_array_equal(est.predict(X_test), np.array(twin.predict(X_test)))
    # And the defaults are not the native rules on such data.
    default = make(cls, max_depth=3).fit(X, y, sample_weight=w)
    out = "predict_proba" if cls in CLASSIFIERS else "predict"
    assert not np.array_equal(getattr(default, out)(X_test), getattr(est, out)(X_test))
    with pytest.raises(TypeError, match="not a qmv estimator"):
        qmv.native_settings(GridSearchCV)


TWIN_CASES = [
    (QMVClassifier, {"criterion": "entropy", "max_depth": 4, "min_samples_leaf": 3}),
    (QMVClassifier, {"criterion": "log_loss", "min_impurity_decrease": 0.01}),
    (QMVRegressor, {"criterion": "absolute_error", "max_depth": 3, "min_samples_split": 9,
                    "leaf_values": "mean"}),
    (QMVRegressor, {"criterion": "mse"}),
    (RandomForestClassifier, {"max_features": "log2", "oob_score": True, "random_state": 3}),
    (RandomForestClassifier, {"bootstrap": False, "max_features": 0.5, "criterion": "entropy"}),
    (RandomForestRegressor, {"oob_score": True, "max_depth": 5, "random_state": 11}),
    (RandomForestRegressor, {"criterion": "mae", "max_features": "sqrt", "leaf_values": "mean"}),
    # Boosting leaves hold the native means only with leaf_values="mean".
    (GradientBoostingClassifier, {"learning_rate": 0.3, "subsample": 0.7, "reg_lambda": 1.0,
                                  "leaf_values": "mean"}),
    # With early stopping the native model keeps every stage run.
    (GradientBoostingClassifier, {"loss": "exponential", "n_iter_no_change": 2, "tol": 0.0,
                                  "leaf_values": "mean", "keep_stages": "all", "early_stopping": True}),
    (GradientBoostingRegressor, {"loss": "huber", "huber_delta": 0.5, "reg_alpha": 0.1,
                                 "leaf_values": "mean"}),
    (GradientBoostingRegressor, {"loss": "quantile", "quantile_alpha": 0.3, "max_depth": 2,
                                 "leaf_values": "mean"}),
    (GradientBoostingRegressor, {"loss": "absolute_error", "n_iter_no_change": 3,
                                 "validation_fraction": 0.2, "random_state": 5,
                                 "leaf_values": "mean", "keep_stages": "all", "early_stopping": True}),
    (GradientBoostingRegressor, {"learning_rate": 0.5}),  # squared error: the mean either way
]


@pytest.mark.parametrize("cls,params", TWIN_CASES,
                         ids=[f"{c.__name__}-{'-'.join(p)}" for c, p in TWIN_CASES])
@pytest.mark.parametrize("weighted", [False, True])
def test_predictions_equal_native_model(cls, params, weighted):
    two_classes = params.get("loss") == "exponential"
    X, y = data_for(cls, n_classes=2 if two_classes else 3)
    w = np.random.RandomState(1).uniform(0.5, 2.0, size=len(y)) if weighted else None
    params = {**qmv.native_settings(cls), **params}
    est = make(cls, **params).fit(X, y, sample_weight=w)
    y_native = y.astype(np.float64)
    if cls in CLASSIFIERS:
        y_native = np.unique(y, return_inverse=True)[1].astype(np.float64)
    twin = native_twin(est, X, y_native, w)
    X_test = np.random.RandomState(2).normal(size=(40, X.shape[1]))

    if cls in CLASSIFIERS:
        np.testing.assert_array_equal(est.predict(X_test),
                                      est.classes_[np.asarray(twin.predict(X_test), dtype=int)])
        np.testing.assert_array_equal(est.predict_proba(X_test), np.array(twin.predict_proba(X_test)))
    else:
        np.testing.assert_array_equal(est.predict(X_test), np.array(twin.predict(X_test)))

    if cls in FORESTS:
        np.testing.assert_array_equal(est.improvement_importances_, twin.feature_importances_)
        assert [list(s) for s in est.feature_subsets_] == twin.feature_subsets_
        assert len(est.estimators_) == len(twin.estimators_)
        if params.get("oob_score"):
            assert est.oob_score_ == twin.oob_score_
        else:
            assert not hasattr(est, "oob_score_")
    elif cls in BOOSTERS:
        np.testing.assert_array_equal(est.improvement_importances_, twin.feature_importances_)
        np.testing.assert_array_equal(est.train_score_, twin.train_score_)
        assert est.n_estimators_ == twin.n_estimators_fitted_ == len(est.train_score_)
    else:
        assert est.depth_features_ == twin.depth_features_
        assert est.depth_improvements_ == twin.depth_improvements_
        assert est.tree_.split_feature == twin.root.split_feature
        assert est.tree_.split_threshold == twin.root.split_threshold


def test_fitted_attribute_types():
    X, y = data_for(QMVClassifier)
    for cls in ALL:
        Xc, yc = data_for(cls)
        est = make(cls).fit(Xc, yc)
        assert est.n_features_in_ == Xc.shape[1]
        assert isinstance(est.predict(Xc), np.ndarray)
        if cls in CLASSIFIERS:
            proba = est.predict_proba(Xc)
            assert isinstance(proba, np.ndarray) and proba.shape == (len(yc), 3)
            np.testing.assert_array_equal(est.classes_, [0, 1, 2])
            assert est.n_classes_ == 3
        if cls in ENSEMBLES:
            assert isinstance(est.feature_importances_, np.ndarray)
            assert est.feature_importances_.shape == (Xc.shape[1],)
    tree = QMVClassifier(max_depth=2, keep_training_rows=True).fit(X, y)
    assert isinstance(tree.tree_, native.Node) and not tree.tree_.is_leaf
    assert sorted(tree.tree_.indices) == list(range(len(y)))
    assert QMVClassifier(max_depth=2).fit(X, y).tree_.indices == []
    assert set(tree.depth_features_) == set(tree.depth_improvements_) == {0, 1}
    forest = make(RandomForestClassifier).fit(X, y)
    assert all(isinstance(t, QMVClassifier) for t in forest.estimators_)
    assert all(isinstance(t.native_model_, native.QMVModel) for t in forest.estimators_)
    assert len(forest.estimators_) == len(forest.feature_subsets_) == 7


def test_refit_replaces_every_fitted_attribute():
    X, y = data_for(QMVClassifier, n_samples=60)
    X2, y2 = data_for(QMVClassifier, n_samples=30, n_features=4, n_classes=2, seed=5)
    for cls in CLASSIFIERS:
        est = make(cls, keep_training_rows=True).fit(X, y).fit(X2, y2)
        assert est.n_features_in_ == 4 and list(est.classes_) == [0, 1]
        assert est.predict_proba(X2).shape == (30, 2)
        if cls is QMVClassifier:
            assert sorted(est.tree_.indices) == list(range(30))
        else:
            assert est.feature_importances_.shape == (4,)


DEFAULTS = {
    QMVClassifier: dict(criterion="gini", class_weight=None, max_depth=10, min_samples_split=2, min_samples_leaf=1,
                        min_impurity_decrease=0.0, n_jobs=-1, keep_training_rows=False, verbose=0),
    QMVRegressor: dict(criterion="squared_error", leaf_values="criterion", max_depth=10,
                       min_samples_split=2, min_samples_leaf=1, min_impurity_decrease=0.0,
                       n_jobs=-1, keep_training_rows=False, verbose=0),
    RandomForestClassifier: dict(n_estimators=100, criterion="gini", class_weight=None, max_depth=20,
                                 min_samples_split=2, min_samples_leaf=1,
                                 min_impurity_decrease=0.0, max_features="sqrt",
                                 max_features_per="depth", bootstrap=True,
                                 max_samples=None, oob_score=False, random_state=None, n_jobs=-1,
                                 keep_training_rows=False, verbose=0, warm_start=False),
    GradientBoostingClassifier: dict(loss="log_loss", class_weight=None, learning_rate=0.3, n_estimators=150,
                                     subsample=1.0, min_samples_split=2, min_samples_leaf=20,
                                     min_impurity_decrease=0.0, max_depth=6, max_features=None,
                                     early_stopping="auto", validation_fraction=0.1, n_iter_no_change=None,
                                     keep_stages="best", tol=1e-4,
                                     reg_alpha=0.0, reg_lambda=0.0, huber_delta=1.0,
                                     quantile_alpha=0.9, leaf_values="newton",
                                     weighted_initial_score=True, random_state=None, n_jobs=-1,
                                     keep_training_rows=False, verbose=0, warm_start=False),
}
DEFAULTS[RandomForestRegressor] = {**{k: v for k, v in DEFAULTS[RandomForestClassifier].items()
                                      if k != "class_weight"},
                                   "criterion": "squared_error", "leaf_values": "criterion",
                                   "max_features": 0.5}
DEFAULTS[GradientBoostingRegressor] = {**{k: v for k, v in DEFAULTS[GradientBoostingClassifier].items()
                                          if k != "class_weight"},
                                       "loss": "squared_error", "learning_rate": 0.1, "n_estimators": 200,
                                       "max_depth": 3}
for _cls, _defaults in DEFAULTS.items():
    _defaults["missing"] = "learn"
    _defaults.update(min_weight_fraction_leaf=0.0, monotonic_cst=None, interaction_cst=None)
    _defaults["max_bins"] = 255 if _cls in (RandomForestClassifier, *BOOSTERS) else None


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_defaults(cls):
    assert cls().get_params() == DEFAULTS[cls]


def test_forest_estimators_predict_on_their_column_subsets():
    X, y = data_for(RandomForestRegressor)
    est = make(RandomForestRegressor, max_features=0.5, bootstrap=False).fit(X, y)
    per_tree = [t.predict(np.ascontiguousarray(X[:, cols]))
                for t, cols in zip(est.native_model_.estimators_, est.feature_subsets_)]
    np.testing.assert_allclose(est.predict(X), np.mean(per_tree, axis=0), rtol=1e-12)


# ---------------------------------------------------------------------------
# Settings reach the native model as meant.


@pytest.mark.parametrize("max_features,expected", [
    ("sqrt", 4), ("log2", 4), (None, 16), (5, 5), (40, 16), (0.5, 8), (0.01, 1), (1.0, 16)])
def test_max_features_mapping(max_features, expected):
    X, y = data_for(RandomForestClassifier, n_features=16)
    est = make(RandomForestClassifier, max_features=max_features, max_features_per="tree").fit(X, y)
    assert {len(s) for s in est.feature_subsets_} == {expected}


@pytest.mark.parametrize("n_samples", [7, 10, 33, 100, 257])
def test_int_max_samples_draws_exactly_that_many_rows(n_samples):
    X, y = data_for(RandomForestRegressor, n_samples=n_samples)
    for count in sorted({1, 2, 3, n_samples // 3, n_samples - 1, n_samples}):
        est = make(RandomForestRegressor, n_estimators=2, max_samples=count, max_depth=0,
                   keep_training_rows=True)
        est.fit(X, y)
        assert [len(t.tree_.indices) for t in est.estimators_] == [count, count]


def test_float_max_samples_and_no_bootstrap_row_counts():
    X, y = data_for(RandomForestRegressor, n_samples=9)
    est = make(RandomForestRegressor, n_estimators=2, max_samples=0.5, max_depth=0,
               keep_training_rows=True).fit(X, y)
    assert [len(t.tree_.indices) for t in est.estimators_] == [4, 4]
    est = make(RandomForestRegressor, n_estimators=2, bootstrap=False, max_depth=0,
               keep_training_rows=True).fit(X, y)
    assert [t.tree_.indices for t in est.estimators_] == [list(range(9))] * 2


@pytest.mark.parametrize("cls", CLASSIFIERS[:2], ids=names(CLASSIFIERS[:2]))
def test_criterion_aliases_give_identical_models(cls):
    X, y = data_for(cls)
    a = make(cls, criterion="log_loss").fit(X, y).predict_proba(X)
    b = make(cls, criterion="entropy").fit(X, y).predict_proba(X)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("cls", REGRESSORS[:2], ids=names(REGRESSORS[:2]))
@pytest.mark.parametrize("alias,name", [("squared_error", "mse"), ("absolute_error", "mae")])
def test_regression_criterion_aliases(cls, alias, name):
    X, y = data_for(cls)
    np.testing.assert_array_equal(make(cls, criterion=alias).fit(X, y).predict(X),
                                  make(cls, criterion=name).fit(X, y).predict(X))


@pytest.mark.parametrize("cls", ENSEMBLES, ids=names(ENSEMBLES))
def test_results_do_not_depend_on_n_jobs(cls):
    X, y = data_for(cls)
    preds = [make(cls, n_jobs=n).fit(X, y).predict(X) for n in (1, 3, -1, -2, None)]
    for p in preds[1:]:
        np.testing.assert_array_equal(p, preds[0])


@pytest.mark.parametrize("cls", ENSEMBLES, ids=names(ENSEMBLES))
def test_random_state_forms(cls):
    X, y = data_for(cls)
    fit = lambda rs: make(cls, random_state=rs, subsample=0.5).fit(X, y).predict(X) \
        if cls in BOOSTERS else make(cls, random_state=rs).fit(X, y).predict(X)
    np.testing.assert_array_equal(fit(7), fit(7))
    np.testing.assert_array_equal(fit(np.uint64(2**63)), fit(2**63))  # full unsigned range
    np.testing.assert_array_equal(fit(np.random.RandomState(4)), fit(np.random.RandomState(4)))
    fit(None)


def test_early_stopping_counts_stages():
    X, y = data_for(GradientBoostingRegressor, n_samples=120)
    est = make(GradientBoostingRegressor, n_estimators=500, n_iter_no_change=2, tol=0.5,
               learning_rate=0.5).fit(X, y)
    assert 3 <= est.n_estimators_ < 500
    assert est.train_score_.shape == (est.n_estimators_,)
    full = make(GradientBoostingRegressor, n_estimators=30).fit(X, y)
    assert full.n_estimators_ == 30 and full.train_score_.shape == (30,)


def test_boosting_with_zero_stages_predicts_the_initial_score():
    X, y = data_for(GradientBoostingRegressor)
    est = make(GradientBoostingRegressor, n_estimators=0).fit(X, y)
    np.testing.assert_allclose(est.predict(X), np.full(len(y), y.mean()), rtol=1e-12)
    assert est.n_estimators_ == 0 and est.train_score_.shape == (0,)


# ---------------------------------------------------------------------------
# Labels, pandas, sample weights.


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=names(CLASSIFIERS))
@pytest.mark.parametrize("labels", [["cat", "dog", "emu"], ["no", "yes"], [-3.0, 2.0, 10.0],
                                    [True, False]])
def test_labels_round_trip(cls, labels):
    X, y = data_for(cls, n_classes=len(labels))
    y_lab = np.asarray(labels, dtype=object if isinstance(labels[0], str) else None)[y]
    est = make(cls).fit(X, y_lab)
    np.testing.assert_array_equal(est.classes_, np.unique(y_lab))
    pred = est.predict(X)
    assert set(pred) <= set(labels)
    codes = make(cls).fit(X, np.searchsorted(est.classes_, y_lab)).predict(X)
    np.testing.assert_array_equal(pred, est.classes_[codes])
    proba = est.predict_proba(X)
    assert proba.shape == (len(y), len(labels))
    assert est.score(X, y_lab) == np.mean(pred == y_lab)


def test_pandas_feature_names_and_targets():
    X, y = data_for(RandomForestClassifier)
    cols = [f"f{i}" for i in range(X.shape[1])]
    df = pd.DataFrame(X, columns=cols)
    ys = pd.Series(np.array(["a", "b", "c"])[y], name="label")
    for cls in ALL:
        target = ys if cls in CLASSIFIERS else pd.Series(X[:, 0] * 3.0)
        est = make(cls).fit(df, target)
        np.testing.assert_array_equal(est.feature_names_in_, cols)
        np.testing.assert_array_equal(est.predict(df), make(cls).fit(X, target.to_numpy()).predict(X))
        with pytest.raises(ValueError, match="feature names"):
            est.predict(df[cols[::-1]])
        with pytest.warns(UserWarning, match="feature names"):
            est.predict(X)
    est = make(QMVRegressor).fit(X, X[:, 0])
    assert not hasattr(est, "feature_names_in_")


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_sample_weight_forms(cls):
    X, y = data_for(cls)
    w = np.random.RandomState(0).uniform(0.5, 3.0, size=len(y))
    ref = make(cls).fit(X, y, sample_weight=w).predict(X)
    np.testing.assert_array_equal(make(cls).fit(X, y, sample_weight=list(w)).predict(X), ref)
    np.testing.assert_array_equal(make(cls).fit(X, y, sample_weight=pd.Series(w)).predict(X), ref)
    ones = make(cls).fit(X, y, sample_weight=np.ones(len(y))).predict(X)
    np.testing.assert_array_equal(ones, make(cls).fit(X, y).predict(X))


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_the_scale_of_the_weights_does_not_change_the_model(cls):
    X, y = data_for(cls)
    w = np.random.RandomState(1).uniform(0.5, 3.0, size=len(y))
    ref = make(cls).fit(X, y, sample_weight=w)
    ones = make(cls).fit(X, y)
    # Powers of two are exact at any size: weights far beyond ordinary sizes
    # (which once underflowed or overflowed in the fit's sums) give the model
    # of the weights themselves, uniform ones the unweighted model.
    for scale in (2.0**-1020, 2.0**-40, 2.0**40, 2.0**1020):
        scaled = make(cls).fit(X, y, sample_weight=w * scale)
        np.testing.assert_array_equal(scaled.predict(X), ref.predict(X), err_msg=str(scale))
        np.testing.assert_array_equal(scaled.apply(X), ref.apply(X))
    for weight in (5e-324, 2.0**-1000, 2.0**1000):
        uniform = make(cls).fit(X, y, sample_weight=np.full(len(y), weight))
        np.testing.assert_array_equal(uniform.predict(X), ones.predict(X), err_msg=str(weight))


WEIGHTED_START_CASES = [
    (GradientBoostingRegressor, loss, max_bins)
    for loss in ("squared_error", "absolute_error", "huber", "quantile")
    for max_bins in (None, 255)
    # The binned search rounds each row's weighted gradient once, where the
    # repeated rows round it once per copy: with the quantile loss's few
    # distinct gradients, splits that tie fall either way.
    if (loss, max_bins) != ("quantile", 255)
] + [(GradientBoostingClassifier, loss, max_bins) for loss in ("log_loss", "exponential")
     for max_bins in (None, 255)]


@pytest.mark.parametrize("cls,loss,max_bins", WEIGHTED_START_CASES)
def test_boosting_rows_of_integer_weight_count_as_repeated_rows(cls, loss, max_bins):
    rng = np.random.RandomState(0)
    X = rng.normal(size=(300, 5))
    if cls is GradientBoostingRegressor:
        y = 3 * X[:, 0] + X[:, 1] ** 2 + rng.normal(size=300)
    else:
        y = (X[:, 0] + rng.normal(size=300) > 0).astype(int)
    w = rng.randint(0, 5, size=300)
    # min_samples_leaf counts rows, not weights.
    settings = dict(loss=loss, max_bins=max_bins, n_estimators=30, min_samples_leaf=1, max_depth=3,
                    learning_rate=0.1, random_state=0)
    weighted = cls(**settings).fit(X, y, sample_weight=w)
    repeated = cls(**settings).fit(X.repeat(w, axis=0), y.repeat(w))
    out = "predict" if cls is GradientBoostingRegressor else "decision_function"
    np.testing.assert_allclose(getattr(weighted, out)(X), getattr(repeated, out)(X), rtol=1e-12, atol=1e-12)
    # The native start ignores the weights: another model.
    native = cls(weighted_initial_score=False, **settings).fit(X, y, sample_weight=w)
    start = cls(**{**settings, "n_estimators": 0})
    assert not np.allclose(getattr(native, out)(X), getattr(weighted, out)(X))
    kept = w > 0  # rows of weight 0 are absent
    np.testing.assert_array_equal(
        getattr(start.set_params(weighted_initial_score=False).fit(X, y, sample_weight=w), out)(X),
        getattr(start.fit(X[kept], y[kept]), out)(X))


def test_weights_of_ordinary_size_are_used_as_given():
    X, y = data_for(QMVClassifier)
    for weight in (3.0, 2.0**-30, 2.0**30):
        tree = make(QMVClassifier, max_depth=0).fit(X, y, sample_weight=np.full(len(y), weight))
        counts = np.bincount(y) * weight
        np.testing.assert_array_equal(tree.tree_.class_counts, counts)
    # Beyond them the leaves hold the weights scaled to a mean in [1, 2).
    tree = make(QMVClassifier, max_depth=0).fit(X, y, sample_weight=np.full(len(y), 1e300))
    np.testing.assert_allclose(tree.tree_.class_counts, np.bincount(y) * np.ldexp(1e300, -996),
                               rtol=1e-14)


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_values_near_the_largest_double_split_between_them(cls, sign):
    # The midpoint of -1.7e308 and -1.5e308 once overflowed to -inf, a
    # threshold that sends every row right.
    X = sign * np.array([[1.7e308], [1.5e308], [1e308]])
    y = np.array([1, 0, 0]) if cls in CLASSIFIERS else np.array([1.0, 0.0, 0.0])
    params = {"bootstrap": False} if cls in FORESTS else {}
    if cls in BOOSTERS:
        params["min_samples_leaf"] = 1
    est = make(cls, max_depth=1, max_bins=None, **params).fit(X, y)
    leaves = np.asarray(est.apply(X)).reshape(len(X), -1)
    assert (leaves[0] != leaves[1]).all() and (leaves[1] == leaves[2]).all()
    if cls in (QMVClassifier, QMVRegressor):
        assert est.tree_.split_threshold == sign * 1.6e308


def test_other_dtypes_and_orders_are_converted():
    X, y = data_for(GradientBoostingClassifier)
    ref = make(GradientBoostingClassifier).fit(X, y).predict_proba(X)
    X32 = np.asfortranarray(X.astype(np.float32)).astype(np.float64, order="F")
    np.testing.assert_array_equal(make(GradientBoostingClassifier).fit(X32, y).predict_proba(X32), ref)
    Xi = np.round(X * 10).astype(np.int32)
    a = make(QMVRegressor).fit(Xi, y.astype(np.int8)).predict(Xi)
    b = make(QMVRegressor).fit(Xi.astype(np.float64), y.astype(np.float64)).predict(Xi)
    np.testing.assert_array_equal(a, b)
    Xr = X.copy()
    Xr.setflags(write=False)
    np.testing.assert_array_equal(make(GradientBoostingClassifier).fit(Xr, y).predict_proba(Xr), ref)


# ---------------------------------------------------------------------------
# Single-class data.


@pytest.mark.parametrize("cls", [QMVClassifier, RandomForestClassifier],
                         ids=["QMVClassifier", "RandomForestClassifier"])
def test_single_class_tree_and_forest_predict_it(cls):
    X = np.random.RandomState(0).normal(size=(20, 3))
    est = make(cls).fit(X, np.full(20, "only"))
    np.testing.assert_array_equal(est.classes_, ["only"])
    np.testing.assert_array_equal(est.predict(X[:5]), ["only"] * 5)
    np.testing.assert_array_equal(est.predict_proba(X[:5]), np.ones((5, 1)))


def test_single_class_boosting_is_refused():
    X = np.random.RandomState(0).normal(size=(20, 3))
    with pytest.raises(ValueError, match="only one class"):
        make(GradientBoostingClassifier).fit(X, np.full(20, 4))


def test_exponential_loss_needs_two_classes():
    X, y = data_for(GradientBoostingClassifier, n_classes=3)
    with pytest.raises(ValueError, match="exponential.*binary"):
        make(GradientBoostingClassifier, loss="exponential").fit(X, y)


# ---------------------------------------------------------------------------
# Refused settings and inputs.

TREE_BAD = [
    ({"max_depth": -1}, "max_depth"),
    ({"max_depth": 3.0}, "max_depth.*int"),
    ({"max_depth": 2**31}, "max_depth"),
    ({"min_samples_split": 1}, "min_samples_split"),
    ({"min_samples_leaf": 0}, "min_samples_leaf"),
    ({"min_samples_leaf": True}, "min_samples_leaf"),
    ({"min_impurity_decrease": -0.1}, "min_impurity_decrease"),
    ({"min_impurity_decrease": float("nan")}, "min_impurity_decrease"),
    ({"min_impurity_decrease": "0"}, "min_impurity_decrease"),
]
FOREST_BAD = TREE_BAD + [
    ({"n_estimators": 0}, "n_estimators"),
    ({"n_estimators": -5}, "n_estimators"),
    ({"n_estimators": 10.0}, "n_estimators.*int"),
    ({"n_estimators": "10"}, "n_estimators"),
    ({"max_features": "auto"}, "max_features"),
    ({"max_features": 0}, "max_features"),
    ({"max_features": 0.0}, "max_features"),
    ({"max_features": 1.5}, "max_features"),
    ({"max_features": True}, "max_features"),
    ({"bootstrap": 1}, "bootstrap"),
    ({"oob_score": "yes"}, "oob_score"),
    ({"oob_score": True, "bootstrap": False}, "bootstrap=True"),
    ({"max_samples": 0.0}, "max_samples"),
    ({"max_samples": 1.2}, "max_samples"),
    ({"max_samples": 0}, "max_samples"),
    ({"max_samples": 10**6}, "max_samples"),
    ({"max_samples": 0.5, "bootstrap": False}, "max_samples"),
    ({"random_state": -1}, "random_state"),
    ({"random_state": 2**64}, "random_state"),
    ({"random_state": 1.5}, "random_state"),
    ({"n_jobs": 0}, "n_jobs"),
    ({"n_jobs": 1.0}, "n_jobs"),
]
BOOSTING_BAD = TREE_BAD + [
    ({"n_estimators": -1}, "n_estimators"),
    ({"n_estimators": 2.5}, "n_estimators"),
    ({"learning_rate": -0.1}, "learning_rate"),
    ({"learning_rate": float("inf")}, "'learning_rate'.*finite float.*got inf"),
    # Finite, but the first stages' scores overflow and turn to NaN.
    # (Trees shallow enough that the first stage leaves rows to fit.)
    ({"learning_rate": 1e308, "max_bins": None, "min_samples_leaf": 1, "max_depth": 3},
     r"diverged.*no longer numbers after stage \d.*learning_rate"),
    ({"learning_rate": 1e308, "min_samples_leaf": 1, "max_depth": 3},
     r"diverged.*no longer numbers after (a )?stage.*learning_rate"),
    ({"subsample": 0.0}, "subsample"),
    ({"subsample": 1.01}, "subsample"),
    ({"validation_fraction": 0.0}, "validation_fraction"),
    ({"validation_fraction": 1.0}, "validation_fraction"),
    ({"n_iter_no_change": 0}, "n_iter_no_change"),
    ({"n_iter_no_change": 2.0}, "n_iter_no_change"),
    ({"tol": -1e-3}, "tol"),
    ({"reg_alpha": -1.0}, "reg_alpha"),
    ({"reg_lambda": -1.0}, "reg_lambda"),
    ({"huber_delta": 0.0}, "huber_delta"),
    ({"quantile_alpha": 1.5}, "quantile_alpha"),
    ({"quantile_alpha": -0.1}, "quantile_alpha"),
    ({"max_features": "all"}, "max_features"),
    ({"random_state": -3}, "random_state"),
    ({"n_jobs": "2"}, "n_jobs"),
]
# The labels of data_for are 0 and 1.
CLASS_WEIGHT_BAD = [
    ({"class_weight": {0: -1.0}}, "class_weight.*class 0 has weight -1.0"),
    ({"class_weight": {1: float("inf")}}, "class_weight.*class 1 has weight inf"),
    ({"class_weight": {0: float("nan")}}, "class_weight.*class 0 has weight nan"),
    ({"class_weight": {0: "2"}}, "class_weight.*class 0 has weight '2'"),
    ({"class_weight": {0: 0.0, 1: 0.0}}, r"class_weight=.*no row of nonzero weight.*\(0, 1\)"),
    ({"class_weight": {0: 1e300}, "_sample_weight": 1e300}, "class_weight times sample_weight overflows"),
]
BAD = (
    [(c, p, m) for c in (QMVClassifier, QMVRegressor) for p, m in TREE_BAD]
    + [(c, p, m) for c in CLASSIFIERS for p, m in CLASS_WEIGHT_BAD]
    + [(c, p, m) for c in FORESTS for p, m in FOREST_BAD]
    + [(c, p, m) for c in BOOSTERS for p, m in BOOSTING_BAD]
    + [(QMVClassifier, {"criterion": "squared_error"}, "criterion"),
       (QMVClassifier, {"criterion": "Gini"}, "criterion"),
       (QMVRegressor, {"criterion": "gini"}, "criterion"),
       (RandomForestClassifier, {"criterion": "mse"}, "criterion"),
       (RandomForestRegressor, {"criterion": "friedman_mse"}, "criterion"),
       (GradientBoostingClassifier, {"loss": "squared_error"}, "loss"),
       (GradientBoostingClassifier, {"loss": "deviance"}, "loss"),
       (GradientBoostingRegressor, {"loss": "log_loss"}, "loss"),
       (GradientBoostingRegressor, {"loss": "Huber"}, "loss")]
)


@pytest.mark.parametrize("cls,params,match", BAD,
                         ids=[f"{c.__name__}-{p}" for c, p, _ in BAD])
def test_bad_settings_raise_value_error_at_fit(cls, params, match):
    X, y = data_for(cls, n_classes=2)
    params = dict(params)
    weight = params.pop("_sample_weight", None)
    est = make(cls, **params)  # construction never validates
    with pytest.raises(ValueError, match=match):
        est.fit(X, y, sample_weight=None if weight is None else np.full(len(y), weight))
    assert not hasattr(est, "native_model_")


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_bad_inputs(cls):
    X, y = data_for(cls)
    est = make(cls)
    with pytest.raises(NotFittedError):
        est.predict(X)
    if cls in CLASSIFIERS:
        with pytest.raises(NotFittedError):
            est.predict_proba(X)
    for bad in (np.nan, np.inf, -np.inf):
        # In X these are a missing value and ordinary numbers (see
        # test_missing_values.py); in y they are refused.
        yb = y.astype(np.float64)
        yb[2] = bad
        with pytest.raises(ValueError, match="NaN|infinity"):
            make(cls).fit(X, yb)
    if cls in REGRESSORS:
        # An object y converts None to NaN after scikit-learn's own check.
        yo = np.array([*y[:-1], None], dtype=object)
        with pytest.raises(ValueError, match=r"y contains NaN at 1 of \d+ rows \(the first at row"):
            make(cls).fit(X, yo)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        make(cls).fit(X, y[:-1])
    with pytest.raises(ValueError, match="Expected 2D array"):
        make(cls).fit(X[:, 0], y)
    with pytest.raises(ValueError):
        make(cls).fit(X, np.c_[y, y])
    with pytest.raises(ValueError, match="0 sample"):
        make(cls).fit(X[:0], y[:0])
    with pytest.raises(ValueError, match="sample_weight"):
        make(cls).fit(X, y, sample_weight=np.ones(len(y) + 1))
    with pytest.raises(ValueError, match="Negative"):
        make(cls).fit(X, y, sample_weight=np.r_[-1.0, np.ones(len(y) - 1)])
    with pytest.raises(ValueError, match="zero"):
        make(cls).fit(X, y, sample_weight=np.zeros(len(y)))
    with pytest.raises(ValueError, match="NaN"):
        make(cls).fit(X, y, sample_weight=np.r_[np.nan, np.ones(len(y) - 1)])

    est.fit(X, y)
    with pytest.raises(ValueError, match="features"):
        est.predict(X[:, :-1])
    with pytest.raises(ValueError, match="Expected 2D array"):
        est.predict(X[0])
    if cls in CLASSIFIERS:
        with pytest.raises(ValueError, match="features"):
            est.predict_proba(X[:, :-1])
        with pytest.raises(ValueError, match="Unknown label type"):
            make(cls).fit(X, X[:, 0])


def test_failed_refit_keeps_the_previous_model():
    X, y = data_for(QMVClassifier)
    X2, y2 = data_for(QMVClassifier, n_features=4, seed=3)
    for cls in ALL:
        Xc, yc = data_for(cls)
        est = make(cls).fit(Xc, yc)
        before = est.predict(Xc)
        attributes = set(vars(est))
        # A bad setting, and bad data found only after the settings passed.
        for bad_fit in (lambda: est.set_params(max_depth=-2).fit(Xc, yc),
                        lambda: est.set_params(max_depth=3).fit(X2, np.full(len(y2), np.nan))):
            with pytest.raises(ValueError):
                bad_fit()
            assert set(vars(est)) == attributes and est.n_features_in_ == Xc.shape[1]
            np.testing.assert_array_equal(est.predict(Xc), before)


# ---------------------------------------------------------------------------
# scikit-learn tooling: clone, params, Pipeline and GridSearchCV.


# Pickling, fitted and unfitted, is checked with the other round trips in
# test_persistence.py.
@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_clone_and_params(cls):
    est = make(cls, max_depth=4)
    assert est.get_params()["max_depth"] == 4
    assert est.set_params(max_depth=2) is est and est.max_depth == 2
    assert clone(est).get_params() == est.get_params()
    X, y = data_for(cls)
    est.fit(X, y)
    refit = clone(est)
    assert not hasattr(refit, "native_model_")
    np.testing.assert_array_equal(refit.fit(X, y).predict(X), est.predict(X))


GRIDS = {
    QMVClassifier: {"model__max_depth": [1, 3], "model__criterion": ["gini", "entropy"]},
    QMVRegressor: {"model__max_depth": [1, 4], "model__min_samples_leaf": [1, 5]},
    RandomForestClassifier: {"model__max_depth": [2, 6], "model__max_features": ["sqrt", None]},
    RandomForestRegressor: {"model__n_estimators": [3, 6], "model__max_features": [0.5, 1.0]},
    GradientBoostingClassifier: {"model__learning_rate": [0.05, 0.3], "model__max_depth": [1, 2]},
    GradientBoostingRegressor: {"model__loss": ["squared_error", "huber"],
                                "model__subsample": [0.6, 1.0]},
}


def _grid_search(cls, X, y, n_jobs):
    pipe = Pipeline([("scale", StandardScaler()), ("model", make(cls))])
    return GridSearchCV(pipe, GRIDS[cls], cv=3, n_jobs=n_jobs, error_score="raise").fit(X, y)


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_grid_search_over_pipeline_in_worker_processes(cls):
    # joblib's default backend pickles the unfitted pipelines to worker
    # processes; fitted models stay in the workers, only scores come back.
    X, y = data_for(cls, n_samples=90)
    search = _grid_search(cls, X, y, n_jobs=2)
    serial = _grid_search(cls, X, y, n_jobs=None)
    np.testing.assert_array_equal(search.cv_results_["mean_test_score"],
                                  serial.cv_results_["mean_test_score"])
    assert search.best_params_ == serial.best_params_
    assert search.best_estimator_.named_steps["model"].n_features_in_ == X.shape[1]
    np.testing.assert_array_equal(search.predict(X), serial.predict(X))
    assert search.score(X, y) == serial.score(X, y)


@pytest.mark.parametrize("cls", [QMVClassifier, RandomForestRegressor, GradientBoostingClassifier],
                         ids=["QMVClassifier", "RandomForestRegressor", "GradientBoostingClassifier"])
def test_grid_search_with_threads(cls):
    X, y = data_for(cls, n_samples=90)
    with parallel_config(backend="threading"):
        search = _grid_search(cls, X, y, n_jobs=2)
    serial = _grid_search(cls, X, y, n_jobs=None)
    np.testing.assert_array_equal(search.cv_results_["mean_test_score"],
                                  serial.cv_results_["mean_test_score"])


def test_package_exports():
    functions = {"export_text", "export_graphviz", "plot_tree", "native_settings", "tree_arrays", "to_onnx"}
    assert set(qmv.__all__) == {c.__name__ for c in ALL} | functions
    assert all(callable(getattr(qmv, name)) for name in qmv.__all__)
    assert qmv._qmv_native is native


@pytest.mark.parametrize("cls,settings", [
    (RandomForestClassifier, dict(max_features="sqrt")),
    (RandomForestClassifier, dict(max_features=2, max_features_per="depth")),
    (RandomForestRegressor, dict(max_features=0.5, max_bins=32)),
])
def test_forest_trees_are_fitted_single_tree_estimators(cls, settings):
    rng = np.random.RandomState(3)
    X = rng.normal(size=(200, 6))
    X[rng.rand(200) < 0.1, 2] = np.nan
    if cls is RandomForestClassifier:
        y = np.array(["low", "mid", "high"])[np.digitize(X[:, 0] + 0.3 * rng.normal(size=200), [-0.5, 0.5])]
    else:
        y = X[:, 0] * 2 + rng.normal(size=200)
    forest = cls(n_estimators=6, max_depth=4, random_state=0, **settings).fit(X, y)
    members = forest.estimators_
    tree_cls = QMVClassifier if cls is RandomForestClassifier else QMVRegressor
    assert [type(m) for m in members] == [tree_cls] * 6
    leaves = forest.apply(X)
    for i, m in enumerate(members):
        # The forest's own tree, not a copy.
        assert m.native_model_ is forest.native_model_.estimators_[i]
        np.testing.assert_array_equal(m.apply(X), leaves[:, i])
        assert m.get_depth() <= 4 and m.get_n_leaves() >= 1
        assert qmv.export_text(m) == qmv.export_text(forest, index=i)
        assert m.decision_path(X).shape[0] == len(X)
        assert set(m.depth_features_.values()) <= set(forest.feature_subsets_[i].tolist())
    if cls is RandomForestClassifier:
        assert set(members[0].predict(X)) <= set(forest.classes_)
        np.testing.assert_array_equal(members[0].classes_, forest.classes_)
        mean = np.mean([m.predict_proba(X) for m in members], axis=0)
        np.testing.assert_allclose(mean, forest.predict_proba(X), rtol=1e-12, atol=1e-15)
    else:
        mean = np.mean([m.predict(X) for m in members], axis=0)
        np.testing.assert_allclose(mean, forest.predict(X), rtol=1e-12)
    np.testing.assert_allclose(np.mean([m.feature_importances_ for m in members], axis=0),
                               forest.feature_importances_, rtol=1e-12, atol=1e-15)
    # A member pickles, clones and refits on its own, leaving the forest alone.
    again = pickle.loads(pickle.dumps(members[1]))
    np.testing.assert_array_equal(again.predict(X), members[1].predict(X))
    before = forest.predict(X)
    members[1].fit(X[:, :3], y)
    assert members[1].n_features_in_ == 3
    np.testing.assert_array_equal(forest.predict(X), before)
    np.testing.assert_array_equal(forest.estimators_[1].predict(X), again.predict(X))
    with pytest.raises(NotFittedError):
        cls().estimators_


def test_forest_trees_keep_the_classes_rows_of_weight_0_removed():
    X, y = data_for(RandomForestClassifier, n_classes=3)
    w = np.where(y == 1, 0.0, 1.0)
    forest = RandomForestClassifier(n_estimators=3, random_state=0).fit(X, y, sample_weight=w)
    for m in forest.estimators_:
        proba = m.predict_proba(X)
        assert proba.shape == (len(X), 3)
        assert np.all(proba[:, 1] == 0.0)


@pytest.mark.parametrize("max_bins", [None, 255], ids=["exact", "binned"])
def test_forest_trees_whose_sample_missed_a_class_answer_for_every_class(max_bins):
    # Three rows of classes 1 and 2 among 37 of class 0: most bootstrap
    # samples miss one of them, and the tree then knows fewer classes.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    X[37:, 0] = 5.0
    y = np.r_[np.zeros(37), [1, 2, 2]].astype(int)
    forest = RandomForestClassifier(n_estimators=20, max_depth=3, max_bins=max_bins, random_state=0).fit(X, y)
    assert {len(m.native_model_.classes_) for m in forest.estimators_} != {3}
    mean = np.zeros((len(X), 3))
    for m in forest.estimators_:
        proba = m.predict_proba(X)
        assert proba.shape == (len(X), 3)
        np.testing.assert_array_equal(m.classes_[proba.argmax(axis=1)], m.predict(X))
        mean += proba / len(forest.estimators_)
        assert m.predict_contributions(X).shape == (len(X), 4, 3)
    np.testing.assert_allclose(mean, forest.predict_proba(X), rtol=0, atol=1e-12)
