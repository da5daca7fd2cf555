"""A table of fitted models whose saved states and predictions are kept as
test data, so that a restructuring of the fit or the prediction code shows
at once if it changed a single bit of any of them.

Run as a script to write the data anew (only when a change of the models is
intended, and say so in the commit):

    .venv/bin/python tests/python/golden_models.py

Beside them are kept, under ``older/``, the blobs the same models saved to
before the saved format last grew (format 6 and older, without the nodes'
covers): a rewrite carries them over as they are, and they must still load
as the same models.
"""

import pathlib

import numpy as np
from sklearn.datasets import make_classification, make_regression

import qmv
from qmv import _qmv_native as native
from qmv._persistence import dump_native

DATA_FILE = pathlib.Path(__file__).parent / "data" / "golden_models.npz"
OLDER = "older/"


# The inputs are kept beside the outputs, so that the table does not depend
# on the data generators of the scikit-learn release installed.
_INPUTS = {}


def _data(task, n_classes=3, seed=0):
    key = f"input/{task}-{n_classes}-{seed}"
    if not _INPUTS and DATA_FILE.exists() and __name__ != "__main__":
        with np.load(DATA_FILE) as kept:
            _INPUTS.update({k: kept[k] for k in kept.files if k.startswith("input/")})
    if f"{key}/X" in _INPUTS:
        return tuple(_INPUTS[f"{key}/{name}"].copy() for name in ("X", "y", "w"))
    X, y, w = _generated(task, n_classes, seed)
    _INPUTS.update({f"{key}/X": X, f"{key}/y": y, f"{key}/w": w})
    return X, y, w


def _generated(task, n_classes, seed):
    if task == "classification":
        X, y = make_classification(n_samples=300, n_features=6, n_informative=4, n_redundant=0,
                                   n_classes=n_classes, random_state=seed)
    else:
        X, y = make_regression(n_samples=300, n_features=6, noise=0.5, random_state=seed)
    X = X.copy()
    rng = np.random.RandomState(seed + 1)
    X[rng.uniform(size=X.shape) < 0.08] = np.nan  # missing values in every column
    w = rng.uniform(0.2, 3.0, size=len(y))
    return X, y, w


def _fit(make, task, weighted=False, n_classes=3, warm=None):
    X, y, w = _data(task, n_classes)
    est = make()
    est.fit(X, y, sample_weight=w if weighted else None)
    if warm is not None:
        est.set_params(warm_start=True, **warm)
        est.fit(X, y, sample_weight=w if weighted else None)
    return est


def _native(model_factory, task, weighted=False):
    X, y, w = _data(task, n_classes=2)
    model = model_factory(task)
    model.fit(X if task == "regression" else np.nan_to_num(X), y.astype(np.float64),
              w if weighted else None)
    return model


SMALL = dict(random_state=0, n_jobs=2)
# The kept forests draw their columns per tree and search exactly, as the
# defaults did when the table was written.
FOREST = dict(SMALL, max_features_per="tree", max_bins=None)
# Boosting's kept models start from the native, unweighted initial score,
# with the former defaults' trees and search.
BOOSTING = dict(SMALL, weighted_initial_score=False, max_depth=3, min_samples_leaf=1, max_bins=None)
CASES = {
    "tree_classifier": lambda: _fit(lambda: qmv.QMVClassifier(max_depth=5), "classification"),
    "tree_classifier_weighted_class_weight": lambda: _fit(
        lambda: qmv.QMVClassifier(max_depth=4, class_weight="balanced", missing="right"),
        "classification", weighted=True),
    "tree_regressor_mae": lambda: _fit(
        lambda: qmv.QMVRegressor(max_depth=4, criterion="absolute_error"), "regression"),
    "tree_regressor_weighted": lambda: _fit(lambda: qmv.QMVRegressor(max_depth=6), "regression",
                                           weighted=True),
    "forest_classifier": lambda: _fit(
        lambda: qmv.RandomForestClassifier(n_estimators=6, max_depth=5, oob_score=True, **FOREST),
        "classification"),
    "forest_classifier_balanced_subsample": lambda: _fit(
        lambda: qmv.RandomForestClassifier(n_estimators=5, max_depth=4,
                                           class_weight="balanced_subsample", **FOREST),
        "classification", weighted=True),
    "forest_regressor_warm": lambda: _fit(
        lambda: qmv.RandomForestRegressor(n_estimators=3, max_depth=5, max_features=0.5, **FOREST),
        "regression", weighted=True, warm={"n_estimators": 6}),
    "boosting_classifier": lambda: _fit(
        lambda: qmv.GradientBoostingClassifier(n_estimators=8, subsample=0.8, learning_rate=0.1, **BOOSTING),
        "classification"),
    "boosting_classifier_binary_weighted": lambda: _fit(
        lambda: qmv.GradientBoostingClassifier(n_estimators=8, class_weight={0: 2.0}, learning_rate=0.1,
                                               **BOOSTING),
        "classification", weighted=True, n_classes=2),
    "boosting_classifier_early_stopping": lambda: _fit(
        lambda: qmv.GradientBoostingClassifier(n_estimators=30, n_iter_no_change=3, keep_stages="all",
                                               learning_rate=0.1, **BOOSTING),
        "classification", n_classes=2),
    "boosting_regressor_huber_warm": lambda: _fit(
        lambda: qmv.GradientBoostingRegressor(n_estimators=5, loss="huber", max_features=0.5,
                                              **BOOSTING),
        "regression", weighted=True, warm={"n_estimators": 9}),
    "boosting_regressor_quantile_mean_leaves": lambda: _fit(
        lambda: qmv.GradientBoostingRegressor(n_estimators=6, loss="quantile", leaf_values="mean",
                                              **BOOSTING),
        "regression"),
    "native_tree": lambda: _native(lambda task: native.QMVModel(task, "gini", 4, 2, 1, 0.0),
                                   "classification"),
    "native_forest": lambda: _native(
        lambda task: native.RandomForestModel(
            task, "mse", 4, 2, 1, 0.0, 5, native._max_features_sqrt(), True, 1.0, True, 0, 2),
        "regression", weighted=True),
    "native_boosting": lambda: _native(
        lambda task: native.GradientBoostingModel(
            task, "log_loss", 3, 2, 1, 0.0, 6, 0.1, 0.9, native._max_features_all(), 0.1, 0,
            1e-4, 0.0, 0.0, 1.0, 0.9, 0, 2),
        "classification"),
}


def inputs(case):
    """The X a case's predictions are kept for, and what its native model
    predicts on."""
    X, _, _ = _data("classification" if "classifier" in case or case in
                    ("native_tree", "native_boosting") else "regression")
    return X, np.nan_to_num(X) if case in ("native_tree", "native_boosting") else X


def outputs(case, model):
    """The arrays kept for one case: the saved state, then every prediction."""
    X, model_X = inputs(case)
    if case.startswith("native_"):
        kept = {"blob": np.frombuffer(dump_native(model)[1], dtype=np.uint8),
                "predict": np.asarray(model.predict(model_X), dtype=np.float64)}
        if hasattr(model, "predict_proba") and case != "native_forest":
            kept["predict_proba"] = np.asarray(model.predict_proba(model_X), dtype=np.float64)
        return kept
    est = model
    kept = {"blob": np.frombuffer(dump_native(est.native_model_)[1], dtype=np.uint8),
            "predict": np.asarray(est.predict(X)), "apply": np.asarray(est.apply(X))}
    if hasattr(est, "predict_proba"):
        kept["predict_proba"] = est.predict_proba(X)
    if hasattr(est, "staged_predict"):
        kept["staged_last"] = np.asarray(list(est.staged_predict(X))[-1])
    for name in ("feature_importances_", "oob_score_", "train_score_", "oob_decision_function_",
                 "oob_prediction_"):
        if hasattr(est, name):
            kept[name] = np.asarray(getattr(est, name), dtype=np.float64)
    return kept


def write():
    arrays = {}
    for case, fit in CASES.items():
        for name, value in outputs(case, fit()).items():
            arrays[f"{case}/{name}"] = value
    arrays.update(_INPUTS)
    if DATA_FILE.exists():
        with np.load(DATA_FILE) as before:
            arrays.update({k: before[k] for k in before.files if k.startswith(OLDER)})
    DATA_FILE.parent.mkdir(exist_ok=True)
    np.savez_compressed(DATA_FILE, **arrays)
    print(f"wrote {len(arrays)} arrays of {len(CASES)} models to {DATA_FILE}")


if __name__ == "__main__":
    write()
