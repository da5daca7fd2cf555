"""Forests and boosting fitted on a Dask cluster equal the local fits bit for
bit, and predict lazily on Dask collections."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import make_classification, make_regression

import dask
import dask.array as da
import dask.dataframe as dd

from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
    _qmv_engine,
)
from qmv import dask as qdask
from qmv.dask import (
    DaskGradientBoostingClassifier,
    DaskGradientBoostingRegressor,
    DaskRandomForestClassifier,
    DaskRandomForestRegressor,
)


def classification_data():
    X, y = make_classification(n_samples=300, n_features=8, n_informative=5, n_redundant=0,
                               n_classes=3, random_state=3)
    return X, np.array(["low", "mid", "high"])[y]


def regression_data():
    return make_regression(n_samples=300, n_features=8, noise=1.0, random_state=3)


def with_missing(data):
    """The data with NaN in two columns, as the fits learn where it goes."""
    def make():
        X, y = data()
        X = X.copy()
        X[::7, 1] = np.nan
        X[3::5, 4] = np.nan
        return X, y
    return make


def as_input(kind, X, y, w):
    if kind == "numpy":
        return X, y, w
    if kind == "pandas":
        frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
        return frame, pd.Series(y), w
    if kind == "dask array":
        return (da.from_array(X, chunks=(70, 5)), da.from_array(y, chunks=70),
                None if w is None else da.from_array(w, chunks=70))
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    return dd.from_pandas(frame, npartitions=4), dd.from_pandas(pd.Series(y), npartitions=4), w


def weights_for(n):
    w = 1.0 + (np.arange(n) % 5)
    w[::17] = 0.0  # rows of weight 0 leave the fit, as locally
    return w


CASES = [
    ("classifier, numpy, oob", DaskRandomForestClassifier, RandomForestClassifier,
     classification_data, {"oob_score": True}, "numpy", False),
    ("classifier, dask array, weights", DaskRandomForestClassifier, RandomForestClassifier,
     classification_data, {"max_features": None, "max_depth": 3}, "dask array", True),
    ("classifier, dask dataframe, oob", DaskRandomForestClassifier, RandomForestClassifier,
     classification_data, {"oob_score": True, "criterion": "entropy"}, "dask dataframe", False),
    ("regressor, pandas, half rows", DaskRandomForestRegressor, RandomForestRegressor,
     regression_data, {"max_samples": 0.5, "oob_score": True}, "pandas", True),
    ("regressor, dask array, no bootstrap", DaskRandomForestRegressor, RandomForestRegressor,
     regression_data, {"bootstrap": False, "max_features": 0.5}, "dask array", False),
    ("regressor, dask dataframe, mae", DaskRandomForestRegressor, RandomForestRegressor,
     regression_data, {"criterion": "absolute_error", "max_depth": 3}, "dask dataframe", False),
    ("classifier, dask array, missing values", DaskRandomForestClassifier, RandomForestClassifier,
     with_missing(classification_data), {"oob_score": True}, "dask array", False),
    ("regressor, numpy, missing values sent right", DaskRandomForestRegressor,
     RandomForestRegressor, with_missing(regression_data), {"missing": "right"}, "numpy", True),
    ("regressor, dask dataframe, constraints by name", DaskRandomForestRegressor, RandomForestRegressor,
     with_missing(regression_data), {"monotonic_cst": {"f0": 1, "f2": -1}, "interaction_cst": [[0, 1, 2], [3, 4]],
                                     "min_weight_fraction_leaf": 0.02}, "dask dataframe", True),
    ("classifier, numpy, two classes, constraints", DaskRandomForestClassifier, RandomForestClassifier,
     lambda: binary(classification_data()), {"monotonic_cst": [1, 0, -1, 0, 0, 0, 0, 0], "max_features_per": "tree",
                                             "min_weight_fraction_leaf": 0.05}, "numpy", False),
]


def assert_same_fit(remote, local, X):
    assert _qmv_engine.dump(remote.native_model_) == _qmv_engine.dump(local.native_model_)
    np.testing.assert_array_equal(remote.feature_importances_, local.feature_importances_)
    if hasattr(local, "oob_score_"):
        assert remote.oob_score_ == local.oob_score_
    for key in ("classes_", "n_features_in_", "feature_names_in_"):
        assert hasattr(remote, key) == hasattr(local, key), key
        if hasattr(local, key):
            np.testing.assert_array_equal(getattr(remote, key), getattr(local, key))
    np.testing.assert_array_equal(remote.predict(X), local.predict(X))


@pytest.mark.parametrize("name, dask_cls, local_cls, data, settings, kind, weighted", CASES,
                         ids=[c[0] for c in CASES])
def test_cluster_fit_equals_the_local_fit(client, name, dask_cls, local_cls, data, settings,
                                          kind, weighted):
    X, y = data()
    w = weights_for(len(y)) if weighted else None
    settings = {"n_estimators": 9, "random_state": 5, "n_jobs": 2, **settings}
    # Frames locally for frames on the cluster: the same column names.
    local_kind = "pandas" if kind in ("pandas", "dask dataframe") else "numpy"
    local = local_cls(**settings).fit(*as_input(local_kind, X, y, w))
    Xin, yin, win = as_input(kind, X, y, w)
    remote = dask_cls(client=client, **settings).fit(Xin, yin, sample_weight=win)
    assert_same_fit(remote, local, as_input(local_kind, X, y, w)[0])


def test_lazy_predictions_have_the_right_blocks_dtype_and_values(client):
    X, y = classification_data()
    local = RandomForestClassifier(n_estimators=6, max_depth=4, random_state=0, n_jobs=1).fit(X, y)
    remote = DaskRandomForestClassifier(n_estimators=6, max_depth=4, random_state=0, n_jobs=1,
                                        client=client).fit(X, y)

    # Column blocks are joined, so that each block holds whole rows.
    Xd = da.from_array(X, chunks=(64, 3))
    for estimator in (remote, local):  # an ordinary estimator through the same helpers
        labels = qdask.predict(estimator, Xd)
        assert dask.is_dask_collection(labels)
        assert labels.chunks == ((64, 64, 64, 64, 44),)
        assert labels.dtype == local.classes_.dtype
        np.testing.assert_array_equal(labels.compute(), local.predict(X))
        proba = qdask.predict_proba(estimator, Xd)
        assert proba.chunks == ((64, 64, 64, 64, 44), (3,))
        assert proba.dtype == np.float64
        np.testing.assert_array_equal(proba.compute(), local.predict_proba(X))
    np.testing.assert_array_equal(remote.predict(Xd).compute(), local.predict(X))

    frame = pd.DataFrame(X, index=np.arange(1000, 1300))
    Xf = dd.from_pandas(frame, npartitions=3)
    series = remote.predict(Xf)
    assert isinstance(series, dd.Series) and series.npartitions == 3
    computed = series.compute()
    np.testing.assert_array_equal(computed.index, frame.index)
    np.testing.assert_array_equal(computed.to_numpy(), local.predict(X))
    np.testing.assert_array_equal(remote.predict_proba(Xf).compute(), local.predict_proba(X))

    # NumPy input is predicted at once.
    assert isinstance(remote.predict(X), np.ndarray)
    np.testing.assert_array_equal(remote.predict_proba(X), local.predict_proba(X))


def test_to_local_and_warm_start_on_the_cluster(client):
    X, y = regression_data()
    remote = DaskRandomForestRegressor(n_estimators=4, warm_start=True, random_state=8, n_jobs=1)
    remote.fit(X, y)  # client=None: the current client
    remote.set_params(n_estimators=11).fit(da.from_array(X, chunks=100), da.from_array(y, chunks=100))
    local = RandomForestRegressor(n_estimators=11, random_state=8, n_jobs=1).fit(X, y)
    assert_same_fit(remote, local, X)

    plain = remote.to_local()
    assert type(plain) is RandomForestRegressor
    assert "client" not in plain.get_params()
    assert plain.get_params() == {**local.get_params(), "warm_start": True}
    again = pickle.loads(pickle.dumps(plain))
    np.testing.assert_array_equal(again.predict(X), local.predict(X))
    # The Dask estimator itself pickles without its client.
    copy = pickle.loads(pickle.dumps(remote.set_params(client=client)))
    assert copy.client is None
    np.testing.assert_array_equal(copy.predict(X), local.predict(X))


def test_refused_inputs_fail_as_locally_and_leave_the_estimator_unfitted(client):
    X, y = classification_data()
    remote = DaskRandomForestClassifier(n_estimators=3, client=client)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        remote.fit(da.from_array(X, chunks=100), da.from_array(y[:-1], chunks=100))
    assert not hasattr(remote, "native_model_")
    with pytest.raises(ValueError, match="Out-of-bag"):
        remote.set_params(bootstrap=False, oob_score=True).fit(X, y)


BOOSTING_CASES = [
    ("classifier, three classes, numpy, early stopping", DaskGradientBoostingClassifier,
     GradientBoostingClassifier, classification_data,
     {"n_iter_no_change": 2, "subsample": 0.8, "max_features": "sqrt"}, "numpy", False),
    ("classifier, two classes, dask dataframe", DaskGradientBoostingClassifier,
     GradientBoostingClassifier, lambda: binary(classification_data()),
     {"max_depth": 2, "max_bins": None}, "dask dataframe", True),
    ("regressor, dask array, huber, weights", DaskGradientBoostingRegressor,
     GradientBoostingRegressor, regression_data, {"loss": "huber", "reg_lambda": 0.5},
     "dask array", True),
    ("regressor, pandas, quantile", DaskGradientBoostingRegressor, GradientBoostingRegressor,
     regression_data, {"loss": "quantile", "max_depth": 4}, "pandas", False),
    ("classifier, dask array, missing values", DaskGradientBoostingClassifier,
     GradientBoostingClassifier, with_missing(classification_data), {"subsample": 0.7},
     "dask array", False),
    ("regressor, numpy, missing values sent right", DaskGradientBoostingRegressor,
     GradientBoostingRegressor, with_missing(regression_data), {"missing": "right"}, "numpy", True),
    # The class trees of a stage share their rounds, two at a time on each worker.
    ("classifier, six classes, missing values, weights", DaskGradientBoostingClassifier,
     GradientBoostingClassifier, with_missing(lambda: many_classes(6)),
     {"max_features": 0.7, "subsample": 0.8, "n_iter_no_change": 3}, "dask array", True),
    # Constraints on trees whose columns the workers share: each scans its
    # own under the tree's directions and the groups' columns of the depth.
    ("classifier, two classes, numpy, constraints", DaskGradientBoostingClassifier, GradientBoostingClassifier,
     lambda: binary(with_missing(classification_data)()),
     {"monotonic_cst": [1, -1, 0, 0, 0, 0, 0, 0], "interaction_cst": [[0, 1, 2], [3, 4, 5]],
      "min_weight_fraction_leaf": 0.02, "max_features": 0.7}, "numpy", True),
    ("regressor, dask dataframe, exact, constraints by name", DaskGradientBoostingRegressor,
     GradientBoostingRegressor, regression_data,
     {"max_bins": None, "monotonic_cst": {"f0": 1, "f3": -1}, "interaction_cst": "pairwise",
      "min_weight_fraction_leaf": 0.05}, "dask dataframe", True),
]


def many_classes(k):
    X, y = make_classification(n_samples=300, n_features=8, n_informative=6, n_redundant=0,
                               n_classes=k, n_clusters_per_class=1, random_state=4)
    return X, y


def binary(data):
    X, y = data
    return X, np.where(y == "low", "low", "other")


@pytest.mark.parametrize("name, dask_cls, local_cls, data, settings, kind, weighted",
                         BOOSTING_CASES, ids=[c[0] for c in BOOSTING_CASES])
def test_cluster_boosting_equals_the_local_fit(client, name, dask_cls, local_cls, data, settings,
                                               kind, weighted):
    X, y = data()
    w = weights_for(len(y)) if weighted else None
    settings = {"n_estimators": 8, "random_state": 2, "n_jobs": 2, **settings}
    local_kind = "pandas" if kind in ("pandas", "dask dataframe") else "numpy"
    local = local_cls(**settings).fit(*as_input(local_kind, X, y, w))
    remote = dask_cls(client=client, **settings).fit(*as_input(kind, X, y, w))
    local_X = as_input(local_kind, X, y, w)[0]
    assert_same_fit(remote, local, local_X)
    assert remote.n_estimators_ == local.n_estimators_
    np.testing.assert_array_equal(remote.train_score_, local.train_score_)
    if hasattr(local, "predict_proba"):
        np.testing.assert_array_equal(remote.predict_proba(local_X), local.predict_proba(local_X))
    # Lazily on a Dask array, through the estimator and as a plain estimator.
    Xd = da.from_array(X, chunks=(100, 8))
    np.testing.assert_array_equal(remote.predict(Xd).compute(), local.predict(local_X))
    assert type(remote.to_local()) is local_cls


def test_boosting_refuses_what_the_local_fit_refuses_before_starting_workers(client):
    X, y = classification_data()
    single = DaskGradientBoostingClassifier(n_estimators=3, client=client)
    with pytest.raises(ValueError, match="at least 2 classes"):
        single.fit(X, np.full(len(y), "a"))
    with pytest.raises(ValueError, match="exponential"):
        single.set_params(loss="exponential").fit(X, y)
    assert not hasattr(single, "native_model_")


def _never_computed():
    raise AssertionError("the cluster computed the rows of a fit its settings refuse")


# Settings the local estimators refuse; a Dask estimator must refuse each with
# the local message, before it sends anything to the cluster.
BAD_SETTINGS = [
    {"verbose": -1},
    {"verbose": "a"},
    {"verbose": 1.5},
    {"n_estimators": -1},
    {"n_estimators": "many"},
    {"max_depth": -2},
    {"min_samples_leaf": 0},
    {"max_features": "half"},
    {"n_jobs": 0},
    {"warm_start": "yes"},
    {"random_state": "seed"},
    {"missing": "left"},
    {"learning_rate": -0.1},
    {"subsample": 0.0},
    {"n_iter_no_change": 0},
    {"loss": "hinge"},
    {"oob_score": True, "bootstrap": False},
    {"max_samples": 0.5, "bootstrap": False},
    {"class_weight": "heavy"},
]
PAIRS = [(DaskRandomForestClassifier, RandomForestClassifier, []),
         (DaskGradientBoostingClassifier, GradientBoostingClassifier,
          [{"class_weight": "balanced_subsample"}])]  # the forest takes that one
SETTING_CASES = [
    pytest.param(dask_cls, local_cls, bad, id=f"{local_cls.__name__}-{bad}")
    for dask_cls, local_cls, refused_only_here in PAIRS
    for bad in BAD_SETTINGS + refused_only_here
    if set(bad) <= set(local_cls().get_params())
]


@pytest.mark.parametrize("dask_cls, local_cls, bad", SETTING_CASES)
def test_settings_are_refused_as_locally_before_the_cluster_sees_the_data(client, dask_cls,
                                                                          local_cls, bad):
    X, y = classification_data()
    with pytest.raises(ValueError) as local_error:
        local_cls(**{"n_estimators": 2, **bad}).fit(X, y)
    # Rows the cluster cannot compute: validating them there would fail otherwise.
    poisoned = da.from_delayed(dask.delayed(_never_computed)(), shape=X.shape, dtype=X.dtype)
    remote = dask_cls(client=client, **{"n_estimators": 2, **bad})
    with pytest.raises(ValueError) as remote_error:
        remote.fit(poisoned, da.from_array(y, chunks=100))
    # A message that names the estimator names the one that was fitted.
    assert str(remote_error.value) == str(local_error.value).replace(local_cls.__name__,
                                                                     dask_cls.__name__)
    assert not hasattr(remote, "native_model_")


@pytest.mark.parametrize("dask_cls", [DaskRandomForestRegressor, DaskGradientBoostingRegressor])
@pytest.mark.parametrize("client_value, message", [
    ("a", "The 'client' parameter must be a distributed.Client or None, got 'a' of type str."),
    (3, "The 'client' parameter must be a distributed.Client or None, got 3 of type int."),
])
def test_a_client_that_is_not_one_is_refused(client, dask_cls, client_value, message):
    X, y = regression_data()
    with pytest.raises(ValueError) as error:
        dask_cls(n_estimators=2, client=client_value).fit(X, y)
    assert str(error.value) == message
