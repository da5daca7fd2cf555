"""predict_contributions of the six estimators: against shap's TreeExplainer
fed the same trees, against Shapley values enumerated on tiny models, the
sums against the raw outputs, the same bits for every thread count, and
the input checks of predict."""

import itertools
import math
import os
import warnings

import numpy as np
import pandas as pd
import pytest
import shap
from scipy import sparse
from sklearn.exceptions import NotFittedError

import qmv
from qmv import _qmv_engine

rng = np.random.RandomState(11)
X = rng.normal(size=(400, 6))
X[rng.uniform(size=400) < 0.2, 0] = np.nan
X[rng.uniform(size=400) < 0.1, 3] = np.nan
Y_REG = 2.0 * X[:, 1] + np.sin(3.0 * X[:, 2]) + np.where(np.isnan(X[:, 0]), -3.0, X[:, 0])
Y_CLS = np.digitize(Y_REG, [-1.0, 0.5, 2.0])  # four classes
W = rng.uniform(0.3, 3.0, size=400)
# Rows to explain: NaN in every column, and values far out, among them.
X_NEW = np.vstack([X[:60], np.full((1, 6), np.nan), rng.normal(scale=3.0, size=(20, 6))])

FOREST = dict(n_estimators=6, max_depth=5, random_state=0, n_jobs=2)
BOOST = dict(n_estimators=8, max_depth=3, learning_rate=0.3, subsample=0.8, max_features=0.5,
             reg_lambda=0.5, random_state=0, n_jobs=2)
# name: (estimator, target); the raw output is decision_function, else
# predict_proba, else predict.
MODELS = {
    "tree classifier": (lambda: qmv.QMVClassifier(max_depth=6), Y_CLS),
    "tree classifier, NaN right": (lambda: qmv.QMVClassifier(max_depth=5, missing="right"), Y_CLS),
    "tree regressor": (lambda: qmv.QMVRegressor(max_depth=6, min_samples_leaf=2), Y_REG),
    "forest classifier": (lambda: qmv.RandomForestClassifier(**FOREST), Y_CLS),
    "forest regressor": (lambda: qmv.RandomForestRegressor(**FOREST), Y_REG),
    "forest regressor, exact": (lambda: qmv.RandomForestRegressor(max_bins=None, **FOREST), Y_REG),
    "boosting regressor": (lambda: qmv.GradientBoostingRegressor(**BOOST), Y_REG),
    "boosting binary": (lambda: qmv.GradientBoostingClassifier(**BOOST), Y_CLS > 1),
    "boosting multiclass": (lambda: qmv.GradientBoostingClassifier(**BOOST), Y_CLS),
}


@pytest.fixture(scope="module", params=list(MODELS))
def fitted(request):
    make, y = MODELS[request.param]
    return make().fit(X, y, sample_weight=W)


def raw_output(est, X):
    """What the contributions add up to, with one axis per output."""
    if hasattr(est, "decision_function"):
        raw = est.decision_function(X)
    elif hasattr(est, "predict_proba"):
        raw = est.predict_proba(X)
    else:
        raw = est.predict(X)
    return raw.reshape(len(X), -1)


def with_outputs(values):
    """Contributions with an axis of outputs, one or several."""
    return values if values.ndim == 3 else values[:, :, None]


def oracle_trees(est):
    """Each tree as (arrays, leaf outputs over all the model's outputs, weight
    of the tree), and the outputs' starting values: the shared reading of the
    trees by the shap model and the enumeration below."""
    trees = qmv.tree_arrays(est)
    classifies = hasattr(est, "predict_proba") and not hasattr(est, "decision_function")
    if hasattr(est, "init_score_"):
        base = np.asarray(est.init_score_, dtype=np.float64)
    else:
        base = np.zeros(est.n_classes_ if classifies else 1)
    weight = 1.0 / len(trees) if isinstance(est, (qmv.RandomForestClassifier, qmv.RandomForestRegressor)) else 1.0
    out = []
    for t, a in enumerate(trees):
        values = np.zeros((len(a["feature"]), len(base)))
        if hasattr(est, "init_score_"):
            values[:, t % len(base)] = a["value"][:, 0, 0]  # each stage tree adds to its class column
        else:
            values[:] = a["value"][:, 0, :]
        out.append((a, values, weight))
    return out, base


def shap_model(est):
    """The estimator's trees as the dict shap's TreeExplainer takes: split
    nodes hold the cover-weighted means of their leaves, whose sum over the
    trees is shap's expected value."""
    trees, base = oracle_trees(est)
    out = []
    for a, values, weight in trees:
        values = values.copy()
        left, right, cover = a["children_left"], a["children_right"], a["weighted_n_node_samples"]
        for i in range(len(left) - 1, -1, -1):  # children after their parents in preorder
            if left[i] >= 0:
                values[i] = (cover[left[i]] * values[left[i]] + cover[right[i]] * values[right[i]]) / cover[i]
        out.append(dict(
            children_left=left, children_right=right,
            children_default=np.where(a["missing_go_to_left"] == 1, left, right),
            features=a["feature"], thresholds=a["threshold"], values=values * weight,
            node_sample_weight=cover,
        ))
    return dict(trees=out, base_offset=base if len(base) > 1 else base[0])


def test_shapes_and_sums_to_the_raw_outputs(fitted):
    values = fitted.predict_contributions(X_NEW)
    raw = raw_output(fitted, X_NEW)
    outputs = raw.shape[1]
    assert values.shape == ((len(X_NEW), 7) if outputs == 1 else (len(X_NEW), 7, outputs))
    values = with_outputs(values)
    np.testing.assert_allclose(values.sum(axis=1), raw, rtol=0, atol=1e-9)
    # The expected value is one per output, whatever the row; a classifier
    # tree's or forest's are probabilities summing to 1.
    np.testing.assert_array_equal(values[:, -1], np.broadcast_to(values[0, -1], values[:, -1].shape))
    if outputs > 1 and not hasattr(fitted, "decision_function"):
        assert math.isclose(values[0, -1].sum(), 1.0, abs_tol=1e-12)


def test_equal_to_shaps_tree_explainer_on_the_same_trees(fitted):
    explainer = shap.TreeExplainer(shap_model(fitted))
    expected = np.asarray(explainer.shap_values(X_NEW, check_additivity=False))
    values = fitted.predict_contributions(X_NEW)
    np.testing.assert_allclose(values[:, :-1], expected, rtol=0, atol=1e-10)
    np.testing.assert_allclose(values[0, -1], explainer.expected_value, rtol=0, atol=1e-10)


def worth(a, node, x, known, values):
    """The tree's output for x with the features of `known` known, the
    others averaged over by the training weight of each split's sides."""
    left, right = a["children_left"][node], a["children_right"][node]
    if left < 0:
        return values[node]
    f = a["feature"][node]
    if f in known:
        goes_left = x[f] <= a["threshold"][node] or (np.isnan(x[f]) and a["missing_go_to_left"][node])
        return worth(a, left if goes_left else right, x, known, values)
    cover = a["weighted_n_node_samples"]
    return (cover[left] * worth(a, left, x, known, values)
            + cover[right] * worth(a, right, x, known, values)) / cover[node]


def enumerated(est, x, n_features):
    """Shapley values by enumeration over every subset of the features, and
    the expected value."""
    trees, base = oracle_trees(est)

    def v(known):
        return base + sum(weight * worth(a, 0, x, known, values) for a, values, weight in trees)

    phi = np.zeros((n_features + 1, len(base)))
    for f in range(n_features):
        others = [g for g in range(n_features) if g != f]
        for size in range(n_features):
            weight = math.factorial(size) * math.factorial(n_features - size - 1) / math.factorial(n_features)
            for s in itertools.combinations(others, size):
                phi[f] += weight * (v(set(s) | {f}) - v(set(s)))
    phi[-1] = v(set())
    return phi


@pytest.mark.parametrize("make", [
    lambda: qmv.QMVRegressor(max_depth=4),
    lambda: qmv.RandomForestClassifier(n_estimators=3, max_depth=3, max_features=None, random_state=1),
    lambda: qmv.GradientBoostingClassifier(n_estimators=2, max_depth=3, learning_rate=0.5),
], ids=["tree", "forest", "boosting"])
def test_enumerated_shapley_values_of_tiny_models(make):
    # Four columns, the first two of few values: the trees split a feature
    # again further down.
    small = np.column_stack([np.round(X[:150, :2]), X[:150, 2:4]])
    est = make().fit(small, Y_CLS[:150] if hasattr(make(), "predict_proba") else Y_REG[:150])
    values = with_outputs(est.predict_contributions(small[:25]))
    for r in range(25):
        np.testing.assert_allclose(values[r], enumerated(est, small[r], 4), rtol=0, atol=1e-12)


def test_every_thread_count_gives_the_same_bits_and_both_walks_agree(fitted):
    model = fitted.native_model_
    one = _qmv_engine.predict_contributions(model, X_NEW, 1)
    for threads in (2, 3, -1):
        np.testing.assert_array_equal(_qmv_engine.predict_contributions(model, X_NEW, threads), one)
    paths = _qmv_engine.predict_contributions(model, X_NEW, 3, "paths")
    np.testing.assert_allclose(paths, one, rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match="walk must be"):
        _qmv_engine.predict_contributions(model, X_NEW, 1, "nodes")


def test_member_trees_explain_over_the_ensembles_columns():
    forest = qmv.RandomForestClassifier(n_estimators=3, max_depth=4, max_features=3, max_features_per="tree",
                                        random_state=0).fit(X, Y_CLS)
    boosting = qmv.GradientBoostingRegressor(n_estimators=3, max_depth=3, max_features=0.5,
                                             reg_lambda=1.0, random_state=0).fit(X, Y_REG)
    for member, columns in [(m, forest.feature_subsets_[i]) for i, m in enumerate(forest.estimators_)] + [
            (m, m._columns_) for m in boosting.estimators_.ravel()]:
        values = with_outputs(member.predict_contributions(X_NEW))
        assert values.shape[1] == 7
        unused = np.setdiff1d(np.arange(6), columns)
        assert len(unused) > 0 and not values[:, unused].any()
        np.testing.assert_allclose(values.sum(axis=1), raw_output(member, X_NEW), rtol=0, atol=1e-9)


def test_classes_that_only_rows_of_weight_zero_had_get_zero_outputs():
    weights = np.where(Y_CLS == 2, 0.0, 1.0)
    for est in (qmv.QMVClassifier(max_depth=4), qmv.RandomForestClassifier(n_estimators=3, random_state=0)):
        est.fit(X, Y_CLS, sample_weight=weights)
        values = est.predict_contributions(X_NEW)
        assert values.shape == (len(X_NEW), 7, 4)
        assert not values[:, :, 2].any()
        np.testing.assert_allclose(values.sum(axis=1), est.predict_proba(X_NEW), rtol=0, atol=1e-9)


def test_input_checks_are_predicts():
    est = qmv.RandomForestRegressor(n_estimators=3, max_depth=3, random_state=0)
    with pytest.raises(NotFittedError):
        est.predict_contributions(X)
    frame = pd.DataFrame(X, columns=[f"c{i}" for i in range(6)])
    est.fit(frame, Y_REG)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        by_name = est.predict_contributions(frame)
    with pytest.warns(UserWarning, match="feature names"):
        np.testing.assert_array_equal(est.predict_contributions(X), by_name)

    def refusal(method, bad):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                method(bad)
            except Exception as error:  # noqa: BLE001 - compared with predict's below
                return type(error), str(error)
        return None

    for bad in (X[:, :5], frame[["c1", "c0", "c2", "c3", "c4", "c5"]], sparse.csr_matrix(X[:5]),
                np.array([["a"] * 6]), np.zeros((0, 6)), X[0]):
        refused = refusal(est.predict_contributions, bad)
        assert refused is not None and refused == refusal(est.predict, bad)
    # A list of rows and float32 are taken as predict takes them.
    est.fit(X, Y_REG)
    np.testing.assert_array_equal(est.predict_contributions(X[:3].tolist()), est.predict_contributions(X[:3]))
    np.testing.assert_array_equal(est.predict_contributions(X[:3].astype(np.float32)),
                                  est.predict_contributions(X[:3].astype(np.float32).astype(np.float64)))


OLD_BLOBS = os.path.join(os.path.dirname(__file__), os.pardir, "data", "state_v2")


def test_models_without_covers_are_refused():
    # Saved before the nodes' covers were: regression trees know no weights.
    with open(os.path.join(OLD_BLOBS, "boosting_regression.bin"), "rb") as f:
        model = _qmv_engine.load_boosting(f.read())
    with pytest.raises(ValueError, match="cover"):
        _qmv_engine.predict_contributions(model, np.zeros((2, 3)), 1)
