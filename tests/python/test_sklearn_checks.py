"""scikit-learn's own estimator checks, run on all six estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from sklearn.base import is_classifier

from conftest import ALL, FORESTS, TREES

# scikit-learn's check fits once with integer weights (zeros included) and once
# on the rows repeated that many times, and asks for equal predictions. The
# estimators drop rows of weight 0, so a single tree passes it, and so does
# boosting, whose rows of integer weight start and grow as repeated ones
# (test_estimators.py; its binned search's sums do not depend on how the rows
# come). The forests define weights otherwise:
_WEIGHTS_ARE_NOT_REPEATS = {
    # Each tree's bootstrap draws rows uniformly, whatever their weights, so
    # a repeated row is more likely to be drawn than a weighted one.
    "forest": "the bootstrap draws rows regardless of their weights",
}


def _expected_failures(estimator):
    classifier = is_classifier(estimator)
    if isinstance(estimator, tuple(TREES)):
        return {}
    if isinstance(estimator, tuple(FORESTS)):
        return {"check_sample_weight_equivalence_on_dense_data": _WEIGHTS_ARE_NOT_REPEATS["forest"]}
    # Boosting: its leaves of at least min_samples_leaf=20 rows keep the light
    # rows of the class weight check with the heavy ones.
    if classifier:
        # On the check's few rows min_samples_leaf=20 allows no split: the
        # raw score of two balanced classes is exactly 0, which predict takes
        # as classes_[1] (the native rule) and the check as classes_[0].
        return {"check_classifiers_classes": "a raw score of exactly 0 predicts classes_[1]"}
    return {}


ESTIMATORS = [cls() for cls in ALL]


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_expected_failures)
def test_sklearn_compatible_estimator(estimator, check):
    check(estimator)

