"""Checks and conversions shared by the estimators.

The native models take every setting as given and act on odd values only
through their comparisons (a negative depth grows one leaf, a fraction above 1
uses every row, ...). The estimators therefore check each setting here, at
``fit`` time as scikit-learn does, and turn it into the exact native type:
signed 32-bit integers, float64 values, unsigned 64-bit seeds and
``MaxFeaturesSpec`` values.
"""

import math
import numbers
import sys

import joblib
import joblib.parallel
import numpy as np
from scipy import sparse
from sklearn.utils import check_array, check_random_state

from . import _qmv_native

INT32_MAX = 2**31 - 1
UINT64_MAX = 2**64 - 1

# scikit-learn's criterion names next to the native ones. "log_loss" is
# scikit-learn's second name for the Shannon entropy.
CLASSIFIER_CRITERIA = {"gini": "gini", "entropy": "entropy", "log_loss": "entropy"}
REGRESSOR_CRITERIA = {
    "squared_error": "mse",
    "mse": "mse",
    "absolute_error": "mae",
    "mae": "mae",
}
# Leaf rules by the estimators' names: the native "mean", or the value the
# loss (boosting) or the criterion (the trees) is smallest at.
BOOSTING_LEAF_VALUES = {"newton": "loss", "mean": "mean"}
TREE_LEAF_VALUES = {"criterion": "loss", "mean": "mean"}
# The native loss names are scikit-learn's.
CLASSIFIER_LOSSES = ("log_loss", "exponential")
REGRESSOR_LOSSES = ("squared_error", "absolute_error", "huber", "quantile")


def _is_bool(value):
    return isinstance(value, (bool, np.bool_))


def check_int(name, value, min_value, max_value=INT32_MAX):
    """Return ``value`` as a Python int in [min_value, max_value].

    Booleans and floats are refused even when integral: ``max_depth=3.0`` is
    more likely a mistake than a request.
    """
    if _is_bool(value) or not isinstance(value, numbers.Integral):
        raise ValueError(
            f"The '{name}' parameter must be an int, got {value!r} "
            f"of type {type(value).__name__}."
        )
    value = int(value)
    if not min_value <= value <= max_value:
        raise ValueError(
            f"The '{name}' parameter must be an int in the range "
            f"[{min_value}, {max_value}], got {value}."
        )
    return value


def check_float(name, value, low, high, *, low_open=False, high_open=False, finite=False):
    """Return ``value`` as a float within the given interval.

    ``low`` and ``high`` may be None for an unbounded side. NaN never
    passes, and neither do infinities when ``finite`` is set.
    """
    if _is_bool(value) or not isinstance(value, numbers.Real):
        raise ValueError(
            f"The '{name}' parameter must be a real number, got {value!r} "
            f"of type {type(value).__name__}."
        )
    value = float(value)
    ok = not math.isnan(value)
    if ok and low is not None:
        ok = value > low if low_open else value >= low
    if ok and high is not None:
        ok = value < high if high_open else value <= high
    if ok and finite:
        ok = math.isfinite(value)
    if not ok:
        left = ("(" if low_open else "[") + ("-inf" if low is None else str(low))
        right = ("inf" if high is None else str(high)) + (")" if high_open else "]")
        kind = "a finite float" if finite else "a float"
        raise ValueError(
            f"The '{name}' parameter must be {kind} in the range {left}, {right}, got {value!r}."
        )
    return value


def check_bool(name, value):
    if not _is_bool(value):
        raise ValueError(
            f"The '{name}' parameter must be a bool, got {value!r} "
            f"of type {type(value).__name__}."
        )
    return bool(value)


def check_choice(name, value, choices):
    """Return ``choices[value]`` (a dict) or ``value`` (a tuple of names)."""
    if not isinstance(value, str) or value not in choices:
        names = ", ".join(repr(c) for c in choices)
        raise ValueError(f"The '{name}' parameter must be one of {names}, got {value!r}.")
    return choices[value] if isinstance(choices, dict) else value


# The binned split search's bins per feature (plus one for NaN); the
# native settings' max_bins is 0 for the exact search.
MAX_BINS_RANGE = (2, 255)


def check_max_bins(value):
    """``max_bins`` as the native setting: 0 for None (the exact search),
    else the int itself, in [2, 255] (the binned search)."""
    if value is None:
        return 0
    low, high = MAX_BINS_RANGE
    if _is_bool(value) or not isinstance(value, numbers.Integral) or not low <= value <= high:
        raise ValueError(
            f"The 'max_bins' parameter must be None (the exact split search) or an int "
            f"in the range [{low}, {high}] (the binned search), got {value!r} "
            f"of type {type(value).__name__}."
        )
    return int(value)


def check_binned_criterion(criterion, max_bins):
    """Refuse the native criterion ``criterion`` with the checked ``max_bins``
    when the binned search does not score it (absolute error)."""
    if max_bins != 0 and criterion == "mae":
        raise ValueError(
            "criterion='absolute_error' needs the exact split search: the binned search "
            f"(max_bins={max_bins}) does not score absolute error. Use max_bins=None, "
            "or criterion='squared_error' with max_bins."
        )


def max_features_spec(value):
    """Map a scikit-learn style ``max_features`` onto a native spec.

    'sqrt' and 'log2' are rules of the column count, None means every
    column, an int >= 1 is a count (a count above the column count means every
    column) and a float in (0, 1] a fraction of the columns, floored and at
    least one column.
    """
    if isinstance(value, str):
        if value == "sqrt":
            return _qmv_native._max_features_sqrt()
        if value == "log2":
            return _qmv_native._max_features_log2()
    elif value is None:
        return _qmv_native._max_features_all()
    elif not _is_bool(value) and isinstance(value, numbers.Integral):
        return _qmv_native._max_features_int(check_int("max_features", value, 1))
    elif not _is_bool(value) and isinstance(value, numbers.Real):
        return _qmv_native._max_features_float(
            check_float("max_features", value, 0.0, 1.0, low_open=True)
        )
    raise ValueError(
        "The 'max_features' parameter must be 'sqrt', 'log2', None, an int >= 1 "
        f"or a float in (0.0, 1.0], got {value!r}."
    )


def seed_from(random_state):
    """Turn ``random_state`` into the native unsigned 64-bit seed.

    An int is used as it is, so a fit with ``random_state=s`` equals a native
    fit with seed ``s``. None and RandomState instances give a seed drawn
    from the generator, so two fits with None differ.
    """
    if random_state is None or isinstance(random_state, np.random.RandomState):
        rng = check_random_state(random_state)
        return int(rng.randint(np.iinfo(np.int32).max))
    if not _is_bool(random_state) and isinstance(random_state, numbers.Integral):
        return check_int("random_state", random_state, 0, UINT64_MAX)
    raise ValueError(
        "The 'random_state' parameter must be None, an int in the range "
        f"[0, {UINT64_MAX}] or a numpy RandomState, got {random_state!r}."
    )


def thread_count(n_jobs):
    """The native worker count for ``n_jobs``, joblib's way.

    None means one thread (or the n_jobs of an enclosing joblib
    ``parallel_config``), -1 every core available (see ``available_cores``),
    -2 all but one, and so on. The fitted model does not depend on it.

    joblib's own count is not used: it gives 1 in every daemonic process,
    which Dask's worker processes are, although qmv's threads are threads
    of the process and not processes of its own.
    """
    if n_jobs is not None:
        check_int("n_jobs", n_jobs, -INT32_MAX, INT32_MAX)
        if n_jobs == 0:
            raise ValueError("The 'n_jobs' parameter must not be 0; use None or 1 for one thread.")
    else:
        n_jobs = joblib.parallel.get_active_backend()[1]
        if not isinstance(n_jobs, numbers.Integral) or n_jobs == 0:
            return 1
    if n_jobs > 0:
        return min(int(n_jobs), INT32_MAX)
    return max(1, available_cores() + 1 + int(n_jobs))


def available_cores():
    """Cores a fit or prediction may use: inside a Dask worker the worker's
    own thread count (its other tasks share the same cores), elsewhere the
    cores of this process's CPU affinity and container quota."""
    worker = _dask_worker()
    if worker is not None:
        state = getattr(worker, "state", worker)
        threads = getattr(state, "nthreads", None)
        if isinstance(threads, numbers.Integral) and threads > 0:
            return int(threads)
    return int(joblib.cpu_count())


def _dask_worker():
    """The Dask worker running this code, or None (never imports Dask)."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return distributed.get_worker()
    except ValueError:
        return None


# Mean weights in this range are used as given; see ``scaled_weights``.
WEIGHT_MEAN_RANGE = (2.0**-32, 2.0**32)


def scaled_weights(weights):
    """``weights`` (finite, >= 0, some > 0) scaled to a mean near 1 when
    theirs is far from it, else themselves.

    Weights are a relative measure, but the sums a fit forms of them
    (weight times target, times its square) underflow into subnormal
    numbers or overflow for weights near the ends of the double range:
    uniform weights of 5e-324 or 1e300 would grow another tree than
    weights of 1. A mean outside ``WEIGHT_MEAN_RANGE`` is therefore brought
    into [1, 2) by a power of two, which is exact, so a uniform scale never
    changes a model, and weights of ordinary size are not touched at all
    (leaf class weights stay sums of the weights given).
    """
    if weights is None:
        return None
    top = float(np.max(weights))
    mean = float(np.mean(weights / top)) * top  # no overflow on the way
    low, high = WEIGHT_MEAN_RANGE
    if low <= mean <= high:
        return weights
    _, exponent = math.frexp(mean)  # mean = m * 2**exponent, m in [0.5, 1)
    return np.ascontiguousarray(np.ldexp(weights, 1 - exponent))


# dtype kinds that convert to float64 as numbers: booleans, integers, floats
# (pandas' nullable types included). Strings, categories, objects and dates
# would either fail deep in NumPy without naming the column or become
# numbers that carry no order the splits could use.
_NUMERIC_KINDS = "biuf"


def check_dense_numeric(X):
    """Refuse sparse matrices and frames with columns that are not numeric.

    Both would otherwise fail in the float64 conversion with a message that
    says neither what is wrong nor what to do.
    """
    if sparse.issparse(X):
        raise ValueError(
            f"qmv takes dense input only, got a sparse {type(X).__name__}; "
            "sparse matrices are not supported. Convert it with X.toarray() "
            "if it fits in memory."
        )
    dtypes = getattr(X, "dtypes", None)
    if dtypes is None or not hasattr(dtypes, "items"):
        return
    bad = [(col, dt) for col, dt in dtypes.items() if getattr(dt, "kind", "O") not in _NUMERIC_KINDS]
    if bad:
        listed = ", ".join(f"{col!r} ({dt})" for col, dt in bad[:5])
        more = f" and {len(bad) - 5} more" if len(bad) > 5 else ""
        raise ValueError(
            f"qmv needs numeric columns, but X has columns that are not numeric: "
            f"{listed}{more}. Encode them as numbers first, e.g. with "
            "sklearn.preprocessing.OrdinalEncoder (in a ColumnTransformer), "
            "or drop them."
        )


def check_finite_targets(y):
    """Refuse regression targets that are NaN or infinite after conversion.

    scikit-learn checks y before it converts an object y to floats, so
    ``None`` entries would otherwise reach the fit as NaN.
    """
    bad = ~np.isfinite(y)
    if bad.any():
        what = "NaN" if np.isnan(y[bad]).any() else "infinity"
        raise ValueError(
            f"Input y contains {what} at {int(bad.sum())} of {len(y)} rows "
            f"(the first at row {int(np.flatnonzero(bad)[0])}); regression targets must be finite."
        )


def check_weights(sample_weight, n_samples, part=False):
    """Validate ``sample_weight``: None or n_samples finite values >= 0, not
    all 0 (``part``: the weights of one part of the rows, which may all be 0;
    the caller checks all the rows')."""
    if sample_weight is None:
        return None
    if isinstance(sample_weight, numbers.Number):
        sample_weight = np.full(n_samples, sample_weight, dtype=np.float64)
    sample_weight = check_array(
        sample_weight,
        ensure_2d=False,
        dtype=np.float64,
        order="C",
        input_name="sample_weight",
    )
    if sample_weight.ndim != 1:
        raise ValueError(
            f"sample_weight must be one-dimensional, got an array of shape {sample_weight.shape}."
        )
    if sample_weight.shape[0] != n_samples:
        raise ValueError(
            f"sample_weight has {sample_weight.shape[0]} values, but X has {n_samples} samples."
        )
    if np.any(sample_weight < 0):
        raise ValueError("Negative values in sample_weight are not allowed.")
    if not part and not np.any(sample_weight > 0):
        raise ValueError("Sample weights must contain at least one non-zero number.")
    return sample_weight


def max_samples_fraction(max_samples, bootstrap, n_samples):
    """The forest's ``max_samples`` as the native fraction of the rows
    drawn for each tree, for a fit on ``n_samples`` rows."""
    if max_samples is None:
        return 1.0
    if not bootstrap:
        raise ValueError(
            "The 'max_samples' parameter can only be set with bootstrap=True; "
            "without bootstrap every tree sees all rows."
        )
    if isinstance(max_samples, (int, np.integer)) and not isinstance(max_samples, (bool, np.bool_)):
        count = check_int("max_samples", max_samples, 1, n_samples)
        # The native draw count is floor(n_samples * fraction); half a row
        # of margin keeps rounding from landing on count - 1.
        return (count + 0.5) / n_samples
    return check_float("max_samples", max_samples, 0.0, 1.0, low_open=True)


# Boosting's early_stopping='auto' turns early stopping on above this many
# training rows, with a patience of EARLY_STOPPING_PATIENCE stages unless
# n_iter_no_change says otherwise.
EARLY_STOPPING_ROWS = 10_000
EARLY_STOPPING_PATIENCE = 10


def check_early_stopping(early_stopping):
    if isinstance(early_stopping, str) and early_stopping == "auto":
        return "auto"
    if isinstance(early_stopping, (bool, np.bool_)):
        return bool(early_stopping)
    raise ValueError(f"early_stopping must be 'auto', True or False, got {early_stopping!r}.")


def stopping_patience(early_stopping, n_iter_no_change, n_samples):
    """The native n_iter_no_change of a boosting fit on ``n_samples`` rows:
    0 (no early stopping) or the stages without improvement it stops after.

    'auto' stops early when n_iter_no_change is set, or on more than
    EARLY_STOPPING_ROWS rows."""
    if early_stopping == "auto":
        if n_iter_no_change is not None:
            return n_iter_no_change
        on = n_samples is not None and n_samples > EARLY_STOPPING_ROWS
        return EARLY_STOPPING_PATIENCE if on else 0
    if not early_stopping:
        return 0
    return EARLY_STOPPING_PATIENCE if n_iter_no_change is None else n_iter_no_change
