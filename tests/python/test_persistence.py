"""Saving and loading fitted models: the native state module and the pickling
of the six estimators built on it."""

import copy
import os
import pickle
import subprocess
import sys
import textwrap

import joblib
import numpy as np
import pytest

from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)
from conftest import ALL, estimator_data, names
from qmv import _qmv_native as native
from qmv import _qmv_engine as state
from qmv._persistence import DEFAULT_DERIVED_ATTRS, NATIVE_STATE_KEY, dump_native, load_native

SETTINGS = {
    QMVClassifier: {"max_depth": 4},
    QMVRegressor: {"max_depth": 5, "criterion": "absolute_error"},
    RandomForestClassifier: {"n_estimators": 6, "max_depth": 4, "oob_score": True, "random_state": 3},
    RandomForestRegressor: {"n_estimators": 5, "max_depth": 4, "bootstrap": False,
                            "max_features": "sqrt", "random_state": 3},
    GradientBoostingClassifier: {"n_estimators": 8, "subsample": 0.7, "random_state": 3},
    GradientBoostingRegressor: {"n_estimators": 8, "loss": "huber", "reg_lambda": 0.5,
                                "n_iter_no_change": 3, "random_state": 3},
}


def data_for(cls, n_samples=160, n_features=7):
    # String labels exercise the estimators' label coding after loading.
    return estimator_data(cls, n_samples, n_features, seed=1, noise=0.3, labels=["ant", "bee", "cat"])


@pytest.fixture(scope="module", params=ALL, ids=names(ALL))
def fitted(request):
    cls = request.param
    X, y = data_for(cls)
    return cls(**SETTINGS[cls]).fit(X, y), X, y


def walk(node):
    """Every node property, depth first, as plain values."""
    out, stack = [], [node]
    while stack:
        n = stack.pop()
        if n is None:
            out.append(None)
            continue
        out.append((n.is_leaf, n.indices, n.split_feature, n.split_threshold, n.value,
                    n.class_counts))
        stack += [n.right, n.left]
    return out


def plain_attributes(est):
    # Views of the native model (boosting's estimators_ once read) are not
    # pickled but made again from the loaded model.
    return {k: v for k, v in vars(est).items() if k != "native_model_" and k not in DEFAULT_DERIVED_ATTRS}


def assert_same_estimator(a, b, X):
    assert type(a) is type(b)
    assert a.get_params() == b.get_params()
    np.testing.assert_equal(plain_attributes(b), plain_attributes(a))
    # The whole native model, settings, fitted attributes and nodes included.
    assert state.dump(b.native_model_) == state.dump(a.native_model_)
    np.testing.assert_array_equal(b.predict(X), a.predict(X))
    if hasattr(a, "predict_proba"):
        np.testing.assert_array_equal(b.predict_proba(X), a.predict_proba(X))
    if hasattr(a, "tree_"):
        assert walk(b.tree_) == walk(a.tree_)
    if hasattr(a, "feature_subsets_"):  # a forest
        assert len(b.estimators_) == len(a.estimators_)
        for ta, tb, cols in zip(a.native_model_.estimators_, b.native_model_.estimators_,
                                   a.feature_subsets_):
            assert walk(tb.root) == walk(ta.root)
            sub = np.ascontiguousarray(X[:, cols])
            assert tb.predict(sub) == ta.predict(sub)
    elif hasattr(a, "estimators_"):  # boosting: the loaded model's stage trees
        assert b.estimators_.shape == a.estimators_.shape
        for ma, mb in zip(a.estimators_.ravel(), b.estimators_.ravel()):
            assert walk(mb.tree_) == walk(ma.tree_)
            np.testing.assert_array_equal(mb.predict(X), ma.predict(X))


# ---------------------------------------------------------------------------
# The native state module


def native_models():
    rng = np.random.default_rng(4)
    X = rng.random((120, 5))
    y = (X[:, 0] + X[:, 2] > 1.0).astype(float) + (X[:, 1] > 0.7)
    tree = native.QMVModel("classification", "entropy", 4, 2, 1, 0.0)
    tree.fit(X, y)
    forest = native.RandomForestModel("regression", "mse", 3, 2, 1, 0.0, 4,
                                      native._max_features_int(3), True, 0.9, True, 5, 1)
    forest.fit(X, X[:, 0] * 2.0)
    boosting = native.GradientBoostingModel("classification", "log_loss", 2, 2, 1, 0.0, 5, 0.2,
                                            0.8, native._max_features_sqrt(), 0.1, 0, 1e-4, 0.0,
                                            0.0, 1.0, 0.5, 6, 1)
    boosting.fit(X, y)
    return X, {"tree": tree, "forest": forest, "boosting": boosting}


LOADERS = {"tree": state.load_tree, "forest": state.load_forest, "boosting": state.load_boosting}


def test_native_module_keeps_its_ten_registrations():
    public = sorted(n for n in dir(native) if not n.startswith("__"))
    assert public == sorted(["Node", "QMVModel", "MaxFeaturesSpec", "_max_features_sqrt",
                             "_max_features_log2", "_max_features_all", "_max_features_int",
                             "_max_features_float", "RandomForestModel", "GradientBoostingModel"])


def test_native_round_trip_of_each_kind():
    X, models = native_models()
    for kind, model in models.items():
        blob = state.dump(model)
        assert isinstance(blob, bytes)
        assert state.kind(blob) == kind
        loaded = LOADERS[kind](blob)
        assert type(loaded) is type(model)
        assert state.dump(loaded) == blob
        # The blob holds the model's arrays without its node and container
        # overheads; the loaded model sizes its arrays exactly.
        assert len(blob) <= state.nbytes(loaded) <= state.nbytes(model)
        assert loaded.predict(X) == model.predict(X)
        if kind != "forest":
            assert loaded.predict_proba(X) == model.predict_proba(X)
        assert loaded.classes_ == model.classes_
    forest = LOADERS["forest"](state.dump(models["forest"]))
    assert forest.feature_subsets_ == models["forest"].feature_subsets_
    assert forest.oob_score_ == models["forest"].oob_score_
    assert forest.feature_importances_ == models["forest"].feature_importances_
    # The loaded forest's trees are ordinary references into it.
    assert [walk(t.root) for t in forest.estimators_] == \
        [walk(t.root) for t in models["forest"].estimators_]
    boosting = LOADERS["boosting"](state.dump(models["boosting"]))
    assert boosting.train_score_ == models["boosting"].train_score_
    assert boosting.n_estimators_fitted_ == models["boosting"].n_estimators_fitted_


def test_a_forest_tree_saves_as_a_standalone_tree():
    X, models = native_models()
    member = models["forest"].estimators_[1]
    tree = state.load_tree(state.dump(member))
    assert walk(tree.root) == walk(member.root)
    # No longer part of an ensemble: it may be refitted on its own.
    tree.fit(X, X[:, 1])
    assert walk(member.root) != walk(tree.root)


def test_unfitted_models_round_trip():
    tree = native.QMVModel("regression", "mse", 3, 2, 1, 0.0)
    loaded = state.load_tree(state.dump(tree))
    assert loaded.root is None
    forest = native.RandomForestModel("classification", "gini", 3, 2, 1, 0.0, 4,
                                      native._max_features_sqrt(), True, 1.0, False, 1, 1)
    assert state.load_forest(state.dump(forest)).estimators_ == []


def test_native_refusals_are_value_errors():
    _, models = native_models()
    tree_blob = state.dump(models["tree"])
    cases = {
        "empty": b"",
        "garbage": b"not a saved model at all, only some bytes" * 3,
        "truncated": tree_blob[:-1],
        "trailing": tree_blob + b"\0",
        "flipped": tree_blob[:60] + bytes([tree_blob[60] ^ 1]) + tree_blob[61:],
    }
    for blob in cases.values():
        with pytest.raises(ValueError, match="invalid model state"):
            state.load_tree(blob)
    with pytest.raises(ValueError, match="holds a tree, not a random forest"):
        state.load_forest(tree_blob)
    with pytest.raises(ValueError, match="trailing bytes"):
        state.load_tree(state.reseal(tree_blob + b"\0"))
    # n_features, after the header (32 bytes), the settings (36 from version
    # 4, which adds max_bins) and the flags (1).
    columns = (2**63 + 5).to_bytes(8, "little")
    assert tree_blob[69:77] == (5).to_bytes(8, "little")
    with pytest.raises(ValueError, match="training matrix exceeds 32-bit columns"):
        state.load_tree(state.reseal(tree_blob[:69] + columns + tree_blob[77:]))
    with pytest.raises(TypeError):
        state.dump(native._max_features_sqrt())
    with pytest.raises(ValueError, match="unknown native model kind"):
        load_native("tensor", tree_blob)
    with pytest.raises(ValueError, match="bytes-like"):
        load_native("tree", 42)
    assert state.dump(load_native(*dump_native(models["tree"]))) == tree_blob


OLD_BLOBS = os.path.join(os.path.dirname(__file__), os.pardir, "data")


@pytest.mark.parametrize("version", [1, 2])
def test_format_version_and_older_blobs(version):
    # Trees that know their covers (every fit's) save as 7; trees without
    # them (loaded from older blobs) with split records as 6, boosting with a
    # weighted initial score as 5, binned models as 4, exact ones as 3.
    assert state.FORMAT_VERSION == 7
    _, models = native_models()
    versions = {k: int.from_bytes(state.dump(m)[8:12], "little") for k, m in models.items()}
    assert versions == {"tree": 7, "forest": 7, "boosting": 7}
    # Blobs written by older writers (version 1: see tests/cpp/test_state_v1.cpp;
    # version 2: dumped by the estimators of that build) load, and save again
    # as the same model, in the oldest version that holds it: without covers.
    for name, kind, cols in [("tree.bin", "tree", 3), ("forest.bin", "forest", 4 if version == 1 else 3),
                             ("boosting_regression.bin", "boosting", 3),
                             ("boosting_multiclass.bin", "boosting", 3)]:
        with open(os.path.join(OLD_BLOBS, f"state_v{version}", name), "rb") as f:
            old = f.read()
        assert int.from_bytes(old[8:12], "little") == version
        assert state.kind(old) == kind
        model = LOADERS[kind](old)
        new = state.dump(model)
        assert int.from_bytes(new[8:12], "little") == 3
        again = LOADERS[kind](new)
        assert state.dump(again) == new
        X = np.random.default_rng(1).random((50, cols))
        assert again.predict(X) == model.predict(X)
    with pytest.raises(ValueError, match="format version 8 is not supported"):
        blob = bytearray(state.dump(models["tree"]))
        blob[8] = 8
        state.load_tree(bytes(blob))


# ---------------------------------------------------------------------------
# Pickling the estimators


def _pickle5_out_of_band(est):
    buffers = []
    data = pickle.dumps(est, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


def _joblib(tmp_path, compress):
    def round_trip(est):
        path = tmp_path / f"est-{compress}.joblib"
        joblib.dump(est, path, compress=compress)
        return joblib.load(path)
    return round_trip


@pytest.mark.parametrize("how", ["pickle", "pickle5", "pickle5_oob", "pickle2", "joblib", "joblib_z",
                                 "deepcopy"])
def test_round_trip_gives_the_same_estimator(fitted, how, tmp_path, monkeypatch):
    est, X, y = fitted
    round_trip = {
        "pickle": lambda e: pickle.loads(pickle.dumps(e)),  # the default protocol
        "pickle5": lambda e: pickle.loads(pickle.dumps(e, protocol=5)),
        "pickle5_oob": _pickle5_out_of_band,
        "pickle2": lambda e: pickle.loads(pickle.dumps(e, protocol=2)),
        "joblib": _joblib(tmp_path, 0),
        "joblib_z": _joblib(tmp_path, 3),
        "deepcopy": copy.deepcopy,
    }[how]

    def no_refit(*args, **kwargs):
        raise AssertionError("loading must not fit")

    monkeypatch.setattr(type(est), "fit", no_refit)
    back = round_trip(est)
    monkeypatch.undo()
    assert back is not est
    assert back.native_model_ is not est.native_model_
    assert_same_estimator(est, back, X)
    # The copy is independent: refitting it leaves the original alone.
    before = state.dump(est.native_model_)
    back.fit(X[:90], y[:90])
    assert state.dump(est.native_model_) == before


def test_equal_models_save_to_equal_bytes_whatever_their_threads(fitted):
    est, X, y = fitted
    params = est.get_params()
    one = type(est)(**{**params, "n_jobs": 1}).fit(X, y)
    four = type(est)(**{**params, "n_jobs": 4}).fit(X, y)
    assert state.dump(one.native_model_) == state.dump(four.native_model_)
    # The estimators differ only in their own setting.
    four.set_params(n_jobs=1)
    assert pickle.dumps(one) == pickle.dumps(four)


def test_pickled_state_holds_no_native_object_and_no_training_data(fitted):
    est, X, y = fitted
    st = est.__getstate__()
    assert "native_model_" not in st
    assert "tree_" not in st and "estimators_" not in st
    kind, blob = st[NATIVE_STATE_KEY]["models"]["native_model_"]
    assert kind == {QMVClassifier: "tree", QMVRegressor: "tree"}.get(
        type(est), "forest" if hasattr(est, "feature_subsets_") else "boosting")
    data = pickle.dumps(est, protocol=5)
    for row in X[::7]:
        assert row.tobytes() not in data
    # The pickle is the saved model plus the small plain attributes, and the
    # saved model is about the size of the trees' own arrays.
    assert len(data) < len(blob) + 8_000
    trees = ([est.native_model_] if kind == "tree" else
             est.native_model_.estimators_ if kind == "forest" else None)
    if trees is not None:
        roots = [t.root for t in trees]
        nodes = [n for r in roots for n in _nodes(r)]
        arrays = sum(4 * len(n.indices) + 8 * len(n.class_counts) for n in nodes)
        assert len(blob) <= arrays + 40 * len(nodes) + 200 * len(roots) + 1_000


def _nodes(root):
    stack, out = [root], []
    while stack:
        n = stack.pop()
        if n is not None:
            out.append(n)
            stack += [n.left, n.right]
    return out


def test_unfitted_estimators_pickle_without_native_state():
    for cls in ALL:
        st = cls(**SETTINGS[cls]).__getstate__()
        assert NATIVE_STATE_KEY not in st
        back = pickle.loads(pickle.dumps(cls(**SETTINGS[cls])))
        assert back.get_params() == cls(**SETTINGS[cls]).get_params()


def _replace_blob(est, edit):
    st = est.__getstate__()
    packed = dict(st[NATIVE_STATE_KEY])
    models = dict(packed["models"])
    kind, blob = models["native_model_"]
    models["native_model_"] = edit(kind, blob)
    packed["models"] = models
    st[NATIVE_STATE_KEY] = packed
    return st


@pytest.mark.parametrize("edit", [
    lambda kind, blob: (kind, blob[:-3]),
    lambda kind, blob: (kind, blob[: len(blob) // 2]),
    lambda kind, blob: (kind, blob[:40] + bytes([blob[40] ^ 0x55]) + blob[41:]),
    lambda kind, blob: (kind, state.reseal(blob[:-8])),
    lambda kind, blob: ("tree" if kind != "tree" else "forest", blob),
    lambda kind, blob: ("nonsense", blob),
    lambda kind, blob: (kind, "text"),
], ids=["truncated", "half", "flipped", "resealed_tail", "wrong_kind", "unknown_kind",
        "not_bytes"])
def test_hostile_state_raises_value_error(fitted, edit):
    est, _, _ = fitted
    bad = _replace_blob(est, edit)
    fresh = type(est).__new__(type(est))
    with pytest.raises(ValueError):
        fresh.__setstate__(bad)


def test_corrupted_pickle_raises_value_error(fitted):
    est, _, _ = fitted
    blob = state.dump(est.native_model_)
    data = bytearray(pickle.dumps(est, protocol=5))
    at = bytes(data).find(blob)
    assert at >= 0
    data[at + len(blob) // 2] ^= 0x01
    with pytest.raises(ValueError, match="checksum"):
        pickle.loads(bytes(data))


_FUZZ_SCRIPT = textwrap.dedent("""
    import pickle, random, sys
    import numpy as np
    from sklearn.datasets import make_classification
    from qmv import QMVClassifier, RandomForestClassifier, GradientBoostingClassifier
    from qmv import _qmv_engine as state

    X, y = make_classification(n_samples=60, n_features=4, n_informative=3, n_redundant=0,
                               n_classes=3, random_state=0)
    ests = [QMVClassifier(max_depth=3).fit(X, y),
            RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0).fit(X, y),
            GradientBoostingClassifier(n_estimators=3, max_depth=2, random_state=0).fit(X, y)]
    loaders = [state.load_tree, state.load_forest, state.load_boosting]
    rng = random.Random(int(sys.argv[1]))
    refused = loaded = 0
    for round_ in range(int(sys.argv[2])):
        i = rng.randrange(3)
        blob = bytearray(state.dump(ests[i].native_model_))
        for _ in range(rng.randint(1, 6)):
            at = rng.randrange(32, len(blob))
            blob[at] = rng.choice([0, 0xFF, blob[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
        if rng.random() < 0.2:
            blob = blob[: rng.randrange(len(blob))]
        try:
            model = loaders[i](state.reseal(bytes(blob)) if len(blob) >= 32 else bytes(blob))
        except ValueError:
            refused += 1
            continue
        loaded += 1
        try:
            model.predict(X)
        except ValueError:
            pass
        loaders[i](state.dump(model))
    # Flips inside whole estimator pickles: whatever pickle makes of them,
    # the interpreter survives.
    for _ in range(200):
        data = bytearray(pickle.dumps(ests[rng.randrange(3)], protocol=5))
        at = rng.randrange(len(data) // 2, len(data) - 40)
        data[at] ^= 1 << rng.randrange(8)
        try:
            pickle.loads(bytes(data))
        except Exception:
            pass
    print("survived", refused, loaded)
""")


def test_random_mutations_never_crash_the_interpreter():
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", _FUZZ_SCRIPT, "11", "3000"], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    words = proc.stdout.split()
    assert words[0] == "survived"
    refused, loaded = int(words[1]), int(words[2])
    assert refused + loaded == 3000
    assert refused > 0


@pytest.mark.parametrize("keep_rows", [False, True])
def test_a_tree_thousands_of_levels_deep_pickles(keep_rows):
    # 6000 alternating labels on 0..5999 grow a chain of thousands of levels.
    X = np.arange(6000, dtype=np.float64).reshape(-1, 1)
    y = np.arange(6000) % 2
    est = QMVClassifier(max_depth=10000, keep_training_rows=keep_rows).fit(X, y)
    assert len(est.depth_features_) > 4096
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.predict(X), est.predict(X))
    np.testing.assert_array_equal(back.apply(X), est.apply(X))
    assert (back.tree_.indices == list(range(6000))) == keep_rows
