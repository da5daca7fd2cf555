import math

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor

import qmv._qmv_native as native

GBM = native.GradientBoostingModel

PARAMS = ["task", "loss", "max_depth", "min_samples_split", "min_samples_leaf",
          "min_impurity_decrease", "n_estimators", "learning_rate", "subsample", "max_features",
          "validation_fraction", "n_iter_no_change", "tol", "reg_alpha", "reg_lambda",
          "huber_delta", "quantile_alpha", "random_state", "n_jobs"]

LOSSES = ["log_loss", "exponential", "squared_error", "absolute_error", "huber", "quantile"]


def settings(**changes):
    s = dict(task="regression", loss="squared_error", max_depth=2, min_samples_split=2,
             min_samples_leaf=1, min_impurity_decrease=0.0, n_estimators=5, learning_rate=0.1,
             subsample=1.0, max_features=native._max_features_all(), validation_fraction=0.0,
             n_iter_no_change=0, tol=1e-4, reg_alpha=0.0, reg_lambda=0.0, huber_delta=0.9,
             quantile_alpha=0.5, random_state=0, n_jobs=1)
    s.update(changes)
    return s


def model(**changes):
    return GBM(**settings(**changes))


def positional(**changes):
    s = settings(**changes)
    return [s[name] for name in PARAMS]


def regression_data(n=60, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, d))
    y = 2.0 * X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=n)
    return X, y


# ---- scikit-learn as the oracle ----

@pytest.mark.filterwarnings("ignore:The parameter `criterion`:FutureWarning")
@pytest.mark.parametrize("max_depth,learning_rate,n_estimators,seed",
                         [(1, 0.1, 40, 0), (3, 0.3, 25, 1), (2, 1.0, 10, 2), (4, 0.05, 60, 3)])
def test_single_feature_squared_error_matches_sklearn(max_depth, learning_rate, n_estimators,
                                                      seed):
    rng = np.random.default_rng(seed)
    # Values exactly representable in float32, the precision the reference
    # trees store their inputs in, so that both compare the same numbers.
    X = rng.uniform(-3.0, 3.0, size=(150, 1)).astype(np.float32).astype(np.float64)
    y = np.sin(X[:, 0]) + 0.3 * rng.normal(size=150)
    X_test = rng.uniform(-3.5, 3.5, size=(80, 1)).astype(np.float32).astype(np.float64)

    ours = model(max_depth=max_depth, learning_rate=learning_rate, n_estimators=n_estimators)
    ours.fit(X, y)
    ref = GradientBoostingRegressor(loss="squared_error", criterion="squared_error",
                                    max_depth=max_depth, learning_rate=learning_rate,
                                    n_estimators=n_estimators, min_samples_leaf=1,
                                    min_samples_split=2, subsample=1.0, random_state=0)
    ref.fit(X, y)
    np.testing.assert_allclose(ours.predict(X_test), ref.predict(X_test), rtol=0, atol=1e-9)
    np.testing.assert_allclose(ours.predict(X), ref.predict(X), rtol=0, atol=1e-9)
    # Both record the mean squared error of the training rows after each stage.
    np.testing.assert_allclose(ours.train_score_, ref.train_score_, rtol=1e-9, atol=1e-12)
    assert ours.n_estimators_fitted_ == n_estimators


# ---- registration and signatures ----

ND2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', writable=False]"
ND1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
SPEC = "qmv._qmv_native.MaxFeaturesSpec"
SELF_T = "qmv._qmv_native.GradientBoostingModel"
KINDS = ["str", "str", "int", "int", "int", "float", "int", "float", "float", SPEC, "float",
         "int", "float", "float", "float", "float", "float", "int", "int"]
ARGS = ", ".join(f"{name}: {kind}" for name, kind in zip(PARAMS, KINDS))


def signatures(obj):
    return [text for text, _doc, _defaults in obj.__nb_signature__]


def test_new_has_the_allocator_then_the_factory():
    assert signatures(GBM.__new__) == [
        "def __new__(arg: object, /) -> object",
        f"def __new__(cls: object, {ARGS}) -> {SELF_T}",
    ]


def test_init_fit_and_predictions_signatures():
    assert signatures(GBM.__init__) == [f"def __init__(self, {ARGS}) -> None"]
    (fit,) = GBM.fit.__nb_signature__
    assert fit[0] == (f"def fit(self, X: {ND2}, y: {ND1}, sample_weight: {ND1} | None = \\0) "
                      "-> None")
    assert fit[2] == (None,)
    assert signatures(GBM.predict) == [
        f"def predict(self, X: {ND2}) -> list[float]"]
    assert signatures(GBM.predict_proba) == [
        f"def predict_proba(self, X: {ND2}) -> list[list[float]]"]
    for doc in [o[1] for f in (GBM.__new__, GBM.__init__, GBM.fit, GBM.predict,
                               GBM.predict_proba) for o in f.__nb_signature__]:
        assert doc is None


PROPERTIES = {"classes_": "list[float]", "n_classes_": "int",
              "feature_importances_": "list[float]", "train_score_": "list[float]",
              "n_estimators_fitted_": "int"}


@pytest.mark.parametrize("name", list(PROPERTIES))
def test_properties_are_read_only_with_their_signatures(name):
    prop = GBM.__dict__[name]
    assert isinstance(prop, property)
    assert prop.fset is None
    assert signatures(prop.fget) == [f"def (self) -> {PROPERTIES[name]}"]
    m = model()
    with pytest.raises(AttributeError):
        setattr(m, name, 1)


def test_members_are_registered_in_order():
    names = [k for k in GBM.__dict__ if not k.startswith("__") or k in ("__new__", "__init__")]
    assert names == ["__new__", "__init__", "fit", "predict", "predict_proba", "classes_",
                     "n_classes_", "feature_importances_", "train_score_",
                     "n_estimators_fitted_"]
    assert GBM.__doc__ is None


# ---- construction ----

def test_nineteen_positional_arguments_construct():
    m = GBM(*positional())
    assert type(m) is GBM


def test_eighteen_arguments_or_a_criterion_keyword_raise_type_error():
    with pytest.raises(TypeError):
        GBM(*positional()[:-1])
    with pytest.raises(TypeError):
        GBM(**settings(), criterion="mse")
    s = settings()
    del s["n_jobs"]
    with pytest.raises(TypeError):
        GBM(**s, criterion="mse")


@pytest.mark.parametrize("loss", LOSSES)
def test_each_loss_name_is_accepted(loss):
    GBM(**settings(loss=loss))


@pytest.mark.parametrize("bad", ["Huber", "LOG_LOSS", "Squared_Error", "log-loss", "", "mse"])
def test_other_loss_names_raise_value_error(bad):
    with pytest.raises(ValueError) as info:
        GBM(**settings(loss=bad))
    assert str(info.value) == "Unknown loss: " + bad


def test_random_state_range():
    GBM(**settings(random_state=0))
    GBM(**settings(random_state=2**64 - 1))
    with pytest.raises(TypeError):
        GBM(**settings(random_state=-1))
    with pytest.raises(TypeError):
        GBM(**settings(random_state=2**64))


def test_argument_kinds():
    with pytest.raises(TypeError):
        GBM(**settings(max_depth=3.0))
    with pytest.raises(TypeError):
        GBM(**settings(max_features=None))
    with pytest.raises(TypeError):
        GBM(**settings(max_features=3))
    with pytest.raises(TypeError):
        GBM(**settings(n_jobs=2**31))
    GBM(**settings(max_depth=np.int64(3), learning_rate=1, n_jobs=True))


def test_one_spec_serves_several_models():
    spec = native._max_features_int(1)
    X, y = regression_data()
    a = model(max_features=spec, n_estimators=3)
    b = model(max_features=spec, n_estimators=3, random_state=5)
    a.fit(X, y)
    b.fit(X, y)
    assert len(a.feature_importances_) == 3


def test_python_subclass_gets_its_own_instances():
    class Sub(GBM):
        pass

    m = Sub(**settings())
    assert type(m) is Sub
    X, y = regression_data()
    m.fit(X, y)
    assert len(m.predict(X)) == len(y)


# ---- state ----

def test_unfitted_state():
    m = model()
    assert m.train_score_ == []
    assert m.n_estimators_fitted_ == 0
    assert m.classes_ == []
    assert m.n_classes_ == 0
    assert m.feature_importances_ == []


def test_fitted_state_without_early_stopping():
    X, y = regression_data()
    m = model(n_estimators=7)
    m.fit(X, y)
    assert m.n_estimators_fitted_ == 7
    assert len(m.train_score_) == 7
    assert all(isinstance(v, float) for v in m.train_score_)
    assert m.classes_ == [] and m.n_classes_ == 0
    assert math.isclose(sum(m.feature_importances_), 1.0, rel_tol=1e-12)
    scores = m.train_score_
    scores.append(5.0)
    assert len(m.train_score_) == 7


def test_classification_classes_and_probabilities():
    X, y = regression_data(n=90)
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])) * 2.5 - 1.0
    m = model(task="classification", loss="log_loss", n_estimators=4)
    m.fit(X, labels)
    assert m.classes_ == [-1.0, 1.5, 4.0]
    assert m.n_classes_ == 3
    proba = np.array(m.predict_proba(X))
    assert proba.shape == (90, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-12)
    pred = m.predict(X)
    assert set(pred) <= {-1.0, 1.5, 4.0}
    np.testing.assert_array_equal(np.array(m.classes_)[proba.argmax(axis=1)], pred)


def test_early_stopping_keeps_every_stage_run():
    X, y = regression_data(n=80)
    m = model(n_estimators=500, learning_rate=0.9, max_depth=3, validation_fraction=0.2,
              n_iter_no_change=2, tol=0.0)
    m.fit(X, y)
    assert 2 < m.n_estimators_fitted_ < 500
    assert len(m.train_score_) == m.n_estimators_fitted_


def test_same_model_for_any_worker_count():
    X, y = regression_data(n=50)
    labels = (y > np.median(y)).astype(float) + (y > np.quantile(y, 0.8))
    results = []
    for jobs in (1, 4, -1):
        m = model(task="classification", loss="log_loss", n_estimators=4, subsample=0.6,
                  max_features=native._max_features_int(2), n_jobs=jobs, random_state=3)
        m.fit(X, labels)
        results.append((m.train_score_, m.predict_proba(X), m.feature_importances_))
    assert results[0] == results[1] == results[2]


def test_input_conversion_gives_the_same_model():
    X, y = regression_data()
    ref = model()
    ref.fit(X, y)
    conv = model()
    conv.fit(np.asfortranarray(X.astype(np.float32)).astype(np.float32, order="F"),
             y.astype(np.float32))
    alt = model()
    alt.fit(X.astype(np.float32).astype(np.float64), y.astype(np.float32).astype(np.float64))
    assert conv.predict(X) == alt.predict(X)
    w = np.ones_like(y)
    weighted = model()
    weighted.fit(X, y, sample_weight=w)
    none = model()
    none.fit(X, y, None)
    assert weighted.predict(X) == none.predict(X) == ref.predict(X)


# ---- refusals ----

def test_refused_calls_raise_value_error_and_leave_the_model_usable():
    X, y = regression_data()
    m = model()
    with pytest.raises(ValueError):
        m.predict(X)
    with pytest.raises(ValueError):
        m.fit(X, y[:-1])
    with pytest.raises(ValueError):
        m.fit(X, y, np.ones(len(y) + 1))
    with pytest.raises(ValueError):
        m.fit(X[:0], y[:0])
    with pytest.raises(ValueError):
        model(n_estimators=-1).fit(X, y)
    with pytest.raises(ValueError):
        model(loss="quantile", quantile_alpha=1.5).fit(X, y)
    with pytest.raises(ValueError):
        model(loss="quantile", quantile_alpha=float("nan")).fit(X, y)
    m.fit(X, y)
    with pytest.raises(ValueError):
        m.predict(X[:, :2])
    with pytest.raises(ValueError):
        m.predict_proba(X)
    assert len(m.predict(X)) == len(y)


def test_classification_refusals():
    X, _ = regression_data(n=10)
    c = model(task="classification", loss="log_loss")
    with pytest.raises(ValueError, match="there is no second class to boost against"):
        c.fit(X, np.full(10, 3.0))
    labels = np.arange(10) % 2 * 1.0
    labels[4] = np.nan
    with pytest.raises(ValueError):
        c.fit(X, labels)


def test_wrong_array_kinds_raise_type_error():
    X, y = regression_data()
    m = model()
    with pytest.raises(TypeError):
        m.fit(X.tolist(), y)
    with pytest.raises(TypeError):
        m.fit(X, y.reshape(-1, 1))
    with pytest.raises(TypeError):
        m.fit(X, None)
