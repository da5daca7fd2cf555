"""What the estimators say about their importances, and the native figure of
the single tree, which its native model does not compute."""

import numpy as np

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
