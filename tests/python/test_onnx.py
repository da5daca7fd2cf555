"""qmv.to_onnx: the six estimators through onnxruntime and back, with NaN
in X, two and three classes, string and boolean labels, float32 input,
classes only rows of weight 0 had, and what is refused."""

import subprocess
import sys

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

import qmv

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
import qmv.onnx  # noqa: E402
from qmv.onnx import to_onnx  # noqa: E402

rng = np.random.RandomState(3)
X = rng.normal(size=(300, 6))
X[rng.uniform(size=300) < 0.2, 0] = np.nan
X[rng.uniform(size=300) < 0.1, 3] = np.nan
Y_REG = X[:, 1] * 2 + np.sin(3 * X[:, 2]) + np.where(np.isnan(X[:, 0]), -3.0, X[:, 0])
Y3 = np.digitize(Y_REG, [-1.0, 0.5])
LABELS = {"two": Y3 > 0, "three": Y3, "strings": np.array(["low", "mid", "high"])[Y3]}
# Rows to predict: the training rows, rows far out, NaN in every column.
X_TEST = np.vstack([X, rng.normal(scale=3.0, size=(100, 6)), np.full((1, 6), np.nan)])
X_TEST[rng.uniform(size=len(X_TEST)) < 0.15, 2] = np.nan

SMALL = {
    qmv.QMVClassifier: dict(max_depth=5),
    qmv.QMVRegressor: dict(max_depth=6),
    qmv.RandomForestClassifier: dict(n_estimators=8, max_depth=6, random_state=0),
    qmv.RandomForestRegressor: dict(n_estimators=8, max_depth=6, random_state=0),
    qmv.GradientBoostingClassifier: dict(n_estimators=15, max_depth=3, max_features=0.7, random_state=0),
    qmv.GradientBoostingRegressor: dict(n_estimators=25, reg_lambda=0.5, reg_alpha=0.01, max_features=0.7,
                                        random_state=0),
}
CLASSIFIERS = [qmv.QMVClassifier, qmv.RandomForestClassifier, qmv.GradientBoostingClassifier]
REGRESSORS = [qmv.QMVRegressor, qmv.RandomForestRegressor, qmv.GradientBoostingRegressor]


def run(model, X):
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, {"X": X})


def check_classifier(est, model, X):
    label, proba = run(model, X)
    expected = est.predict(X)
    if expected.dtype.kind in "US":
        label = label.astype(str)
    np.testing.assert_array_equal(label, expected)
    tol = 1e-6 if X.dtype == np.float32 else 1e-12
    np.testing.assert_allclose(proba, est.predict_proba(X), rtol=0, atol=tol)


@pytest.mark.parametrize("labels", LABELS)
@pytest.mark.parametrize("cls", CLASSIFIERS, ids=lambda c: c.__name__)
def test_classifiers_give_qmv_labels_and_probabilities(cls, labels):
    est = cls(**SMALL[cls]).fit(X, LABELS[labels])
    model = to_onnx(est, X[:1])
    # The splits send NaN to both sides here, so the round trip shows that
    # the operator sends them where qmv does.
    sides = np.concatenate([a["missing_go_to_left"] for a in qmv.tree_arrays(est)])
    assert sides.any() and not sides.all()
    check_classifier(est, model, X_TEST)
    label_type = model.graph.output[0].type.tensor_type.elem_type
    assert label_type == (onnx.TensorProto.STRING if labels == "strings" else onnx.TensorProto.INT64)


@pytest.mark.parametrize("cls", REGRESSORS, ids=lambda c: c.__name__)
def test_regressors_give_qmv_predictions(cls):
    est = cls(**SMALL[cls]).fit(X, Y_REG)
    (out,) = run(to_onnx(est, X[:1]), X_TEST)
    assert out.shape == (len(X_TEST), 1)
    np.testing.assert_allclose(out[:, 0], est.predict(X_TEST), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS, ids=lambda c: c.__name__)
def test_float32_input_routes_rows_as_qmv(cls):
    y = LABELS["three"] if cls in CLASSIFIERS else Y_REG
    est = cls(**SMALL[cls]).fit(X, y)
    X32 = X_TEST.astype(np.float32)
    model = to_onnx(est, X32[:1])
    assert model.graph.input[0].type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    if cls in CLASSIFIERS:
        check_classifier(est, model, X32)
    else:
        (out,) = run(model, X32)
        assert out.dtype == np.float32
        np.testing.assert_allclose(out[:, 0], est.predict(X32), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("cls", CLASSIFIERS, ids=lambda c: c.__name__)
def test_a_class_of_rows_of_weight_zero_gets_its_column(cls):
    # classes_ has "mid", which the native model never saw: its column of
    # probabilities is 0 and no row gets its label.
    y = LABELS["strings"]
    weights = np.where(y == "mid", 0.0, 1.0)
    est = cls(**SMALL[cls]).fit(X, y, sample_weight=weights)
    assert len(est.native_model_.classes_) < len(est.classes_)
    check_classifier(est, to_onnx(est, X[:1]), X_TEST)


@pytest.mark.parametrize(
    "make",
    [
        lambda: qmv.GradientBoostingClassifier(n_estimators=0).fit(X, LABELS["three"]),
        lambda: qmv.GradientBoostingRegressor(n_estimators=0).fit(X, Y_REG),
        lambda: qmv.QMVClassifier(max_depth=0).fit(X, LABELS["two"]),
        lambda: qmv.RandomForestClassifier(n_estimators=3, random_state=1).fit(X, LABELS["three"]).estimators_[1],
        lambda: qmv.GradientBoostingRegressor(n_estimators=4, max_features=0.5).fit(X, Y_REG).estimators_[2, 0],
    ],
    ids=["no stages", "no stages, regression", "one leaf", "forest member", "boosting member"],
)
def test_edge_models(make):
    est = make()
    model = to_onnx(est, X[:1])
    if hasattr(est, "classes_"):
        check_classifier(est, model, X_TEST)
    else:
        (out,) = run(model, X_TEST)
        np.testing.assert_allclose(out[:, 0], est.predict(X_TEST), rtol=1e-12, atol=1e-12)


def test_the_model_is_the_tree_ensemble_of_doubles():
    est = qmv.RandomForestRegressor(n_estimators=3, random_state=0).fit(X, Y_REG)
    model = to_onnx(est, X[:1], name="forest")
    onnx.checker.check_model(model, full_check=True)
    assert model.graph.name == "forest"
    assert {o.domain: o.version for o in model.opset_import}["ai.onnx.ml"] == 5
    (ensemble,) = [n for n in model.graph.node if n.op_type == "TreeEnsemble"]
    splits = next(a for a in ensemble.attribute if a.name == "nodes_splits")
    assert splits.t.data_type == onnx.TensorProto.DOUBLE
    assert model.graph.input[0].type.tensor_type.elem_type == onnx.TensorProto.DOUBLE
    assert qmv.to_onnx(est, X[:1]).SerializeToString() == to_onnx(est, X[:1]).SerializeToString()


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS, ids=lambda c: c.__name__)
def test_the_older_operator_set_routes_rows_alike_and_sums_in_float32(cls):
    y = LABELS["three"] if cls in CLASSIFIERS else Y_REG
    est = cls(**SMALL[cls]).fit(X, y)
    model = to_onnx(est, X[:1], ml_opset=3)
    assert {o.domain: o.version for o in model.opset_import}["ai.onnx.ml"] == 3
    assert "TreeEnsembleRegressor" in {n.op_type for n in model.graph.node}
    if cls in CLASSIFIERS:
        label, proba = run(model, X_TEST)
        np.testing.assert_array_equal(label, est.predict(X_TEST))
        np.testing.assert_allclose(proba, est.predict_proba(X_TEST), rtol=0, atol=1e-6)
    else:
        (out,) = run(model, X_TEST)
        np.testing.assert_allclose(out[:, 0], est.predict(X_TEST), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda: to_onnx(qmv.QMVRegressor(), X), NotFittedError, "not fitted"),
        (lambda: to_onnx(LinearRegression().fit(X[:, 1:2], Y_REG), X), TypeError, "LinearRegression"),
        (lambda: to_onnx(qmv.QMVRegressor(max_depth=2).fit(X, Y_REG), X[:, :4]), ValueError, "4 columns"),
        (lambda: to_onnx(qmv.QMVRegressor(max_depth=2).fit(X, Y_REG), X[0]), ValueError, "two-dimensional"),
        (lambda: to_onnx(qmv.QMVRegressor(max_depth=2).fit(X, Y_REG), X, ml_opset=4), ValueError, "ml_opset"),
    ],
    ids=["unfitted", "not qmv", "width", "one row", "opset"],
)
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_without_onnx_the_import_error_names_the_package():
    code = "import sys; sys.modules['onnx'] = None\nimport qmv.onnx"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0
    assert "ImportError" in result.stderr and "pip install onnx" in result.stderr


@pytest.mark.skipif(not qmv.onnx.SKL2ONNX_REGISTERED, reason="skl2onnx does not import beside this scikit-learn")
@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float32", "float64"])
def test_skl2onnx_converts_pipelines_holding_qmv_estimators(cls, dtype):
    from skl2onnx import to_onnx as skl2onnx_to_onnx
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    # A transformer whose ONNX form is exact (skl2onnx computes a scaler's
    # arithmetic in float32, which moves rows across thresholds).
    y = LABELS["strings"] if cls in CLASSIFIERS else Y_REG
    est = cls(**SMALL[cls])
    pipe = make_pipeline(FunctionTransformer(), est).fit(X, y)
    options = {id(est): {"zipmap": False}} if cls in CLASSIFIERS else None
    model = skl2onnx_to_onnx(pipe, X[:1].astype(dtype), options=options)
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    out = session.run(None, {session.get_inputs()[0].name: X_TEST.astype(dtype)})
    X_in = X_TEST.astype(dtype)
    if cls in CLASSIFIERS:
        np.testing.assert_array_equal(out[0], pipe.predict(X_in))
        np.testing.assert_allclose(out[1], pipe.predict_proba(X_in), rtol=0, atol=1e-6)
    else:
        np.testing.assert_allclose(out[0][:, 0], pipe.predict(X_in), rtol=1e-6, atol=1e-6)
