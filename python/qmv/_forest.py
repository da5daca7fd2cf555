"""The random forest estimators."""

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin

from . import _qmv_engine, _qmv_native
from ._base import (
    DEPTH_NOTE,
    MISSING_NOTE,
    ROWS_NOTE,
    WEIGHTS_NOTE,
    NativeEstimator,
    ProbaMixin,
    path_indicator,
    tree_settings,
)
from ._class_weight import CLASS_WEIGHT_NOTE, class_weighted
from ._importances import IMPORTANCES_NOTE
from ._validation import (
    CLASSIFIER_CRITERIA,
    REGRESSOR_CRITERIA,
    TREE_LEAF_VALUES,
    check_bool,
    check_choice,
    check_float,
    check_int,
    max_features_spec,
    seed_from,
    thread_count,
)


def _max_samples_fraction(max_samples, bootstrap, n_samples):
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


def _is_balanced_subsample(class_weight):
    return isinstance(class_weight, str) and class_weight == "balanced_subsample"


class _ForestBase(NativeEstimator):
    _criteria = None

    def fit(self, X, y, sample_weight=None):
        """Grow the forest on (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
{weights}
            The bootstrap draws rows whatever their weights.

        Returns
        -------
        self
        """
        criterion = check_choice("criterion", self.criterion, self._criteria)
        settings = tree_settings(self)
        n_estimators = check_int("n_estimators", self.n_estimators, 1)
        max_features = max_features_spec(self.max_features)
        bootstrap = check_bool("bootstrap", self.bootstrap)
        oob_score = check_bool("oob_score", self.oob_score)
        if oob_score and not bootstrap:
            raise ValueError("Out-of-bag estimation is only available if bootstrap=True.")
        n_jobs = thread_count(self.n_jobs)
        keep_rows = self._keep_rows()
        learn_missing = self._learn_missing()
        if self.max_samples is not None and not bootstrap:
            _max_samples_fraction(self.max_samples, bootstrap, 1)  # raises
        seed = seed_from(self.random_state)
        # Classification leaves hold labels, whatever the rule.
        leaf_values = check_choice("leaf_values", getattr(self, "leaf_values", "mean"), TREE_LEAF_VALUES)
        per = check_choice("max_features_per", self.max_features_per, ("tree", "depth"))
        subsample = bootstrap and _is_balanced_subsample(getattr(self, "class_weight", None))

        def make_model(n_samples):
            model = _qmv_native.RandomForestModel(
                task=self._task,
                criterion=criterion,
                n_estimators=n_estimators,
                max_features=max_features,
                bootstrap=bootstrap,
                max_samples=_max_samples_fraction(self.max_samples, bootstrap, n_samples),
                oob_score=oob_score,
                random_state=seed,
                n_jobs=n_jobs,
                **settings,
            )
            _qmv_engine.set_leaf_values(model, leaf_values)
            _qmv_engine.set_max_features_per(model, per)
            _qmv_engine.set_balanced_subsample(model, subsample)
            return model

        def run_fit(model, X, y, weights):
            _qmv_engine.fit(model, X, y, weights, keep_rows, learn_missing)

        def fitted_attributes(model):
            fitted = {
                "feature_subsets_": [np.asarray(s, dtype=np.intp) for s in model.feature_subsets_],
                "feature_importances_": np.asarray(
                    _qmv_engine.weighted_importances(model), dtype=np.float64
                ),
                "improvement_importances_": np.asarray(
                    model.feature_importances_, dtype=np.float64
                ),
            }
            if oob_score:
                fitted["oob_score_"] = float(model.oob_score_)
            return fitted

        return self._fit_aside(X, y, sample_weight, make_model, run_fit, fitted_attributes)

    fit.__doc__ = fit.__doc__.format(weights=WEIGHTS_NOTE)

    @property
    def estimators_(self):
        return self.native_model_.estimators_

    def _shape_leaves(self, fitted, leaves):
        return leaves

    def decision_path(self, X):
        """The nodes each row passes through, in every tree.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        indicator : scipy.sparse.csr_matrix of shape (n_samples, n_nodes)
            The trees' nodes side by side: a 1 in column
            ``n_nodes_ptr[t] + i`` when the row passes node i of tree t
            (nodes in preorder, as in :meth:`apply`).
        n_nodes_ptr : ndarray of shape (n_estimators + 1,)
        """
        return path_indicator(self, X)


_FOREST_PARAMETERS = """\
    max_depth : int, default=10
{depth}
    min_samples_split : int, default=2
        A node with fewer rows is not split.
    min_samples_leaf : int, default=1
        Rows (counted, not weighted) each side of a split needs.
    min_impurity_decrease : float, default=0.0
        A depth is split only if its summed improvement reaches this.
    max_features : {{'sqrt', 'log2'}}, int, float or None, default={mf}
        Columns drawn for each tree (or each depth, see max_features_per): a
        rule of the column count, None for all, an int count (capped at the
        column count) or a float fraction in (0, 1] (floored, at least one
        column).
    max_features_per : {{'tree', 'depth'}}, default='tree'
        'tree': every tree is grown on one column subset, drawn once (the
        native draw). 'depth': every tree holds all columns and each of its
        depths chooses its feature among max_features columns drawn for that
        depth from the tree's own random stream, so that no tree lacks the
        informative columns for all its depths; feature_subsets_ then lists
        every column for every tree. Reproducible for any n_jobs.
    bootstrap : bool, default=True
        Grow each tree on a bootstrap sample of the rows; otherwise on all.
    max_samples : int, float or None, default=None
        Bootstrap draws per tree: None for n_samples, an int count in
        [1, n_samples], or a fraction in (0, 1] of n_samples (floored, at
        least one). Only with bootstrap=True.
    oob_score : bool, default=False
        Score the forest on the rows each tree's sample left out
        ({score}); needs bootstrap=True.
    random_state : int, RandomState instance or None, default=None
        An int >= 0 is the native seed itself; None and RandomState instances
        draw a seed at each fit.
    n_jobs : int or None, default=-1
        Threads that grow the trees and predict; -1 uses every CPU, None one
        (joblib's conventions). The fitted forest does not depend on it.
{rows}""".format


_SUBSAMPLE_NOTE = """
        'balanced_subsample' does the same per tree over the tree's
        bootstrap draws (a class left out of the sample weighs 0); without
        bootstrap it is 'balanced'."""

_FOREST_ATTRIBUTES = f"""\
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when X had string column names (a pandas DataFrame).
    estimators_ : list of qmv._qmv_native.QMVModel
        The trees. Tree i was grown on the columns ``feature_subsets_[i]``
        (in that order) and predicts from ``X[:, feature_subsets_[i]]``.
    feature_subsets_ : list of ndarray of int
{IMPORTANCES_NOTE}
        The forest averages its trees' normalised importances.
    improvement_importances_ : ndarray of shape (n_features_in_,)
        The native figure: mean over the trees of each tree's normalised
        depth improvements, every node counted alike whatever its size.
    oob_score_ : float
        Only with oob_score=True.
    native_model_ : qmv._qmv_native.RandomForestModel"""


class RandomForestClassifier(ProbaMixin, ClassifierMixin, _ForestBase):
    __doc__ = f"""Random forest of level-wise trees, averaging class probabilities.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees, at least 1.
    criterion : {{'gini', 'entropy', 'log_loss'}}, default='gini'
{CLASS_WEIGHT_NOTE.format(subsample=", 'balanced_subsample'", subsample_text=_SUBSAMPLE_NOTE)}
{_FOREST_PARAMETERS(depth=DEPTH_NOTE, mf="'sqrt'", score="accuracy", rows=ROWS_NOTE + "\n" + MISSING_NOTE)}

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
{_FOREST_ATTRIBUTES}
        Its trees' labels are the class indices 0.0 ... n_classes_ - 1.
    """

    _criteria = CLASSIFIER_CRITERIA

    def _class_weights(self, codes, classes, weights):
        if _is_balanced_subsample(self.class_weight):
            if self.bootstrap:
                return weights  # weighed per tree by the native fit, from each tree's own sample
            return class_weighted("balanced", codes, classes, weights, self)
        return class_weighted(self.class_weight, codes, classes, weights, self)

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        class_weight=None,
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_features="sqrt",
        max_features_per="tree",
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        random_state=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.class_weight = class_weight
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.max_features = max_features
        self.max_features_per = max_features_per
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.oob_score = oob_score
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing


class RandomForestRegressor(RegressorMixin, _ForestBase):
    __doc__ = f"""Random forest of level-wise trees, averaging their predictions.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees, at least 1.
    criterion : {{'squared_error', 'absolute_error', 'mse', 'mae'}}, \
default='squared_error'
    leaf_values : {{'criterion', 'mean'}}, default='criterion'
        What every tree's leaves hold, as in :class:`QMVRegressor`: the
        weighted median under 'absolute_error' with 'criterion'; 'mean' is
        the native model's rule.
{_FOREST_PARAMETERS(depth=DEPTH_NOTE, mf="1.0", score="R^2", rows=ROWS_NOTE + "\n" + MISSING_NOTE)}

    Attributes
    ----------
{_FOREST_ATTRIBUTES}
    """

    _criteria = REGRESSOR_CRITERIA

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="squared_error",
        leaf_values="criterion",
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_features=1.0,
        max_features_per="tree",
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        random_state=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.leaf_values = leaf_values
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.max_features = max_features
        self.max_features_per = max_features_per
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.oob_score = oob_score
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing
