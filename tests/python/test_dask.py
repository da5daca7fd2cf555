"""Fitted estimators travel to dask worker processes and predict there exactly
as they do locally; a grid search runs on the workers through joblib."""

import os

import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV

from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)
from conftest import ALL, estimator_data, names

import dask  # noqa: E402  (dask is part of the test extra)
import dask.array as da  # noqa: E402
import distributed  # noqa: E402
import joblib  # noqa: E402

# n_jobs=1: the workers are the parallelism here.
SETTINGS = {
    QMVClassifier: {"max_depth": 4},
    QMVRegressor: {"max_depth": 4},
    RandomForestClassifier: {"n_estimators": 5, "max_depth": 4, "random_state": 0, "n_jobs": 1},
    RandomForestRegressor: {"n_estimators": 5, "max_depth": 4, "random_state": 0, "n_jobs": 1},
    GradientBoostingClassifier: {"n_estimators": 6, "random_state": 0, "n_jobs": 1},
    GradientBoostingRegressor: {"n_estimators": 6, "random_state": 0, "n_jobs": 1},
}


def data_for(cls):
    return estimator_data(cls, 240, seed=2, noise=0.2)


def _predict_on_worker(est, X):
    return os.getpid(), est.predict(X)


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_fitted_estimator_predicts_on_the_workers_as_locally(client, cls):
    X, y = data_for(cls)
    est = cls(**SETTINGS[cls]).fit(X, y)
    local = est.predict(X)

    # Shipped whole to a worker process.
    future = client.submit(_predict_on_worker, est, X, pure=False)
    pid, remote = future.result()
    assert pid != os.getpid()
    np.testing.assert_array_equal(remote, local)

    # A partitioned array, one block per task, the estimator in the graph.
    Xd = da.from_array(X, chunks=(50, X.shape[1]))
    blocks = Xd.map_blocks(est.predict, drop_axis=1, dtype=local.dtype)
    np.testing.assert_array_equal(blocks.compute(), local)
    if hasattr(est, "predict_proba"):
        proba = Xd.map_blocks(est.predict_proba, dtype=np.float64,
                              chunks=(50, len(est.classes_)))
        np.testing.assert_array_equal(proba.compute(), est.predict_proba(X))

    # The README's rows scattered a block each, so that no graph holds them.
    starts = range(0, len(X), 50)
    blocks = client.scatter([X[s:s + 50] for s in starts])
    Xs = da.concatenate([da.from_delayed(dask.delayed(b), shape=(min(50, len(X) - s), X.shape[1]), dtype=X.dtype)
                         for s, b in zip(starts, blocks)])
    np.testing.assert_array_equal(Xs.map_blocks(est.predict, drop_axis=1, dtype=local.dtype).compute(), local)

    # Scattered once, used by several tasks.
    [remote_est] = client.scatter([est], broadcast=True)
    parts = client.map(lambda e, b: e.predict(b), [remote_est] * 3, np.array_split(X, 3))
    np.testing.assert_array_equal(np.concatenate(client.gather(parts)), local)


GRIDS = {
    QMVClassifier: {"max_depth": [2, 4], "criterion": ["gini", "entropy"]},
    QMVRegressor: {"max_depth": [2, 4], "min_samples_leaf": [1, 5]},
    RandomForestClassifier: {"max_depth": [2, 4], "max_features": ["sqrt", None]},
    RandomForestRegressor: {"max_depth": [2, 4], "bootstrap": [True, False]},
    GradientBoostingClassifier: {"max_depth": [1, 3], "learning_rate": [0.1, 0.3]},
    GradientBoostingRegressor: {"max_depth": [1, 3], "subsample": [1.0, 0.6]},
}


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_grid_search_on_the_dask_backend_matches_a_local_one(client, cls):
    X, y = data_for(cls)
    local = GridSearchCV(cls(**SETTINGS[cls]), GRIDS[cls], cv=3, n_jobs=1).fit(X, y)
    with joblib.parallel_backend("dask"):
        remote = GridSearchCV(cls(**SETTINGS[cls]), GRIDS[cls], cv=3, n_jobs=-1).fit(X, y)
    assert remote.best_params_ == local.best_params_
    for key in ("mean_test_score", "std_test_score", "rank_test_score"):
        np.testing.assert_array_equal(remote.cv_results_[key], local.cv_results_[key])
    np.testing.assert_array_equal(remote.predict(X), local.predict(X))


def _threads_in_worker(est, X):
    import warnings

    from qmv._validation import thread_count

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        counts = [thread_count(n) for n in (-1, -2, None, 5)]
        est.predict(X)  # enough rows to ask for its threads
    return counts, [str(w.message) for w in caught]


def test_n_jobs_counts_the_workers_threads_inside_a_worker():
    # Dask's worker processes are daemonic, where joblib's count gives 1
    # whatever n_jobs says (and warns); qmv's threads are threads of the
    # worker, so -1 is the worker's own thread count.
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=3, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    with distributed.Client(cluster) as c:
        X, y = estimator_data(RandomForestRegressor, 3000)
        est = RandomForestRegressor(n_estimators=2, max_depth=3, n_jobs=-1).fit(X, y)
        counts, caught = c.submit(_threads_in_worker, est, X, pure=False).result()
    cluster.close()
    assert counts == [3, 2, 1, 5]
    assert caught == []
