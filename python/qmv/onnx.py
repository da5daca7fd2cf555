"""Fitted qmv estimators as ONNX models, to be served by onnxruntime or any
other runtime of the ``ai.onnx.ml`` operators.

Every model is built on the ``TreeEnsemble`` operator of ``ai.onnx.ml``
opset 5, which takes double tensors: the thresholds, the leaf values and
the sums are float64 as in qmv, so that a row takes the path it takes in
qmv and its scores differ from qmv's by the order of the additions only. A
float32 input (when the sample given is float32) is cast to float64 first,
as qmv's estimators cast it, and the outputs back to float32. Missing values
go where each split sends them (``nodes_missing_value_tracks_true``).

A classifier's model has two outputs as scikit-learn's converters give them
without a ZipMap: ``label`` (the labels of ``classes_``: int64 for integer
and boolean labels, strings, or float64 for other numbers) and
``probabilities`` (one column per entry of ``classes_``). A regressor's has
one, ``variable``, of shape (n, 1).

Importing this module also registers the six estimators with skl2onnx,
where skl2onnx can be imported, so that ``skl2onnx.to_onnx`` converts
pipelines that hold them.
"""

import numpy as np
from sklearn.utils.validation import check_is_fitted

try:
    import onnx
    from onnx import TensorProto, helper, numpy_helper
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "qmv.onnx needs the onnx package, which is not installed: pip install onnx "
        "(onnxruntime runs the models: pip install onnxruntime; or pip install 'qmv[onnx]')."
    ) from error

from . import _qmv_engine
from ._boosting import GradientBoostingClassifier, GradientBoostingRegressor
from ._forest import RandomForestClassifier, RandomForestRegressor
from ._tree import QMVClassifier, QMVRegressor
from ._tree_arrays import tree_arrays

__all__ = ["to_onnx"]

# The operator sets the models import: ai.onnx.ml 5 has TreeEnsemble; the
# default domain's 21 came with it (onnx 1.16). With ml_opset=3, the older
# TreeEnsembleRegressor and the sets of onnx 1.12 (which onnxruntime has run
# since 1.12).
ML_OPSET = 5
OPSET = 21
IR_VERSION = 10
LEGACY_OPSETS = {"ml": 3, "main": 17, "ir": 8}


class _Graph:
    """Nodes and constants of a graph under construction; ``unique(hint)``
    names every value (a counter of its own, or skl2onnx's scope)."""

    # Every value computed is float64.
    dtype = np.float64

    def __init__(self, unique, ml_opset=None, opset=None):
        self.unique = unique
        self.ml_opset = ML_OPSET if ml_opset is None else ml_opset
        self.opset = OPSET if opset is None else opset
        self.nodes = []
        self.initializers = []

    def constant(self, values, hint="c"):
        name = self.unique(hint)
        self.initializers.append(numpy_helper.from_array(np.asarray(values), name))
        return name

    def op(self, op_type, inputs, hint=None, domain="", **attributes):
        output = self.unique(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [output], name=self.unique(op_type),
                                           domain=domain, **attributes))
        return output

    def rename(self, value, output):
        """Give ``value`` the name ``output`` (an Identity node)."""
        self.nodes.append(helper.make_node("Identity", [value], [output], name=self.unique("Identity")))


class _Ensemble:
    """The trees of one tree-ensemble node, each as the arrays of
    ``qmv.tree_arrays`` with the weights its leaves add to which targets."""

    def __init__(self):
        self.trees = []  # (arrays, [(target, weight per node), ...])

    def add(self, a, weights):
        """Tree ``a`` whose leaves add ``weights[target]`` (one entry per
        node; the leaves' are read) to each target of the dict."""
        self.trees.append((a, [(k, np.asarray(w, dtype=np.float64)) for k, w in weights.items()]))

    def node(self, graph, X, n_targets):
        """The ensemble's node reading the float64 X; its float64 output, of
        shape (n, n_targets)."""
        if graph.ml_opset >= ML_OPSET:
            return self._tree_ensemble(graph, X, n_targets)
        return self._regressor(graph, X, n_targets)

    def _tree_ensemble(self, graph, X, n_targets):
        # TreeEnsemble lists split nodes and leaves apart, and a leaf adds to
        # one target: a tree adding to several is listed once per target.
        parts = {name: [] for name in ("features", "splits", "missing", "true_ids", "true_leaf",
                                       "false_ids", "false_leaf", "targets", "weights")}
        roots, n_nodes, n_leaves = [], 0, 0
        for a, weights in self.trees:
            left, right = a["children_left"], a["children_right"]
            split = left >= 0
            leaf = ~split
            for target, weight in weights:
                roots.append(n_nodes)
                # Split nodes and leaves numbered in preorder, after those of
                # the trees before.
                node_id = np.cumsum(split) - 1 + n_nodes
                leaf_id = np.cumsum(leaf) - 1 + n_leaves
                if split.any():
                    lefts, rights = left[split], right[split]
                    parts["features"].append(a["feature"][split])
                    parts["splits"].append(a["threshold"][split])
                    parts["missing"].append(a["missing_go_to_left"][split])
                    parts["true_leaf"].append(leaf[lefts])
                    parts["false_leaf"].append(leaf[rights])
                    parts["true_ids"].append(np.where(leaf[lefts], leaf_id[lefts], node_id[lefts]))
                    parts["false_ids"].append(np.where(leaf[rights], leaf_id[rights], node_id[rights]))
                    n_nodes += int(split.sum())
                else:
                    # A tree of one leaf: one split whose both sides are that leaf.
                    for name, value in (("features", 0), ("splits", 0.0), ("missing", 0), ("true_leaf", 1),
                                        ("false_leaf", 1), ("true_ids", n_leaves), ("false_ids", n_leaves)):
                        parts[name].append([value])
                    n_nodes += 1
                parts["targets"].append(np.full(int(leaf.sum()), target))
                parts["weights"].append(weight[leaf])
                n_leaves += int(leaf.sum())
        ints = {name: np.concatenate(parts[name]).astype(np.int64).tolist()
                for name in parts if name not in ("splits", "weights")}
        splits = np.concatenate(parts["splits"]).astype(np.float64)
        return graph.op(
            "TreeEnsemble",
            [X],
            hint="scores",
            domain="ai.onnx.ml",
            n_targets=int(n_targets),
            aggregate_function=1,  # SUM
            post_transform=0,  # NONE
            tree_roots=roots,
            nodes_featureids=ints["features"],
            nodes_splits=numpy_helper.from_array(splits),
            nodes_modes=numpy_helper.from_array(np.zeros(len(splits), dtype=np.uint8)),  # BRANCH_LEQ
            nodes_missing_value_tracks_true=ints["missing"],
            nodes_truenodeids=ints["true_ids"],
            nodes_trueleafs=ints["true_leaf"],
            nodes_falsenodeids=ints["false_ids"],
            nodes_falseleafs=ints["false_leaf"],
            leaf_targetids=ints["targets"],
            leaf_weights=numpy_helper.from_array(np.concatenate(parts["weights"]).astype(np.float64)),
        )

    def _regressor(self, graph, X, n_targets):
        # TreeEnsembleRegressor lists every node by tree and its own id, and
        # a leaf adds to as many targets as it has entries. It reads float64
        # thresholds and weights as tensors, but gives float32 sums.
        parts = {name: [] for name in ("tree", "id", "feature", "threshold", "mode", "true", "false", "missing",
                                       "target_tree", "target_node", "target", "weight")}
        for t, (a, weights) in enumerate(self.trees):
            n = len(a["children_left"])
            leaf = a["children_left"] < 0
            parts["tree"].append(np.full(n, t))
            parts["id"].append(np.arange(n))
            parts["feature"].append(np.where(leaf, 0, a["feature"]))
            parts["threshold"].append(np.where(leaf, 0.0, a["threshold"]))
            parts["mode"].extend(np.where(leaf, "LEAF", "BRANCH_LEQ").tolist())
            parts["true"].append(np.where(leaf, 0, a["children_left"]))
            parts["false"].append(np.where(leaf, 0, a["children_right"]))
            parts["missing"].append(a["missing_go_to_left"])
            leaves = np.flatnonzero(leaf)
            for target, weight in weights:
                parts["target_tree"].append(np.full(len(leaves), t))
                parts["target_node"].append(leaves)
                parts["target"].append(np.full(len(leaves), target))
                parts["weight"].append(weight[leaves])
        ints = {name: np.concatenate(parts[name]).astype(np.int64).tolist()
                for name in parts if name not in ("threshold", "mode", "weight")}
        scores = graph.op(
            "TreeEnsembleRegressor",
            [X],
            hint="scores32",
            domain="ai.onnx.ml",
            n_targets=int(n_targets),
            aggregate_function="SUM",
            post_transform="NONE",
            nodes_treeids=ints["tree"],
            nodes_nodeids=ints["id"],
            nodes_featureids=ints["feature"],
            nodes_values_as_tensor=numpy_helper.from_array(np.concatenate(parts["threshold"]).astype(np.float64)),
            nodes_modes=parts["mode"],
            nodes_truenodeids=ints["true"],
            nodes_falsenodeids=ints["false"],
            nodes_missing_value_tracks_true=ints["missing"],
            target_treeids=ints["target_tree"],
            target_nodeids=ints["target_node"],
            target_ids=ints["target"],
            target_weights_as_tensor=numpy_helper.from_array(np.concatenate(parts["weight"]).astype(np.float64)),
        )
        return graph.op("Cast", [scores], hint="scores", to=TensorProto.DOUBLE)


def _leaf_labels(native_tree, n_nodes):
    """A classification tree's leaf labels (the class codes its predictions
    give) at the node ids of its arrays, walked in preorder."""
    labels = np.zeros(n_nodes)
    stack, i = [native_tree.root], 0
    while stack:
        node = stack.pop()
        if node.is_leaf:
            labels[i] = node.value
        else:
            stack.append(node.right)
            stack.append(node.left)
        i += 1
    return labels


def _classes_constant(classes):
    """classes_ as the label output's tensor: int64, strings or float64."""
    classes = np.asarray(classes)
    if classes.dtype.kind in "biu":
        return classes.astype(np.int64)
    if classes.dtype.kind in "USO":
        if not all(isinstance(c, str) for c in classes.tolist()):
            raise ValueError("to_onnx converts classifiers whose labels are numbers or strings only.")
        return np.array([c.encode("utf-8") for c in classes.tolist()], dtype=object)
    if classes.dtype.kind == "f":
        return classes.astype(np.float64)
    raise ValueError(f"to_onnx cannot hold labels of dtype {classes.dtype}.")


def _label_type(classes):
    kind = _classes_constant(classes).dtype.kind
    return {"i": TensorProto.INT64, "O": TensorProto.STRING, "f": TensorProto.DOUBLE}[kind]


def _labels(graph, classes, index):
    """The labels at the int64 positions ``index`` (shape (n,))."""
    values = _classes_constant(classes)
    if values.dtype == object:
        table = graph.unique("classes")
        graph.initializers.append(helper.make_tensor(table, TensorProto.STRING, [len(values)], values.tolist()))
    else:
        table = graph.constant(values, "classes")
    return graph.op("Gather", [table, index], hint="label", axis=0)


def _scalar(graph, value, hint):
    return graph.constant(np.asarray([value], dtype=graph.dtype), hint)


def _flat_index(graph, value):
    """A (n, 1) column of class codes as int64 positions of shape (n,)."""
    as_int = graph.op("Cast", [value], hint="code", to=TensorProto.INT64)
    return graph.op("Reshape", [as_int, graph.constant(np.array([-1], dtype=np.int64), "shape")], hint="index")


def _tree_graph(est, fitted, graph, X):
    """Single trees and forests: the mean over the trees of their leaf
    values (a classifier's class fractions, with the labels); returns the
    outputs as (name, value) pairs."""
    arrays = tree_arrays(est)
    ensemble = _Ensemble()
    classifier = "classes_" in fitted
    single = isinstance(est, (QMVClassifier, QMVRegressor))
    n_classes = len(fitted["classes_"]) if classifier else 1
    for a in arrays:
        ensemble.add(a, {k: a["value"][:, 0, k] for k in range(n_classes)})
    targets = n_classes
    if classifier and single:
        # The label a single tree predicts is its leaf's own, which breaks
        # ties between equal class weights by the rows, not by class order.
        labels = _leaf_labels(fitted["native_model_"], len(arrays[0]["feature"]))
        ensemble.trees[0][1].append((n_classes, np.asarray(labels, dtype=np.float64)))
        targets += 1
    scores = ensemble.node(graph, X, targets)
    if not classifier:
        if not single:
            scores = graph.op("Div", [scores, _scalar(graph, len(arrays), "trees")], hint="mean")
        return [("variable", scores)]
    if single:
        proba = graph.op("Slice", [scores, graph.constant(np.array([0], dtype=np.int64), "start"),
                                   graph.constant(np.array([n_classes], dtype=np.int64), "end"),
                                   graph.constant(np.array([1], dtype=np.int64), "axis")], hint="proba")
        code = graph.op("Slice", [scores, graph.constant(np.array([n_classes], dtype=np.int64), "start"),
                                  graph.constant(np.array([n_classes + 1], dtype=np.int64), "end"),
                                  graph.constant(np.array([1], dtype=np.int64), "axis")], hint="code")
        index = _flat_index(graph, code)
    else:
        proba = graph.op("Div", [scores, _scalar(graph, len(arrays), "trees")], hint="proba")
        # The forest's label: the first class of the largest mean.
        index = graph.op("ArgMax", [proba], hint="index", axis=1, keepdims=0, select_last_index=0)
    return [("label", _labels(graph, fitted["classes_"], index)), ("probabilities", proba)]


def _boosting_graph(est, fitted, graph, X):
    """Boosting: the raw scores from the initial scores and the trees (the
    initial scores enter as one-leaf trees ahead of the stages, so that the
    sums are added in the model's order), then the link of the loss."""
    model = fitted["native_model_"]
    init = np.asarray(_qmv_engine.init_scores(model), dtype=np.float64)
    per_stage = len(init)
    ensemble = _Ensemble()
    for k, score in enumerate(init):
        ensemble.add(_ONE_LEAF, {k: [score]})
    for t, a in enumerate(tree_arrays(est)):
        ensemble.add(a, {t % per_stage: a["value"][:, 0, 0]})
    scores = ensemble.node(graph, X, per_stage)
    if "classes_" not in fitted:
        return [("variable", scores)]
    # The labels and columns of the native model's classes (classes_ less
    # those only rows of weight 0 had), spread over classes_ below.
    native = np.asarray(model.classes_, dtype=np.float64).astype(np.intp)
    classes = np.asarray(fitted["classes_"])[native]
    if per_stage == 1:
        # p = 1 / (1 + exp(-s)) as qmv computes it, and its label where p >= 0.5.
        one = _scalar(graph, 1.0, "one")
        p = graph.op("Div", [one, graph.op("Add", [one, graph.op("Exp", [graph.op("Neg", [scores])])])], hint="p")
        proba = graph.op("Concat", [graph.op("Sub", [one, p]), p], hint="proba", axis=1)
        positive = graph.op("GreaterOrEqual", [p, _scalar(graph, 0.5, "half")])
        index = _flat_index(graph, positive)
    else:
        # The softmax as qmv computes it: exp(s - max) over its sum.
        axes = graph.constant(np.array([1], dtype=np.int64), "axes")
        if graph.opset >= 18:
            top = graph.op("ReduceMax", [scores, axes], keepdims=1)
        else:  # the axes were an attribute before opset 18
            top = graph.op("ReduceMax", [scores], axes=[1], keepdims=1)
        e = graph.op("Exp", [graph.op("Sub", [scores, top])])
        total = graph.op("ReduceSum", [e, axes], keepdims=1)
        proba = graph.op("Div", [e, total], hint="proba")
        index = graph.op("ArgMax", [scores], hint="index", axis=1, keepdims=0, select_last_index=0)
    n_classes = len(fitted["classes_"])
    if len(native) != n_classes:
        spread = np.zeros((len(native), n_classes), dtype=graph.dtype)
        spread[np.arange(len(native)), native] = 1.0
        proba = graph.op("MatMul", [proba, graph.constant(spread, "spread")], hint="proba")
    return [("label", _labels(graph, classes, index)), ("probabilities", proba)]


_ONE_LEAF = {
    "children_left": np.array([-1]),
    "children_right": np.array([-1]),
    "feature": np.array([-2]),
    "threshold": np.array([-2.0]),
    "missing_go_to_left": np.array([0], dtype=np.uint8),
}

_SUPPORTED = (
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
    GradientBoostingClassifier,
    GradientBoostingRegressor,
)


def _checked(estimator):
    if not isinstance(estimator, _SUPPORTED):
        raise TypeError(
            "to_onnx converts fitted qmv estimators (QMVClassifier, QMVRegressor, the forests and "
            f"the boosting estimators), not {type(estimator).__name__}."
        )
    check_is_fitted(estimator)
    return dict(estimator.__dict__)


def _convert(estimator, fitted, graph, X, float32, names):
    """Add the estimator's nodes to ``graph``, from the input ``X`` to the
    outputs named ``names`` (label and probabilities, or the one value).
    A float32 input is cast to float64 first and the outputs but the label
    back to float32."""
    if float32:
        X = graph.op("Cast", [X], hint="x64", to=TensorProto.DOUBLE)
    boosting = isinstance(estimator, (GradientBoostingClassifier, GradientBoostingRegressor))
    outputs = (_boosting_graph if boosting else _tree_graph)(estimator, fitted, graph, X)
    for (kind, value), name in zip(outputs, names):
        if float32 and kind != "label":
            value = graph.op("Cast", [value], hint="x32", to=TensorProto.FLOAT)
        graph.rename(value, name)


def _sample_dtype(X_sample, n_features):
    """The input's element type from the sample (float32 stays float32,
    anything else is float64) after checking its width."""
    if hasattr(X_sample, "dtypes") and hasattr(X_sample, "to_numpy"):  # a DataFrame
        kinds = {np.dtype(d) for d in X_sample.dtypes}
        X_sample = X_sample.to_numpy(dtype=np.float32 if kinds == {np.dtype(np.float32)} else np.float64)
    X = np.asarray(X_sample)
    if X.ndim != 2:
        raise ValueError(f"X_sample must be two-dimensional, got shape {X.shape}.")
    if X.shape[1] != n_features:
        raise ValueError(f"X_sample has {X.shape[1]} columns, but the estimator was fitted on {n_features}.")
    if X.dtype.kind not in "biuf":
        raise ValueError(f"X_sample must hold numbers, got dtype {X.dtype}.")
    return np.float32 if X.dtype == np.float32 else np.float64


def to_onnx(estimator, X_sample, *, name=None, ml_opset=ML_OPSET):
    """A fitted estimator as an ONNX model of the ``ai.onnx.ml`` tree ensemble.

    Parameters
    ----------
    estimator : fitted qmv estimator
        QMVClassifier, QMVRegressor, RandomForestClassifier,
        RandomForestRegressor, GradientBoostingClassifier or
        GradientBoostingRegressor (or a tree of a forest's or a boosting
        estimator's ``estimators_``).
    X_sample : array-like of shape (n_samples, n_features_in_)
        Rows of the input the model will take: their column count must be
        the estimator's and their dtype sets the input's, float32 for
        float32 rows and float64 for any other numbers. None of the values
        is read.
    name : str, default=None
        The graph's name; the estimator's class name by default.
    ml_opset : {5, 3}, default=5
        The ``ai.onnx.ml`` operator set. 5: the ``TreeEnsemble`` operator,
        float64 throughout (onnxruntime 1.20 or later). 3: the older
        ``TreeEnsembleRegressor`` (with the default domain's opset 17, IR
        version 8; onnxruntime 1.12 or later), for runtimes without
        ``TreeEnsemble``: its thresholds and leaf values are still float64,
        so rows take qmv's paths, but it gives its sums as float32, so
        values and probabilities agree with qmv's to about 1e-7 relative
        and a class whose score ties another's only in float32 can take the
        label of the first of them.

    Returns
    -------
    model : onnx.ModelProto
        Input ``X`` of shape (n, n_features_in_). Classifiers: outputs
        ``label`` (shape (n,), the labels of ``classes_``) and
        ``probabilities`` (shape (n, n_classes_)); regressors: ``variable``
        (shape (n, 1)). With ml_opset=5 the model imports ``ai.onnx.ml``
        opset 5 and the default domain's opset 21.
    """
    if ml_opset not in (ML_OPSET, LEGACY_OPSETS["ml"]):
        raise ValueError(f"ml_opset must be 5 or 3, got {ml_opset!r}.")
    legacy = ml_opset != ML_OPSET
    opset = LEGACY_OPSETS["main"] if legacy else OPSET
    fitted = _checked(estimator)
    float32 = _sample_dtype(X_sample, fitted["n_features_in_"]) == np.float32
    elem = TensorProto.FLOAT if float32 else TensorProto.DOUBLE
    n_features = fitted["n_features_in_"]
    if "classes_" in fitted:
        n_classes = len(fitted["classes_"])
        declared = [
            helper.make_tensor_value_info("label", _label_type(fitted["classes_"]), [None]),
            helper.make_tensor_value_info("probabilities", elem, [None, n_classes]),
        ]
    else:
        declared = [helper.make_tensor_value_info("variable", elem, [None, 1])]
    counter = iter(range(1 << 62))
    graph = _Graph(lambda hint: f"{hint}_{next(counter)}", ml_opset, opset)
    _convert(estimator, fitted, graph, "X", float32, [d.name for d in declared])
    onnx_graph = helper.make_graph(
        graph.nodes,
        name or type(estimator).__name__,
        [helper.make_tensor_value_info("X", elem, [None, n_features])],
        declared,
        initializer=graph.initializers,
    )
    model = helper.make_model(
        onnx_graph,
        opset_imports=[helper.make_opsetid("", opset), helper.make_opsetid("ai.onnx.ml", ml_opset)],
        producer_name="qmv",
    )
    model.ir_version = LEGACY_OPSETS["ir"] if legacy else IR_VERSION
    onnx.checker.check_model(model)
    return model


# -- skl2onnx -------------------------------------------------------------


def _skl2onnx_shape(operator):
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, Int64TensorType, StringTensorType

    est = operator.raw_operator
    n = operator.inputs[0].get_first_dimension()
    elem = DoubleTensorType if isinstance(operator.inputs[0].type, DoubleTensorType) else FloatTensorType
    if "classes_" in est.__dict__:
        kind = _label_type(est.classes_)
        label = {TensorProto.INT64: Int64TensorType, TensorProto.STRING: StringTensorType,
                 TensorProto.DOUBLE: DoubleTensorType}[kind]
        operator.outputs[0].type = label(shape=[n])
        operator.outputs[1].type = elem(shape=[n, len(est.classes_)])
    else:
        operator.outputs[0].type = elem(shape=[n, 1])


def _skl2onnx_convert(scope, operator, container):
    from skl2onnx.common.data_types import DoubleTensorType

    est = operator.raw_operator
    fitted = _checked(est)
    float32 = not isinstance(operator.inputs[0].type, DoubleTensorType)
    # The newest tree operator that skl2onnx takes and the target opsets allow.
    from skl2onnx.common._topology import get_default_opset_for_domain

    ml_opset = min(container.target_opset_any_domain("ai.onnx.ml"), get_default_opset_for_domain("ai.onnx.ml"))
    ml_opset = ML_OPSET if ml_opset >= ML_OPSET else LEGACY_OPSETS["ml"]
    graph = _Graph(scope.get_unique_variable_name, ml_opset, container.target_opset)
    names = [variable.full_name for variable in operator.outputs]
    _convert(est, fitted, graph, operator.inputs[0].full_name, float32, names)
    for tensor in graph.initializers:
        container.initializers.append(tensor)
    for node in graph.nodes:
        attributes = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        version = graph.ml_opset if node.domain == "ai.onnx.ml" else None
        container.add_node(node.op_type, list(node.input), list(node.output), op_domain=node.domain,
                           op_version=version, name=node.name, **attributes)


def _register_skl2onnx():
    """Register the six estimators with skl2onnx, where it imports; whether
    they were."""
    try:
        from skl2onnx import update_registered_converter
    except Exception:  # not installed, or not importable beside this scikit-learn
        return False
    for cls in _SUPPORTED:
        options = {"zipmap": [True, False, "columns"], "nocl": [True, False]} if "Classifier" in cls.__name__ else None
        update_registered_converter(cls, f"Qmv{cls.__name__}", _skl2onnx_shape, _skl2onnx_convert,
                                    options=options, overwrite=True)
    return True


SKL2ONNX_REGISTERED = _register_skl2onnx()
