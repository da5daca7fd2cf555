"""Every model of the kept table is fitted, saved and predicts exactly as
when the table was written: a restructured fit or prediction path must not
change a bit (see golden_models.py)."""

import warnings

import numpy as np
import pytest

from golden_models import CASES, DATA_FILE, _data, outputs
from qmv._persistence import load_native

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
