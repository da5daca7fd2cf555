"""warm_start on the forests: the kept trees and the new ones make the forest
a fresh fit with the larger number of trees would make."""

import pickle
import warnings

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression

from qmv import RandomForestClassifier, RandomForestRegressor, _qmv_engine


def classification_data():
    X, y = make_classification(n_samples=160, n_features=7, n_informative=4, n_redundant=0,
                               n_classes=3, random_state=4)
    return X, np.array(["a", "b", "c"])[y]


def regression_data():
    return make_regression(n_samples=160, n_features=7, noise=0.5, random_state=4)


CASES = [
    ("classifier", RandomForestClassifier, classification_data,
     {"oob_score": True, "max_depth": 4}),
    ("classifier, all columns, no bootstrap", RandomForestClassifier, classification_data,
     {"max_features": None, "bootstrap": False, "max_depth": 3}),
    ("regressor", RandomForestRegressor, regression_data,
     {"oob_score": True, "max_samples": 0.7, "max_depth": 4}),
    ("regressor, seed drawn at the first fit", RandomForestRegressor, regression_data,
     {"max_features": 0.5, "random_state": None}),
]


def assert_same_forest(a, b, X):
    assert _qmv_engine.dump(a.native_model_) == _qmv_engine.dump(b.native_model_)
    np.testing.assert_array_equal(a.feature_importances_, b.feature_importances_)
    for sa, sb in zip(a.feature_subsets_, b.feature_subsets_, strict=True):
        np.testing.assert_array_equal(sa, sb)
    if hasattr(b, "oob_score_"):
        assert a.oob_score_ == b.oob_score_
    np.testing.assert_array_equal(a.predict(X), b.predict(X))


@pytest.mark.parametrize("name, cls, data, settings", CASES, ids=[c[0] for c in CASES])
def test_growing_in_steps_equals_a_fresh_fit(name, cls, data, settings):
    X, y = data()
    settings = {"random_state": 11, **settings}
    grown = cls(n_estimators=3, warm_start=True, n_jobs=2, **settings).fit(X, y)
    first_trees = list(grown.native_model_.estimators_)
    grown.set_params(n_estimators=5).fit(X, y)
    grown.set_params(n_estimators=9, n_jobs=1).fit(X, y)
    assert len(grown.estimators_) == 9

    if settings["random_state"] is None:
        # The seed drawn at the first fit is the one every step kept.
        settings["random_state"] = grown._forest_seed
    fresh = cls(n_estimators=9, n_jobs=1, **settings).fit(X, y)
    assert_same_forest(grown, fresh, X)
    # The kept trees are the first fit's trees, not others drawn again.
    for old, new in zip(first_trees, grown.native_model_.estimators_[:3]):
        assert _qmv_engine.dump(old) == _qmv_engine.dump(new)


def test_fewer_trees_raise_and_as_many_warn_leaving_the_forest_as_it_was():
    X, y = regression_data()
    forest = RandomForestRegressor(n_estimators=4, warm_start=True, random_state=0).fit(X, y)
    before = _qmv_engine.dump(forest.native_model_)
    with pytest.raises(ValueError, match=r"n_estimators=3 must be larger or equal to len\(estimators_\)=4"):
        forest.set_params(n_estimators=3).fit(X, y)
    with pytest.warns(UserWarning, match="without increasing n_estimators"):
        forest.set_params(n_estimators=4).fit(X, y)
    assert _qmv_engine.dump(forest.native_model_) == before


REFUSED = [
    ("other depth", {"max_depth": 2}, None, "cannot join this fit"),
    ("other columns", {}, lambda X, y: (X[:, :5], y), "cannot join this fit|features"),
    ("other classes", {}, lambda X, y: (X, np.where(y == "c", "d", y)), "grown on the classes"),
]


@pytest.mark.parametrize("name, change, data_change, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_warm_fit_that_cannot_keep_the_trees_fails_and_changes_nothing(name, change, data_change, message):
    X, y = classification_data()
    forest = RandomForestClassifier(n_estimators=3, warm_start=True, random_state=0).fit(X, y)
    before = _qmv_engine.dump(forest.native_model_)
    forest.set_params(n_estimators=5, **change)
    if data_change is not None:
        X, y = data_change(X, y)
    with pytest.raises(ValueError, match=message):
        forest.fit(X, y)
    assert _qmv_engine.dump(forest.native_model_) == before
    assert len(forest.estimators_) == 3


def test_without_warm_start_a_refit_starts_over_and_a_pickled_forest_grows_on():
    X, y = classification_data()
    forest = RandomForestClassifier(n_estimators=3, random_state=5).fit(X, y)
    first = _qmv_engine.dump(forest.native_model_.estimators_[0])
    forest.set_params(n_estimators=4, random_state=6).fit(X, y)
    assert _qmv_engine.dump(forest.native_model_.estimators_[0]) != first

    warm = pickle.loads(pickle.dumps(forest.set_params(warm_start=True)))
    warm.set_params(n_estimators=6).fit(X, y)
    fresh = RandomForestClassifier(n_estimators=6, random_state=6).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert_same_forest(warm, fresh, X)
