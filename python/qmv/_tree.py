"""The single-tree estimators, QMVClassifier and QMVRegressor."""

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils.validation import check_is_fitted

from . import _qmv_engine
from ._base import (
    DEPTH_NOTE,
    MAX_BINS_NOTE,
    MISSING_NOTE,
    REPORT_SECONDS,
    ROWS_NOTE,
    WEIGHTS_NOTE,
    NativeEstimator,
    ProbaMixin,
    check_verbose,
    path_indicator,
    tree_settings,
)
from ._class_weight import CLASS_WEIGHT_NOTE, class_weighted
from ._constraints import DESCRIPTION as CONSTRAINTS_NOTE
from ._constraints import check_monotonic_classes
from ._contributions import contributions_doc, native_contributions, one_output, over_classes, over_columns
from ._fit_plan import FitPlan
from ._importances import IMPORTANCES_NOTE, importances
from ._validation import (
    CLASSIFIER_CRITERIA,
    REGRESSOR_CRITERIA,
    check_binned_criterion,
    check_choice,
    thread_count,
)


class _QMVTreeBase(NativeEstimator):
    _criteria = None

    def fit(self, X, y, sample_weight=None):
        """Grow the tree on (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
{weights}

        Returns
        -------
        self
        """
        return self._run_plan(self._fit_plan(), X, y, sample_weight)

    fit.__doc__ = fit.__doc__.format(weights=WEIGHTS_NOTE)

    def _fit_plan(self):
        settings = {
            "task": self._task,
            "criterion": check_choice("criterion", self.criterion, self._criteria),
            **tree_settings(self),
            "n_jobs": thread_count(self.n_jobs),
        }
        check_binned_criterion(settings["criterion"], settings["max_bins"])
        verbose = check_verbose(self.verbose)
        name = type(self).__name__

        def run(model, data):
            _qmv_engine.fit(model, data.X, data.y, data.weights, verbose, name, REPORT_SECONDS)

        def attributes(model):
            return {
                "depth_features_": dict(model.depth_features_),
                "depth_improvements_": dict(model.depth_improvements_),
                **importances(model),
            }

        return FitPlan("tree", settings, run, attributes, keeps_float32=bool(settings["max_bins"]))

    # Node objects are views into the native model, so they are read from it
    # on demand rather than stored: the estimator's state is then the native
    # model plus plain values.
    @property
    def tree_(self):
        return self.native_model_.root

    def _export_trees(self):
        return [(self.native_model_, self.__dict__.get("_columns_"))], False

    def _fitted(self, X):
        # A forest's tree grown on a column subset (see _forest_members)
        # reads its own columns of the forest's X.
        fitted, X = super()._fitted(X)
        columns = fitted.__dict__.get("_columns_")
        if columns is not None:
            X = np.ascontiguousarray(X[:, columns])
        return fitted, X

    def _shape_leaves(self, fitted, leaves):
        return leaves[:, 0]

    def predict_contributions(self, X):
        fitted, values = native_contributions(self, X)
        values = over_columns(values, fitted.__dict__.get("_columns_"), fitted.n_features_in_)
        return over_classes(fitted, values) if self._classifies() else one_output(values)

    predict_contributions.__doc__ = contributions_doc(
        raw="``predict_proba`` (QMVClassifier) or ``predict`` (QMVRegressor)",
        shape=(
            "(n_samples, n_features_in_ + 1, n_classes_) for QMVClassifier, "
            "(n_samples, n_features_in_ + 1) for QMVRegressor"
        ),
    )

    def decision_path(self, X):
        """The nodes each row passes through.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        indicator : scipy.sparse.csr_matrix of shape (n_samples, n_nodes)
            A 1 in column i of row r when row r passes node i (nodes in
            preorder, as in :meth:`apply`).
        """
        return path_indicator(self, X)[0]

    def get_depth(self):
        """Levels of the fitted tree below its root (0 for a single leaf)."""
        check_is_fitted(self)
        (height,) = _qmv_engine.tree_heights(self.native_model_)
        return int(height)

    def get_n_leaves(self):
        """Leaves of the fitted tree."""
        check_is_fitted(self)
        (nodes,) = _qmv_engine.node_counts(self.native_model_)
        return (int(nodes) + 1) // 2  # every split node has two children


_CONSTRAINTS_NOTE = CONSTRAINTS_NOTE.format(raw="", draws="")

_TREE_PARAMETERS = f"""\
    max_depth : int or None, default=10
{DEPTH_NOTE}
    min_samples_split : int, default=2
        A node with fewer rows is not split.
    min_samples_leaf : int, default=1
        Rows (counted, not weighted) each side of a split needs.
    min_impurity_decrease : float, default=0.0
        A depth is split only if its summed improvement reaches this.
{_CONSTRAINTS_NOTE}
    n_jobs : int or None, default=-1
        Threads that grow the tree and predict; -1 uses every CPU, None one
        (joblib's conventions). The fitted tree does not depend on it.
{ROWS_NOTE}
{MISSING_NOTE}
    verbose : int, default=0
        0 is silent. 1 writes a progress line to standard error (Python's
        ``sys.stderr``, so notebooks show it) every few seconds, with the
        depths split so far and the time elapsed, and one at the end with
        the depths and nodes split and the time the fit took. 2 writes a
        line for every depth split instead: the depth, the nodes split at
        it and the time it took. The lines are written by the calling thread
        while the fit runs on its own; the fitted tree does not depend on
        it."""

# The regressors' criterion 'absolute_error' and the binned search.
BINNED_ABSOLUTE_ERROR_NOTE = """
        criterion='absolute_error' needs max_bins=None (ValueError
        otherwise): the binned search does not score absolute error."""

_LEAF_VALUES_NOTE = """\
    leaf_values : {'criterion', 'mean'}, default='criterion'
        'criterion': a leaf holds the weighted median of its rows' targets
        under 'absolute_error' and their weighted mean under
        'squared_error'. 'mean': the weighted mean under both, the native
        model's rule."""

_TREE_ATTRIBUTES = f"""\
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when X had string column names (a pandas DataFrame).
    tree_ : qmv._qmv_native.Node
        The root node; walk the tree through ``left``, ``right``,
        ``split_feature``, ``split_threshold``, ``value``, ``class_counts``
        and ``indices`` (training rows reaching the node, only with
        keep_training_rows=True; empty otherwise).
    depth_features_ : dict of int to int
        The one feature every node at a depth was split on, by depth.
    depth_improvements_ : dict of int to float
        The summed impurity improvement of each split depth.
{IMPORTANCES_NOTE}
    improvement_importances_ : ndarray of shape (n_features_in_,)
        The depth improvements summed per feature and normalised to sum 1,
        every node counted alike whatever its size.
    native_model_ : qmv._qmv_native.QMVModel
        The fitted native tree."""


class QMVClassifier(ProbaMixin, ClassifierMixin, _QMVTreeBase):
    __doc__ = f"""Level-wise decision tree classifier.

    The tree grows one level at a time; all nodes split at one depth share
    the feature with the largest summed improvement over that depth, each
    node with its own threshold.

    Parameters
    ----------
    criterion : {{'gini', 'entropy', 'log_loss'}}, default='gini'
        Impurity measure; 'log_loss' is the same as 'entropy'.
{CLASS_WEIGHT_NOTE.format(subsample="", subsample_text="")}
{_TREE_PARAMETERS}
{MAX_BINS_NOTE.format(default="None", extra="")}

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
{_TREE_ATTRIBUTES}
        Its labels are the class indices 0.0 ... n_classes_ - 1.
    """

    _criteria = CLASSIFIER_CRITERIA
    _native_settings = {"missing": "right"}

    def _class_weights(self, codes, classes, weights):
        return class_weighted(self.class_weight, codes, classes, weights, self)

    def _check_fit_classes(self, classes):
        check_monotonic_classes(self, classes)

    def __init__(
        self,
        *,
        criterion="gini",
        class_weight=None,
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        min_impurity_decrease=0.0,
        monotonic_cst=None,
        interaction_cst=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
        max_bins=None,
        verbose=0,
    ):
        self.criterion = criterion
        self.class_weight = class_weight
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.monotonic_cst = monotonic_cst
        self.interaction_cst = interaction_cst
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing
        self.max_bins = max_bins
        self.verbose = verbose


class QMVRegressor(RegressorMixin, _QMVTreeBase):
    __doc__ = f"""Level-wise decision tree regressor.

    Grown like :class:`QMVClassifier`; leaves hold the value their
    criterion is smallest at (see leaf_values).

    Parameters
    ----------
    criterion : {{'squared_error', 'absolute_error', 'mse', 'mae'}}, \
default='squared_error'
        'mse' and 'mae' are the native names of the first two.
{_LEAF_VALUES_NOTE}
{_TREE_PARAMETERS}
{MAX_BINS_NOTE.format(default="None", extra=BINNED_ABSOLUTE_ERROR_NOTE)}

    Attributes
    ----------
{_TREE_ATTRIBUTES}
    """

    _criteria = REGRESSOR_CRITERIA
    _native_settings = {"missing": "right", "leaf_values": "mean"}

    def __init__(
        self,
        *,
        criterion="squared_error",
        leaf_values="criterion",
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        min_impurity_decrease=0.0,
        monotonic_cst=None,
        interaction_cst=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
        max_bins=None,
        verbose=0,
    ):
        self.criterion = criterion
        self.leaf_values = leaf_values
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.monotonic_cst = monotonic_cst
        self.interaction_cst = interaction_cst
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing
        self.max_bins = max_bins
        self.verbose = verbose
