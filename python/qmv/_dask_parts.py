"""Binned fits on Dask collections partitioned by rows, without gathering them.

The partitions of the training rows are spread over the workers in runs
of consecutive partitions, one run per worker, and stay there. A first pass
over the targets and weights finds what the estimator's input checks need
of all the rows (the classes, their counts for 'balanced' class weights,
the weights' scale, the rows each partition keeps); then one actor per
worker validates its partitions as the local estimator does, joins them
into one part of the rows and runs the native fit on it
(``_qmv_engine.PartFit``): the same fit in every part, which stops wherever
it needs a value of all the rows and hands its own part's out. The driver
here matches the parts' posts and sends the merges back
(``_part_rounds.drive``); every merge is exact, so each part's model is the
local binned fit's, bit for bit, whatever the workers, partitions and
chunks. A part lost with its worker is made again on another and replays
the fit from the merges kept. Only Dask's own communication is used: the
actors are made as tasks, and each step is a message to a handler of the
worker's own server, answered on its connection (``_part_steps``).
"""

import asyncio
import math
import uuid

import numpy as np
from sklearn.base import is_classifier
from sklearn.utils.multiclass import check_classification_targets

from . import _qmv_engine
from ._class_weight import check_class_weight, class_weighted
from ._part_rounds import drive
from ._part_steps import hold_part, step_call
from ._validation import WEIGHT_MEAN_RANGE, check_weights

import dask
import dask.array as da
import distributed

# How long the workers may take to start their parts of a fit (their rows
# computed, moved and validated), at most.
ACTOR_START = 900.0


def _is_frame(X):
    return hasattr(X, "map_partitions")


def _row_blocks(X, y, sample_weight):
    """X, y and the weights as lists of delayed blocks of the same rows."""
    if _is_frame(X):
        xs = list(X.to_delayed())
    else:
        if X.ndim != 2:
            raise ValueError(f"Expected a 2D array, got a {X.ndim}D dask array instead.")
        X = X.rechunk({1: -1})
        xs = list(X.to_delayed().ravel())
        row_chunks = X.chunks[0]

    def blocks_of(v, name):
        if v is None:
            return [None] * len(xs)
        if _is_frame(v):
            parts = list(v.to_delayed())
        else:
            if not dask.is_dask_collection(v):
                if _is_frame(X):
                    raise ValueError(
                        f"{name} must be a dask collection partitioned like X when X is a dask DataFrame"
                    )
                v = da.from_array(np.asarray(v), chunks=(row_chunks,))
            elif not _is_frame(X):
                v = v.rechunk((row_chunks,))
            parts = list(v.to_delayed().ravel())
        if len(parts) != len(xs):
            raise ValueError(
                f"X has {len(xs)} partitions of rows but {name} has {len(parts)}: partition them alike"
            )
        return parts

    return xs, blocks_of(y, "y"), blocks_of(sample_weight, "sample_weight")


def _labels_of(y):
    """A partition's labels and their counts (classifiers)."""
    labels, counts = np.unique(np.asarray(y).ravel(), return_counts=True)
    return labels, counts


def _balanced(classes, counts):
    """'balanced' as a dict of all the rows' class weights, computed as
    scikit-learn computes them from the labels of all the rows."""
    weights = counts.sum() / (len(classes) * counts.astype(np.float64))
    return {label: float(w) for label, w in zip(classes.tolist(), weights)}


class _Prepared:
    """What every partition's preparation needs of all the rows."""

    def __init__(self, classes, class_weight, scale_exponent):
        self.classes = classes
        self.class_weight = class_weight
        self.scale_exponent = scale_exponent


def _prepare_part(estimator, X, y, sample_weight, prepared, keeps_float32):
    """A partition's rows as the local estimator's checks make them: X
    validated, y encoded by the classes of all the rows, the weights times
    the class weights, the rows of weight 0 left out, the weights scaled as
    all the rows' are."""
    aside = object.__new__(type(estimator))
    aside.__dict__.update(estimator.get_params(deep=False))
    if prepared.classes is not None:
        # Labels are encoded by the classes of all the rows, not this
        # partition's own.
        X, _, _, _ = aside._training_data(X, np.zeros(len(y)), None, keeps_float32)
        codes = np.searchsorted(prepared.classes, np.asarray(y).ravel())
        y = codes.astype(np.float64)
    else:
        X, y, _, _ = aside._training_data(X, y, None, keeps_float32)
    weights = _fit_weights(estimator, y if prepared.classes is None else codes, sample_weight, prepared,
                           encoded=True)
    if weights is not None:
        keep = weights != 0
        if not keep.all():
            X, y, weights = np.ascontiguousarray(X[keep]), y[keep], np.ascontiguousarray(weights[keep])
        if prepared.scale_exponent is not None:
            weights = np.ascontiguousarray(np.ldexp(weights, 1 - prepared.scale_exponent))
    validated = {k: v for k, v in vars(aside).items() if k.endswith("_")}
    return X, np.ascontiguousarray(y, dtype=np.float64), weights, validated


def _fit_weights(estimator, y, sample_weight, prepared, encoded=False):
    """The weights the fit reads of a partition: its sample weights times
    the class weights (None: every row weighs 1). ``encoded``: y holds the
    classes' positions already."""
    weights = check_weights(sample_weight, len(y), part=True)
    if prepared.classes is not None and prepared.class_weight is not None:
        codes = np.asarray(y).ravel() if encoded else np.searchsorted(prepared.classes, np.asarray(y).ravel())
        weights = class_weighted(prepared.class_weight, codes, prepared.classes, weights, estimator, part=True)
    return weights


def _weight_summary(estimator, y, sample_weight, prepared):
    """A partition's rows, the rows it keeps (of nonzero weight) and its
    largest weight (None without weights)."""
    weights = _fit_weights(estimator, y, sample_weight, prepared)
    n = len(y)
    if weights is None:
        return n, n, None
    return n, int(np.count_nonzero(weights)), float(np.max(weights)) if n else 0.0


def _weight_share(estimator, y, sample_weight, prepared, top):
    """The sum of a partition's weights over the largest of all the rows."""
    weights = _fit_weights(estimator, y, sample_weight, prepared)
    return float(np.sum(weights / top))


def _boosting_model_class():
    from ._qmv_native import GradientBoostingModel

    return GradientBoostingModel


class _PartActor:
    """One worker's side of a fit in parts (a Dask actor): its run of
    consecutive partitions, each prepared, joined into one part of the rows,
    and the native fit on them running on the worker's threads."""

    def __init__(self, kind, settings, estimator, Xs, ys, weights_list, prepared, keeps_float32, first_row, total,
                 threads, fit_key):
        from ._fit_plan import build_native

        parts = [
            _prepare_part(estimator, X, y, w, prepared, keeps_float32)
            for X, y, w in zip(Xs, ys, weights_list)
        ]
        del Xs, ys, weights_list
        validated = parts[0][3]
        if len(parts) == 1:
            X, y, weights = parts[0][:3]
        else:
            X = np.concatenate([q[0] for q in parts])
            y = np.concatenate([q[1] for q in parts])
            weights = None if parts[0][2] is None else np.concatenate([q[2] for q in parts])
        del parts
        self.validated = validated
        self.model = build_native(kind, settings, total, validated)
        self.fit = _qmv_engine.PartFit(self.model, X, y, weights, first_row, total, threads)
        hold_part(fit_key, self)

    def step(self, merges, patience):
        return self.fit.step(merges, patience)

    def dump(self):
        """The fitted model's saved state, and what the saved state leaves
        out that the estimator shows: boosting's validation scores."""
        scores = None
        if isinstance(self.model, _boosting_model_class()):
            scores = [float(v) for v in _qmv_engine.validation_scores(self.model)]
        return _qmv_engine.dump(self.model), scores

    def validated_attributes(self):
        return self.validated

    def abandon(self):
        self.fit.abandon()


def _scale_exponent(top, mean, count):
    """scaled_weights' decision for all the rows: None (as they are), or the
    power of two that brings their mean into [1, 2)."""
    if count == 0 or top is None:
        return None
    low, high = WEIGHT_MEAN_RANGE
    if low <= mean <= high:
        return None
    _, exponent = math.frexp(mean)
    return exponent


def fit_in_parts(estimator, plan, client, X, y, sample_weight):
    """Fits ``plan`` on the partitions of X, y and the weights where they are.

    Returns (classes, validated attributes, fitted native model, boosting's
    validation scores or None).
    """
    # Actor handles find their client as the current one.
    with client.as_current():
        return _fit_in_parts(estimator, plan, client, X, y, sample_weight)


def _release_memory():
    """Gives a worker's free heap pages back to the system (glibc): the
    memory a previous fit let go of, which Dask counts against the worker's
    limit until then, and which could pause the worker before this fit."""
    import ctypes

    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _fit_in_parts(estimator, plan, client, X, y, sample_weight):
    if plan.kept is not None:
        raise ValueError(
            "warm_start does not continue a fit over partitioned rows; fit again with warm_start=False"
        )
    check_class_weight(getattr(estimator, "class_weight", None), estimator, subsample=True)
    xs, ys, ws = _row_blocks(X, y, sample_weight)
    client.run(_release_memory)  # runs on paused workers too
    # Every partition once in the workers' memory for the passes below,
    # in runs of consecutive partitions, one run per worker: partition p,
    # its targets and weights on worker p * workers // partitions (the
    # fit's memory is that of its rows). Each run is one part of the fit.
    n = len(xs)
    workers = sorted(client.nthreads())
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    workers = workers[: min(len(workers), n)]
    placed = [workers[p * len(workers) // n] for p in range(n)]
    x_f, y_f, w_f = [], [], []
    for p in range(n):
        blocks = [xs[p], ys[p]] + ([ws[p]] if ws[p] is not None else [])
        made = client.compute(blocks, workers=[placed[p]], allow_other_workers=True)
        x_f.append(made[0])
        y_f.append(made[1])
        w_f.append(made[2] if ws[p] is not None else None)
    classes = None
    class_weight = getattr(estimator, "class_weight", None)
    if is_classifier(estimator):
        found = client.gather(client.map(_labels_of, y_f, pure=False))
        labels = np.concatenate([f[0] for f in found])
        classes = np.unique(labels)
        check_classification_targets(classes)
        counts = np.zeros(len(classes), dtype=np.int64)
        for part_labels, part_counts in found:
            counts[np.searchsorted(classes, part_labels)] += part_counts
        if class_weight == "balanced" or (
            class_weight == "balanced_subsample" and not plan.settings.get("bootstrap", False)
        ):
            class_weight = _balanced(classes, counts)
        elif class_weight == "balanced_subsample":
            class_weight = None  # each tree's own sample, weighed by the native fit
        estimator._check_fit_classes(classes)
    prepared = _Prepared(classes, class_weight, None)
    summaries = client.gather(
        client.map(lambda yy, w: _weight_summary(estimator, yy, w, prepared), y_f, w_f, pure=False)
    )
    given = int(sum(s[0] for s in summaries))
    summaries_rows = [s[0] for s in summaries]
    kept = [s[1] for s in summaries]
    total = int(sum(kept))
    if total == 0:
        raise ValueError("fit needs at least one row of nonzero weight")
    if summaries[0][2] is not None:
        top = max(s[2] for s in summaries)
        # The mean of all the rows' weights over the largest, times the
        # largest, as scaled_weights takes it.
        shares = client.gather(
            client.map(lambda yy, w: _weight_share(estimator, yy, w, prepared, top), y_f, w_f, pure=False)
        )
        prepared.scale_exponent = _scale_exponent(top, sum(shares) / given * top, 1)
    firsts = np.concatenate([[0], np.cumsum(kept)[:-1]]).astype(np.int64).tolist()

    # One actor per run, on the run's worker: the partitions computed
    # elsewhere (or persisted elsewhere before the fit) move there.
    # A worker's partitions are joined into one part (one post a depth
    # whatever the chunks), but joining holds them twice for a moment: not
    # where that could come near the worker's memory limit.
    limits = {w: info.get("memory_limit") or 0 for w, info in client.scheduler_info()["workers"].items()}
    cell = 4 if plan.keeps_float32 and getattr(X, "dtype", None) == np.float32 else 8
    width = len(X.columns) if _is_frame(X) else X.shape[1]
    runs = []
    for p in range(n):
        if runs and placed[runs[-1][0]] == placed[p]:
            runs[-1].append(p)
        else:
            runs.append([p])
    joined = []
    for run in runs:
        limit = limits.get(placed[run[0]], 0)
        size = sum(summaries_rows[p] for p in run) * width * cell
        if limit and 2 * size > limit // 4:
            joined.extend([p] for p in run)
        else:
            joined.append(run)
    runs = joined

    fit = uuid.uuid4().hex

    def actor_of(i, worker, xf, yf, wf):
        return client.submit(
            _PartActor, plan.kind, plan.settings, estimator, xf, yf, wf, prepared, plan.keeps_float32,
            firsts[runs[i][0]], total, max(1, client.nthreads().get(worker, 1)), (fit, i),
            actor=True, workers=[worker], allow_other_workers=False, pure=False,
        )

    actors = [
        actor_of(i, placed[run[0]], [x_f[p] for p in run], [y_f[p] for p in run], [w_f[p] for p in run])
        for i, run in enumerate(runs)
    ]
    # Bounded: a worker paused for memory, or lost, does not take its actor.
    _, waiting = distributed.wait(actors, timeout=ACTOR_START)
    if waiting:
        raise RuntimeError(
            f"{len(waiting)} of {len(actors)} workers did not take their part of the rows within "
            f"{ACTOR_START:.0f} s (paused for memory, or lost)"
        )
    actors = [a.result() for a in actors]
    del x_f, y_f, w_f  # the actors hold the partitions now

    def restart(i):
        # The run's partitions made again from the collections' graph on
        # the live worker holding the fewest runs, and a new actor there,
        # which replays the fit so far from the merges it is handed back.
        live = sorted(client.nthreads())
        if not live:
            raise RuntimeError("the Dask cluster has no workers left")
        held = {w: 0 for w in live}
        for j, run in enumerate(runs):
            if j != i and placed[run[0]] in held:
                held[placed[run[0]]] += 1
        worker = min(live, key=lambda w: held[w])
        run = runs[i]
        made = [client.compute([xs[p], ys[p]] + ([ws[p]] if ws[p] is not None else []), workers=[worker])
                for p in run]
        for p in run:
            placed[p] = worker
        started = actor_of(i, worker, [m[0] for m in made], [m[1] for m in made],
                           [m[2] if len(m) > 2 else None for m in made])
        try:
            actors[i] = started.result(timeout=ACTOR_START)
        except TimeoutError:
            raise RuntimeError(
                f"the part of the rows lost with its worker was not started again on {worker} within "
                f"{ACTOR_START:.0f} s (paused for memory, or lost too)"
            ) from None
        steps[i] = step_call(client, fit, worker, i)

    steps = [step_call(client, fit, placed[run[0]], i) for i, run in enumerate(runs)]
    try:
        # The driver runs on the client's event loop, where the answers
        # arrive; this thread only waits for it, and stops it on an
        # interrupt.
        driving = asyncio.run_coroutine_threadsafe(
            drive(len(actors), lambda p, merges, patience: steps[p](merges, patience), restart=restart),
            client.loop.asyncio_loop,
        )
        try:
            while True:
                try:
                    driving.result(timeout=0.1)
                    break
                except TimeoutError:
                    continue
        except BaseException:
            driving.cancel()
            raise
    except BaseException:
        for a in actors:
            try:
                a.abandon().result(timeout=10)
            except Exception:  # noqa: BLE001 - the fit's own failure is the one to raise
                pass
        raise
    blob, scores = actors[0].dump().result()
    validated = actors[0].validated_attributes().result()
    kind = plan.kind
    model = _qmv_engine.load_forest(blob) if kind == "forest" else _qmv_engine.load_boosting(blob)
    return classes, validated, model, scores
