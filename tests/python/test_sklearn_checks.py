"""scikit-learn's own estimator checks, run on all six estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)

# scikit-learn's check fits once with integer weights (zeros included) and once
# on the rows repeated that many times, and asks for equal predictions. The
# native models define weights otherwise, and the estimators pass weights on
# unchanged rather than rewrite the data:
_WEIGHTS_ARE_NOT_REPEATS = {
    # A row of weight 0 is still a row for the tree: it counts towards
    # min_samples_split / min_samples_leaf and its feature values bound the
    # candidate thresholds, so dropping it moves thresholds. (With weights
    # >= 1 only, weighting and repeating give the same tree.)
    "tree": "a zero-weight row still counts as a row and bounds thresholds in the native tree",
    # Each tree's bootstrap draws rows uniformly, whatever their weights, so
    # a repeated row is more likely to be drawn than a weighted one.
    "forest": "the bootstrap draws rows regardless of their weights",
    # Weights reach only the stage trees: the initial score, the
    # pseudo-residual targets and the training losses are unweighted means.
    "boosting": "sample weights reach only the stage trees; the initial score is unweighted",
}


def _expected_failures(estimator):
    if isinstance(estimator, (QMVClassifier, QMVRegressor)):
        kind = "tree"
    elif isinstance(estimator, (RandomForestClassifier, RandomForestRegressor)):
        kind = "forest"
    else:
        kind = "boosting"
    return {
        "check_sample_weight_equivalence_on_dense_data": _WEIGHTS_ARE_NOT_REPEATS[kind],
    }


ESTIMATORS = [
    QMVClassifier(),
    QMVRegressor(),
    RandomForestClassifier(),
    RandomForestRegressor(),
    GradientBoostingClassifier(),
    GradientBoostingRegressor(),
]


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_expected_failures)
def test_sklearn_compatible_estimator(estimator, check):
    check(estimator)
