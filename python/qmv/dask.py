"""Fitting and predicting on a Dask cluster (``dask.distributed``).

The estimators here fit the same models as their local counterparts, bit for
bit, whatever the number of workers, and predict on Dask collections lazily.

Forests are fitted tree-parallel. The training rows are validated on one
worker and placed on every worker once (replicated, never sent again per
tree); the tree indices are cut into contiguous chunks, one per worker
thread; each worker grows its chunk, every tree from its own random stream,
and hands the trees back in the compact saved state; one worker holding the
rows assembles them into the forest, computing the importances and the
out-of-bag score on the assembled trees exactly as a local fit does; the
driver loads the result. A worker lost in the middle is Dask's to handle: it
runs the chunk again elsewhere, and since a chunk's trees depend only on
their indices, the forest is still the same.

Needs the ``dask`` extra: ``pip install 'qmv[dask]'``.
"""

import inspect
import uuid

import numpy as np
from sklearn.base import is_classifier

from . import _qmv_engine
from ._boosting import GradientBoostingClassifier, GradientBoostingRegressor
from ._constraints import native_constraints
from ._dask_parts import fit_in_parts
from ._fit_plan import build_native
from ._forest import CONSTRAINT_SETTINGS, RandomForestClassifier, RandomForestRegressor, forest_attributes

try:
    import dask
    import dask.array  # noqa: F401  (the array collections must be there too)
    import distributed
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "qmv.dask needs dask and distributed; install them with pip install 'qmv[dask]'"
    ) from error

__all__ = [
    "DaskGradientBoostingClassifier",
    "DaskGradientBoostingRegressor",
    "DaskRandomForestClassifier",
    "DaskRandomForestRegressor",
    "predict",
    "predict_proba",
]

# Prefix of the keys of the tasks that grow trees, "<prefix>-<first>-<last>-<fit>".
TREES_KEY = "qmv-forest-trees"


# -- prediction on Dask collections -------------------------------------------


def _is_frame(X):
    return hasattr(X, "map_partitions")


def _local(estimator):
    to_local = getattr(estimator, "to_local", None)
    return to_local() if to_local is not None else estimator


def _block_predict(block, estimator):
    return estimator.predict(block)


def _block_proba(block, estimator):
    return estimator.predict_proba(block)


def _partition_predict(part, estimator):
    import pandas as pd

    return pd.Series(estimator.predict(part), index=part.index)


def _lazy(estimator, X, proba):
    estimator = _local(estimator)
    if proba and not hasattr(estimator, "predict_proba"):
        raise AttributeError(f"{type(estimator).__name__} has no predict_proba")
    # The estimator enters the graph once, as one task that every block reads.
    held = dask.delayed(estimator, pure=True, traverse=False)
    if proba:
        k = len(estimator.classes_)
        meta = np.empty((0, k), dtype=np.float64)
        if _is_frame(X):
            return X.map_partitions(_block_proba, held, meta=meta)
        X = _row_blocks(X)
        return X.map_blocks(_block_proba, held, chunks=(X.chunks[0], (k,)), dtype=np.float64, meta=meta)
    dtype = estimator.classes_.dtype if is_classifier(estimator) else np.dtype(np.float64)
    if _is_frame(X):
        import pandas as pd

        return X.map_partitions(_partition_predict, held, meta=pd.Series(dtype=dtype))
    X = _row_blocks(X)
    return X.map_blocks(_block_predict, held, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype=dtype))


def _row_blocks(X):
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-dimensional Dask array, got {X.ndim} dimensions")
    # Every block must hold whole rows: all columns in one block.
    return X.rechunk({1: -1}) if X.numblocks[1] > 1 else X


def predict(estimator, X):
    """Predictions of a fitted qmv estimator, lazily on a Dask collection.

    ``X`` a Dask array: a Dask array of one value per row, chunked as X's
    rows, of the estimator's label dtype (classifiers) or float64. ``X`` a
    Dask DataFrame: a Dask Series with X's partitions and index. Anything
    else: ``estimator.predict(X)``, computed now. Each block is predicted by
    the estimator on a worker, exactly as a local call on its rows would.
    """
    if not dask.is_dask_collection(X):
        return _local(estimator).predict(X)
    return _lazy(estimator, X, proba=False)


def predict_proba(estimator, X):
    """Class probabilities of a fitted classifier, lazily on a Dask collection.

    A Dask array of float64 with one column per class; chunked as X's rows
    for a Dask array, with unknown row counts per partition for a Dask
    DataFrame (as Dask gives for frames). Anything else is computed now.
    """
    if not dask.is_dask_collection(X):
        return _local(estimator).predict_proba(X)
    return _lazy(estimator, X, proba=True)


# -- tasks run on the workers ----------------------------------------------------


def _prepare(settings, X, y, sample_weight):
    """The validated rows of a fit, as the local fit makes them."""
    return settings._prepare_training(X, y, sample_weight)


def _summary(data):
    present = None if data.classes is None else np.unique(data.y).astype(np.intp)
    return {
        "n_samples": data.X.shape[0],
        "classes": data.classes,
        "present": present,
        "validated": data.validated,
        "present_rows": data.present,
    }


def _grow_trees(settings, data, first, last):
    """Trees [first, last) of the forest ``settings`` describe, on one thread."""
    model = build_native("forest", {**settings, "n_jobs": 1}, data.X.shape[0], data.validated)
    piece = _qmv_engine.fit_forest_piece(model, data.X, data.y, data.weights, first, last)
    return _qmv_engine.dump(piece)


def _assemble(settings, data, firsts, *blobs):
    model = build_native("forest", settings, data.X.shape[0], data.validated)
    pieces = [_qmv_engine.load_forest(blob) for blob in blobs]
    _qmv_engine.assemble_forest(model, list(firsts), pieces, data.X, data.y)
    # The per-row out-of-bag predictions are not part of the saved state.
    oob_values = _qmv_engine.oob_predictions(model) if settings["oob_score"] else None
    return _qmv_engine.dump(model), oob_values


class _BoostingWorker:
    """A worker's side of a boosting fit spread by columns (a Dask actor):
    the whole fit on all rows, scanning only the worker's own columns, as
    many class trees at a time as the worker has threads."""

    def __init__(self, settings, data, owned_columns):
        model = build_native("boosting", settings, data.X.shape[0], data.validated)
        threads = distributed.get_worker().state.nthreads
        self._steps = _qmv_engine.BoostingSteps(
            model, data.X, data.y, data.weights, list(owned_columns), threads
        )

    def step(self, choices):
        # Rounds travel as bytes: Dask sends those as they are, where lists
        # of tuples would cost it more than the scans.
        return self._steps.step(choices)

    def model(self):
        model = self._steps.model()
        return _qmv_engine.dump(model), [float(v) for v in _qmv_engine.validation_scores(model)]


# -- the estimators ------------------------------------------------------------------


def _client(client):
    """The client a fit runs on, checked like any other setting: called
    after the estimator's own checks and before anything reaches the cluster."""
    if client is not None:
        if not isinstance(client, distributed.Client):
            raise ValueError(
                "The 'client' parameter must be a distributed.Client or None, "
                f"got {client!r} of type {type(client).__name__}."
            )
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise ValueError(
            "qmv.dask estimators need a distributed.Client: pass client=... or start one"
        ) from None


def _chunks(first, last, slots):
    """[first, last) cut into at most len(slots) contiguous near-equal ranges."""
    count = min(last - first, len(slots))
    bounds = [first + (last - first) * k // count for k in range(count + 1)]
    return [(bounds[k], bounds[k + 1], slots[k]) for k in range(count)]


def _worker_slots(client):
    """One entry per worker thread, the workers taken in turn."""
    threads = {addr: n for addr, n in sorted(client.nthreads().items()) if n > 0}
    if not threads:
        raise RuntimeError("the Dask cluster has no workers")
    slots = []
    for round_ in range(max(threads.values())):
        slots.extend(addr for addr, n in threads.items() if n > round_)
    return slots


def _place(client, X, y, sample_weight, settings):
    """The validated training rows as a future held by every worker, and
    their summary (sizes, classes, what validation recorded)."""
    if any(dask.is_dask_collection(a) for a in (X, y, sample_weight)):
        # The collections are concatenated on a worker and validated
        # there, then copied to the others; a copy lost with its worker
        # is made again from the collections' graph.
        data = client.compute(dask.delayed(_prepare, pure=False)(settings, X, y, sample_weight))
        summary = client.submit(_summary, data, pure=False).result()
        client.replicate([data])
        return data, summary
    # Data already in memory here is validated here, then sent to every
    # worker once: scattered data survives as long as one copy does.
    prepared = _prepare(settings, X, y, sample_weight)
    [data] = client.scatter([prepared], broadcast=True, hash=False)
    return data, _summary(prepared)


def _check_row_counts(X, y, sample_weight):
    """The local fit's refusal of y or weights of another length, where the
    collections know their lengths (before their partitions are paired)."""
    counts = []
    for part in (X, y, sample_weight):
        shape = getattr(part, "shape", None)
        if part is not None and shape:
            rows = shape[0]
            if not isinstance(rows, (int, np.integer)):  # unknown chunk sizes: Dask checks later
                return
            counts.append(int(rows))
    if len(set(counts)) > 1:
        raise ValueError(f"Found input variables with inconsistent numbers of samples: {counts}")


def _fit_parts(estimator, plan, client, X, y, sample_weight):
    """fit_in_parts, a lost worker reported as such (WorkerLostError)."""
    _check_row_counts(X, y, sample_weight)
    try:
        return fit_in_parts(estimator._settings(on_workers=False), plan, client, X, y, sample_weight)
    except (ValueError, TypeError):
        raise
    except Exception as error:
        raise WorkerLostError(
            f"the fit in parts lost a worker of the Dask cluster ({type(error).__name__}: {error}); "
            "the estimator is left as it was: fit it again"
        ) from error


def _in_parts(plan, X):
    """A binned fit of a Dask collection runs on its partitions where they
    are; the exact search (max_bins=None) needs every row on every worker,
    and so do the boosting losses whose leaves take medians or quantiles of
    their rows (absolute_error, quantile; huber with its own leaf step),
    which then run feature-parallel."""
    settings = plan.settings
    if not (settings.get("max_bins") and dask.is_dask_collection(X)):
        return False
    loss = settings.get("loss")
    return not (loss in ("absolute_error", "quantile") or (loss == "huber" and settings["leaf_values"] == "loss"))


def _init_like(local_class):
    """An __init__ taking the local estimator's parameters, then ``client``.

    Made from the local signature, so that both keep the same parameters
    and defaults as the local estimators gain settings.
    """
    parts, starred = [], False
    names = []
    for p in inspect.signature(local_class.__init__).parameters.values():
        if p.name == "self":
            continue
        if p.kind is inspect.Parameter.KEYWORD_ONLY and not starred:
            parts.append("*")
            starred = True
        parts.append(f"{p.name}={p.default!r}")
        names.append(p.name)
    if not starred:
        parts.append("*")
    parts.append("client=None")
    body = "\n".join(f"    self.{n} = {n}" for n in names + ["client"])
    namespace = {"__name__": __name__}
    exec(f"def __init__(self, {', '.join(parts)}):\n{body}\n", namespace)  # noqa: S102
    return namespace["__init__"]


class _OnCluster:
    """What every Dask estimator adds to its local estimator: the local
    estimator it stands for, lazy predictions on Dask collections, and
    pickling without its client."""

    _local_class = None

    def to_local(self):
        """The fitted (or unfitted) local estimator: same settings, same model.

        It shares this estimator's native model, which fits never change in
        place, and pickles without any reference to the cluster.
        """
        local = self._settings(on_workers=False)
        params = set(self.get_params(deep=False))
        local.__dict__.update({k: v for k, v in self.__dict__.items() if k not in params})
        return local

    def predict(self, X):
        """Predictions; lazy on Dask collections (see :func:`qmv.dask.predict`)."""
        if dask.is_dask_collection(X):
            return predict(self, X)
        return super().predict(X)

    def __getstate__(self):
        # A client does not travel: the estimator pickles as its settings
        # and fitted state.
        state = super().__getstate__()
        state["client"] = None
        return state


class _DaskForest(_OnCluster):
    """What both Dask forests add to their local estimator."""

    def _settings(self, on_workers=True):
        """The local estimator of the same settings, unfitted: what the tasks read.

        The tasks are given their thread counts; their copy's n_jobs is 1 so
        that it asks the worker for none.
        """
        params = self.get_params(deep=False)
        params.pop("client")
        if on_workers:
            params["n_jobs"] = 1
        return self._local_class(**params)

    def fit(self, X, y, sample_weight=None):
        """Grow the forest on the cluster's workers.

        Parameters
        ----------
        X : ndarray, DataFrame, dask array or dask DataFrame of shape (n_samples, n_features)
        y : ndarray, Series, dask array or dask Series of shape (n_samples,)
        sample_weight : array-like or dask array of shape (n_samples,), default=None

        Returns
        -------
        self
        """
        return super().fit(X, y, sample_weight)

    def _run_plan(self, plan, X, y, sample_weight):
        # The plan holds the local estimator's checks; the client's come
        # next, all before the cluster is asked anything.
        client = _client(self.client)
        settings = plan.settings
        if _in_parts(plan, X):
            classes, validated, model, _ = _fit_parts(self, plan, client, X, y, sample_weight)

            def attributes(m):
                # The per-row out-of-bag predictions are each partition's
                # own and stay there; the score is that of all the rows.
                fitted = forest_attributes(m, settings["random_state"], False, self._task, None,
                                           settings["max_bins"], _constraints_of(settings))
                if settings["oob_score"]:
                    fitted["oob_score_"] = float(m.oob_score_)
                return fitted

            self._install_fit(classes, validated, model, attributes)
            return self
        data, summary = _place(client, X, y, sample_weight, self._settings())
        if summary["classes"] is not None:
            self._check_fit_classes(summary["classes"][summary["present"]])
        native_constraints(plan.settings, summary["validated"])  # refused here, before the workers build

        settings, kept = plan.settings, plan.kept
        first = len(kept.estimators_) if kept is not None else 0
        fit_id = uuid.uuid4().hex
        firsts, pieces = [], []
        if kept is not None:
            firsts.append(0)
            pieces.append(client.scatter(_qmv_engine.dump(kept), hash=False))
        for lo, hi, worker in _chunks(first, settings["n_estimators"], _worker_slots(client)):
            # Pinned to a thread of its own, but free to run anywhere else
            # once that worker is gone.
            pieces.append(
                client.submit(
                    _grow_trees, settings, data, lo, hi,
                    key=f"{TREES_KEY}-{lo}-{hi}-{fit_id}", workers=[worker],
                    allow_other_workers=True, pure=False,
                )
            )
            firsts.append(lo)
        blob, oob_values = client.submit(_assemble, settings, data, firsts, *pieces, pure=False).result()
        del pieces, data
        model = _qmv_engine.load_forest(blob)
        self._install_fit(
            summary["classes"], summary["validated"], model,
            lambda m: forest_attributes(
                m, settings["random_state"], settings["oob_score"], self._task, oob_values,
                settings["max_bins"], _constraints_of(settings),
            ),
            summary["present_rows"],
        )
        return self


def _constraints_of(settings):
    return {name: settings[name] for name in CONSTRAINT_SETTINGS}


def _proba(self, X):
    """Class probabilities; lazy on Dask collections (see :func:`qmv.dask.predict_proba`)."""
    if dask.is_dask_collection(X):
        return predict_proba(self, X)
    return RandomForestClassifier.predict_proba(self, X)


_DASK_NOTE = """
    Fitted on the workers of a Dask cluster, tree-parallel; the fitted model
    equals the local estimator's with the same settings and data, bit for
    bit, whatever the number of workers. ``predict`` (and ``predict_proba``)
    return Dask collections for Dask input, NumPy arrays otherwise.

    Parameters
    ----------
    client : distributed.Client or None, default=None
        The cluster to fit on; None takes the current client. Every other
        parameter is the local estimator's (``n_jobs`` is recorded in the
        model but the workers' threads do the work).
"""


class DaskRandomForestClassifier(_DaskForest, RandomForestClassifier):
    __doc__ = "Random forest classifier fitted on a Dask cluster." + _DASK_NOTE
    _local_class = RandomForestClassifier
    predict_proba = _proba

    __init__ = _init_like(RandomForestClassifier)


class DaskRandomForestRegressor(_DaskForest, RandomForestRegressor):
    __doc__ = "Random forest regressor fitted on a Dask cluster." + _DASK_NOTE
    _local_class = RandomForestRegressor

    __init__ = _init_like(RandomForestRegressor)


class WorkerLostError(RuntimeError):
    """A boosting fit on a Dask cluster lost a worker (or its actor) midway."""


class _DaskBoosting(_OnCluster):
    """What both Dask boosting estimators add to their local estimator.

    The local ``fit`` makes the fit's plan (every setting checked, verbose
    too); this class's ``_run_plan`` checks the client and runs that plan on
    the cluster, feature-parallel, instead of in this process.
    """

    def _settings(self, on_workers=True):
        params = self.get_params(deep=False)
        params.pop("client")
        return self._local_class(**params)

    def _run_plan(self, plan, X, y, sample_weight):
        client = _client(self.client)
        if _in_parts(plan, X):
            classes, validated, model, scores = _fit_parts(self, plan, client, X, y, sample_weight)
            self._install_fit(classes, validated, model, _with_validation_scores(plan, scores))
            return self
        data, summary = _place(client, X, y, sample_weight, self._settings())
        if summary["classes"] is not None:
            self._check_fit_classes(summary["classes"][summary["present"]])
        native_constraints(plan.settings, summary["validated"])  # refused here, before the workers build
        # The native model's settings travel as they are, a plain dict, and
        # every worker builds its model from them.
        native_settings = plan.settings

        # Contiguous blocks of columns, one per worker (no more workers than columns).
        workers = sorted(client.nthreads())
        n_features = summary["validated"]["n_features_in_"]
        blocks = [b for b in np.array_split(np.arange(n_features), min(len(workers), n_features))]
        try:
            # Made on all workers at once, then waited for.
            actors = [
                client.submit(_BoostingWorker, native_settings, data, block.tolist(),
                              actor=True,
                              workers=[worker], allow_other_workers=False, pure=False)
                for worker, block in zip(workers, blocks)
            ]
            actors = [a.result() for a in actors]
            choices, rounds = None, 0
            while True:
                # All workers step at once; one round trip serves a depth of
                # every class tree of the stage.
                calls = [a.step(choices) for a in actors]
                scans = [c.result() for c in calls]
                if all(scan is None for scan in scans):
                    break
                if any(scan is None for scan in scans):
                    raise WorkerLostError("the workers of a boosting fit fell out of step")
                try:
                    choices = _qmv_engine.choose_depth_splits(scans)
                except ValueError as error:  # rounds of different trees
                    raise WorkerLostError("the workers of a boosting fit fell out of step") from error
                rounds += 1
            blob, scores = actors[0].model().result()
        except WorkerLostError:
            raise
        except Exception as error:
            if isinstance(error, (ValueError, TypeError)):
                raise
            raise WorkerLostError(
                f"the boosting fit lost a worker of the Dask cluster ({type(error).__name__}: "
                f"{error}); the estimator is left as it was: fit it again"
            ) from error
        finally:
            actors = None
        self._install_fit(summary["classes"], summary["validated"], _qmv_engine.load_boosting(blob),
                          _with_validation_scores(plan, scores))
        self._exchanged_rounds = rounds
        return self


_BOOSTING_NOTE = """
    Fitted on the workers of a Dask cluster, feature-parallel: every worker
    holds all training rows and runs the whole fit, the columns are divided
    among the workers, and the class trees of a stage grow side by side: at
    each depth every worker scans its own columns for every tree still
    growing and sends their best splits in one message; the driver keeps
    each tree's best by the local rule (the largest summed improvement, the
    lower column on ties) and sends them back in one message. The model equals the local estimator's bit
    for bit, with the exact or the binned split search (max_bins; each
    worker bins all rows the same way and searches its own columns' bins).
    A worker lost midway fails the fit with WorkerLostError and leaves the
    estimator as it was.

    Parameters
    ----------
    client : distributed.Client or None, default=None
        The cluster to fit on; None takes the current client. Every other
        parameter is the local estimator's.
"""


def _with_validation_scores(plan, scores):
    """The plan's fitted attributes of a boosting model loaded from its
    saved state, which leaves out the validation scores the fit recorded."""
    return lambda model: plan.attributes(model, scores)


def _boosting_proba(self, X):
    """Class probabilities; lazy on Dask collections (see :func:`qmv.dask.predict_proba`)."""
    if dask.is_dask_collection(X):
        return predict_proba(self, X)
    return GradientBoostingClassifier.predict_proba(self, X)


class DaskGradientBoostingClassifier(_DaskBoosting, GradientBoostingClassifier):
    __doc__ = "Gradient boosting classifier fitted on a Dask cluster." + _BOOSTING_NOTE
    _local_class = GradientBoostingClassifier
    __init__ = _init_like(GradientBoostingClassifier)
    predict_proba = _boosting_proba


class DaskGradientBoostingRegressor(_DaskBoosting, GradientBoostingRegressor):
    __doc__ = "Gradient boosting regressor fitted on a Dask cluster." + _BOOSTING_NOTE
    _local_class = GradientBoostingRegressor
    __init__ = _init_like(GradientBoostingRegressor)
