"""The estimators' two importances of a fitted native model, and what they
say about them. ``feature_importances_`` is the mean decrease in impurity
(each node weighted by its training weight), which the package's module
measures; ``improvement_importances_`` is the native models' figure (each
depth's summed improvement), which the single tree's native model leaves to
its estimator."""

import numpy as np

from . import _qmv_engine, _qmv_native

IMPORTANCES_NOTE = """\
    feature_importances_ : ndarray of shape (n_features_in_,)
        Mean decrease in impurity: every split adds its node's impurity
        minus its children's, each weighted by its share of the training
        weight, to its feature; normalised to sum 1 (all zeros when nothing
        was split). Large, early splits count for more than deep, small ones."""


def improvement_shares(depth_features, depth_improvements, n_features):
    """Depth improvements summed per feature, normalised to sum 1 when positive."""
    shares = np.zeros(n_features, dtype=np.float64)
    for depth, feature in depth_features.items():
        shares[feature] += depth_improvements[depth]
    total = shares.sum()
    return shares / total if total > 0 else shares


def importances(model):
    """``feature_importances_`` and ``improvement_importances_`` of a fitted
    native tree, forest or boosting model."""
    weighted = np.asarray(_qmv_engine.weighted_importances(model), dtype=np.float64)
    if isinstance(model, _qmv_native.QMVModel):
        improvement = improvement_shares(
            dict(model.depth_features_), dict(model.depth_improvements_), len(weighted)
        )
    else:
        improvement = np.asarray(model.feature_importances_, dtype=np.float64)
    return {"feature_importances_": weighted, "improvement_importances_": improvement}

