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

# The native models cannot be pickled yet, so neither can a fitted estimator.
# Unfitted estimators hold only their settings and pickle fine.
_NO_PICKLE = "fitted native models cannot be pickled yet"
_PICKLE_CHECKS = {
    "check_estimators_pickle": _NO_PICKLE,
    "check_estimators_pickle(readonly_memmap=True)": _NO_PICKLE,
}


def _expected_failures(estimator):
    return dict(_PICKLE_CHECKS)


ESTIMATORS = [
    QMVClassifier(),
    QMVRegressor(),
    RandomForestClassifier(n_estimators=10),
    RandomForestRegressor(n_estimators=10),
    GradientBoostingClassifier(n_estimators=20),
    GradientBoostingRegressor(n_estimators=20),
]


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_expected_failures)
def test_sklearn_compatible_estimator(estimator, check):
    check(estimator)
