import gc
import math

import numpy as np
import pytest

import qmv._qmv_native as native

ARGS = dict(task="classification", criterion="gini", max_depth=4, min_samples_split=2,
            min_samples_leaf=1, min_impurity_decrease=0.0, n_estimators=5,
            max_features=None, bootstrap=True, max_samples=1.0, oob_score=True,
            random_state=42, n_jobs=1)
PARAMS = list(ARGS)


def settings(**changes):
    args = dict(ARGS, max_features=native._max_features_sqrt())
    args.update(changes)
    return args


def forest(**changes):
    return native.RandomForestModel(**settings(**changes))


def data(n=60, d=6, classification=True, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((n, d))
    if classification:
        y = np.where(X[:, 0] + 0.3 * X[:, 2] < 0.5, 0.0, np.where(X[:, 0] < 0.8, 1.0, 2.0))
    else:
        y = 3.0 * X[:, 0] - 2.0 * X[:, 2] + 0.1 * rng.random(n)
    return X, y


@pytest.fixture
def fitted():
    X, y = data()
    f = forest()
    f.fit(X, y)
    return f, X, y


# --- registration -----------------------------------------------------------

def test_members_in_registration_order():
    members = [k for k in native.RandomForestModel.__dict__ if not k.startswith("__")
               or k in ("__new__", "__init__")]
    assert members == ["__new__", "__init__", "fit", "predict", "predict_proba", "classes_",
                       "n_classes_", "feature_importances_", "oob_score_", "has_oob_score_",
                       "feature_subsets_", "estimators_"]


ARRAY2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', writable=False]"
ARRAY1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
CTOR = ("task: str, criterion: str, max_depth: int, min_samples_split: int, "
        "min_samples_leaf: int, min_impurity_decrease: float, n_estimators: int, "
        "max_features: qmv._qmv_native.MaxFeaturesSpec, bootstrap: bool, max_samples: float, "
        "oob_score: bool, random_state: int, n_jobs: int")


def overloads(obj):
    return [(text, doc) for text, doc, _defaults in obj.__nb_signature__]


def test_signatures():
    cls = native.RandomForestModel
    assert overloads(cls.__new__) == [
        ("def __new__(arg: object, /) -> object", None),
        (f"def __new__(cls: object, {CTOR}) -> qmv._qmv_native.RandomForestModel", None),
    ]
    assert overloads(cls.__init__) == [(f"def __init__(self, {CTOR}) -> None", None)]
    ((fit_text, fit_doc, fit_defaults),) = cls.fit.__nb_signature__
    assert fit_text == (f"def fit(self, X: {ARRAY2}, y: {ARRAY1}, "
                        f"sample_weight: {ARRAY1} | None = \\0) -> None")
    assert fit_doc is None and fit_defaults == (None,)
    assert overloads(cls.predict) == [(f"def predict(self, X: {ARRAY2}) -> list[float]", None)]
    assert overloads(cls.predict_proba) == [
        (f"def predict_proba(self, X: {ARRAY2}) -> list[list[float]]", None)]
    props = {"classes_": "list[float]", "n_classes_": "int",
             "feature_importances_": "list[float]", "oob_score_": "float",
             "has_oob_score_": "bool", "feature_subsets_": "list[list[int]]",
             "estimators_": "list[qmv._qmv_native.QMVModel]"}
    for name, result in props.items():
        prop = cls.__dict__[name]
        assert isinstance(prop, property)
        assert prop.fset is None
        assert overloads(prop.fget) == [(f"def (self) -> {result}", None)], name
    assert cls.__doc__ is None


# --- construction -----------------------------------------------------------

def test_all_arguments_are_required_and_may_be_given_by_keyword():
    full = settings()
    for name in PARAMS:
        partial = {k: v for k, v in full.items() if k != name}
        with pytest.raises(TypeError):
            native.RandomForestModel(**partial)
    positional = native.RandomForestModel(*[full[k] for k in PARAMS])
    assert isinstance(positional, native.RandomForestModel)
    assert isinstance(native.RandomForestModel(**full), native.RandomForestModel)


@pytest.mark.parametrize("value", ["sqrt", 3, 0.5, None])
def test_max_features_must_be_a_spec(value):
    with pytest.raises(TypeError):
        native.RandomForestModel(**settings(max_features=value))


@pytest.mark.parametrize("name,value", [("bootstrap", 1), ("oob_score", None),
                                        ("random_state", -1), ("n_jobs", 2**31),
                                        ("n_estimators", 2.0), ("task", None)])
def test_argument_kinds_are_enforced(name, value):
    with pytest.raises(TypeError):
        native.RandomForestModel(**settings(**{name: value}))


def test_unknown_criterion_raises_value_error():
    with pytest.raises(ValueError, match="^Unknown criterion: Gini$"):
        forest(criterion="Gini")


def test_unfitted_state_and_has_oob_score_before_fit():
    f = forest(oob_score=True, random_state=2**64 - 1)
    assert f.has_oob_score_ is True
    assert f.oob_score_ == 0.0
    assert f.estimators_ == [] and f.feature_subsets_ == []
    assert f.classes_ == [] and f.feature_importances_ == [] and f.n_classes_ == 0
    assert forest(oob_score=False).has_oob_score_ is False


def test_python_subclass_gets_instances_of_itself():
    class MyForest(native.RandomForestModel):
        pass

    f = MyForest(**settings())
    assert type(f) is MyForest
    X, y = data()
    f.fit(X, y)
    assert len(f.predict(X)) == len(y)
    assert len(f.estimators_) == 5


def test_settings_given_by_numpy_scalars_and_bools():
    f = forest(max_depth=np.int64(3), min_impurity_decrease=1, max_samples=np.float64(0.5))
    X, y = data()
    f.fit(X, y)
    assert all(len(est.root.indices) == 30 for est in f.estimators_)


# --- fit and predictions ----------------------------------------------------

def test_fit_results(fitted):
    f, X, y = fitted
    assert f.classes_ == [0.0, 1.0, 2.0]
    assert f.n_classes_ == 3
    assert len(f.feature_subsets_) == 5
    assert all(len(cols) == 2 and cols == sorted(cols) for cols in f.feature_subsets_)
    imp = f.feature_importances_
    assert len(imp) == 6 and math.isclose(sum(imp), 1.0)
    assert 0.0 < f.oob_score_ <= 1.0
    pred = f.predict(X)
    proba = f.predict_proba(X)
    assert len(pred) == len(proba) == 60
    assert set(pred) <= {0.0, 1.0, 2.0}
    assert all(len(row) == 3 for row in proba)
    assert np.mean(np.array(pred) == y) > 0.8


def test_first_tree_of_seed_42_uses_the_documented_columns():
    X, y = data(n=10, d=8)
    f = forest(max_features=native._max_features_int(3), n_estimators=1)
    f.fit(X, y)
    assert f.feature_subsets_[0] == [0, 3, 4]


@pytest.mark.parametrize("n_jobs", [2, 8, -1])
def test_thread_count_does_not_change_the_model(n_jobs):
    X, y = data(classification=False)
    base = forest(task="regression", criterion="mse", n_estimators=8)
    base.fit(X, y)
    other = forest(task="regression", criterion="mse", n_estimators=8, n_jobs=n_jobs)
    other.fit(X, y)
    assert other.feature_subsets_ == base.feature_subsets_
    assert other.feature_importances_ == base.feature_importances_
    assert other.oob_score_ == base.oob_score_
    assert other.predict(X) == base.predict(X)
    for a, b in zip(base.estimators_, other.estimators_):
        assert a.depth_features_ == b.depth_features_
        assert a.depth_improvements_ == b.depth_improvements_


def test_regression_forest(fitted):
    X, y = data(classification=False)
    f = forest(task="regression", criterion="mse")
    f.fit(X, y, sample_weight=np.ones(len(y)))
    assert f.classes_ == [] and f.n_classes_ == 0
    assert f.predict_proba(X[:4]) == [[], [], [], []]
    assert len(f.predict(X)) == 60


def test_weights_optional_by_position_or_keyword():
    X, y = data()
    results = []
    for call in (lambda f: f.fit(X, y), lambda f: f.fit(X, y, None),
                 lambda f: f.fit(X, y, sample_weight=None),
                 lambda f: f.fit(X, y, np.ones(len(y)))):
        f = forest()
        assert call(f) is None
        results.append(f.predict_proba(X))
    assert all(r == results[0] for r in results)


def test_converted_inputs_give_the_same_model():
    X, y = data()
    a = forest()
    a.fit(X, y)
    b = forest()
    b.fit(np.asfortranarray(X.astype(np.float32)).astype(np.float32), y.astype(np.int64))
    c = forest()
    c.fit(X.astype(np.float32).astype(np.float64), y)
    assert b.predict(X) == c.predict(X)
    ro = X.copy()
    ro.setflags(write=False)
    assert a.predict(ro) == a.predict(X)


def test_results_are_fresh_copies(fitted):
    f, X, _ = fitted
    classes = f.classes_
    classes.append(9.0)
    f.feature_subsets_[0].append(99)
    assert f.classes_ == [0.0, 1.0, 2.0]
    assert all(99 not in cols for cols in f.feature_subsets_)


@pytest.mark.parametrize("make_call", [
    lambda f, X, y: f.fit(X[:0], y[:0]),
    lambda f, X, y: f.fit(X, y[:-1]),
    lambda f, X, y: f.fit(X, y, np.ones(len(y) + 1)),
    lambda f, X, y: f.fit(X, np.where(y == 1.0, np.nan, y)),
    lambda f, X, y: f.predict(X),
    lambda f, X, y: f.predict_proba(X),
])
def test_refused_inputs_raise_value_error(make_call):
    X, y = data()
    with pytest.raises(ValueError):
        make_call(forest(), X, y)


def test_prediction_with_too_few_columns_raises_value_error(fitted):
    f, X, _ = fitted
    with pytest.raises(ValueError):
        f.predict(X[:, :3])
    with pytest.raises(ValueError):
        f.predict_proba(X[:, :3])


def test_negative_tree_count_fails_in_fit_and_model_recovers():
    X, y = data()
    f = forest(n_estimators=-1)
    with pytest.raises(ValueError, match="^vector too long$"):
        f.fit(X, y)
    with pytest.raises(ValueError):
        f.predict(X)


def test_zero_trees_fit_with_zero_importances_but_cannot_predict():
    X, y = data()
    f = forest(n_estimators=0)
    f.fit(X, y)
    assert f.estimators_ == []
    assert f.feature_importances_ == [0.0] * 6
    with pytest.raises(ValueError):
        f.predict(X)


def test_draw_count_beyond_32_bits_raises_value_error():
    X, y = data()
    with pytest.raises(ValueError):
        forest(max_samples=1e12).fit(X, y)
    with pytest.raises(ValueError):
        forest(max_samples=math.inf).fit(X, y)


def test_fit_after_failure_works():
    X, y = data()
    f = forest()
    with pytest.raises(ValueError):
        f.fit(X, y[:-1])
    f.fit(X, y)
    assert len(f.estimators_) == 5


def test_uninitialised_object_refuses_everything():
    f = native.RandomForestModel.__new__(native.RandomForestModel)
    X, y = data()
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        f.fit(X, y)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        f.classes_


# --- estimators -------------------------------------------------------------

def test_estimators_are_qmv_models_bound_to_the_forest(fitted):
    f, X, _ = fitted
    ests = f.estimators_
    assert len(ests) == 5
    for est, cols in zip(ests, f.feature_subsets_):
        assert type(est) is native.QMVModel
        assert est.root is not None
        # The estimator predicts on the forest's columns of its subset.
        assert len(est.predict(np.ascontiguousarray(X[:, cols]))) == len(X)
    # Every tree of this fixture has seen every class, so averaging the
    # estimators' probabilities reproduces the forest's.
    assert all(est.classes_ == f.classes_ for est in ests)
    mean = np.mean([est.predict_proba(np.ascontiguousarray(X[:, cols]))
                    for est, cols in zip(ests, f.feature_subsets_)], axis=0)
    np.testing.assert_allclose(mean, f.predict_proba(X), rtol=0, atol=1e-12)


def test_reading_estimators_twice_gives_the_same_objects(fitted):
    f, _, _ = fitted
    first = f.estimators_
    second = f.estimators_
    assert all(a is b for a, b in zip(first, second))
    assert first[0].root is first[0].root


def test_estimator_keeps_forest_alive(fitted):
    f, X, _ = fitted
    est = f.estimators_[2]
    cols = f.feature_subsets_[2]
    expected = est.predict(np.ascontiguousarray(X[:, cols]))
    del f, fitted
    gc.collect()
    assert est.root is not None
    assert est.predict(np.ascontiguousarray(X[:, cols])) == expected


def test_stale_estimator_stays_usable_after_refit(fitted):
    f, X, y = fitted
    est = f.estimators_[0]
    root = est.root
    cols = f.feature_subsets_[0]
    Xs = np.ascontiguousarray(X[:, cols])
    before = est.predict_proba(Xs)
    indices = root.indices
    X2, y2 = data(n=30, d=4, seed=5)
    f.fit(X2, y2)
    f.fit(X2, y2)
    gc.collect()
    assert est.predict_proba(Xs) == before
    assert est.root is root and root.indices == indices
    assert est.root.is_leaf or est.root.left is not None
    new = f.estimators_
    assert all(n is not est for n in new)
    assert len(new[0].root.indices) == 30


def test_fit_on_an_estimator_is_refused(fitted):
    f, X, y = fitted
    est = f.estimators_[0]
    before = f.predict(X)
    depth_features = est.depth_features_
    with pytest.raises(ValueError):
        est.fit(X, y)
    assert est.depth_features_ == depth_features
    assert f.predict(X) == before
