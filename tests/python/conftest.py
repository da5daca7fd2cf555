"""What the estimator tests share: the six estimators in the groups they are
parametrized over, their names as test ids, a factory with small ensembles and
data sets shaped for each estimator, and one Dask cluster for the tests that
need one (the `client` fixture). Test files import the names
(`from conftest import ...`); pytest puts this folder on the import path."""

import numpy as np
import pytest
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


def preorder(root):
    """(node, depth) of a tree's nodes in preorder, the order apply numbers them."""
    out, stack = [], [(root, 0)]
    while stack:
        node, depth = stack.pop()
        out.append((node, depth))
        if not node.is_leaf:
            stack.append((node.right, depth + 1))
            stack.append((node.left, depth + 1))
    return out


@pytest.fixture(scope="session")
def client():
    """A client of one local cluster for the whole session: two worker
    processes of two threads each (so a forest's trees go out in four
    chunks). Worker processes inherit the environment, PYTHONPATH included,
    so they import the same qmv as this process."""
    import distributed

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()

