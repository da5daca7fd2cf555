"""warm_start on boosting: more stages on top of the fitted ones, as a fresh fit."""

import pickle

import numpy as np
import pytest

import qmv

rng = np.random.RandomState(0)
N = 300
X = rng.normal(size=(N, 6))
Y_REG = X[:, 0] + np.sin(2 * X[:, 1]) + 0.3 * rng.normal(size=N)
Y_BIN = (Y_REG > 0.2).astype(int)
Y_3 = np.digitize(Y_REG, [-0.5, 0.7])
W = rng.uniform(0.5, 2.0, size=N)
W[:20] = 0.0

GBR, GBC = qmv.GradientBoostingRegressor, qmv.GradientBoostingClassifier
# (estimator, target, settings, stages of the first fit, stages at the end, weights)
CASES = [
    (GBR, Y_REG, dict(), 7, 25, None),
    (GBR, Y_REG, dict(subsample=0.6, max_features=3, loss="huber", huber_delta=0.5), 1, 12, None),
    (GBR, Y_REG, dict(loss="quantile", quantile_alpha=0.3, reg_alpha=0.01, reg_lambda=0.5), 10, 11, W),
    (GBC, Y_BIN, dict(subsample=0.8), 4, 15, None),
    (GBC, Y_3, dict(max_features="sqrt"), 3, 10, W),
    (GBC, Y_BIN, dict(loss="exponential"), 0, 6, None),
    # Early stopping ends the fit after the first part, then before it.
    (GBR, Y_REG, dict(n_iter_no_change=3, learning_rate=0.6, validation_fraction=0.25), 4, 400, None),
    (GBC, Y_3, dict(n_iter_no_change=2, learning_rate=0.9), 200, 400, None),
]


def fitted_state(est):
    state = {
        "n_estimators_": est.n_estimators_,
        "train_score_": est.train_score_,
        "feature_importances_": est.feature_importances_,
        "predict": est.predict(X),
        "apply": est.apply(X),
    }
    if hasattr(est, "predict_proba"):
        state["proba"] = est.predict_proba(X)
        state["raw"] = est.decision_function(X)
    for name in ("validation_score_", "best_iteration_"):
        if hasattr(est, name):
            state[name] = getattr(est, name)
    return state


def assert_same(a, b):
    assert a.keys() == b.keys()
    for k in a:
        np.testing.assert_array_equal(a[k], b[k], err_msg=k)


@pytest.mark.parametrize("cls,y,settings,first,last,weights", CASES)
def test_warm_start_equals_a_fresh_fit_bit_for_bit(cls, y, settings, first, last, weights):
    fresh = cls(n_estimators=last, random_state=3, **settings).fit(X, y, sample_weight=weights)
    grown = cls(n_estimators=first, random_state=3, warm_start=True, **settings)
    grown.fit(X, y, sample_weight=weights)
    before = fitted_state(grown)
    grown.set_params(n_estimators=last).fit(X, y, sample_weight=weights)
    assert_same(fitted_state(grown), fitted_state(fresh))
    if "n_iter_no_change" in settings:
        if first < fresh.n_estimators_:
            assert before["n_estimators_"] == first  # stopped only in the second part
        else:
            assert before["n_estimators_"] == fresh.n_estimators_ < first  # no stage added


def test_several_steps_threads_and_a_pickle_between_them():
    fresh = GBC(n_estimators=20, random_state=5, n_iter_no_change=50).fit(X, Y_3)
    est = GBC(n_estimators=5, random_state=5, n_iter_no_change=50, warm_start=True).fit(X, Y_3)
    est.set_params(n_estimators=12, n_jobs=3).fit(X, Y_3)
    est = pickle.loads(pickle.dumps(est))
    est.set_params(n_estimators=20, n_jobs=1).fit(X, Y_3)
    assert_same(fitted_state(est), fitted_state(fresh))


def test_fitted_stages_are_kept_without_a_random_state():
    est = GBR(n_estimators=6, subsample=0.5, warm_start=True).fit(X, Y_REG)
    first = [p.copy() for p in est.staged_predict(X)]
    est.set_params(n_estimators=15).fit(X, Y_REG)
    after = list(est.staged_predict(X))
    assert len(after) == 15
    for a, b in zip(first, after):
        np.testing.assert_array_equal(a, b)
    # A same-size warm fit changes nothing; without warm_start a fresh seed does.
    kept = est.predict(X)
    np.testing.assert_array_equal(est.fit(X, Y_REG).predict(X), kept)
    assert not np.array_equal(est.set_params(warm_start=False).fit(X, Y_REG).predict(X), kept)


@pytest.mark.parametrize(
    "change,match",
    [
        (dict(n_estimators=9), r"n_estimators=9 must be at least n_estimators_=10"),
        (dict(learning_rate=0.2), r"changed since the last fit: learning_rate"),
        (dict(max_depth=None, subsample=0.9), r"max_depth, subsample"),
        (dict(random_state=4), r"random_state"),
    ],
)
def test_refused_warm_starts_leave_the_model_as_it_was(change, match):
    est = GBR(n_estimators=10, random_state=3, warm_start=True).fit(X, Y_REG)
    before = fitted_state(est)
    with pytest.raises(ValueError, match=match):
        est.set_params(**change).fit(X, Y_REG)
    assert_same(fitted_state(est), before)


@pytest.mark.parametrize(
    "data,match",
    [((X[:, :5], Y_REG), "features|columns"), ((X, (Y_REG > 0).astype(int) * 5), "classes")],
    ids=["columns", "classes"],
)
def test_other_data_shapes_are_refused(data, match):
    cls = GBR if match != "classes" else GBC
    y = Y_REG if cls is GBR else Y_BIN
    est = cls(n_estimators=4, random_state=3, warm_start=True).fit(X, y)
    before = fitted_state(est)
    with pytest.raises(ValueError, match=match):
        est.set_params(n_estimators=8).fit(*data)
    assert_same(fitted_state(est), before)


def test_progress_lines_count_on_from_the_kept_stages(capsys):
    est = GBR(n_estimators=3, random_state=0, warm_start=True).fit(X, Y_REG)
    est.set_params(n_estimators=5, verbose=2).fit(X, Y_REG)
    lines = capsys.readouterr().err.splitlines()
    assert [line.split("  ")[0] for line in lines] == [
        "[GradientBoostingRegressor] stage 4/5",
        "[GradientBoostingRegressor] stage 5/5",
        "[GradientBoostingRegressor] done: 5 stages in " + lines[-1].split(" in ")[1].split("  ")[0],
    ]


@pytest.mark.parametrize("missing", ["learn", "right"])
def test_warm_start_with_missing_values(missing):
    Xn = X.copy()
    Xn[rng.uniform(size=Xn.shape) < 0.15] = np.nan
    fresh = GBR(n_estimators=12, random_state=2, missing=missing).fit(Xn, Y_REG)
    grown = GBR(n_estimators=5, random_state=2, missing=missing, warm_start=True).fit(Xn, Y_REG)
    grown.set_params(n_estimators=12).fit(Xn, Y_REG)
    np.testing.assert_array_equal(grown.predict(Xn), fresh.predict(Xn))
    np.testing.assert_array_equal(grown.train_score_, fresh.train_score_)
    with pytest.raises(ValueError, match="missing"):
        grown.set_params(n_estimators=14, missing="right" if missing == "learn" else "learn").fit(Xn, Y_REG)
