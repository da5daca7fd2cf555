"""The forests' per-row out-of-bag predictions, behind oob_score_."""

import itertools
import pickle
import warnings

import numpy as np
import pytest

import qmv
from qmv import _qmv_engine

rng = np.random.RandomState(0)
N = 80
X = rng.normal(size=(N, 4))
Y_CLS = np.digitize(X[:, 0] + 0.5 * rng.normal(size=N), [-0.5, 0.5])  # three classes
Y_REG = X[:, 0] * 2 + rng.normal(size=N)


def tree_outputs(forest, task):
    """Each tree's prediction for every row, from its own columns."""
    outs = []
    for tree, cols in zip(forest.native_model_.estimators_, forest.feature_subsets_):
        sub = np.ascontiguousarray(X[:, cols])
        if task == "classification":
            outs.append(_qmv_engine.predict_proba(tree, sub, 1))
        else:
            outs.append(_qmv_engine.predict(tree, sub, 1)[:, None])
    return outs


def values_of(forest):
    if isinstance(forest, qmv.RandomForestClassifier):
        return forest.oob_decision_function_
    return forest.oob_prediction_[:, None]


CASES = [(qmv.RandomForestClassifier, Y_CLS, "classification"),
         (qmv.RandomForestRegressor, Y_REG, "regression")]


@pytest.mark.parametrize("cls,y,task", CASES)
def test_one_tree_predicts_exactly_the_rows_its_sample_left_out(cls, y, task):
    with pytest.warns(UserWarning, match="do not have OOB scores"):
        forest = cls(n_estimators=1, oob_score=True, max_samples=0.3, random_state=2).fit(X, y)
    values = values_of(forest)
    out = ~np.isnan(values[:, 0])
    # Left out: at least the rows 24 draws cannot reach, at most all others.
    assert N - 24 <= out.sum() < N
    np.testing.assert_array_equal(values[out], tree_outputs(forest, task)[0][out])
    assert np.isnan(values[~out]).all()


@pytest.mark.parametrize("cls,y,task", CASES)
def test_each_row_is_the_mean_of_the_trees_that_left_it_out(cls, y, task):
    forest = cls(n_estimators=3, oob_score=True, random_state=5, n_jobs=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        forest.fit(X, y)
    values, outs = values_of(forest), np.stack(tree_outputs(forest, task))
    subsets = [s for k in (1, 2, 3) for s in itertools.combinations(range(3), k)]
    used = set()
    for r in np.flatnonzero(~np.isnan(values[:, 0])):
        means = [outs[list(s), r].sum(axis=0) / len(s) for s in subsets]
        matches = [s for s, m in zip(subsets, means) if np.allclose(m, values[r], rtol=0, atol=1e-15)]
        assert matches, r
        used.update(len(s) for s in matches)
    assert {1, 2} <= used  # rows left out by one tree and by two were both seen


@pytest.mark.parametrize("cls,y,task", CASES)
def test_oob_score_is_the_score_of_these_predictions(cls, y, task):
    forest = cls(n_estimators=30, oob_score=True, random_state=0).fit(X, y)
    values = values_of(forest)
    assert not np.isnan(values).any()
    if task == "classification":
        np.testing.assert_allclose(values.sum(axis=1), 1.0, atol=1e-12)
        assert forest.oob_score_ == np.mean(forest.classes_[values.argmax(axis=1)] == y)
        assert not hasattr(forest, "oob_prediction_")
    else:
        # The native R^2 takes the mean over every target.
        r2 = 1 - np.sum((y - values[:, 0]) ** 2) / np.sum((y - y.mean()) ** 2)
        assert forest.oob_score_ == pytest.approx(r2, rel=1e-12)
        assert not hasattr(forest, "oob_decision_function_")
    again = pickle.loads(pickle.dumps(forest))
    np.testing.assert_array_equal(values_of(again), values)
    forest.set_params(oob_score=False).fit(X, y)
    assert not hasattr(forest, "oob_decision_function_") and not hasattr(forest, "oob_prediction_")


def test_rows_and_classes_of_weight_zero_keep_their_places():
    weights = np.ones(N)
    weights[:5] = 0
    weights[Y_CLS == 2] = 0  # a whole class goes
    forest = qmv.RandomForestClassifier(n_estimators=40, oob_score=True, random_state=1)
    forest.fit(X, Y_CLS, sample_weight=weights)
    values = forest.oob_decision_function_
    assert values.shape == (N, 3)
    assert np.isnan(values[weights == 0]).all()
    kept = values[weights > 0]
    assert not np.isnan(kept).any() and (kept[:, 2] == 0).all()
    # The same numbers as a fit on the kept rows alone.
    alone = qmv.RandomForestClassifier(n_estimators=40, oob_score=True, random_state=1)
    alone.fit(X[weights > 0], Y_CLS[weights > 0])
    np.testing.assert_array_equal(kept[:, :2], alone.oob_decision_function_)
