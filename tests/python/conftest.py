"""What the estimator tests share: the six estimators in the groups they are
parametrized over, their names as test ids, a factory with small ensembles and
data sets shaped for each estimator. Test files import these by name
(`from conftest import ...`); pytest puts this folder on the import path."""

import numpy as np
from sklearn.datasets import make_classification, make_regression

from qmv import GradientBoostingClassifier, GradientBoostingRegressor, QMVClassifier, QMVRegressor
from qmv import RandomForestClassifier, RandomForestRegressor

CLASSIFIERS = [QMVClassifier, RandomForestClassifier, GradientBoostingClassifier]
REGRESSORS = [QMVRegressor, RandomForestRegressor, GradientBoostingRegressor]
ALL = CLASSIFIERS + REGRESSORS
TREES = [QMVClassifier, QMVRegressor]
FORESTS = [RandomForestClassifier, RandomForestRegressor]
BOOSTERS = [GradientBoostingClassifier, GradientBoostingRegressor]
ENSEMBLES = FORESTS + BOOSTERS


def names(classes):
    """Test ids: the estimators' class names."""
    return [c.__name__ for c in classes]


def make_estimator(cls, defaults, **params):
    """cls with the settings of `defaults` (a dict by class, say small
    ensembles) under the given ones."""
    return cls(**{**defaults.get(cls, {}), **params})


def estimator_data(cls, n_samples, n_features=6, n_classes=3, seed=0, noise=0.5, labels=None):
    """make_classification data for a classifier (n_informative 4, no redundant
    columns; the labels replaced by `labels[y]` when given), make_regression
    data for a regressor."""
    if cls in CLASSIFIERS:
        X, y = make_classification(n_samples=n_samples, n_features=n_features, n_informative=4,
                                   n_redundant=0, n_classes=n_classes, random_state=seed)
        return X, (y if labels is None else np.asarray(labels)[y])
    return make_regression(n_samples=n_samples, n_features=n_features, noise=noise, random_state=seed)
