"""A fitted boosting model's stage trees as fitted single-tree estimators.

Each member is a :class:`QMVRegressor` around a native tree of its own
(``_qmv_engine.stage_trees``) that shares the stage tree's nodes (copies them
when the outputs are regularised, with the regularised outputs in the
leaves), so that it predicts the tree's output before the learning rate:
``init_score_ + learning_rate * sum of the members' predictions`` is the raw
score. Members take the boosting model's X, each reading its own columns,
as a forest's members do (see ``_forest_members``).
"""

import numpy as np

from . import _qmv_engine
from ._forest_members import member_attributes
from ._tree import QMVRegressor

# The boosting settings a stage tree has, by the single tree's names; the
# trees are grown on squared error.
_TREE_SETTINGS = (
    "max_depth",
    "min_samples_split",
    "min_samples_leaf",
    "min_impurity_decrease",
    "n_jobs",
    "keep_training_rows",
    "missing",
    "max_bins",
)


def boosting_members(est, fitted):
    """An object array of shape (n_estimators_, K) of fitted QMVRegressor
    members, one per tree of the boosting estimator ``est`` whose fitted
    state is ``fitted`` (a snapshot of its dict)."""
    model = fitted["native_model_"]
    n_features = fitted["n_features_in_"]
    settings = {name: getattr(est, name) for name in _TREE_SETTINGS}
    shared = {"n_features_in_": n_features, "_native_columns": None}
    if "feature_names_in_" in fitted:
        shared["feature_names_in_"] = fitted["feature_names_in_"]
    trees = _qmv_engine.stage_trees(model)
    per_stage = len(_qmv_engine.init_scores(model))
    members = np.empty((len(trees) // per_stage, per_stage), dtype=object)
    for t, (tree, columns) in enumerate(trees):
        member = QMVRegressor(criterion="squared_error", leaf_values="mean", **settings)
        member.__dict__.update(shared)
        member.__dict__.update(member_attributes(tree, np.asarray(columns, dtype=np.intp), n_features))
        members[t // per_stage, t % per_stage] = member
    return members
