"""Every model of the kept table is fitted, saved and predicts exactly as
when the table was written: a restructured fit or prediction path must not
change a bit (see golden_models.py)."""

import warnings

import numpy as np
import pytest

from golden_models import CASES, DATA_FILE, OLDER, _data, inputs, outputs
from qmv import _qmv_engine
from qmv._persistence import dump_native, load_native

KEPT = np.load(DATA_FILE)


def kept(case):
    prefix = f"{case}/"
    return {k[len(prefix):]: KEPT[k] for k in KEPT.files if k.startswith(prefix)}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_fit_gives_the_kept_model_and_predictions(case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a few OOB rows of small forests
        model = CASES[case]()
    now = outputs(case, model)
    before = kept(case)
    assert sorted(now) == sorted(before)
    for name in before:
        np.testing.assert_array_equal(now[name], before[name], err_msg=f"{case}: {name}")


@pytest.mark.parametrize("case", sorted(c for c in CASES if c.startswith("native_")))
def test_a_kept_saved_state_loads_and_predicts_as_kept(case):
    before = kept(case)
    kind = {"native_tree": "tree", "native_forest": "forest", "native_boosting": "boosting"}[case]
    model = load_native(kind, before["blob"].tobytes())
    X, _, _ = _data("regression" if case == "native_forest" else "classification")
    X = X if case == "native_forest" else np.nan_to_num(X)
    np.testing.assert_array_equal(np.asarray(model.predict(X)), before["predict"])


# What a blob without covers cannot know: the arrays read it from the nodes.
COVERS = ("n_node_samples", "weighted_n_node_samples", "value")


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_kept_blob_of_an_older_format_loads_as_the_model_without_its_covers(case):
    older = KEPT[f"{OLDER}{case}/blob"].tobytes()
    current = kept(case)["blob"].tobytes()
    version = int.from_bytes(older[8:12], "little")
    assert version < 7 and int.from_bytes(current[8:12], "little") == 7
    kind = _qmv_engine.kind(older)
    model, now = load_native(kind, older), load_native(kind, current)
    # It saves again in its own version, to the same bytes.
    assert dump_native(model)[1] == older
    _, X = inputs(case)
    np.testing.assert_array_equal(np.asarray(model.predict(X)), np.asarray(now.predict(X)))
    trees, now_trees = _qmv_engine.tree_arrays(model), _qmv_engine.tree_arrays(now)
    assert len(trees) == len(now_trees)
    for a, b in zip(trees, now_trees):
        for name in set(a) - set(COVERS):
            np.testing.assert_array_equal(a[name], b[name], err_msg=name)
        # The native models kept their row lists, which count what the fit
        # counted; the estimators' did not, and nothing is known of their
        # rows, nor of a regression tree's weights or split nodes' values.
        rows_kept = a["n_node_samples"][0] >= 0
        assert case.startswith("native_") == rows_kept
        if rows_kept:
            np.testing.assert_array_equal(a["n_node_samples"], b["n_node_samples"])
        else:
            assert np.all(a["n_node_samples"] == -1) and np.all(b["n_node_samples"] > 0)
        leaf = a["children_left"] < 0
        np.testing.assert_array_equal(a["value"][leaf], b["value"][leaf])
        if a["value"].shape[2] > 1:  # classification: the class counts'
            np.testing.assert_array_equal(a["value"], b["value"])
            np.testing.assert_allclose(a["weighted_n_node_samples"], b["weighted_n_node_samples"], rtol=1e-13)
        else:
            assert np.all(np.isnan(a["weighted_n_node_samples"]))
            assert np.all(np.isnan(a["value"][~leaf]) != rows_kept)
