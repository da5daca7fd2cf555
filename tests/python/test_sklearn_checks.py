"""scikit-learn's own estimator checks, run on all six estimators."""

from sklearn.utils.estimator_checks import (
    check_sample_weight_equivalence_on_dense_data,
    parametrize_with_checks,
)

from sklearn.base import is_classifier

import qmv
from conftest import ALL, FORESTS, TREES

# scikit-learn's check fits once with integer weights (zeros included) and once
# on the rows repeated that many times, and asks for equal predictions. The
# estimators drop rows of weight 0, so a single tree passes it; the ensembles
# define weights otherwise:
_WEIGHTS_ARE_NOT_REPEATS = {
    # Each tree's bootstrap draws rows uniformly, whatever their weights, so
    # a repeated row is more likely to be drawn than a weighted one.
    "forest": "the bootstrap draws rows regardless of their weights",
    # Weighted rows start and grow as repeated ones (test_estimators.py), but
    # the exact search sums in row order, so they round differently; on the
    # check's 15 rows and 30 columns many splits tie exactly and the rounding
    # decides them. The binned search's exact sums pass it (below).
    "boosting": "the exact search's sums round weighted and repeated rows differently; "
                "on 15 rows and 30 columns the rounding decides tied splits",
}


# scikit-learn's class weight check asks a classifier fitted with weights
# 1000 : 0.0001 on very noisy blobs to predict the heavy class almost
# everywhere; its own trees pass only through min_weight_fraction_leaf, which
# these estimators do not have: grown to their depth, trees isolate rows of
# either class whatever their weights.
_CLASS_WEIGHT_CHECK = {"check_class_weight_classifiers": "no min_weight_fraction_leaf: leaves isolate light rows"}


def _expected_failures(estimator):
    classifier = is_classifier(estimator)
    if isinstance(estimator, tuple(TREES)):
        return dict(_CLASS_WEIGHT_CHECK) if classifier else {}
    if isinstance(estimator, tuple(FORESTS)):
        kind = "forest"
    else:
        kind = "boosting"
    failures = {"check_sample_weight_equivalence_on_dense_data": _WEIGHTS_ARE_NOT_REPEATS[kind]}
    if classifier:
        failures.update(_CLASS_WEIGHT_CHECK)
    return failures


ESTIMATORS = [cls() for cls in ALL]


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_expected_failures)
def test_sklearn_compatible_estimator(estimator, check):
    check(estimator)


def test_binned_boosting_regressor_weights_are_repeats():
    # The binned search's sums do not depend on how the rows come: weights
    # and repeats give the same model. (The classifier's three class scores
    # tie exactly on the check's rows of weight 0, so its labels there fall
    # on the rounding.)
    check_sample_weight_equivalence_on_dense_data(
        "GradientBoostingRegressor", qmv.GradientBoostingRegressor(max_bins=255))
