"""A fitted forest's trees as fitted single-tree estimators.

Each member is a :class:`QMVClassifier` or :class:`QMVRegressor` whose
native model is the forest's own tree (a reference into the forest, no
copy), with the forest's classes and input columns. A tree grown on a
column subset reads its columns out of the rows it is given, so a member
takes the forest's X as the forest does.
"""

import numpy as np

from . import _qmv_engine
from ._importances import improvement_shares
from ._tree import QMVClassifier, QMVRegressor

# The forests' settings a member tree has, by the single tree's names.
_TREE_SETTINGS = (
    "criterion",
    "max_depth",
    "min_samples_split",
    "min_samples_leaf",
    "min_weight_fraction_leaf",
    "min_impurity_decrease",
    "monotonic_cst",
    "interaction_cst",
    "n_jobs",
    "keep_training_rows",
    "missing",
    "max_bins",
)


def forest_members(forest):
    """One fitted single-tree estimator per tree of the fitted ``forest``."""
    fitted = forest.__dict__
    n_features = fitted["n_features_in_"]
    classification = forest._task == "classification"
    cls = QMVClassifier if classification else QMVRegressor
    settings = {name: getattr(forest, name) for name in _TREE_SETTINGS}
    if not classification:
        settings["leaf_values"] = forest.leaf_values
    shared = {"n_features_in_": n_features, "_native_columns": fitted.get("_native_columns")}
    for name in ("feature_names_in_", "classes_", "n_classes_"):
        if name in fitted:
            shared[name] = fitted[name]
    members = []
    for tree, columns in zip(forest.native_model_.estimators_, fitted["feature_subsets_"]):
        member = cls(**settings)
        member.__dict__.update(shared)
        member.__dict__.update(member_attributes(tree, np.asarray(columns, dtype=np.intp), n_features))
        if classification:
            member.__dict__["_native_columns"] = _class_columns(forest, tree)
        members.append(member)
    return members


def _class_columns(forest, tree):
    """Where the columns of ``tree``'s probabilities go among the forest's
    ``classes_``: a tree whose sample missed a class knows fewer classes than
    the forest, and its member still answers with a column for every one
    (None: the tree knows them all, in order)."""
    forest_codes = np.asarray(forest.native_model_.classes_, dtype=np.float64)
    columns = np.searchsorted(forest_codes, np.asarray(tree.classes_, dtype=np.float64))
    forest_columns = forest.__dict__.get("_native_columns")
    if forest_columns is not None:
        columns = np.asarray(forest_columns, dtype=np.intp)[columns]
    if len(columns) == forest.n_classes_ and np.array_equal(columns, np.arange(forest.n_classes_)):
        return None
    return columns.astype(np.intp)


def member_attributes(tree, columns, n_features):
    """The fitted attributes of a member around the native ``tree`` that
    reads ``columns`` of an ensemble's X of ``n_features`` columns."""
    all_columns = len(columns) == n_features and np.array_equal(columns, np.arange(n_features))
    depth_features = {d: int(columns[f]) for d, f in dict(tree.depth_features_).items()}
    improvements = dict(tree.depth_improvements_)
    own = np.asarray(_qmv_engine.weighted_importances(tree), dtype=np.float64)
    weighted = np.zeros(n_features, dtype=np.float64)
    weighted[columns] = own
    return {
        "native_model_": tree,
        # None: the tree reads every column of X in order.
        "_columns_": None if all_columns else columns,
        "depth_features_": depth_features,
        "depth_improvements_": improvements,
        "feature_importances_": weighted,
        "improvement_importances_": improvement_shares(depth_features, improvements, n_features),
    }
