"""What early stopping records: the held-out loss per stage and the best stage."""

import pickle

import numpy as np
import pytest

import qmv

rng = np.random.RandomState(0)
N = 101
X = rng.normal(size=(N, 4))
Y_REG = 3 * X[:, 0] + rng.normal(size=N)
Y_CLS = (X[:, 0] + 0.7 * rng.normal(size=N) > 0).astype(int)
Y_3 = np.digitize(X[:, 0] + 0.5 * rng.normal(size=N), [-0.4, 0.4])


def stage_losses(est, y):
    """Mean loss over all rows after each stage, from the staged predictions."""
    if isinstance(est, qmv.GradientBoostingRegressor):
        return np.array([np.mean((y - p) ** 2) for p in est.staged_predict(X)])
    return np.array([-np.mean(np.log(p[np.arange(N), y])) for p in est.staged_predict_proba(X)])


CASES = [
    (qmv.GradientBoostingRegressor, Y_REG, 0.3),
    (qmv.GradientBoostingClassifier, Y_CLS, 0.25),
    (qmv.GradientBoostingClassifier, Y_3, 0.2),
]


@pytest.mark.parametrize("cls,y,fraction", CASES)
def test_validation_scores_are_the_held_out_part_of_the_loss(cls, y, fraction):
    est = cls(n_estimators=200, learning_rate=0.3, n_iter_no_change=5,
              validation_fraction=fraction, random_state=0).fit(X, y)
    assert est.validation_score_.shape == est.train_score_.shape == (est.n_estimators_,)
    # The loss over all rows is the training and held-out losses weighted
    # by their row counts; the native split holds out floor(n * fraction).
    held_out = int(N * fraction)
    expected = (N * stage_losses(est, y) - (N - held_out) * est.train_score_) / held_out
    np.testing.assert_allclose(est.validation_score_, expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("tol", [0.0, 1e-2])
@pytest.mark.parametrize("cls,y,fraction", CASES)
def test_best_iteration_is_where_the_stopping_count_restarted(cls, y, fraction, tol):
    patience = 4
    est = cls(n_estimators=300, learning_rate=0.5, n_iter_no_change=patience, tol=tol,
              validation_fraction=fraction, keep_stages="all", random_state=1).fit(X, y)
    v, best = est.validation_score_, est.best_iteration_
    assert est.n_estimators_ < 300  # it stopped early ...
    assert est.n_estimators_ == best + patience  # ... patience stages after the best
    # Every stage up to the best improved by tol on all before it or not at
    # all; none after it did.
    assert v[best - 1] < np.min(v[: best - 1], initial=np.inf) - tol
    assert np.all(v[best:] >= v[best - 1] - tol)
    if tol == 0.0:
        assert best - 1 == np.argmin(v)


def outputs(est):
    out = {"predict": est.predict(X), "apply": est.apply(X),
           "importances": est.feature_importances_, "train": est.train_score_}
    if hasattr(est, "decision_function"):
        out["raw"] = est.decision_function(X)
        out["staged_end"] = list(est.staged_predict_proba(X))[-1]
    else:
        out["staged_end"] = list(est.staged_predict(X))[-1]
    return out


@pytest.mark.parametrize("cls,y,fraction", CASES)
def test_the_best_stages_are_the_model(cls, y, fraction):
    settings = dict(learning_rate=0.5, n_iter_no_change=4, validation_fraction=fraction, random_state=1)
    best = cls(n_estimators=300, **settings).fit(X, y)
    every = cls(n_estimators=300, keep_stages="all", **settings).fit(X, y)
    assert best.best_iteration_ == every.best_iteration_ == best.n_estimators_ < every.n_estimators_
    np.testing.assert_array_equal(best.validation_score_, every.validation_score_[: best.n_estimators_])
    # The model kept is the one a fit of best_iteration_ stages gives, in
    # every output; the staged calls end at it.
    short = cls(n_estimators=best.best_iteration_, **settings).fit(X, y)
    assert short.n_estimators_ == best.n_estimators_
    got, want = outputs(best), outputs(short)
    for name in want:
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)
    staged = list(every.staged_predict(X))[best.best_iteration_ - 1]
    np.testing.assert_array_equal(best.predict(X), staged)
    assert len(list(best.staged_predict(X))) == best.n_estimators_
    # A pickle keeps the cut model, and a warm start with more stages grows
    # the dropped ones again and drops them again: nothing changes.
    again = pickle.loads(pickle.dumps(best))
    np.testing.assert_array_equal(again.predict(X), best.predict(X))
    again.set_params(warm_start=True, n_estimators=400).fit(X, y)
    assert again.n_estimators_ == best.n_estimators_
    np.testing.assert_array_equal(again.predict(X), best.predict(X))


def test_keep_stages_is_checked_and_fixed_for_a_warm_start():
    with pytest.raises(ValueError, match="keep_stages"):
        qmv.GradientBoostingRegressor(keep_stages="last").fit(X, Y_REG)
    est = qmv.GradientBoostingRegressor(n_estimators=5, n_iter_no_change=3, warm_start=True,
                                        random_state=0).fit(X, Y_REG)
    with pytest.raises(ValueError, match="changed since the last fit: keep_stages"):
        est.set_params(keep_stages="all", n_estimators=10).fit(X, Y_REG)


def test_record_is_absent_without_early_stopping_and_survives_pickling():
    plain = qmv.GradientBoostingRegressor(n_estimators=5, random_state=0).fit(X, Y_REG)
    assert not hasattr(plain, "validation_score_") and not hasattr(plain, "best_iteration_")
    est = qmv.GradientBoostingRegressor(n_estimators=50, n_iter_no_change=3,
                                        random_state=0).fit(X, Y_REG)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.validation_score_, est.validation_score_)
    assert again.best_iteration_ == est.best_iteration_
    # A refit without early stopping drops the old record.
    est.set_params(n_iter_no_change=None).fit(X, Y_REG)
    assert not hasattr(est, "validation_score_")


@pytest.mark.parametrize("rows, early_stopping, n_iter_no_change, patience", [
    (10_000, "auto", None, 0),      # 'auto' stops early above 10,000 rows ...
    (10_001, "auto", None, 10),
    (101, "auto", 3, 3),            # ... or when n_iter_no_change is set
    (101, True, None, 10),
    (101, True, 4, 4),
    (10_001, False, 5, 0),          # never: the native rule
])
def test_early_stopping_is_on_by_rows_or_by_setting(rows, early_stopping, n_iter_no_change, patience):
    from qmv import _qmv_engine

    rng = np.random.RandomState(1)
    Xs = rng.normal(size=(rows, 2))
    ys = Xs[:, 0] + rng.normal(size=rows)
    est = qmv.GradientBoostingRegressor(n_estimators=3, max_depth=1, early_stopping=early_stopping,
                                        n_iter_no_change=n_iter_no_change, random_state=0).fit(Xs, ys)
    assert _qmv_engine.settings(est.native_model_)["n_iter_no_change"] == patience
    assert hasattr(est, "validation_score_") == (patience > 0)


def test_early_stopping_setting_is_checked():
    with pytest.raises(ValueError, match="early_stopping must be 'auto', True or False"):
        qmv.GradientBoostingRegressor(early_stopping="yes").fit(X, Y_REG)
