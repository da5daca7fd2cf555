import gc
import math
import weakref

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import qmv._qmv_native as native
from qmv._qmv_native import Node, QMVModel

MATRIX = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', writable=False]"
VECTOR = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"

# Eight rows, two features: depth 0 splits on feature 1, depth 1 on feature 0.
X8 = np.array([[12, 1], [14, 10], [2, 5], [6, 20], [11, 8], [9, 11], [13, 4], [20, 14]], dtype=float)
Y8 = np.array([1, 0, 1, 0, 1, 0, 0, 1], dtype=float)


def gini_tree(max_depth=3, **kw):
    return QMVModel("classification", "gini", max_depth, 2, 1, **kw)


def fitted(max_depth=2):
    m = gini_tree(max_depth)
    m.fit(X8, Y8)
    return m


def signature(obj):
    return [s[0] for s in obj.__nb_signature__]


def structure(node):
    """The whole tree below `node` as nested tuples."""
    if node.is_leaf:
        return ("leaf", node.indices, node.value, node.class_counts)
    return (node.split_feature, node.split_threshold, node.indices,
            structure(node.left), structure(node.right))


# --- registration and signatures ---------------------------------------------

def test_registration_order_puts_node_then_qmvmodel_first():
    names = [n for n in vars(native) if not n.startswith("__")]
    assert names[:2] == ["Node", "QMVModel"]


def test_node_members_and_signatures():
    members = [n for n in vars(Node) if not n.startswith("__")]
    assert members == ["is_leaf", "indices", "split_feature", "split_threshold", "value",
                       "class_counts", "left", "right"]
    expected = {
        "is_leaf": "bool", "indices": "list[int]", "split_feature": "int",
        "split_threshold": "float", "value": "float", "class_counts": "list[float]",
        "left": "qmv._qmv_native.Node", "right": "qmv._qmv_native.Node",
    }
    for name, result in expected.items():
        prop = vars(Node)[name]
        assert isinstance(prop, property) and prop.fset is None
        assert signature(prop.fget) == [f"def (self) -> {result}"]


def test_qmvmodel_members_and_signatures():
    members = [n for n in vars(QMVModel) if not n.startswith("__")]
    assert members == ["fit", "predict", "predict_proba", "classes_", "n_classes_",
                       "depth_features_", "depth_improvements_", "root"]
    args = ("task: str, criterion: str, max_depth: int, min_samples_split: int, "
            "min_samples_leaf: int, min_impurity_decrease: float = \\0")
    assert signature(QMVModel.__new__) == [
        "def __new__(arg: object, /) -> object",
        f"def __new__(cls: object, {args}) -> qmv._qmv_native.QMVModel",
    ]
    assert QMVModel.__new__.__nb_signature__[1][2] == (0.0,)
    assert signature(QMVModel.__init__) == [f"def __init__(self, {args}) -> None"]
    assert signature(QMVModel.fit) == [
        f"def fit(self, X: {MATRIX}, y: {VECTOR}, sample_weight: {VECTOR} | None = \\0) -> None"]
    assert QMVModel.fit.__nb_signature__[0][2] == (None,)
    assert signature(QMVModel.predict) == [f"def predict(self, X: {MATRIX}) -> list[float]"]
    assert signature(QMVModel.predict_proba) == [
        f"def predict_proba(self, X: {MATRIX}) -> list[list[float]]"]
    expected = {"classes_": "list[float]", "n_classes_": "int", "depth_features_": "dict",
                "depth_improvements_": "dict", "root": "qmv._qmv_native.Node"}
    for name, result in expected.items():
        prop = vars(QMVModel)[name]
        assert prop.fset is None
        assert signature(prop.fget) == [f"def (self) -> {result}"]


def test_no_docstrings():
    assert Node.__doc__ is None
    assert QMVModel.__doc__ is None


# --- construction ----------------------------------------------------------------

def test_keyword_construction_in_any_order_gives_the_same_model():
    a = QMVModel("classification", "gini", 3, 2, 1)
    b = QMVModel(min_samples_leaf=1, max_depth=3, criterion="gini", min_samples_split=2,
                 task="classification")
    c = QMVModel("classification", "gini", 3, 2, 1, min_impurity_decrease=0.0)
    for m in (a, b, c):
        m.fit(X8, Y8)
    assert structure(a.root) == structure(b.root) == structure(c.root)


@pytest.mark.parametrize("name", ["Gini", "gini ", "", "MSE"])
def test_unknown_criterion_is_a_value_error_from_new(name):
    with pytest.raises(ValueError) as e:
        QMVModel("classification", name, 3, 2, 1)
    assert str(e.value) == "Unknown criterion: " + name


@pytest.mark.parametrize("task", ["", "Classification", "classification ", "regression", "x"])
def test_any_other_task_string_builds_a_regressor(task):
    m = QMVModel(task, "mse", 2, 2, 1)
    m.fit(np.array([[1.0], [2.0], [3.0]]), np.array([1.0, 2.0, 6.0]))
    assert m.classes_ == []
    assert m.n_classes_ == 0
    assert m.predict_proba(np.array([[1.0]])) == [[]]


@pytest.mark.parametrize("args", [
    ("classification", "gini", 3.0, 2, 1),        # float for an int
    ("classification", "gini", 2 ** 31, 2, 1),    # out of 32-bit range
    ("classification", "gini", -2 ** 31 - 1, 2, 1),
    ("classification", "gini", None, 2, 1),
    (1, "gini", 3, 2, 1),                         # int for a str
    ("classification", "gini", 3, 2, 1, "0.1"),
])
def test_wrong_argument_kinds_raise_type_error(args):
    with pytest.raises(TypeError, match=r"__new__\(\): incompatible function arguments"):
        QMVModel(*args)


def test_bool_numpy_int_and_int_float_are_accepted():
    m = QMVModel("classification", "gini", True, np.int64(2), 1, 0)
    m.fit(X8, Y8)
    assert list(m.depth_features_) == [0]  # max_depth True is 1
    m = QMVModel("classification", "gini", 2, 2, 1, 1)  # int 1 is 1.0 > 0.125
    m.fit(X8, Y8)
    assert m.root.is_leaf
    m = QMVModel("classification", "gini", np.int64(3), 2, 1, np.float32(0.0))
    m.fit(X8, Y8)
    assert list(m.depth_features_) == [0, 1]


def test_missing_arguments_raise_type_error_from_init():
    with pytest.raises(TypeError, match="__init__"):
        QMVModel.__init__(QMVModel.__new__(QMVModel))
    with pytest.raises(TypeError):
        QMVModel()


def test_allocated_but_unconstructed_object_refuses_everything():
    bare = QMVModel.__new__(QMVModel)
    assert type(bare) is QMVModel
    with pytest.warns(RuntimeWarning):
        with pytest.raises(TypeError):
            bare.fit(X8, Y8)
    with pytest.warns(RuntimeWarning):
        with pytest.raises(TypeError):
            bare.root


def test_node_has_no_constructor():
    with pytest.raises(TypeError, match="Node: no constructor defined!"):
        Node()


def test_python_subclass_gets_instances_of_its_own_class():
    class Sub(QMVModel):
        def depth_count(self):
            return len(self.depth_features_)

    s = Sub("classification", "gini", 2, 2, 1)
    assert type(s) is Sub
    s.fit(X8, Y8)
    assert s.depth_count() == 2


# --- unfitted state, fit, fitted attributes ------------------------------------------

def test_unfitted_state():
    m = gini_tree()
    assert m.root is None
    assert m.classes_ == []
    assert m.n_classes_ == 0
    assert m.depth_features_ == {}
    assert m.depth_improvements_ == {}


def test_eight_row_tree_attributes():
    m = fitted()
    assert m.depth_features_ == {0: 1, 1: 0}
    assert m.depth_improvements_ == {0: 0.125, 1: 0.75}
    assert list(m.depth_features_) == list(m.depth_improvements_) == [0, 1]
    assert m.classes_ == [0.0, 1.0]
    assert m.n_classes_ == 2
    root = m.root
    assert isinstance(root, Node)
    assert (root.is_leaf, root.split_feature, root.split_threshold) == (False, 1, 9.0)
    assert root.indices == list(range(8))
    assert root.value == 0.0 and root.class_counts == []
    assert root.left.indices == [0, 2, 4, 6] and root.right.indices == [1, 3, 5, 7]
    assert (root.left.split_threshold, root.right.split_threshold) == (12.5, 17.0)
    assert m.predict(X8) == list(Y8)


def test_leaf_root_with_max_depth_zero():
    m = gini_tree(0)
    m.fit(X8, Y8)
    root = m.root
    assert root.is_leaf and root.left is None and root.right is None
    assert root.split_feature == -1
    assert root.indices == list(range(8))
    assert root.value == 1.0
    assert root.class_counts == [4.0, 4.0]
    assert m.depth_features_ == {}


def test_single_leaf_probabilities_and_classes():
    m = gini_tree(0)
    m.fit(np.zeros((3, 1)), np.array([2.0, 5.0, 5.0]))
    assert m.classes_ == [2.0, 5.0]
    assert m.predict(np.zeros((2, 1))) == [5.0, 5.0]
    assert m.predict_proba(np.zeros((1, 1))) == [[1 / 3, 2 / 3]]


def test_fit_returns_none_and_sample_weight_forms_agree():
    plain = gini_tree()
    assert plain.fit(X8, Y8) is None
    for call in (lambda m: m.fit(X8, Y8, None), lambda m: m.fit(X8, Y8, sample_weight=None),
                 lambda m: m.fit(X=X8, y=Y8), lambda m: m.fit(X8, Y8, np.ones(8))):
        m = gini_tree()
        call(m)
        assert structure(m.root) == structure(plain.root)


def test_weights_change_the_leaves():
    m = gini_tree(0)
    m.fit(X8, Y8, sample_weight=np.array([0, 1, 0, 1, 0, 1, 1, 0], dtype=float))
    assert m.root.value == 0.0
    assert m.root.class_counts == [4.0, 0.0]


def test_converted_inputs_give_the_same_model():
    rng = np.random.default_rng(0)
    X = rng.integers(0, 6, size=(40, 3)).astype(float)
    y = rng.integers(0, 3, size=40)
    ref = QMVModel("classification", "entropy", 4, 2, 1)
    ref.fit(X, y.astype(float))
    variants = [
        (X.astype(np.float32), y.astype(float)),
        (np.asfortranarray(X), y.astype(float)),
        (X, y),                       # integer targets
        (X[:, ::1][::1], y.astype(np.float32)),
    ]
    for Xv, yv in variants:
        m = QMVModel("classification", "entropy", 4, 2, 1)
        m.fit(Xv, yv)
        assert structure(m.root) == structure(ref.root)
        assert m.depth_improvements_ == ref.depth_improvements_
        assert m.predict(Xv) == ref.predict(X)


def test_strided_view_is_converted():
    X = np.repeat(X8, 2, axis=1)[:, ::2]  # non-contiguous columns
    m = fitted()
    assert m.predict(X) == m.predict(X8)


def test_read_only_arrays_are_accepted():
    X, y, w = X8.copy(), Y8.copy(), np.ones(8)
    for a in (X, y, w):
        a.setflags(write=False)
    m = gini_tree()
    m.fit(X, y, w)
    assert m.predict(X) == list(Y8)
    assert len(m.predict_proba(X)) == 8


@pytest.mark.parametrize("X, y", [
    (X8.tolist(), Y8),                 # nested list for X
    (X8, Y8.tolist()),                 # list for y
    (X8, Y8.reshape(-1, 1)),           # y with two dimensions
    (X8[:, 0], Y8),                    # X with one dimension
    (X8.astype(complex), Y8),          # complex is never converted
])
def test_wrong_array_kinds_raise_type_error(X, y):
    m = gini_tree()
    with pytest.raises(TypeError, match=r"fit\(\): incompatible function arguments"):
        m.fit(X, y)


def test_predict_refuses_non_arrays():
    m = fitted()
    with pytest.raises(TypeError):
        m.predict(X8.tolist())


def test_length_column_and_unfitted_errors_are_value_errors():
    m = gini_tree()
    with pytest.raises(ValueError, match="this model is not fitted yet"):
        m.predict(X8)
    with pytest.raises(ValueError, match="this model is not fitted yet"):
        m.predict_proba(X8)
    with pytest.raises(ValueError, match="^y has 7 values but X has 8 rows$"):
        m.fit(X8, Y8[:7])
    with pytest.raises(ValueError, match="^sample_weight has 9 values but X has 8 rows$"):
        m.fit(X8, Y8, np.ones(9))
    m.fit(X8, Y8)
    with pytest.raises(ValueError, match="^X has 1 columns but the model was fitted on 2$"):
        m.predict(X8[:, :1])
    with pytest.raises(ValueError):
        m.predict_proba(np.zeros((3, 0)))


def test_nan_label_refused_for_classification_only():
    y = Y8.copy()
    y[3] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        gini_tree().fit(X8, y)
    r = QMVModel("regression", "mse", 3, 2, 1)
    r.fit(X8, y)  # no special treatment, and no crash
    assert len(r.predict(X8)) == 8
    inf = np.array([np.inf, -np.inf] * 4)
    c = gini_tree()
    c.fit(X8, inf)
    assert c.classes_ == [-math.inf, math.inf]


def test_raising_fit_leaves_the_model_usable():
    m = fitted()
    before = structure(m.root)
    with pytest.raises(ValueError):
        m.fit(X8, Y8[:3])
    with pytest.raises(TypeError):
        m.fit(X8, Y8.tolist())
    assert structure(m.root) == before
    m.fit(X8[:4], Y8[:4])
    assert m.root.indices == [0, 1, 2, 3]


def test_regression_tree():
    X = np.array([[1.0], [2.0], [3.0], [4.0]])
    m = QMVModel("regression", "mse", 3, 2, 1)
    m.fit(X, np.array([0.0, 0.0, 10.0, 10.0]))
    assert m.predict(X) == [0.0, 0.0, 10.0, 10.0]
    assert m.depth_improvements_ == {0: 25.0}
    assert m.predict_proba(X) == [[], [], [], []]
    assert m.n_classes_ == 0


def test_results_are_fresh_copies():
    m = fitted()
    classes = m.classes_
    classes.append(9.0)
    pred = m.predict(X8)
    pred[0] = -1.0
    feats = m.depth_features_
    feats[5] = 5
    indices = m.root.indices
    indices.clear()
    assert m.classes_ == [0.0, 1.0]
    assert m.predict(X8)[0] == 1.0
    assert m.depth_features_ == {0: 1, 1: 0}
    assert m.root.indices == list(range(8))


def test_property_assignment_raises_attribute_error():
    m = fitted()
    for name in ("classes_", "n_classes_", "depth_features_", "depth_improvements_", "root"):
        with pytest.raises(AttributeError):
            setattr(m, name, None)
    with pytest.raises(AttributeError):
        m.anything = 1
    node = m.root
    for name in ("is_leaf", "indices", "split_feature", "split_threshold", "value",
                 "class_counts", "left", "right"):
        with pytest.raises(AttributeError):
            setattr(node, name, None)


# --- node objects and lifetimes -----------------------------------------------------

def test_same_pointer_same_object():
    m = fitted()
    assert m.root is m.root
    root = m.root
    assert root.left is root.left
    assert root.left.right is root.left.right
    leaf = root.left.left
    assert leaf.is_leaf and leaf.left is None and leaf.right is None


def test_node_keeps_its_model_alive():
    class Probe(QMVModel):  # a Python subclass can be weakly referenced
        pass

    m = Probe("classification", "gini", 2, 2, 1)
    m.fit(X8, Y8)
    alive = weakref.ref(m)
    leaf = m.root.left.right
    del m
    gc.collect()
    assert alive() is not None
    assert (leaf.is_leaf, leaf.indices) == (True, [6])  # readable
    del leaf
    gc.collect()
    assert alive() is None


def test_node_from_an_earlier_fit_keeps_showing_its_tree():
    m = fitted()
    old_root = m.root
    old_left = old_root.left
    old = structure(old_root)
    m.fit(np.array([[1.0], [2.0]]), np.array([3.0, 4.0]))
    m.fit(np.array([[1.0], [2.0], [3.0]]), np.array([3.0, 4.0, 4.0]))
    gc.collect()
    assert m.root is not old_root
    assert m.root.indices == [0, 1, 2]
    assert structure(old_root) == old
    assert old_left.indices == [0, 2, 4, 6]
    assert old_left.right.indices == [6]
    # A child read from the stale root after the refit belongs to the old tree too.
    del old_root
    gc.collect()
    assert old_left.split_threshold == 12.5


def test_child_outlives_everything_else():
    m = fitted()
    deep = m.root.right.left
    expected = (deep.indices, deep.value, deep.class_counts)
    del m
    gc.collect()
    assert (deep.indices, deep.value, deep.class_counts) == expected


# --- one feature: level-wise growth is ordinary greedy growth -------------------------

def leaf_of(model, x):
    node = model.root
    while not node.is_leaf:
        node = node.left if x <= node.split_threshold else node.right
    return node


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("depth", [1, 2, 3, 5, 8])
def test_one_feature_classifier_matches_sklearn(seed, depth):
    rng = np.random.default_rng(seed)
    n = 150
    X = rng.permutation(n).astype(float).reshape(-1, 1) + rng.uniform(0, 0.5, (n, 1))
    y = (rng.uniform(size=n) < 0.5 + 0.4 * np.sin(X[:, 0] / 15)).astype(float)
    ours = QMVModel("classification", "gini", depth, 2, 1)
    ours.fit(X, y)
    ref = DecisionTreeClassifier(max_depth=depth, random_state=0).fit(X, y)
    grid = np.linspace(X.min() - 1, X.max() + 1, 2000).reshape(-1, 1)
    for Q in (X, grid):
        proba = np.asarray(ours.predict_proba(Q))
        np.testing.assert_array_equal(proba, ref.predict_proba(Q))
        # Leaves with equal class weights predict the label of their lowest
        # training row; the reference predicts the lower class. Elsewhere the
        # predictions agree.
        ours_pred, ref_pred = np.asarray(ours.predict(Q)), ref.predict(Q)
        tied = proba[:, 0] == proba[:, 1]
        np.testing.assert_array_equal(ours_pred[~tied], ref_pred[~tied])
        for q, p in zip(Q[tied, 0], ours_pred[tied]):
            assert p == y[leaf_of(ours, q).indices[0]]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("depth", [1, 2, 4, 7])
def test_one_feature_regressor_matches_sklearn(seed, depth):
    rng = np.random.default_rng(100 + seed)
    n = 120
    X = rng.uniform(-3, 3, (n, 1))
    y = np.sin(2 * X[:, 0]) + rng.normal(0, 0.3, n)
    ours = QMVModel("regression", "mse", depth, 2, 1)
    ours.fit(X, y)
    ref = DecisionTreeRegressor(max_depth=depth, random_state=0).fit(X, y)
    grid = np.linspace(-3.5, 3.5, 2000).reshape(-1, 1)
    np.testing.assert_allclose(ours.predict(X), ref.predict(X), rtol=0, atol=1e-12)
    np.testing.assert_allclose(ours.predict(grid), ref.predict(grid), rtol=0, atol=1e-12)


# --- a tree that belongs to an ensemble ----------------------------------------------

def test_ensemble_tree_refuses_its_own_fit_but_reads_and_predicts():
    forest = native.RandomForestModel("classification", "gini", 2, 2, 1, 0.0, 3,
                                      native._max_features_all(), True, 1.0, False, 7, 1)
    forest.fit(X8, Y8)
    tree = forest.estimators_[0]
    assert isinstance(tree, QMVModel)
    before = structure(tree.root)
    with pytest.raises(ValueError, match="^this tree belongs to an ensemble; fit the ensemble instead$"):
        tree.fit(X8, Y8)
    assert structure(tree.root) == before
    assert tree.root is tree.root
    assert len(tree.predict(X8)) == 8
