"""scikit-learn estimators over the native models.

Every estimator here validates and converts its inputs, builds the native
model from its settings at ``fit`` time and hands back the native results as
NumPy arrays. The learning itself is entirely the native model's: nothing in
this module changes a split, a leaf value or a prediction.

Class labels of any kind are encoded as the floats 0, 1, ..., k - 1 (their
positions in the sorted ``classes_``) before they reach the native models,
which then predict those floats; the estimators decode them back.

Unfitted estimators hold only their settings. The native model exists only
on a fitted estimator, in ``native_model_``; pickling saves it through its
native saved state (see ``_persistence``).
"""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, is_classifier
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _qmv_native
from ._persistence import PicklableNative
from ._validation import (
    CLASSIFIER_CRITERIA,
    CLASSIFIER_LOSSES,
    REGRESSOR_CRITERIA,
    REGRESSOR_LOSSES,
    check_bool,
    check_choice,
    check_float,
    check_int,
    check_weights,
    max_features_spec,
    seed_from,
    thread_count,
)

__all__ = [
    "QMVClassifier",
    "QMVRegressor",
    "RandomForestClassifier",
    "RandomForestRegressor",
    "GradientBoostingClassifier",
    "GradientBoostingRegressor",
]

_DEPTH_NOTE = """\
        Number of split levels; 0 grows a single leaf. There is no unlimited
        setting: the native trees keep every node's list of training rows
        after the fit, so a tree holds about one row number per training row
        and level, and memory grows with the depth reached."""


class _NativeEstimator(PicklableNative, BaseEstimator):
    """What all six estimators share: input checks, label coding, fitted state."""

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # Dense float64 input only; NaN and infinity are refused, since the
        # native fit gives missing values no meaning of their own.
        tags.input_tags.allow_nan = False
        tags.input_tags.sparse = False
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags

    def __sklearn_is_fitted__(self):
        return "native_model_" in self.__dict__

    def _clear_fitted_state(self):
        # A refit starts from nothing, so a fit that fails part-way cannot
        # leave a model next to the attributes of other data.
        for name in [k for k in vars(self) if k.endswith("_") and not k.startswith("__")]:
            delattr(self, name)

    @property
    def _task(self):
        return "classification" if is_classifier(self) else "regression"

    def _training_data(self, X, y, sample_weight):
        """Validated float64 C-ordered X, encoded y, weights and the classes."""
        classifier = is_classifier(self)
        X, y = validate_data(
            self,
            X,
            y,
            dtype=np.float64,
            order="C",
            ensure_all_finite=True,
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
        return X, y, check_weights(sample_weight, X.shape[0]), classes

    def _prediction_data(self, X):
        check_is_fitted(self)
        return validate_data(
            self, X, dtype=np.float64, order="C", ensure_all_finite=True, reset=False
        )

    def _set_classes(self, classes):
        if classes is not None:
            self.classes_ = classes
            self.n_classes_ = len(classes)

    def predict(self, X):
        """Predict class labels (classifiers) or target values (regressors).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        y : ndarray of shape (n_samples,)
        """
        X = self._prediction_data(X)
        out = np.asarray(self.native_model_.predict(X), dtype=np.float64)
        if is_classifier(self):
            return self.classes_[out.astype(np.intp)]
        return out


class _ProbaMixin:
    def predict_proba(self, X):
        """Class probabilities, one column per entry of ``classes_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
        """
        X = self._prediction_data(X)
        proba = np.asarray(self.native_model_.predict_proba(X), dtype=np.float64)
        return proba.reshape(X.shape[0], self.n_classes_)


def _tree_settings(est):
    """The four growth settings shared by every native tree, checked."""
    return {
        "max_depth": check_int("max_depth", est.max_depth, 0),
        "min_samples_split": check_int("min_samples_split", est.min_samples_split, 2),
        "min_samples_leaf": check_int("min_samples_leaf", est.min_samples_leaf, 1),
        "min_impurity_decrease": check_float(
            "min_impurity_decrease", est.min_impurity_decrease, 0.0, None
        ),
    }


# --------------------------------------------------------------------------
# Single tree


class _QMVTreeBase(_NativeEstimator):
    _criteria = None

    def fit(self, X, y, sample_weight=None):
        """Grow the tree on (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights; None weighs every row 1.

        Returns
        -------
        self
        """
        self._clear_fitted_state()
        criterion = check_choice("criterion", self.criterion, self._criteria)
        settings = _tree_settings(self)
        X, y, weights, classes = self._training_data(X, y, sample_weight)
        model = _qmv_native.QMVModel(task=self._task, criterion=criterion, **settings)
        model.fit(X, y, weights)
        self._set_classes(classes)
        self.depth_features_ = dict(model.depth_features_)
        self.depth_improvements_ = dict(model.depth_improvements_)
        self.native_model_ = model
        return self

    # Node and tree objects are views into the native model, so they are read
    # from it on demand rather than stored: the estimator's state is then the
    # native model plus plain values.
    @property
    def tree_(self):
        return self.native_model_.root


_TREE_ATTRIBUTES = """\
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when X had string column names (a pandas DataFrame).
    tree_ : qmv._qmv_native.Node
        The root node; walk the tree through ``left``, ``right``,
        ``split_feature``, ``split_threshold``, ``value``, ``class_counts``
        and ``indices`` (training rows reaching the node).
    depth_features_ : dict of int to int
        The one feature every node at a depth was split on, by depth.
    depth_improvements_ : dict of int to float
        The summed impurity improvement of each split depth.
    native_model_ : qmv._qmv_native.QMVModel
        The fitted native tree."""


class QMVClassifier(_ProbaMixin, ClassifierMixin, _QMVTreeBase):
    __doc__ = f"""Level-wise decision tree classifier.

    The tree grows one level at a time; all nodes split at one depth share
    the feature with the largest summed improvement over that depth, each
    node with its own threshold.

    Parameters
    ----------
    criterion : {{'gini', 'entropy', 'log_loss'}}, default='gini'
        Impurity measure; 'log_loss' is the same as 'entropy'.
    max_depth : int, default=10
{_DEPTH_NOTE}
    min_samples_split : int, default=2
        A node with fewer rows is not split.
    min_samples_leaf : int, default=1
        Rows (counted, not weighted) each side of a split needs.
    min_impurity_decrease : float, default=0.0
        A depth is split only if its summed improvement reaches this.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
{_TREE_ATTRIBUTES}
        Its labels are the class indices 0.0 ... n_classes_ - 1.
    """

    _criteria = CLASSIFIER_CRITERIA

    def __init__(
        self,
        *,
        criterion="gini",
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
    ):
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease


class QMVRegressor(RegressorMixin, _QMVTreeBase):
    __doc__ = f"""Level-wise decision tree regressor.

    Grown like :class:`QMVClassifier`; leaves hold the weighted mean target.

    Parameters
    ----------
    criterion : {{'squared_error', 'absolute_error', 'mse', 'mae'}}, \
default='squared_error'
        'mse' and 'mae' are the native names of the first two.
    max_depth : int, default=10
{_DEPTH_NOTE}
    min_samples_split : int, default=2
    min_samples_leaf : int, default=1
    min_impurity_decrease : float, default=0.0

    Attributes
    ----------
{_TREE_ATTRIBUTES}
    """

    _criteria = REGRESSOR_CRITERIA

    def __init__(
        self,
        *,
        criterion="squared_error",
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
    ):
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease


# --------------------------------------------------------------------------
# Random forest


class _ForestBase(_NativeEstimator):
    _criteria = None

    def _max_samples_fraction(self, bootstrap, n_samples):
        if self.max_samples is None:
            return 1.0
        if not bootstrap:
            raise ValueError(
                "The 'max_samples' parameter can only be set with bootstrap=True; "
                "without bootstrap every tree sees all rows."
            )
        value = self.max_samples
        if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
            count = check_int("max_samples", value, 1, n_samples)
            # The native draw count is floor(n_samples * fraction); half a row
            # of margin keeps rounding from landing on count - 1.
            return (count + 0.5) / n_samples
        return check_float("max_samples", value, 0.0, 1.0, low_open=True)

    def fit(self, X, y, sample_weight=None):
        """Grow the forest on (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights; None weighs every row 1.

        Returns
        -------
        self
        """
        self._clear_fitted_state()
        criterion = check_choice("criterion", self.criterion, self._criteria)
        settings = _tree_settings(self)
        n_estimators = check_int("n_estimators", self.n_estimators, 1)
        max_features = max_features_spec(self.max_features)
        bootstrap = check_bool("bootstrap", self.bootstrap)
        oob_score = check_bool("oob_score", self.oob_score)
        if oob_score and not bootstrap:
            raise ValueError("Out-of-bag estimation is only available if bootstrap=True.")
        n_jobs = thread_count(self.n_jobs)
        X, y, weights, classes = self._training_data(X, y, sample_weight)
        max_samples = self._max_samples_fraction(bootstrap, X.shape[0])
        seed = seed_from(self.random_state)

        model = _qmv_native.RandomForestModel(
            task=self._task,
            criterion=criterion,
            n_estimators=n_estimators,
            max_features=max_features,
            bootstrap=bootstrap,
            max_samples=max_samples,
            oob_score=oob_score,
            random_state=seed,
            n_jobs=n_jobs,
            **settings,
        )
        model.fit(X, y, weights)
        self._set_classes(classes)
        self.feature_subsets_ = [np.asarray(s, dtype=np.intp) for s in model.feature_subsets_]
        self.feature_importances_ = np.asarray(model.feature_importances_, dtype=np.float64)
        if oob_score:
            self.oob_score_ = float(model.oob_score_)
        self.native_model_ = model
        return self

    @property
    def estimators_(self):
        return self.native_model_.estimators_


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
        Columns each tree is grown on, drawn once per tree: a rule of the
        column count, None for all, an int count (capped at the column count)
        or a float fraction in (0, 1] (floored, at least one column).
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
        Threads that grow the trees; -1 uses every CPU, None one (joblib's
        conventions). The fitted forest does not depend on it.""".format


_FOREST_ATTRIBUTES = """\
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when X had string column names (a pandas DataFrame).
    estimators_ : list of qmv._qmv_native.QMVModel
        The trees. Tree i was grown on the columns ``feature_subsets_[i]``
        (in that order) and predicts from ``X[:, feature_subsets_[i]]``.
    feature_subsets_ : list of ndarray of int
    feature_importances_ : ndarray of shape (n_features_in_,)
        Mean over the trees of each tree's normalised depth improvements.
    oob_score_ : float
        Only with oob_score=True.
    native_model_ : qmv._qmv_native.RandomForestModel"""


class RandomForestClassifier(_ProbaMixin, ClassifierMixin, _ForestBase):
    __doc__ = f"""Random forest of level-wise trees, averaging class probabilities.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees, at least 1.
    criterion : {{'gini', 'entropy', 'log_loss'}}, default='gini'
{_FOREST_PARAMETERS(depth=_DEPTH_NOTE, mf="'sqrt'", score="accuracy")}

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
{_FOREST_ATTRIBUTES}
        Its trees' labels are the class indices 0.0 ... n_classes_ - 1.
    """

    _criteria = CLASSIFIER_CRITERIA

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_features="sqrt",
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        random_state=None,
        n_jobs=-1,
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.max_features = max_features
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.oob_score = oob_score
        self.random_state = random_state
        self.n_jobs = n_jobs


class RandomForestRegressor(RegressorMixin, _ForestBase):
    __doc__ = f"""Random forest of level-wise trees, averaging their predictions.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees, at least 1.
    criterion : {{'squared_error', 'absolute_error', 'mse', 'mae'}}, \
default='squared_error'
{_FOREST_PARAMETERS(depth=_DEPTH_NOTE, mf="1.0", score="R^2")}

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
        max_depth=10,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_features=1.0,
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        random_state=None,
        n_jobs=-1,
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.max_features = max_features
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.oob_score = oob_score
        self.random_state = random_state
        self.n_jobs = n_jobs


# --------------------------------------------------------------------------
# Gradient boosting


class _BoostingBase(_NativeEstimator):
    _losses = None

    def _check_classes(self, loss, classes):
        if classes is None:
            return
        if len(classes) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes in y, "
                f"but y contains only one class: {classes[0]!r}."
            )
        if loss == "exponential" and len(classes) > 2:
            raise ValueError(
                "loss='exponential' is only suitable for a binary classification "
                f"problem, but y contains {len(classes)} classes; use loss='log_loss'."
            )

    def fit(self, X, y, sample_weight=None):
        """Boost trees on (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights; they weigh the rows inside each tree only,
            not in the initial score or the reported losses.

        Returns
        -------
        self
        """
        self._clear_fitted_state()
        loss = check_choice("loss", self.loss, self._losses)
        settings = _tree_settings(self)
        if self.n_iter_no_change is None:
            n_iter_no_change = 0  # the native value for "no early stopping"
        else:
            n_iter_no_change = check_int("n_iter_no_change", self.n_iter_no_change, 1)
        params = dict(
            n_estimators=check_int("n_estimators", self.n_estimators, 0),
            learning_rate=check_float("learning_rate", self.learning_rate, 0.0, None),
            subsample=check_float("subsample", self.subsample, 0.0, 1.0, low_open=True),
            max_features=max_features_spec(self.max_features),
            validation_fraction=check_float(
                "validation_fraction",
                self.validation_fraction,
                0.0,
                1.0,
                low_open=True,
                high_open=True,
            ),
            n_iter_no_change=n_iter_no_change,
            tol=check_float("tol", self.tol, 0.0, None),
            reg_alpha=check_float("reg_alpha", self.reg_alpha, 0.0, None),
            reg_lambda=check_float("reg_lambda", self.reg_lambda, 0.0, None),
            huber_delta=check_float("huber_delta", self.huber_delta, 0.0, None, low_open=True),
            quantile_alpha=check_float("quantile_alpha", self.quantile_alpha, 0.0, 1.0),
            n_jobs=thread_count(self.n_jobs),
        )
        X, y, weights, classes = self._training_data(X, y, sample_weight)
        self._check_classes(loss, classes)
        model = _qmv_native.GradientBoostingModel(
            task=self._task,
            loss=loss,
            random_state=seed_from(self.random_state),
            **settings,
            **params,
        )
        model.fit(X, y, weights)
        self._set_classes(classes)
        self.n_estimators_ = int(model.n_estimators_fitted_)
        self.train_score_ = np.asarray(model.train_score_, dtype=np.float64)
        self.feature_importances_ = np.asarray(model.feature_importances_, dtype=np.float64)
        self.native_model_ = model
        return self


_BOOSTING_PARAMETERS = """\
    learning_rate : float, default=0.1
        Factor of every tree's outputs, >= 0.
    n_estimators : int, default=100
        Stages to run at most (0 keeps the initial score).
    subsample : float, default=1.0
        Fraction in (0, 1] of the training rows each tree is grown on,
        drawn without replacement.
    min_samples_split : int, default=2
    min_samples_leaf : int, default=1
    min_impurity_decrease : float, default=0.0
    max_depth : int, default=3
        Split levels of every stage tree.
    max_features : {'sqrt', 'log2'}, int, float or None, default=None
        Columns each tree is grown on, drawn once per tree (see
        :class:`RandomForestClassifier`); None for all.
    validation_fraction : float, default=0.1
        Fraction in (0, 1) of the rows held out for early stopping (not
        stratified); only with n_iter_no_change set.
    n_iter_no_change : int or None, default=None
        Stop once the held-out loss has not improved by tol for this many
        stages in a row; the stages run all stay. None: no early stopping.
    tol : float, default=1e-4
    reg_alpha : float, default=0.0
        Soft threshold subtracted from the magnitude of every tree output.
    reg_lambda : float, default=0.0
        Tree outputs are divided by 1 + reg_lambda.
    huber_delta : float, default=1.0
        Residual size where the 'huber' loss turns linear, > 0.
    quantile_alpha : float, default=0.9
        Target quantile of the 'quantile' loss, in [0, 1].
    random_state : int, RandomState instance or None, default=None
        An int >= 0 is the native seed itself; None and RandomState instances
        draw a seed at each fit.
    n_jobs : int or None, default=-1
        Threads that grow one stage's trees (one per class column, so only
        multi-class fits use more than one); -1 uses every CPU, None one.
        The fitted model does not depend on it."""


_BOOSTING_ATTRIBUTES = """\
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when X had string column names (a pandas DataFrame).
    n_estimators_ : int
        Stages run (fewer than n_estimators after early stopping).
    train_score_ : ndarray of shape (n_estimators_,)
        Mean training loss (unweighted) after each stage.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Summed depth improvements of all trees, normalised to sum 1.
    native_model_ : qmv._qmv_native.GradientBoostingModel"""


class GradientBoostingClassifier(_ProbaMixin, ClassifierMixin, _BoostingBase):
    __doc__ = f"""Gradient boosting of level-wise regression trees for classification.

    Two classes boost one log-odds score; three or more one score per class
    (softmax).

    Parameters
    ----------
    loss : {{'log_loss', 'exponential'}}, default='log_loss'
        'exponential' needs exactly two classes.
{_BOOSTING_PARAMETERS}

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
{_BOOSTING_ATTRIBUTES}
    """

    _losses = CLASSIFIER_LOSSES

    def __init__(
        self,
        *,
        loss="log_loss",
        learning_rate=0.1,
        n_estimators=100,
        subsample=1.0,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_depth=3,
        max_features=None,
        validation_fraction=0.1,
        n_iter_no_change=None,
        tol=1e-4,
        reg_alpha=0.0,
        reg_lambda=0.0,
        huber_delta=1.0,
        quantile_alpha=0.9,
        random_state=None,
        n_jobs=-1,
    ):
        self.loss = loss
        self.learning_rate = learning_rate
        self.n_estimators = n_estimators
        self.subsample = subsample
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.max_depth = max_depth
        self.max_features = max_features
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.reg_alpha = reg_alpha
        self.reg_lambda = reg_lambda
        self.huber_delta = huber_delta
        self.quantile_alpha = quantile_alpha
        self.random_state = random_state
        self.n_jobs = n_jobs


class GradientBoostingRegressor(RegressorMixin, _BoostingBase):
    __doc__ = f"""Gradient boosting of level-wise regression trees.

    Parameters
    ----------
    loss : {{'squared_error', 'absolute_error', 'huber', 'quantile'}}, \
default='squared_error'
{_BOOSTING_PARAMETERS}

    Attributes
    ----------
{_BOOSTING_ATTRIBUTES}
    """

    _losses = REGRESSOR_LOSSES

    def __init__(
        self,
        *,
        loss="squared_error",
        learning_rate=0.1,
        n_estimators=100,
        subsample=1.0,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_depth=3,
        max_features=None,
        validation_fraction=0.1,
        n_iter_no_change=None,
        tol=1e-4,
        reg_alpha=0.0,
        reg_lambda=0.0,
        huber_delta=1.0,
        quantile_alpha=0.9,
        random_state=None,
        n_jobs=-1,
    ):
        self.loss = loss
        self.learning_rate = learning_rate
        self.n_estimators = n_estimators
        self.subsample = subsample
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.max_depth = max_depth
        self.max_features = max_features
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.reg_alpha = reg_alpha
        self.reg_lambda = reg_lambda
        self.huber_delta = huber_delta
        self.quantile_alpha = quantile_alpha
        self.random_state = random_state
        self.n_jobs = n_jobs
