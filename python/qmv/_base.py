"""What all six estimators share: input checks, label coding, fitted state.

Every estimator validates and converts its inputs, builds the native model
from its settings at ``fit`` time and hands back the native results as NumPy
arrays. The learning itself is entirely the native model's: nothing here
changes a split, a leaf value or a prediction.

Fits and predictions go through ``qmv._qmv_engine``, which runs them without
the interpreter lock (other Python threads keep running), lets Ctrl-C stop a
fit, and writes results straight into NumPy arrays.

Class labels of any kind are encoded as the floats 0, 1, ..., k - 1 (their
positions in the sorted ``classes_``) before they reach the native models,
which then predict those floats; the estimators decode them back.

A fit builds its model and every fitted attribute aside and puts them in
place together at the end, so that a prediction running in another thread
meanwhile sees the old model or the new one, and a fit that fails (bad
input, ``KeyboardInterrupt``, ``MemoryError``) leaves the estimator as it
was. Unfitted estimators hold only their settings; the native model exists
only on a fitted estimator, in ``native_model_``, and pickles through its
saved state (see ``_persistence``).
"""

from collections import namedtuple

import numpy as np
from scipy import sparse
from sklearn.base import BaseEstimator, is_classifier
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _qmv_engine
from ._constraints import checked_constraints
from ._persistence import PicklableNative
from ._validation import (
    INT32_MAX,
    TREE_LEAF_VALUES,
    check_bool,
    check_choice,
    check_dense_numeric,
    check_finite_targets,
    check_float,
    check_int,
    check_max_bins,
    check_weights,
    scaled_weights,
    thread_count,
)

DEPTH_NOTE = """\
        Number of split levels; 0 grows a single leaf. None grows until no
        node can be split (every leaf pure, or too small for
        ``min_samples_split`` / ``min_samples_leaf``), which on noisy data
        can take many levels; each level costs one pass over the rows."""

ROWS_NOTE = """\
    keep_training_rows : bool, default=False
        Keep every node's list of training rows after the fit (the nodes'
        ``indices``); otherwise ``indices`` is empty in every node and the
        model holds only its nodes. Kept rows cost about one row number per
        training row and level, in memory and in a pickle. ``apply`` and
        ``decision_path`` tell where rows go without them."""

MISSING_NOTE = """\
    missing : {'learn', 'right'}, default='learn'
        Where a split sends rows whose value is NaN. 'learn': each split
        tries the node's NaN rows on both sides and keeps the better one; a
        split whose node had no NaN values sends later ones to the child of
        more training weight. 'right': NaN always goes right, the native
        models' rule. On data without NaN both grow the same trees.
        Infinite values are ordinary numbers either way."""

MAX_BINS_NOTE = """\
    max_bins : int or None, default={default}
        The split search. None: the exact search, which tries a threshold
        between every two neighbouring values of a node's column. An int
        from 2 to 255: the binned search, which first cuts every column into
        at most max_bins bins of values (edges at quantiles of the column,
        of a fixed sample of its rows on large data; NaN has a bin of its
        own) and then tries the thresholds between bins only, from
        histograms of the bins: on large data a fit several times faster.
        The binned model is a model of its own, not the exact one
        approximated: its thresholds lie between bins (halfway between the
        largest training value of the bins on the left and the smallest of
        those on the right). A column of at most max_bins distinct values
        gets one bin per value, so its candidate thresholds are the exact
        search's. The fit is the same for every n_jobs.{extra}"""

VERBOSE_NOTE = """\
    verbose : int, default=0
        0 is silent. 1 writes a progress line to standard error (Python's
        ``sys.stderr``, so notebooks show it) every few seconds and one at
        the end: {units} done, time elapsed and an estimate of the time
        left{losses}. 2 writes a line for every {unit} instead. The lines
        are written by the calling thread while the fit runs on its own;
        the fitted model does not depend on it."""

# Seconds between the progress lines of verbose=1.
REPORT_SECONDS = 2.0


def check_verbose(verbose):
    """``verbose`` as the progress report takes it; checked with the other
    settings, before any fit starts (here or on a cluster)."""
    return check_int("verbose", verbose, 0)


def ensemble_fit(est, model, X, y, weights, verbose, continuing=None):
    """The native fit of an ensemble built with all its settings, with its
    progress report.

    ``verbose`` is the checked setting (see check_verbose). ``continuing``,
    for boosting, is ``(previous, validation_score)``: the fit takes over the
    stages of the native model ``previous`` (which it takes apart) and runs
    the stages after them.
    """
    report = (verbose, type(est).__name__, REPORT_SECONDS)
    if continuing is None:
        _qmv_engine.fit(model, X, y, weights, *report)
    else:
        previous, validation_score = continuing
        _qmv_engine.fit_continuing(model, previous, validation_score, X, y, weights, *report)


WEIGHTS_NOTE = """\
            Non-negative weights; None weighs every row 1. A row of weight 0
            is absent: it is removed before the fit, so it neither counts
            towards ``min_samples_*`` nor bounds a threshold."""


def tree_settings(est, leaf_values=TREE_LEAF_VALUES):
    """The settings every native tree has, checked, by the names the native
    builders take (``_qmv_engine.build_tree`` and the ensembles' builders):
    the four growth settings, the leaf rule (``leaf_values``: the estimator's
    names for the native rules), where NaN goes, whether the fitted trees
    keep their rows, and the split constraints (``_constraints``: their form
    checked here, resolved against the columns once X is known).

    ``max_depth=None`` is the largest depth the native tree takes: its growth
    holds only the current depth's nodes, whatever the limit, and stops by
    itself once no node can be split. Classification leaves hold labels
    whatever the rule, so classifiers have no ``leaf_values`` and keep the
    native one.
    """
    max_depth = INT32_MAX if est.max_depth is None else check_int("max_depth", est.max_depth, 0)
    return {
        "max_depth": max_depth,
        "min_samples_split": check_int("min_samples_split", est.min_samples_split, 2),
        "min_samples_leaf": check_int("min_samples_leaf", est.min_samples_leaf, 1),
        "min_impurity_decrease": check_float(
            "min_impurity_decrease", est.min_impurity_decrease, 0.0, None
        ),
        "leaf_values": check_choice("leaf_values", getattr(est, "leaf_values", "mean"), leaf_values),
        "missing": check_choice("missing", est.missing, ("learn", "right")),
        "keep_training_rows": check_bool("keep_training_rows", est.keep_training_rows),
        "max_bins": check_max_bins(getattr(est, "max_bins", None)),
        **checked_constraints(est),
    }


def _present_rows(X, y, weights):
    """The rows of nonzero weight: a row of weight 0 is absent from the fit.

    Also gives the mask of those rows, None when every row is present.
    """
    if weights is None:
        return X, y, weights, None
    keep = weights != 0
    if keep.all():
        return X, y, weights, None
    return np.ascontiguousarray(X[keep]), y[keep], np.ascontiguousarray(weights[keep]), keep


def _rows_of_all(values, present):
    """Per-row values of the fitted rows spread over every row given, NaN
    at the rows of weight 0 (which no fit saw)."""
    if present is None:
        return values
    full = np.full((len(present),) + values.shape[1:], np.nan)
    full[present] = values
    return full


# The rows of a fit: X, the encoded y and the weights (None or nonzero), the
# classes (None for a regressor), the attributes validation recorded, and
# the mask of the rows given that the fit sees (None: all of them).
TrainingData = namedtuple("TrainingData", "X y weights classes validated present")


def _aligned(a):
    """``a`` itself when it is aligned, else an aligned copy."""
    return a if a.flags.aligned else np.array(a, order="C")


def native_settings(estimator):
    """The settings under which an estimator gives its native model's results.

    The estimators' defaults differ from the native models' rules where
    those fall short (where missing values go, the leaf values, the
    boosting start and stopping, the column draws, ...); these settings,
    over the defaults, give the native model's predictions and trees::

        qmv.GradientBoostingRegressor(**qmv.native_settings(qmv.GradientBoostingRegressor))

    Parameters
    ----------
    estimator : estimator class or instance
        One of the six estimators, or a Dask estimator.

    Returns
    -------
    settings : dict
        The settings whose default is not the native one, with their native
        values; the other settings keep their defaults. For boosting they
        hold early_stopping=False, no early stopping, the native default;
        the native early stopping (with n_iter_no_change set) is
        early_stopping=True.
    """
    cls = estimator if isinstance(estimator, type) else type(estimator)
    settings = getattr(cls, "_native_settings", None)
    if settings is None:
        raise TypeError(f"not a qmv estimator: {cls.__name__}")
    return dict(settings)


# Rows a prediction may take through the short checks of ``_small_input``:
# one block of the native prediction, which runs on the calling thread.
SMALL_ROWS = _qmv_engine.BLOCK_ROWS

# dtype kinds of arrays whose float64 conversion is a cast of numbers.
_CAST_KINDS = frozenset("biuf")


def _small_input(state, X):
    """X as the native prediction reads it, when it is a small array (or a
    list that NumPy makes one) that the full validation would pass as it
    is, converted the same way and without a warning; else None.

    ``state``: the fitted state the prediction uses. The full validation
    (scikit-learn's ``validate_data`` and ``check_dense_numeric``) costs
    about a hundred times a one-row prediction; for such an input, all it
    would do is what is checked here: an unfitted estimator, feature names
    recorded at fit (their warning), a sparse matrix, a frame, a column
    count of its own, strings, objects, complex numbers, no rows or more
    than a block of them all take the full validation, with its messages.
    """
    kind = type(X)
    if kind is list:
        try:
            X = np.asarray(X)
        except (ValueError, TypeError):  # ragged: the full validation says so
            return None
    elif kind is not np.ndarray:
        return None
    if X.ndim != 2 or X.dtype.kind not in _CAST_KINDS:
        return None
    rows, cols = X.shape
    if (
        not 0 < rows <= SMALL_ROWS
        or cols != state.get("n_features_in_")
        or "native_model_" not in state
        or "feature_names_in_" in state
    ):
        return None
    if X.dtype != np.float64 or not (X.flags.c_contiguous and X.flags.aligned):
        X = np.array(X, dtype=np.float64, order="C")
    return X


# is_classifier by estimator class; see NativeEstimator._classifies.
_CLASSIFIER_TYPES = {}


class NativeEstimator(PicklableNative, BaseEstimator):
    """Base of the six estimators; see the module's description."""

    # The settings, over the defaults, that give the native model's results
    # (see native_settings).
    _native_settings = None

    # Fitted attributes with one entry per training row: the fit sees only
    # the rows of nonzero weight, these get an entry for every row of X.
    _per_row_attributes = ()

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # Dense float64 input; NaN is a missing value (see ``missing``) and
        # infinities are ordinary numbers.
        tags.input_tags.allow_nan = True
        tags.input_tags.sparse = False
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags

    def __sklearn_is_fitted__(self):
        return "native_model_" in self.__dict__

    def _classifies(self):
        """``is_classifier(self)``, asked once per class: scikit-learn reads
        it from the estimator's tags, whose lookup costs more than a
        one-row prediction."""
        cls = type(self)
        known = _CLASSIFIER_TYPES.get(cls)
        if known is None:
            known = _CLASSIFIER_TYPES[cls] = is_classifier(self)
        return known

    @property
    def _task(self):
        return "classification" if self._classifies() else "regression"

    # -- fitting ---------------------------------------------------------

    def _run_plan(self, plan, X, y, sample_weight):
        """Run a fit's plan (see ``_fit_plan``) in this process and put the
        fitted model in place with its attributes. Nothing on ``self``
        changes until all of it succeeded."""
        data = self._prepare_training(X, y, sample_weight, plan.keeps_float32)
        if data.classes is not None:
            self._check_fit_classes(data.classes[np.unique(data.y).astype(np.intp)])
        model = plan.build(data.X.shape[0], data.validated)
        plan.run(model, data)
        self._install_fit(data.classes, data.validated, model, plan.attributes, data.present)
        return self

    def _prepare_training(self, X, y, sample_weight, keeps_float32=False):
        """The rows a fit reads, validated, and what validation recorded.

        X is float64, or float32 as given when ``keeps_float32`` (see
        FitPlan).

        Changes nothing on ``self``: validation records n_features_in_ and
        feature_names_in_ on a stand-in holding only the settings, and they
        are returned in ``validated``.
        """
        aside = object.__new__(type(self))
        aside.__dict__.update(self.get_params(deep=False))
        X, y, weights, classes = aside._training_data(X, y, sample_weight, keeps_float32)
        if classes is not None:
            weights = self._class_weights(y, classes, weights)
        X, y, weights, present = _present_rows(X, y, scaled_weights(weights))
        validated = {k: v for k, v in vars(aside).items() if k.endswith("_")}
        return TrainingData(X, y, weights, classes, validated, present)

    def _install_fit(self, classes, validated, model, fitted_attributes, present_rows=None):
        """Put a fitted native model in place with every attribute of the fit.

        ``present_rows``: the mask of the rows given that the fit saw (None:
        all), for the attributes with one entry per row.
        """
        fitted = dict(validated)
        if classes is not None:
            fitted["classes_"] = classes
            fitted["n_classes_"] = len(classes)
        fitted.update(fitted_attributes(model))
        for name in self._per_row_attributes:
            if name in fitted:
                fitted[name] = _rows_of_all(fitted[name], present_rows)
        fitted["native_model_"] = model
        # Native class columns, when rows removed for their weight took
        # whole classes with them: probabilities are spread back over classes_.
        fitted["_native_columns"] = None
        if classes is not None:
            present = np.asarray(model.classes_, dtype=np.float64).astype(np.intp)
            if len(present) != len(classes):
                fitted["_native_columns"] = present
                for name in self._per_row_attributes:
                    values = fitted.get(name)
                    if values is not None and values.ndim == 2:
                        full = np.zeros((values.shape[0], len(classes)))
                        full[:, present] = values
                        full[np.isnan(values[:, 0])] = np.nan
                        fitted[name] = full
        self._install(fitted)

    def _install(self, fitted):
        stale = [
            k for k in vars(self) if k.endswith("_") and not k.startswith("__") and k not in fitted
        ]
        self.__dict__.update(fitted)  # one step: readers see all old or all new
        for k in stale:
            self.__dict__.pop(k, None)

    def _training_data(self, X, y, sample_weight, keeps_float32=False):
        """Validated C-ordered X (float64; float32 kept as it is with
        ``keeps_float32``), encoded y, weights and the classes."""
        classifier = self._classifies()
        check_dense_numeric(X)
        X, y = validate_data(
            self,
            X,
            y,
            dtype=[np.float64, np.float32] if keeps_float32 else np.float64,
            order="C",
            ensure_all_finite=False,
            y_numeric=not classifier,
            multi_output=False,
        )
        classes = None
        if classifier:
            check_classification_targets(y)
            classes, codes = np.unique(y, return_inverse=True)
            y = codes.astype(np.float64)
        else:
            y = np.ascontiguousarray(y, dtype=np.float64)
            check_finite_targets(y)
        weights = check_weights(sample_weight, X.shape[0])
        if weights is not None:
            weights = _aligned(weights)
        return _aligned(X), _aligned(y), weights, classes

    def _export_trees(self):
        """``(trees, many)``: the fitted native trees the exports can show, as
        ``(model, columns)`` pairs (``columns``: the columns of X the tree's
        own columns are, None for all of them), and whether the caller must
        choose one with ``index``."""
        raise NotImplementedError

    def _check_fit_classes(self, classes):
        """Hook: refuse the classes of the rows to be fitted."""

    def _class_weights(self, codes, classes, weights):
        """Hook: the classifiers' sample weights times their class weights."""
        return weights

    # -- predicting ------------------------------------------------------

    def _fitted(self, X):
        """A consistent snapshot of the fitted state, and X validated against it.

        The snapshot is taken in one step, so a refit in another thread
        cannot hand this prediction the new model with the old classes.
        A small plain array is checked against the snapshot in a few steps
        (see ``_small_input``); any other X takes the full validation.
        """
        snapshot = object.__new__(type(self))
        snapshot.__dict__ = dict(self.__dict__)
        small = _small_input(snapshot.__dict__, X)
        if small is not None:
            return snapshot, small
        check_is_fitted(snapshot)
        check_dense_numeric(X)
        X = validate_data(
            snapshot, X, dtype=np.float64, order="C", ensure_all_finite=False, reset=False
        )
        return snapshot, _aligned(X)

    def _threads(self, X):
        # The native prediction hands whole blocks of rows to its threads:
        # rows that make one block of the smallest size need no thread count,
        # whose lookup through joblib costs more than predicting a row.
        return 1 if X.shape[0] <= _qmv_engine.BLOCK_ROWS else thread_count(self.n_jobs)

    def _class_matrix(self, fitted, proba):
        """Native class columns spread over every entry of classes_."""
        columns = fitted.__dict__.get("_native_columns")
        if columns is None:
            return proba
        full = np.zeros((proba.shape[0], fitted.n_classes_), dtype=np.float64)
        full[:, columns] = proba
        return full

    def predict(self, X):
        """Predict class labels (classifiers) or target values (regressors).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        y : ndarray of shape (n_samples,)
        """
        fitted, X = self._fitted(X)
        out = _qmv_engine.predict(fitted.native_model_, X, self._threads(X))
        if self._classifies():
            return fitted.classes_[out.astype(np.intp)]
        return out

    def apply(self, X):
        """The leaf each row reaches, in every tree.

        Leaves are numbered as the nodes of a tree in preorder (a node, its
        left subtree, its right subtree; the root is 0).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        leaves : ndarray of int64
            (n_samples,) for a single tree, (n_samples, n_estimators) for a
            forest; see the boosting estimators for theirs.
        """
        fitted, X = self._fitted(X)
        return self._shape_leaves(fitted, _qmv_engine.apply(fitted.native_model_, X, self._threads(X)))


class ProbaMixin:
    def predict_proba(self, X):
        """Class probabilities, one column per entry of ``classes_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
        """
        fitted, X = self._fitted(X)
        proba = _qmv_engine.predict_proba(fitted.native_model_, X, self._threads(X))
        return self._class_matrix(fitted, proba)

    def predict_log_proba(self, X):
        """Logarithm of :meth:`predict_proba` (``-inf`` where it is 0)."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))


def path_indicator(estimator, X):
    """``(indicator, offsets)``: the nodes each row passes, all trees side by side.

    ``indicator`` is a CSR matrix of shape (n_samples, total nodes) whose
    row r has a 1 in column ``offsets[t] + i`` when row r passes node i of
    tree t; ``offsets`` has one entry per tree plus the total.
    """
    fitted, X = estimator._fitted(X)
    indptr, indices, offsets = _qmv_engine.decision_path(
        fitted.native_model_, X, estimator._threads(X)
    )
    indicator = sparse.csr_matrix(
        (np.ones(len(indices), dtype=np.int64), indices, indptr),
        shape=(X.shape[0], int(offsets[-1])),
    )
    return indicator, offsets
