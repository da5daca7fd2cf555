"""The engine's flat tree arrays, checked against the models' own routing,
predictions and Node objects."""

import gc

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import qmv
from qmv import _qmv_engine, _qmv_native

from conftest import preorder

rng = np.random.RandomState(7)
X = rng.normal(size=(300, 6))
X[rng.uniform(size=300) < 0.2, 0] = np.nan
X[rng.uniform(size=300) < 0.1, 3] = np.nan
Y_REG = X[:, 1] * 2 + np.sin(3 * X[:, 2]) + np.where(np.isnan(X[:, 0]), -3.0, X[:, 0])
Y_CLS = np.digitize(Y_REG, [-1.0, 0.5, 2.0])  # four classes
W = rng.uniform(0.2, 3.0, size=300)
# Rows to route: the training rows, NaN in every column, and values on and
# around the thresholds are among them.
X_ROUTE = np.vstack([X, np.full((1, 6), np.nan), rng.normal(scale=3.0, size=(40, 6))])

FOREST = dict(n_estimators=6, max_depth=4, max_features=3, random_state=0)
BOOST = dict(n_estimators=5, max_depth=3, learning_rate=0.3, max_features=0.5, subsample=0.8,
             reg_alpha=0.01, reg_lambda=0.5, random_state=0)
MODELS = {
    "tree classifier": lambda keep: qmv.QMVClassifier(max_depth=4, keep_training_rows=keep),
    "tree regressor": lambda keep: qmv.QMVRegressor(max_depth=5, min_samples_leaf=3,
                                                    keep_training_rows=keep),
    "tree nan right": lambda keep: qmv.QMVRegressor(max_depth=4, missing="right",
                                                    keep_training_rows=keep),
    # Small samples: some trees miss a class.
    "forest classifier": lambda keep: qmv.RandomForestClassifier(max_samples=0.05, **FOREST,
                                                                 keep_training_rows=keep),
    "forest regressor": lambda keep: qmv.RandomForestRegressor(**FOREST, keep_training_rows=keep),
    "boosting regressor": lambda keep: qmv.GradientBoostingRegressor(**BOOST, keep_training_rows=keep),
    "boosting binary": lambda keep: qmv.GradientBoostingClassifier(**BOOST, keep_training_rows=keep),
    "boosting multiclass": lambda keep: qmv.GradientBoostingClassifier(**BOOST, keep_training_rows=keep),
}


def fitted(name, keep):
    est = MODELS[name](keep)
    if "binary" in name:
        y = Y_CLS > 1
    elif "classifier" in name or "multiclass" in name:
        y = Y_CLS
    else:
        y = Y_REG
    return est.fit(X, y, sample_weight=W)


@pytest.fixture(scope="module", params=[(n, k) for n in MODELS for k in (False, True)],
                ids=lambda p: f"{p[0]}, kept rows" if p[1] else p[0])
def case(request):
    name, keep = request.param
    est = fitted(name, keep)
    return name, keep, est, _qmv_engine.tree_arrays(est.native_model_)


def route(a, X):
    """The leaf and the nodes passed of every row, walking the arrays."""
    n = len(X)
    node = np.zeros(n, dtype=np.int64)
    passed = np.zeros((n, len(a["feature"])), dtype=bool)
    passed[:, 0] = True
    while True:
        split = a["children_left"][node] >= 0
        if not split.any():
            return node, passed
        x = X[np.arange(n), np.where(split, a["feature"][node], 0)]
        left = (x <= a["threshold"][node]) | (np.isnan(x) & (a["missing_go_to_left"][node] == 1))
        node = np.where(split, np.where(left, a["children_left"][node], a["children_right"][node]), node)
        passed[np.arange(n), node] = True


def test_layout_and_preorder(case):
    name, keep, est, trees = case
    model = est.native_model_
    assert len(trees) == len(_qmv_engine.node_counts(model))
    width = len(model.classes_) if "tree classifier" in name or "forest classifier" in name else 1
    for a, n_nodes in zip(trees, _qmv_engine.node_counts(model)):
        assert {k: (v.dtype, v.shape) for k, v in a.items()} == {
            "children_left": (np.int64, (n_nodes,)), "children_right": (np.int64, (n_nodes,)),
            "feature": (np.int64, (n_nodes,)), "threshold": (np.float64, (n_nodes,)),
            "missing_go_to_left": (np.uint8, (n_nodes,)), "value": (np.float64, (n_nodes, 1, width)),
            "n_node_samples": (np.int64, (n_nodes,)), "weighted_n_node_samples": (np.float64, (n_nodes,)),
            "depth": (np.int64, (n_nodes,)),
        }
        left, right = a["children_left"], a["children_right"]
        leaf = left < 0
        assert np.all(right[leaf] == -1) and np.all(a["feature"][leaf] == -2)
        assert np.all(a["threshold"][leaf] == -2.0) and np.all(a["missing_go_to_left"][leaf] == 0)
        # Preorder: the left child follows its parent, the right one the
        # left subtree; every node but the root has one parent, one depth below.
        size = np.ones(n_nodes, dtype=np.int64)
        for i in np.flatnonzero(~leaf)[::-1]:
            assert left[i] == i + 1 and right[i] == i + 1 + size[i + 1]
            size[i] = 1 + size[left[i]] + size[right[i]]
        assert size[0] == n_nodes
        children = np.concatenate([left[~leaf], right[~leaf]])
        assert sorted(children) == list(range(1, n_nodes))
        assert a["depth"][0] == 0
        assert np.all(a["depth"][left[~leaf]] == a["depth"][~leaf] + 1)
        assert np.all(a["depth"][right[~leaf]] == a["depth"][~leaf] + 1)
        # Level-wise growth: one feature per depth.
        for d in np.unique(a["depth"][~leaf]):
            assert len(set(a["feature"][~leaf & (a["depth"] == d)])) == 1


def test_the_arrays_route_rows_as_apply_and_decision_path_do(case):
    name, keep, est, trees = case
    model = est.native_model_
    leaves = _qmv_engine.apply(model, X_ROUTE, 1)
    indptr, indices, offsets = _qmv_engine.decision_path(model, X_ROUTE, 1)
    paths = np.zeros((len(X_ROUTE), offsets[-1]), dtype=bool)
    paths[np.repeat(np.arange(len(X_ROUTE)), np.diff(indptr)), indices] = True
    for t, a in enumerate(trees):
        leaf, passed = route(a, X_ROUTE)
        np.testing.assert_array_equal(leaf, leaves[:, t])
        np.testing.assert_array_equal(passed, paths[:, offsets[t]:offsets[t + 1]])
    # NaN sides matter here: routing with "<=" alone goes elsewhere for some
    # rows, unless no split learned to send NaN left.
    sides = np.concatenate([a["missing_go_to_left"] for a in trees])
    np.testing.assert_array_equal(sides, _qmv_engine.nan_left_nodes(model))
    if name != "tree nan right":
        assert sides.any()


def test_leaf_values_give_the_predictions(case):
    name, keep, est, trees = case
    leaves = np.stack([route(a, X_ROUTE)[0] for a in trees], axis=1)
    at_leaf = [a["value"][leaves[:, t], 0, :] for t, a in enumerate(trees)]
    if name.startswith("boosting"):
        # The trees' values are what they add to the raw scores, added in
        # tree order from the initial scores, as the model adds them.
        scores = _qmv_engine.start_scores(est.native_model_, X_ROUTE)
        k = scores.shape[1]
        for t in range(len(trees)):
            scores[:, t % k] += at_leaf[t][:, 0]
        raw = est.decision_function(X_ROUTE) if "regressor" not in name else est.predict(X_ROUTE)
        np.testing.assert_array_equal(scores.reshape(raw.shape), raw)
    elif "classifier" in name:
        proba = np.mean([v / v.sum(axis=1, keepdims=True) for v in at_leaf], axis=0)
        np.testing.assert_allclose(proba, est.predict_proba(X_ROUTE), rtol=0, atol=1e-12)
        if name.startswith("tree"):
            np.testing.assert_array_equal(est.classes_[at_leaf[0].argmax(axis=1)], est.predict(X_ROUTE))
    elif name.startswith("forest"):
        np.testing.assert_allclose(np.mean([v[:, 0] for v in at_leaf], axis=0), est.predict(X_ROUTE),
                                   rtol=1e-13, atol=0)
    else:
        np.testing.assert_array_equal(at_leaf[0][:, 0], est.predict(X_ROUTE))


def test_split_nodes_sum_up_their_leaves(case):
    name, keep, est, trees = case
    classification = name.startswith(("tree classifier", "forest classifier"))
    for a in trees:
        split = np.flatnonzero(a["children_left"] >= 0)
        left, right = a["children_left"][split], a["children_right"][split]
        value, count, weight = a["value"][:, 0, :], a["n_node_samples"], a["weighted_n_node_samples"]
        # Recorded by the fit, with or without the rows kept.
        np.testing.assert_array_equal(count[split], count[left] + count[right])
        np.testing.assert_array_equal(weight[split], weight[left] + weight[right])
        assert np.all(count > 0) and np.all(weight > 0)
        if keep and name.startswith("tree"):
            # The rows a tree kept are those the model's routing sends there.
            leaf = a["children_left"] < 0
            np.testing.assert_array_equal(count[leaf], np.bincount(est.apply(X), minlength=len(count))[leaf])
        if classification:
            np.testing.assert_array_equal(value[split], value[left] + value[right])
            np.testing.assert_allclose(weight, value.sum(axis=1), rtol=1e-14)
            if name.startswith("tree"):
                np.testing.assert_allclose(weight[0], W.sum(), rtol=1e-12)
        else:
            # The mean of the leaves below weighted by their training weight:
            # value times weight adds up from the leaves.
            total = value[split, 0] * weight[split]
            np.testing.assert_allclose(total, value[left, 0] * weight[left] + value[right, 0] * weight[right],
                                       rtol=1e-12, atol=1e-12 * np.abs(total).max())
            if name.startswith("tree"):
                np.testing.assert_allclose(weight[0], W.sum(), rtol=1e-12)
                # Unweighted, the mean leaves' mean is the mean target.
                (plain,) = _qmv_engine.tree_arrays(clone(est).fit(X, Y_REG).native_model_)
                np.testing.assert_allclose(plain["value"][0, 0, 0], Y_REG.mean(), rtol=1e-12)


@pytest.mark.parametrize("name", ["tree classifier", "tree regressor", "forest classifier", "forest regressor"])
@pytest.mark.parametrize("keep", [False, True])
def test_the_arrays_are_the_nodes(name, keep):
    est = fitted(name, keep)
    if name.startswith("forest"):
        members = list(zip(est.native_model_.estimators_, est.feature_subsets_))
        classes = est.native_model_.classes_
    else:
        members = [(est.native_model_, np.arange(X.shape[1]))]
        classes = est.native_model_.classes_
    trees = _qmv_engine.tree_arrays(est.native_model_)
    assert len(trees) == len(members)
    # A binned forest grows each tree on the rows it drew, once each, that
    # weigh their draws: the counts count the draws, the row lists the rows.
    drawn_once = name.startswith("forest") and bool(est._forest_max_bins)
    for a, (tree, columns) in zip(trees, members):
        # Each tree's own arrays number its own columns; the model's, X's.
        (own,) = _qmv_engine.tree_arrays(tree)
        split = own["feature"] >= 0
        np.testing.assert_array_equal(a["feature"][split], np.asarray(columns)[own["feature"][split]])
        for name_ in ("n_node_samples", "weighted_n_node_samples"):
            np.testing.assert_array_equal(a[name_], own[name_])
        positions = np.searchsorted(classes, tree.classes_)
        for i, (node, depth) in enumerate(preorder(tree.root)):
            assert a["depth"][i] == depth
            if not keep:
                assert len(node.indices) == 0
            elif drawn_once:
                assert a["n_node_samples"][i] >= len(node.indices) > 0
            else:
                assert a["n_node_samples"][i] == len(node.indices)
            if node.is_leaf:
                assert a["children_left"][i] == -1
                if name.endswith("classifier"):
                    expected = np.zeros(len(classes))
                    expected[positions] = node.class_counts
                    np.testing.assert_array_equal(a["value"][i, 0], expected)
                    np.testing.assert_array_equal(own["value"][i, 0], node.class_counts)
                    assert a["weighted_n_node_samples"][i] == np.sum(node.class_counts)
                else:
                    assert a["value"][i, 0, 0] == node.value
            else:
                assert own["feature"][i] == node.split_feature
                assert a["feature"][i] == columns[node.split_feature]
                assert a["threshold"][i] == node.split_threshold
    if name == "forest classifier":
        # Some tree saw too few rows for every class: its column stays 0.
        assert any(len(tree.classes_) < len(classes) for tree, _ in members)


# The six estimators, exact and binned, fitted with sample weights on X with
# NaN values; each with and without its rows drawn (a bootstrap, boosting's
# subsample).
COVERED = {
    "QMVClassifier": (lambda **kw: qmv.QMVClassifier(max_depth=4, **kw), Y_CLS, None),
    "QMVRegressor": (lambda **kw: qmv.QMVRegressor(max_depth=4, min_samples_leaf=3, **kw), Y_REG, None),
    "RandomForestClassifier": (lambda **kw: qmv.RandomForestClassifier(**FOREST, **kw), Y_CLS,
                               dict(bootstrap=True, max_samples=0.7)),
    "RandomForestRegressor": (lambda **kw: qmv.RandomForestRegressor(**FOREST, **kw), Y_REG,
                              dict(bootstrap=True)),
    "GradientBoostingClassifier": (lambda **kw: qmv.GradientBoostingClassifier(**{**BOOST, **kw}), Y_CLS,
                                   dict(subsample=0.8)),
    "GradientBoostingRegressor": (lambda **kw: qmv.GradientBoostingRegressor(**{**BOOST, **kw}), Y_REG,
                                  dict(subsample=0.8)),
}
WHOLE = {"RandomForestClassifier": dict(bootstrap=False), "RandomForestRegressor": dict(bootstrap=False),
         "GradientBoostingClassifier": dict(subsample=1.0), "GradientBoostingRegressor": dict(subsample=1.0)}


@pytest.mark.parametrize("max_bins", [None, 64], ids=["exact", "binned"])
@pytest.mark.parametrize("name, drawn", [(n, False) for n in COVERED] + [(n, True) for n in WHOLE],
                         ids=[*COVERED, *(f"{n}, drawn rows" for n in WHOLE)])
def test_every_node_knows_the_weight_and_rows_that_reached_it(name, drawn, max_bins):
    make, y, draws = COVERED[name]
    est = make(max_bins=max_bins, **(draws if drawn else WHOLE.get(name, {}))).fit(X, y, sample_weight=W)
    model = est.native_model_
    trees = _qmv_engine.tree_arrays(model)
    leaves = _qmv_engine.apply(model, X, 1)
    for t, a in enumerate(trees):
        split = np.flatnonzero(a["children_left"] >= 0)
        leaf = a["children_left"] < 0
        left, right = a["children_left"][split], a["children_right"][split]
        count, weight = a["n_node_samples"], a["weighted_n_node_samples"]
        np.testing.assert_array_equal(count[split], count[left] + count[right])
        np.testing.assert_array_equal(weight[split], weight[left] + weight[right])
        assert np.all(count[leaf] > 0) and np.all(weight[leaf] > 0)
        if a["value"].shape[2] > 1:
            np.testing.assert_allclose(weight, a["value"][:, 0, :].sum(axis=1), rtol=1e-13)
        if drawn:
            continue
        # Every training row reached the tree once: the leaves' counts are the
        # rows the model routes there, their weights the rows' weights (a
        # boosting stage tree's: the sample weights, not its hessians).
        routed = np.bincount(leaves[:, t], minlength=len(count))
        np.testing.assert_array_equal(count[leaf], routed[leaf])
        np.testing.assert_allclose(weight[leaf], np.bincount(leaves[:, t], W, len(count))[leaf], rtol=1e-12)
        np.testing.assert_allclose(weight[0], W.sum(), rtol=1e-12)
    if drawn and name.startswith("RandomForest"):
        # Unweighted, every draw weighs 1: the root's weight is its count,
        # and an exact forest's is its draws.
        plain = _qmv_engine.tree_arrays(make(max_bins=max_bins, **draws).fit(X, y).native_model_)
        for a in plain:
            assert a["weighted_n_node_samples"][0] == a["n_node_samples"][0]
            if max_bins is None:
                assert a["n_node_samples"][0] == round(draws.get("max_samples", 1.0) * len(X))


def test_arrays_own_their_buffers():
    est = fitted("tree classifier", True)
    (a,) = _qmv_engine.tree_arrays(est.native_model_)
    kept = {k: v.copy() for k, v in a.items()}
    est.fit(X[:50], Y_CLS[:50])
    del est
    gc.collect()
    for k, v in kept.items():
        np.testing.assert_array_equal(a[k], v)


@pytest.mark.parametrize(
    "model",
    [
        lambda: _qmv_native.QMVModel("classification", "gini", 3, 2, 1),
        lambda: _qmv_native.RandomForestModel(
            "regression", "mse", 3, 2, 1, 0.0, 4, _qmv_native._max_features_all(), True, 1.0, False, 0, 1),
        lambda: _qmv_native.GradientBoostingModel(
            "regression", "squared_error", 3, 2, 1, 0.0, 4, 0.1, 1.0, _qmv_native._max_features_all(),
            0.0, 0, 1e-4, 0.0, 0.0, 1.0, 0.5, 0, 1),
    ],
    ids=["tree", "forest", "boosting"],
)
def test_an_unfitted_model_is_refused(model):
    with pytest.raises(ValueError, match="not fitted"):
        _qmv_engine.tree_arrays(model())


def test_only_models_are_taken():
    est = fitted("tree classifier", False)
    with pytest.raises(TypeError):
        _qmv_engine.tree_arrays(est.tree_)


# ---------------------------------------------------------------------------
# qmv.tree_arrays: the same arrays in the estimator's terms


@pytest.fixture(scope="module", params=list(MODELS), ids=str)
def public(request):
    est = fitted(request.param, False)
    return request.param, est, qmv.tree_arrays(est)


def test_public_arrays_add_up_to_the_predictions(public):
    name, est, trees = public
    leaves = np.stack([route(a, X_ROUTE)[0] for a in trees], axis=1)
    at_leaf = [a["value"][leaves[:, t], 0, :] for t, a in enumerate(trees)]
    if name.startswith("boosting"):
        scores = np.tile(est.init_score_, (len(X_ROUTE), 1))
        k = scores.shape[1]
        for t in range(len(trees)):
            scores[:, t % k] += at_leaf[t][:, 0]
        raw = est.predict(X_ROUTE) if "regressor" in name else est.decision_function(X_ROUTE)
        np.testing.assert_array_equal(scores.reshape(raw.shape), raw)
    elif "classifier" in name:
        # Class fractions: a forest's probabilities are their mean, added in
        # tree order and divided by the tree count, as the forest does.
        assert all(a["value"].shape[2] == len(est.classes_) for a in trees)
        total = np.zeros_like(at_leaf[0])
        for v in at_leaf:
            total += v
        np.testing.assert_array_equal(total / len(trees), est.predict_proba(X_ROUTE))
        for a in trees:
            fractions = a["value"][:, 0, :]
            weighed = a["weighted_n_node_samples"] > 0
            np.testing.assert_allclose(fractions[weighed].sum(axis=1), 1.0, rtol=1e-14)
    else:
        total = np.zeros(len(X_ROUTE))
        for v in at_leaf:
            total += v[:, 0]
        np.testing.assert_array_equal(total / len(trees), est.predict(X_ROUTE))


def test_public_arrays_keep_the_engine_layout(public):
    name, est, trees = public
    engine = _qmv_engine.tree_arrays(est.native_model_)
    assert len(trees) == len(engine)
    for a, e in zip(trees, engine):
        assert a.keys() == e.keys()
        for key in a:
            if key != "value":
                np.testing.assert_array_equal(a[key], e[key])


def test_member_trees_name_the_ensembles_columns():
    forest = fitted("forest classifier", False)
    boosting = fitted("boosting multiclass", False)
    for est, members in ((forest, forest.estimators_), (boosting, boosting.estimators_.ravel())):
        whole = qmv.tree_arrays(est)
        for member, a in zip(members, whole):
            (own,) = qmv.tree_arrays(member)
            np.testing.assert_array_equal(own["feature"], a["feature"])
            np.testing.assert_array_equal(route(own, X_ROUTE)[0], member.apply(X_ROUTE))
    # A forest member's classes are the forest's, also for a tree that saw
    # fewer of them.
    for member, a in zip(forest.estimators_, qmv.tree_arrays(forest)):
        (own,) = qmv.tree_arrays(member)
        np.testing.assert_array_equal(own["value"], a["value"])


@pytest.mark.parametrize("cls", [qmv.QMVClassifier, qmv.RandomForestClassifier])
def test_classes_only_rows_of_weight_zero_had_get_zero_columns(cls):
    weights = np.where(Y_CLS == 2, 0.0, 1.0)
    est = cls(max_depth=3).fit(X, Y_CLS, sample_weight=weights)
    assert len(est.native_model_.classes_) == 3
    for a in qmv.tree_arrays(est):
        assert a["value"].shape[2] == 4
        assert np.all(a["value"][:, 0, 2] == 0)
    leaf = est.apply(X_ROUTE) if cls is qmv.QMVClassifier else None
    if leaf is not None:
        (a,) = qmv.tree_arrays(est)
        np.testing.assert_array_equal(a["value"][leaf, 0, :], est.predict_proba(X_ROUTE))


def test_public_refusals():
    with pytest.raises(NotFittedError):
        qmv.tree_arrays(qmv.GradientBoostingRegressor())
    with pytest.raises(TypeError, match="qmv estimator"):
        qmv.tree_arrays(fitted("tree classifier", False).native_model_)
