"""What a leaf holds: the loss's own step in boosting, the median in mae trees."""

import numpy as np
import pytest
from scipy.special import expit, softmax
from sklearn.datasets import make_regression
from sklearn.model_selection import train_test_split

import qmv

RNG = np.random.default_rng(3)
X = RNG.normal(size=(300, 4))
W = RNG.uniform(0.2, 3.0, 300)


def weighted_median(d, w):
    order = np.argsort(d, kind="stable")
    d, w = d[order], w[order]
    running = np.cumsum(w)
    i = np.argmax(running >= running[-1] / 2)
    # A running weight of exactly half takes the midpoint with the next value.
    return (d[i] + d[i + 1]) / 2 if running[i] == running[-1] / 2 and i + 1 < len(d) else d[i]


def weighted_quantile(d, w, alpha):
    order = np.argsort(d, kind="stable")
    d, w = d[order], w[order]
    running = np.cumsum(w)
    return d[min(np.searchsorted(running, alpha * running[-1]), len(d) - 1)]


def huber_step(d, w, delta):
    m = weighted_median(d, w)
    return m + np.average(np.sign(d - m) * np.minimum(np.abs(d - m), delta), weights=w)


# loss, estimator settings, the leaf value from (targets, raw scores, weights).
REGRESSION_RULES = [
    ("absolute_error", {}, lambda y, f, w: weighted_median(y - f, w)),
    ("quantile", {"quantile_alpha": 0.3}, lambda y, f, w: weighted_quantile(y - f, w, 0.3)),
    ("huber", {"huber_delta": 0.7}, lambda y, f, w: huber_step(y - f, w, 0.7)),
    ("squared_error", {}, lambda y, f, w: np.average(y - f, weights=w)),
]


@pytest.mark.parametrize("loss, settings, rule", REGRESSION_RULES, ids=[r[0] for r in REGRESSION_RULES])
@pytest.mark.parametrize("weighted", [False, True])
def test_regression_leaves_hold_the_loss_step(loss, settings, rule, weighted):
    y = X[:, 0] * 3 + RNG.standard_t(2, size=300)
    w = W if weighted else np.ones(300)
    common = dict(loss=loss, max_depth=2, learning_rate=0.5, random_state=0, **settings)
    weights = w if weighted else None
    start = qmv.GradientBoostingRegressor(n_estimators=0, **common).fit(X, y, sample_weight=weights).predict(X)
    est = qmv.GradientBoostingRegressor(n_estimators=1, **common).fit(X, y, sample_weight=weights)
    leaves = est.apply(X)[:, 0]
    expected = start.copy()
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        expected[rows] += 0.5 * rule(y[rows], start[rows], w[rows])
    np.testing.assert_allclose(est.predict(X), expected, rtol=1e-12, atol=1e-12)


def classification_expected(est_start, y, w, n_classes, loss, leaves):
    """Raw scores after one stage of learning rate 1 from the start's scores."""
    f = est_start.decision_function(X)
    if n_classes == 2:
        f = f[:, None]
    out = f.copy()
    for k in range(f.shape[1]):
        if loss == "exponential":
            t = np.where(y == 1, 1.0, -1.0)
            g = t * np.exp(-t * f[:, 0])
            h = np.exp(-t * f[:, 0])
        else:
            p = expit(f[:, 0]) if n_classes == 2 else softmax(f, axis=1)[:, k]
            t = (y == (1 if n_classes == 2 else k)).astype(float)
            g, h = t - p, p * (1 - p)
        factor = (n_classes - 1) / n_classes if n_classes > 2 else 1.0
        for leaf in np.unique(leaves[:, k]):
            rows = leaves[:, k] == leaf
            out[rows, k] += factor * np.sum(w[rows] * g[rows]) / np.sum(w[rows] * h[rows])
    return out[:, 0] if n_classes == 2 else out


@pytest.mark.parametrize("loss, n_classes", [("log_loss", 2), ("log_loss", 3), ("exponential", 2)])
@pytest.mark.parametrize("weighted", [False, True])
def test_classification_leaves_take_one_newton_step(loss, n_classes, weighted):
    y = (np.digitize(X[:, 0] + 0.5 * RNG.normal(size=300), [-0.5, 0.5]) % n_classes)
    w = W if weighted else np.ones(300)
    common = dict(loss=loss, max_depth=2, learning_rate=1.0, random_state=0)
    weights = w if weighted else None
    start = qmv.GradientBoostingClassifier(n_estimators=0, **common).fit(X, y, sample_weight=weights)
    est = qmv.GradientBoostingClassifier(n_estimators=1, **common).fit(X, y, sample_weight=weights)
    leaves = est.apply(X)[:, 0, :]
    expected = classification_expected(start, y, w, n_classes, loss, leaves)
    np.testing.assert_allclose(est.decision_function(X), expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("loss", ["absolute_error", "huber", "quantile"])
def test_robust_losses_learn_the_target_at_their_defaults(loss):
    # With mean leaves these losses move each stage by at most learning_rate
    # in the target's units and stay near R^2 0.
    X, y = make_regression(2000, 10, noise=10, random_state=1)
    Xtr, Xte, ytr, yte = train_test_split(X, y, random_state=0)
    settings = {"quantile_alpha": 0.5} if loss == "quantile" else {}
    newton = qmv.GradientBoostingRegressor(loss=loss, random_state=0, **settings).fit(Xtr, ytr)
    mean = qmv.GradientBoostingRegressor(loss=loss, random_state=0, leaf_values="mean", **settings)
    assert newton.score(Xte, yte) > 0.8
    assert mean.fit(Xtr, ytr).score(Xte, yte) < 0.3


def test_newton_leaves_with_regularisation_subsample_and_pickling():
    import pickle

    y = (X[:, 1] > 0).astype(int)
    est = qmv.GradientBoostingClassifier(
        n_estimators=20, subsample=0.6, reg_lambda=2.0, reg_alpha=0.01, random_state=4
    ).fit(X, y)
    # The training loss falls stage after stage, and the model reloads as it is.
    assert np.all(np.diff(est.train_score_) < 0)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.decision_function(X), est.decision_function(X))
    staged = list(est.staged_decision_function(X))[-1]
    np.testing.assert_array_equal(staged, est.decision_function(X))
    # The compiled form predicts what walking the nodes does.
    np.testing.assert_array_equal(est.predict_proba(X), np.array(est.native_model_.predict_proba(X)))
    with pytest.raises(ValueError, match="leaf_values"):
        qmv.GradientBoostingClassifier(leaf_values="median").fit(X, y)


SKEWED = np.array([0.0, 0.0, 0.0, 1.0, 100.0])


@pytest.mark.parametrize(
    "make, median, mean",
    [
        (lambda lv: qmv.QMVRegressor(criterion="absolute_error", max_depth=0, leaf_values=lv), 0.0, 20.2),
        (lambda lv: qmv.QMVRegressor(criterion="squared_error", max_depth=0, leaf_values=lv), 20.2, 20.2),
        (
            lambda lv: qmv.RandomForestRegressor(
                n_estimators=3, criterion="absolute_error", max_depth=0, bootstrap=False, leaf_values=lv
            ),
            0.0,
            20.2,
        ),
    ],
)
def test_absolute_error_trees_predict_the_median(make, median, mean):
    Xs = np.arange(5.0)[:, None]
    assert make("criterion").fit(Xs, SKEWED).predict(Xs[:1])[0] == median
    assert make("mean").fit(Xs, SKEWED).predict(Xs[:1])[0] == pytest.approx(mean)
    # Weights move the median: 4 of the 8 units of weight on 100 land on half.
    weighted = make("criterion").fit(Xs, SKEWED, sample_weight=[1, 1, 1, 1, 4]).predict(Xs[:1])[0]
    assert weighted == (50.5 if median == 0.0 else pytest.approx(np.average(SKEWED, weights=[1, 1, 1, 1, 4])))


def test_absolute_error_leaves_match_scikit_learn_where_the_trees_agree():
    from sklearn.tree import DecisionTreeRegressor

    y = X[:, 2] * 2 + RNG.standard_t(1.5, size=300)
    for rows in (299, 300):  # odd and even leaves
        ours = qmv.QMVRegressor(criterion="absolute_error", max_depth=1).fit(X[:rows], y[:rows])
        theirs = DecisionTreeRegressor(criterion="absolute_error", max_depth=1).fit(X[:rows], y[:rows])
        assert theirs.tree_.feature[0] == ours.depth_features_[0]
        np.testing.assert_allclose(ours.predict(X), theirs.predict(X))


def test_forest_median_leaves_are_robust_to_outliers_and_reload_as_fitted():
    import pickle

    rng = np.random.default_rng(5)
    Xo = rng.normal(size=(600, 3))
    y = Xo[:, 0] + rng.normal(size=600) * 0.1
    y[rng.random(600) < 0.05] += 1000.0  # a few wild targets
    clean = Xo[:, 0]
    est = qmv.RandomForestRegressor(n_estimators=10, criterion="absolute_error", max_depth=4, random_state=0)
    median = est.fit(Xo, y)
    err_median = np.median(np.abs(median.predict(Xo) - clean))
    np.testing.assert_array_equal(median.predict(Xo), np.array(median.native_model_.predict(Xo)))
    err_mean = np.median(np.abs(est.set_params(leaf_values="mean").fit(Xo, y).predict(Xo) - clean))
    assert err_median < 0.5 < err_mean
    again = pickle.loads(pickle.dumps(median.set_params(leaf_values="criterion").fit(Xo, y)))
    np.testing.assert_array_equal(again.predict(Xo), median.predict(Xo))
    assert again.get_params()["leaf_values"] == "criterion"
