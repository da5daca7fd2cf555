"""The boosting estimators' estimators_ and init_score_: the stage trees as
fitted QMVRegressor members that add up to the raw scores, work with apply,
the exports and tree_arrays, and never go stale across refits."""

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import qmv
from qmv import _qmv_engine

rng = np.random.RandomState(5)
X = rng.normal(size=(250, 5))
X[rng.uniform(size=250) < 0.15, 1] = np.nan
Y_REG = 2 * X[:, 0] + np.where(np.isnan(X[:, 1]), 1.0, X[:, 1]) ** 2
Y3 = np.digitize(Y_REG, [0.0, 2.0])
X_TEST = np.vstack([X, rng.normal(scale=2.0, size=(60, 5))])

CASES = {
    "regressor": (qmv.GradientBoostingRegressor, Y_REG, 1),
    "binary": (qmv.GradientBoostingClassifier, Y3 > 0, 1),
    "three classes": (qmv.GradientBoostingClassifier, Y3, 3),
}


def fitted(case, **params):
    cls, y, _ = CASES[case]
    return cls(n_estimators=6, max_depth=3, learning_rate=0.2, max_features=0.6, random_state=0, **params).fit(X, y)


def raw_scores(est, X):
    out = est.decision_function(X) if hasattr(est, "decision_function") else est.predict(X)
    return out.reshape(len(X), -1)


@pytest.mark.parametrize("reg", [{}, {"reg_alpha": 0.02, "reg_lambda": 0.8}], ids=["plain", "regularised"])
@pytest.mark.parametrize("case", CASES)
def test_members_add_up_to_the_raw_scores(case, reg):
    est = fitted(case, **reg)
    members = est.estimators_
    k = CASES[case][2]
    assert members.shape == (est.n_estimators_, k) and members.dtype == object
    assert all(isinstance(m, qmv.QMVRegressor) for m in members.ravel())
    assert est.init_score_.shape == (k,)
    # Added in model order from the initial scores, as the model adds them.
    scores = np.tile(est.init_score_, (len(X_TEST), 1))
    for stage in members:
        for c, member in enumerate(stage):
            scores[:, c] += est.learning_rate * member.predict(X_TEST)
    np.testing.assert_array_equal(scores, raw_scores(est, X_TEST))
    # What a member predicts is what its arrays and the ensemble's say a leaf
    # adds, before the learning rate.
    ensemble = qmv.tree_arrays(est)
    for member, arrays in zip(members.ravel(), ensemble):
        (own,) = qmv.tree_arrays(member)
        np.testing.assert_array_equal(own["feature"], arrays["feature"])
        leaf = own["children_left"] < 0
        np.testing.assert_array_equal(est.learning_rate * own["value"][leaf], arrays["value"][leaf])
        np.testing.assert_array_equal(own["value"][member.apply(X_TEST), 0, 0], member.predict(X_TEST))


def test_members_route_as_the_model_and_export():
    est = fitted("three classes")
    leaves = est.apply(X_TEST)
    for i, stage in enumerate(est.estimators_):
        for c, member in enumerate(stage):
            np.testing.assert_array_equal(member.apply(X_TEST), leaves[:, i, c])
    member = est.estimators_[1, 2]
    # The member reads a subset of the columns and names them as X's.
    assert member._columns_ is not None
    text = qmv.export_text(member, feature_names=[f"f{j}" for j in range(5)])
    assert text.startswith(f"depth 0: every split on f{member.depth_features_[0]}")
    assert "digraph" in qmv.export_graphviz(member)
    # The boosting estimator itself points to its members.
    with pytest.raises(TypeError, match=r"estimators_\[i, k\]"):
        qmv.export_text(est)


def test_members_are_kept_until_a_refit_and_outlive_it():
    est = fitted("regressor", warm_start=True)
    members = est.estimators_
    assert est.estimators_ is members
    first = members[0, 0]
    before = first.predict(X_TEST)
    est.set_params(n_estimators=9).fit(X, Y_REG)  # a warm start: new native model
    assert est.estimators_.shape == (9, 1) and est.estimators_[0, 0] is not first
    np.testing.assert_array_equal(est.estimators_[0, 0].predict(X_TEST), before)
    est.set_params(warm_start=False, max_depth=1).fit(X, Y_REG)
    assert est.estimators_[0, 0].get_depth() == 1
    # The member taken before both refits still predicts as it did.
    np.testing.assert_array_equal(first.predict(X_TEST), before)


def test_early_stopping_keeps_the_members_of_the_best_stages():
    est = qmv.GradientBoostingRegressor(n_estimators=200, n_iter_no_change=3, validation_fraction=0.3,
                                        random_state=0).fit(X, Y_REG)
    assert est.estimators_.shape == (est.best_iteration_, 1)


def test_a_member_cannot_be_fitted_through_its_native_tree():
    member = fitted("regressor").estimators_[0, 0]
    with pytest.raises(ValueError, match="belongs to an ensemble"):
        _qmv_engine.fit(member.native_model_, X, Y_REG, None)
    # The estimator itself refits as any QMVRegressor does, on a model of its own.
    assert member.fit(X, Y_REG).native_model_ is not None


@pytest.mark.parametrize("name", ["estimators_", "init_score_"])
def test_unfitted_estimators_have_neither(name):
    with pytest.raises(NotFittedError):
        getattr(qmv.GradientBoostingClassifier(), name)
    assert not hasattr(qmv.GradientBoostingRegressor(), name)
