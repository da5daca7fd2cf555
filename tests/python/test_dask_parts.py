"""Binned fits on Dask collections partitioned by rows: each partition stays
on its worker, and the model equals the local binned fit bit for bit for any
number of workers and any chunks."""

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import make_classification, make_regression

import dask.array as da
import dask.dataframe as dd
import distributed

from qmv import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
    _qmv_engine,
)
from qmv.dask import (
    DaskGradientBoostingClassifier,
    DaskGradientBoostingRegressor,
    DaskRandomForestClassifier,
    DaskRandomForestRegressor,
)

N = 900


def classes_data(n_classes=2):
    X, y = make_classification(n_samples=N, n_features=6, n_informative=4, n_redundant=0,
                               n_classes=n_classes, random_state=5)
    X[::9, 2] = np.nan
    return X, np.array(["a", "b", "c"])[y]


def numbers_data():
    X, y = make_regression(n_samples=N, n_features=6, noise=2.0, random_state=5)
    X[4::11, 0] = np.nan
    return X, y


def weights():
    w = 0.5 + (np.arange(N) % 4)
    w[::23] = 0.0  # rows of weight 0 leave the fit, as locally
    return w


# Row chunks: even, uneven with a one-row chunk, one chunk.
CHUNKINGS = [(300, 300, 300), (1, 450, 200, 249), (N,)]


@pytest.fixture(scope="module", params=[1, 3], ids=["1 worker", "3 workers"])
def cluster_client(request):
    cluster = distributed.LocalCluster(n_workers=request.param, threads_per_worker=2, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    c = distributed.Client(cluster, set_as_default=False)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def same_model(fitted, local):
    assert _qmv_engine.dump(fitted.native_model_) == _qmv_engine.dump(local.native_model_)
    # The blob holds the nodes' covers: the rows and weight of all the parts.
    for a, b in zip(_qmv_engine.tree_arrays(fitted.native_model_), _qmv_engine.tree_arrays(local.native_model_),
                    strict=True):
        assert a["n_node_samples"][0] > 0
        for name in ("n_node_samples", "weighted_n_node_samples", "value"):
            np.testing.assert_array_equal(a[name], b[name], err_msg=name)


def as_dask(X, y, w, chunks):
    return (da.from_array(X, chunks=(chunks, X.shape[1])), da.from_array(y, chunks=(chunks,)),
            None if w is None else da.from_array(w, chunks=(chunks,)))


@pytest.mark.parametrize("chunks", CHUNKINGS, ids=["even", "uneven", "one chunk"])
def test_boosting_in_parts_is_the_local_fit_for_any_workers_and_chunks(cluster_client, chunks):
    X, y = classes_data()
    settings = dict(max_bins=31, max_depth=3, n_estimators=6, subsample=0.8, random_state=2)
    local = GradientBoostingClassifier(**settings).fit(X, y, sample_weight=weights())
    fitted = DaskGradientBoostingClassifier(**settings, client=cluster_client)
    fitted.fit(*as_dask(X, y, weights(), chunks))
    same_model(fitted, local)
    np.testing.assert_array_equal(fitted.classes_, local.classes_)
    np.testing.assert_array_equal(fitted.train_score_, local.train_score_)
    np.testing.assert_array_equal(fitted.predict_proba(X), local.predict_proba(X))


CASES = [
    ("three classes, early stopping", DaskGradientBoostingClassifier, GradientBoostingClassifier,
     lambda: classes_data(3), dict(n_estimators=8, n_iter_no_change=2, validation_fraction=0.3, tol=0.0,
                                   max_depth=3, subsample=0.7), True),
    ("regression, exponential-free squared error", DaskGradientBoostingRegressor, GradientBoostingRegressor,
     numbers_data, dict(n_estimators=5, max_depth=4, max_features=0.7), True),
    ("forest, balanced classes, out of bag", DaskRandomForestClassifier, RandomForestClassifier,
     classes_data, dict(n_estimators=6, max_depth=5, class_weight="balanced", oob_score=True), False),
    ("forest, balanced per tree", DaskRandomForestClassifier, RandomForestClassifier,
     lambda: classes_data(3), dict(n_estimators=5, max_depth=4, class_weight="balanced_subsample",
                                   max_features_per="depth"), True),
    ("forest regression, out of bag", DaskRandomForestRegressor, RandomForestRegressor,
     numbers_data, dict(n_estimators=6, max_depth=6, oob_score=True, max_samples=0.6), True),
    ("forest regression, constrained", DaskRandomForestRegressor, RandomForestRegressor,
     numbers_data, dict(n_estimators=5, max_depth=5, monotonic_cst=[1, 0, 0, -1, 0, 0], max_features_per="depth",
                        interaction_cst=[[0, 1, 3], [2, 4, 5]], min_weight_fraction_leaf=0.02), True),
    ("boosting two classes, constrained", DaskGradientBoostingClassifier, GradientBoostingClassifier,
     classes_data, dict(n_estimators=6, max_depth=3, monotonic_cst=[1, -1, 0, 0, 0, 0], subsample=0.8,
                        interaction_cst="pairwise", min_weight_fraction_leaf=0.03), True),
]


@pytest.mark.parametrize("name, dask_cls, local_cls, data, settings, weighted", CASES,
                         ids=[c[0] for c in CASES])
def test_each_estimator_in_parts_is_its_local_fit(client, name, dask_cls, local_cls, data, settings, weighted):
    X, y = data()
    w = weights() if weighted else None
    settings = dict(settings, max_bins=24, random_state=4)
    local = local_cls(**settings).fit(X, y, sample_weight=w)
    fitted = dask_cls(**settings).fit(*as_dask(X, y, w, (200, 350, 350)))
    same_model(fitted, local)
    if settings.get("oob_score"):
        assert fitted.oob_score_ == local.oob_score_
        # One value per row: each partition's stay where they are.
        assert not hasattr(fitted, "oob_decision_function_") and not hasattr(fitted, "oob_prediction_")
    if "validation_fraction" in settings:
        np.testing.assert_array_equal(fitted.validation_score_, local.validation_score_)


def test_dask_dataframes_in_parts_keep_their_feature_names(client):
    X, y = numbers_data()
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    settings = dict(max_bins=16, n_estimators=4, max_depth=3, random_state=1)
    local = GradientBoostingRegressor(**settings).fit(frame, y)
    fitted = DaskGradientBoostingRegressor(**settings).fit(
        dd.from_pandas(frame, npartitions=3), dd.from_pandas(pd.Series(y), npartitions=3))
    same_model(fitted, local)
    assert list(fitted.feature_names_in_) == list(frame.columns)


def test_constraints_by_feature_name_in_parts(client):
    X, y = numbers_data()
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    settings = dict(max_bins=16, n_estimators=4, max_depth=3, random_state=1, monotonic_cst={"x0": 1, "x3": -1})
    local = GradientBoostingRegressor(**settings).fit(frame, y)
    fitted = DaskGradientBoostingRegressor(**settings).fit(
        dd.from_pandas(frame, npartitions=3), dd.from_pandas(pd.Series(y), npartitions=3))
    same_model(fitted, local)
    with pytest.raises(ValueError, match="unexpected feature names"):
        DaskGradientBoostingRegressor(**{**settings, "monotonic_cst": {"z": 1}}).fit(
            dd.from_pandas(frame, npartitions=3), dd.from_pandas(pd.Series(y), npartitions=3))


def test_what_parts_cannot_fit_is_refused_with_the_reason(client):
    X, y = numbers_data()
    Xd, yd, _ = as_dask(X, y, None, 300)
    # Leaves that take medians need their rows together: such a fit runs
    # feature-parallel, every row on every worker, and is the local fit.
    settings = dict(loss="absolute_error", max_bins=16, n_estimators=2, random_state=0)
    median_leaves = DaskGradientBoostingRegressor(**settings).fit(Xd, yd)
    same_model(median_leaves, GradientBoostingRegressor(**settings).fit(X, y))
    frame = dd.from_pandas(pd.DataFrame(X), npartitions=3)
    with pytest.raises(ValueError, match="3 partitions of rows but y has 2"):
        DaskGradientBoostingRegressor(max_bins=16, n_estimators=2).fit(
            frame, dd.from_pandas(pd.Series(y), npartitions=2))
    fitted = DaskRandomForestRegressor(max_bins=16, n_estimators=2, warm_start=True).fit(Xd, yd)
    fitted.set_params(n_estimators=4)
    with pytest.raises(ValueError, match="warm_start"):
        fitted.fit(Xd, yd)


def test_early_stopping_scores_come_back_from_the_cluster_either_way(client):
    # Binned: in parts; exact: every row on every worker. The saved state
    # leaves the validation scores out; the estimators still show them.
    X, y = classes_data()
    for max_bins in (16, None):
        settings = dict(max_bins=max_bins, n_estimators=6, n_iter_no_change=2, validation_fraction=0.25, tol=0.0,
                        max_depth=2, random_state=3)
        local = GradientBoostingClassifier(**settings).fit(X, y)
        fitted = DaskGradientBoostingClassifier(**settings).fit(*as_dask(X, y, None, 300))
        same_model(fitted, local)
        assert len(local.validation_score_) > 0
        np.testing.assert_array_equal(fitted.validation_score_, local.validation_score_)
        assert fitted.best_iteration_ == local.best_iteration_


@pytest.mark.parametrize("dask_cls, settings", [
    (DaskGradientBoostingRegressor, dict(max_depth=3, n_estimators=4, learning_rate=0.5)),
    (DaskRandomForestRegressor, dict(max_depth=4, n_estimators=2)),
], ids=["boosting", "forest"])
def test_workers_too_small_for_the_rows_fit_them_in_parts(dask_cls, settings):
    # 3,000,000 x 20 float64 (480 MB), generated on four workers of 480 MB
    # each: no worker could hold the rows beside its own needs, the fit in
    # parts succeeds.
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, memory_limit="480MB")
    try:
        with distributed.Client(cluster, set_as_default=False) as c:
            state = da.random.RandomState(0)
            rows = 3_000_000
            X = state.standard_normal((rows, 20), chunks=(rows // 8, 20))
            y = X[:, 0] - 2 * X[:, 1] + 0.3 * state.standard_normal(rows, chunks=rows // 8)
            assert X.nbytes >= 480e6
            sample = [a.compute() for a in (X[:20_000], y[:20_000])]
            est = dask_cls(max_bins=63, client=c, **settings).fit(X, y)
            assert est.score(*sample) > 0.5
    finally:
        cluster.close()
