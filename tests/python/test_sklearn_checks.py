"""scikit-learn's own estimator checks, run on all six estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from conftest import ALL, FORESTS, TREES

# scikit-learn's check fits once with integer weights (zeros included) and once
# on the rows repeated that many times, and asks for equal predictions. The
# estimators drop rows of weight 0, so a single tree passes it; the ensembles
# define weights otherwise:
_WEIGHTS_ARE_NOT_REPEATS = {
    # Each tree's bootstrap draws rows uniformly, whatever their weights, so
    # a repeated row is more likely to be drawn than a weighted one.
    "forest": "the bootstrap draws rows regardless of their weights",
    # Weights reach only the stage trees: the initial score, the
    # pseudo-residual targets and the training losses are unweighted means.
    "boosting": "sample weights reach only the stage trees; the initial score is unweighted",
}


def _expected_failures(estimator):
    if isinstance(estimator, tuple(TREES)):
        return {}
    if isinstance(estimator, tuple(FORESTS)):
        kind = "forest"
    else:
        kind = "boosting"
    return {
        "check_sample_weight_equivalence_on_dense_data": _WEIGHTS_ARE_NOT_REPEATS[kind],
    }


ESTIMATORS = [cls() for cls in ALL]


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_expected_failures)
def test_sklearn_compatible_estimator(estimator, check):
    check(estimator)
