"""Forest columns drawn per depth, and the new settings in saved models."""

import pickle

import numpy as np
import pytest
from sklearn.datasets import make_regression
from sklearn.model_selection import train_test_split

import qmv
from qmv import _qmv_engine as state
from qmv._persistence import dump_native

X, Y = make_regression(2000, 12, n_informative=6, noise=5, random_state=2)
XTR, XTE, YTR, YTE = train_test_split(X, Y, random_state=0)


def forest(**kw):
    kw = {"n_estimators": 20, "max_features": 0.33, "random_state": 1, **kw}
    return qmv.RandomForestRegressor(**kw)


def test_per_depth_draws_reach_the_informative_columns():
    per_tree = forest(max_features_per="tree").fit(XTR, YTR)
    per_depth = forest(max_features_per="depth").fit(XTR, YTR)
    assert all(len(s) == 3 for s in per_tree.feature_subsets_)  # floor(12 * 0.33)
    assert all(list(s) == list(range(12)) for s in per_depth.feature_subsets_)
    # A tree's depths choose among their own draws: more distinct features per tree.
    def distinct(est):
        return np.mean([len(set(t.depth_features_.values())) for t in est.estimators_])

    assert distinct(per_depth) > distinct(per_tree)
    assert per_depth.score(XTE, YTE) > per_tree.score(XTE, YTE) + 0.1


@pytest.mark.parametrize("classifier", [False, True])
def test_per_depth_forest_is_the_same_for_every_thread_count(classifier):
    y = (YTR > 0).astype(int) if classifier else YTR
    cls = qmv.RandomForestClassifier if classifier else qmv.RandomForestRegressor
    make = lambda jobs: cls(n_estimators=6, max_features_per="depth", random_state=3, n_jobs=jobs)
    one, many = make(1).fit(XTR, y), make(8).fit(XTR, y)
    predict = "predict_proba" if classifier else "predict"
    np.testing.assert_array_equal(getattr(one, predict)(XTE), getattr(many, predict)(XTE))
    np.testing.assert_array_equal(one.feature_importances_, many.feature_importances_)
    again = make(1).fit(XTR, y)
    np.testing.assert_array_equal(getattr(again, predict)(XTE), getattr(one, predict)(XTE))


def test_refused_setting():
    with pytest.raises(ValueError, match="max_features_per"):
        forest(max_features_per="node").fit(XTR, YTR)


# Offsets in the blob: 32 header bytes, then the settings; leaf_values ends
# the tree settings (bytes 28..31), max_features_per and the balanced_subsample
# byte the forest's (74..77, 78).
LEAF_VALUES_AT, PER_AT, SUBSAMPLE_AT = 32 + 28, 32 + 74, 32 + 78


@pytest.mark.parametrize(
    "make, offset, value",
    [
        (lambda: forest(max_features_per="depth"), PER_AT, 1),
        (lambda: forest(max_features_per="tree"), PER_AT, 0),
        (lambda: qmv.RandomForestClassifier(3, class_weight="balanced_subsample"), SUBSAMPLE_AT, 1),
        (lambda: qmv.RandomForestClassifier(3, class_weight="balanced"), SUBSAMPLE_AT, 0),
        (lambda: forest(criterion="absolute_error", n_estimators=3), LEAF_VALUES_AT, 1),
        (lambda: forest(criterion="absolute_error", n_estimators=3, leaf_values="mean"), LEAF_VALUES_AT, 0),
        (lambda: qmv.QMVRegressor(criterion="absolute_error", max_depth=4), LEAF_VALUES_AT, 1),
        (lambda: qmv.GradientBoostingRegressor(loss="huber", n_estimators=5), LEAF_VALUES_AT, 1),
        (lambda: qmv.GradientBoostingRegressor(loss="huber", n_estimators=5, leaf_values="mean"),
         LEAF_VALUES_AT, 0),
    ],
)
def test_saved_models_keep_the_new_settings(make, offset, value):
    est = make()
    est.fit(XTR, (YTR > 0).astype(int) if hasattr(est, "predict_proba") else YTR)
    kind, blob = dump_native(est.native_model_)
    width = 1 if offset == SUBSAMPLE_AT else 4
    if offset != LEAF_VALUES_AT and int.from_bytes(blob[8:12], "little") >= 4:
        offset += 4  # max_bins follows leaf_values from version 4 (a regressor's split means: 6)
    assert int.from_bytes(blob[offset:offset + width], "little") == value
    loaded = {"tree": state.load_tree, "forest": state.load_forest, "boosting": state.load_boosting}[kind](blob)
    assert state.dump(loaded) == blob
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.predict(XTE), est.predict(XTE))
