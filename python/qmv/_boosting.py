"""The gradient boosting estimators."""

from collections import namedtuple

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils.validation import check_is_fitted

from . import _qmv_engine
from ._base import (
    MAX_BINS_NOTE,
    MISSING_NOTE,
    ROWS_NOTE,
    VERBOSE_NOTE,
    NativeEstimator,
    ProbaMixin,
    check_verbose,
    ensemble_fit,
    tree_settings,
)
from ._boosting_members import boosting_members
from ._class_weight import CLASS_WEIGHT_NOTE, check_class_weight, class_weighted
from ._constraints import DESCRIPTION as CONSTRAINTS_NOTE
from ._constraints import canonical, check_monotonic_classes
from ._contributions import contributions_doc, native_contributions, one_output
from ._fit_plan import FitPlan
from ._importances import IMPORTANCES_NOTE, importances
from ._persistence import dump_native, load_native
from ._validation import (
    BOOSTING_LEAF_VALUES,
    CLASSIFIER_LOSSES,
    REGRESSOR_LOSSES,
    check_bool,
    check_choice,
    check_early_stopping,
    check_float,
    check_int,
    max_features_spec,
    seed_from,
    thread_count,
)


# Settings a warm start may change: no fitted stage depends on them.
_FREE_SETTINGS = ("n_estimators", "n_jobs", "verbose", "warm_start")
# Settings of where a fit runs, not of what it grows (the Dask estimators'
# client), which a fitted model does not remember.
_PLACE_SETTINGS = ("client",)


# A boosting fit's checked settings: those of the native model but its seed
# (``native``, by the names its builder takes) and how the fit runs.
BoostingSettings = namedtuple("BoostingSettings", "native keep_stages warm_start verbose")


def _stage_settings(est):
    free = _FREE_SETTINGS + _PLACE_SETTINGS
    return {k: canonical(v) for k, v in est.get_params(deep=False).items() if k not in free}


def _best_iteration(validation_scores, tol):
    """Stages of the best model early stopping saw: those up to the last stage
    whose held-out loss beat the best before it by more than tol (the rule
    that resets the native count of stages without improvement)."""
    best, best_stages = np.inf, 0
    for stage, loss in enumerate(validation_scores):
        if loss < best - tol:
            best, best_stages = loss, stage + 1
    return best_stages



_CONSTRAINTS = CONSTRAINTS_NOTE.format(
    raw="""
        Every stage tree keeps the order, its leaves (the loss's own step
        with leaf_values='newton') held to their bounds, and so does the raw
        score.""",
    draws="""
        Every stage tree keeps to them.""",
)

_VERBOSE = VERBOSE_NOTE.format(
    units="stages",
    unit="stage",
    losses=", the last stage's training loss and, with early stopping, its validation loss",
)

def _check_scores_are_numbers(model, learning_rate):
    """Refuse a fit whose raw scores stopped being numbers.

    A learning rate near the largest double (1e308) multiplies the first
    trees' outputs beyond it; the scores become infinite, then NaN, and so
    would every prediction. The training loss of each stage shows it.
    """
    losses = np.asarray(model.train_score_, dtype=np.float64)
    diverged = np.flatnonzero(np.isnan(losses))
    if diverged.size:
        raise ValueError(
            f"The boosting fit diverged: its training scores are no longer numbers after "
            f"stage {int(diverged[0]) + 1}. Lower learning_rate (it is {learning_rate!r}) "
            "or scale the targets down."
        )


class _BoostingBase(NativeEstimator):
    _losses = None

    def _check_fit_classes(self, classes):
        """Refuse what boosting cannot fit, before the native model is built."""
        if len(classes) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes in y, "
                f"but y contains only one class: {classes[0]!r}."
            )
        if self.loss == "exponential" and len(classes) > 2:
            raise ValueError(
                "loss='exponential' is only suitable for a binary classification "
                f"problem, but y contains {len(classes)} classes; use loss='log_loss'."
            )
        check_monotonic_classes(self, classes, boosting=True)
        warm = check_bool("warm_start", self.warm_start) and "native_model_" in self.__dict__
        if warm and not np.array_equal(np.asarray(classes), self.classes_):
            raise ValueError(
                "warm_start=True needs y with the classes of the last fit, "
                f"{list(self.classes_)}; got {list(classes)}."
            )

    def fit(self, X, y, sample_weight=None):
        """Boost trees on (X, y).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights; a row of weight 0 is absent (removed before
            the fit). They weigh the rows inside each tree and, with
            weighted_initial_score, in the initial score, so that a row of
            weight 2 counts as two rows; not in the reported losses.

        Returns
        -------
        self
        """
        return self._run_plan(self._fit_plan(), X, y, sample_weight)

    def _fit_plan(self):
        checked = self._checked_settings()
        params = checked.native
        fitted_before = self.__dict__ if "native_model_" in self.__dict__ else None
        if checked.warm_start and fitted_before is not None:
            seed = self._check_warm_start(fitted_before, params["n_estimators"])
        else:
            fitted_before = None
            seed = seed_from(self.random_state)

        def run(model, data):
            continuing = None
            if fitted_before is not None:
                # The fit takes a copy apart, so that the fitted model stays
                # as it is should this fit fail.
                previous = load_native(*dump_native(fitted_before["native_model_"]))
                scores = fitted_before.get("validation_score_", np.empty(0))
                continuing = (previous, [float(v) for v in scores])
            try:
                ensemble_fit(self, model, data.X, data.y, data.weights, checked.verbose, continuing)
            except ValueError as error:
                # The targets and weights were checked finite: what the binned
                # search finds infinite is a stage's pseudo-residuals.
                if "needs finite weights and targets" not in str(error):
                    raise
                raise ValueError(
                    "The boosting fit diverged: its training scores are no longer numbers after "
                    f"a stage. Lower learning_rate (it is {params['learning_rate']!r}) or scale "
                    "the targets down."
                ) from error

        def attributes(model, validation_scores=None):
            """The fitted attributes; ``validation_scores`` are the held-out
            losses of a model loaded from its saved state, which leaves them
            out (None: the model's own)."""
            _check_scores_are_numbers(model, params["learning_rate"])
            fitted = {}
            if _qmv_engine.settings(model)["n_iter_no_change"] > 0:
                if validation_scores is None:
                    validation_scores = _qmv_engine.validation_scores(model)
                scores = np.asarray(validation_scores, dtype=np.float64)
                best = _best_iteration(scores, params["tol"])
                if checked.keep_stages == "best":
                    _qmv_engine.keep_first_stages(model, best)
                    scores = scores[:best]
                fitted["validation_score_"] = scores
                fitted["best_iteration_"] = best
            return {
                # What a warm start continues with: the seed and the settings
                # the stages were fitted with.
                "_seed": seed,
                "_stage_settings": _stage_settings(self),
                "n_estimators_": int(model.n_estimators_fitted_),
                "train_score_": np.asarray(model.train_score_, dtype=np.float64),
                **importances(model),
                **fitted,
            }

        keeps_float32 = bool(params["max_bins"])
        return FitPlan(
            "boosting", {**params, "random_state": seed}, run, attributes, keeps_float32=keeps_float32
        )

    def _checked_settings(self):
        """Every setting of a fit, checked; nothing is fitted or sent anywhere
        before this has passed."""
        loss = check_choice("loss", self.loss, self._losses)
        native = {
            "task": self._task,
            # The stage trees' criterion is the fit's own; this one is only
            # the native models' placeholder.
            "criterion": "gini",
            **tree_settings(self, BOOSTING_LEAF_VALUES),
            "loss": loss,
        }
        n_iter_no_change = self.n_iter_no_change
        if n_iter_no_change is not None:
            n_iter_no_change = check_int("n_iter_no_change", n_iter_no_change, 1)
        native.update(
            n_estimators=check_int("n_estimators", self.n_estimators, 0),
            learning_rate=check_float("learning_rate", self.learning_rate, 0.0, None, finite=True),
            subsample=check_float("subsample", self.subsample, 0.0, 1.0, low_open=True),
            max_features=self.max_features,
            validation_fraction=check_float(
                "validation_fraction",
                self.validation_fraction,
                0.0,
                1.0,
                low_open=True,
                high_open=True,
            ),
            # Both made the native n_iter_no_change once the rows are known
            # (build_native).
            early_stopping=check_early_stopping(self.early_stopping),
            n_iter_no_change=n_iter_no_change,
            tol=check_float("tol", self.tol, 0.0, None),
            reg_alpha=check_float("reg_alpha", self.reg_alpha, 0.0, None),
            reg_lambda=check_float("reg_lambda", self.reg_lambda, 0.0, None),
            huber_delta=check_float("huber_delta", self.huber_delta, 0.0, None, low_open=True),
            quantile_alpha=check_float("quantile_alpha", self.quantile_alpha, 0.0, 1.0),
            weighted_initial_score=check_bool("weighted_initial_score", self.weighted_initial_score),
            n_jobs=thread_count(self.n_jobs),
        )
        max_features_spec(self.max_features)  # checked here, made on building
        check_class_weight(getattr(self, "class_weight", None), self)
        return BoostingSettings(
            native=native,
            keep_stages=check_choice("keep_stages", self.keep_stages, ("best", "all")),
            warm_start=check_bool("warm_start", self.warm_start),
            verbose=check_verbose(self.verbose),
        )

    def _export_trees(self):
        raise TypeError(
            "the boosting estimators are not shown whole; pass one of their stage "
            "trees, estimators_[i, k], to export_text, export_graphviz or plot_tree."
        )

    @property
    def estimators_(self):
        # Made on first access and kept in the instance's dict under this
        # name with the native model they were made of: a refit installs a
        # new model and drops every fitted name it does not set (this one
        # among them), and pickles drop it as a view of the native model.
        check_is_fitted(self)
        fitted = dict(self.__dict__)
        model = fitted["native_model_"]
        kept = fitted.get("estimators_")
        if kept is None or kept[0] is not model:
            kept = (model, boosting_members(self, fitted))
            self.__dict__["estimators_"] = kept
        return kept[1]

    @property
    def init_score_(self):
        check_is_fitted(self)
        return _qmv_engine.init_scores(self.native_model_)

    def _check_warm_start(self, fitted, n_estimators):
        """The seed of the fitted stages, once a warm start is found sound."""
        fitted_stages = fitted["n_estimators_"]
        if n_estimators < fitted_stages:
            raise ValueError(
                f"n_estimators={n_estimators} must be at least n_estimators_={fitted_stages}, "
                "the stages already fitted, when warm_start=True; set warm_start=False "
                "to fit anew."
            )
        before = fitted.get("_stage_settings")
        now = _stage_settings(self)
        changed = sorted(k for k in now if before is None or k not in before or before[k] != now[k])
        if changed:
            raise ValueError(
                "warm_start=True adds stages to the fitted ones and may change only "
                f"{', '.join(_FREE_SETTINGS[:3])}; changed since the last fit: "
                f"{', '.join(changed)}. Set warm_start=False to fit anew."
            )
        return fitted["_seed"]

    def _staged_scores(self, X):
        """Raw scores after each stage, one pass over the stages."""
        fitted, X = self._fitted(X)
        model = fitted.native_model_
        scores = _qmv_engine.start_scores(model, X)
        threads = self._threads(X)
        for stage in range(_qmv_engine.stage_count(model)):
            _qmv_engine.add_stages(model, X, scores, stage, stage + 1, threads)
            yield fitted, scores

    def staged_predict(self, X):
        """Predictions after each stage: the i-th equals ``predict`` of the
        model fitted with ``n_estimators=i + 1``, bit for bit.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Yields
        ------
        y : ndarray of shape (n_samples,)
        """
        for fitted, scores in self._staged_scores(X):
            out = _qmv_engine.labels_from_scores(fitted.native_model_, scores)
            yield fitted.classes_[out.astype(np.intp)] if self._task == "classification" else out

    def predict_contributions(self, X):
        # One output per boosted class column, as decision_function.
        return one_output(native_contributions(self, X)[1])

    predict_contributions.__doc__ = contributions_doc(
        raw=(
            "``predict`` (GradientBoostingRegressor) or ``decision_function`` "
            "(GradientBoostingClassifier): the initial score plus every "
            "stage's learning-rate-scaled leaf values"
        ),
        shape=(
            "(n_samples, n_features_in_ + 1) for GradientBoostingRegressor and "
            "for two classes; (n_samples, n_features_in_ + 1, n_classes_) for "
            "three or more, one output per column of decision_function"
        ),
    )

    def _shape_leaves(self, fitted, leaves):
        if self._task == "regression":
            return leaves
        # Trees are held stage by stage, class columns within a stage: one
        # column for two classes, one per class otherwise.
        n_classes = len(fitted.native_model_.classes_)
        per_stage = n_classes if n_classes > 2 else 1
        return leaves.reshape(leaves.shape[0], -1, per_stage)

    def apply(self, X):
        """The leaf each row reaches, in every stage's trees.

        Leaves are numbered as the nodes of a tree in preorder (a node, its
        left subtree, its right subtree; the root is 0).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        leaves : ndarray of int64
            (n_samples, n_estimators_) for regression; (n_samples,
            n_estimators_, k) for classification, with k = 1 for two classes
            and k = n_classes_ otherwise.
        """
        return super().apply(X)


_BOOSTING_BINS = """
        The bins are made once per fit, from all training rows, and every
        stage tree searches them; every loss works with them ('absolute_error'
        too: the stage trees score the squared error of the pseudo-residuals).
        Only n_estimators, n_jobs and verbose may change in a warm start, so
        max_bins may not."""

_BOOSTING_PARAMETERS = f"""\
    learning_rate : float, default=0.3 (classifier), 0.1 (regressor)
        Factor of every tree's outputs, >= 0.
    n_estimators : int, default=150 (classifier), 200 (regressor)
        Stages to run at most (0 keeps the initial score).
    subsample : float, default=1.0
        Fraction in (0, 1] of the training rows each tree is grown on,
        drawn without replacement.
    min_samples_split : int, default=2
    min_samples_leaf : int, default=20
    min_impurity_decrease : float, default=0.0
{_CONSTRAINTS}
    max_depth : int or None, default=6 (classifier), 3 (regressor)
        Split levels of every stage tree; None grows each until no node can
        be split.
    max_features : {{'sqrt', 'log2'}}, int, float or None, default=None
        Columns each tree is grown on, drawn once per tree (see
        :class:`RandomForestClassifier`); None for all.
    early_stopping : 'auto' or bool, default='auto'
        Whether the fit holds out validation_fraction of the rows and stops
        once their loss has not improved by tol for n_iter_no_change stages
        in a row. 'auto': when n_iter_no_change is set, or on more than
        10,000 training rows (as scikit-learn's HistGradientBoosting*). True
        always, False never (the native model's rule: then n_iter_no_change
        is ignored).
    validation_fraction : float, default=0.1
        Fraction in (0, 1) of the rows held out for early stopping (not
        stratified).
    n_iter_no_change : int or None, default=None
        Stages without improvement that end the fit; None: 10 when early
        stopping is on (with early_stopping='auto', setting it turns early
        stopping on).
    keep_stages : {{'best', 'all'}}, default='best'
        With early stopping, the stages the model keeps. 'best': those up to
        best_iteration_, the best held-out loss; the stages run after it are
        dropped, so predictions, the staged calls, apply and the importances
        are those of the best model, and a warm start carries on from it.
        'all': every stage run, as the native model keeps them.
    tol : float, default=1e-4
    reg_alpha : float, default=0.0
        Soft threshold subtracted from the magnitude of every tree output.
    reg_lambda : float, default=0.0
        Tree outputs are divided by 1 + reg_lambda.
    huber_delta : float, default=1.0
        Residual size where the 'huber' loss turns linear, > 0.
    quantile_alpha : float, default=0.9
        Target quantile of the 'quantile' loss, in [0, 1].
    leaf_values : {{'newton', 'mean'}}, default='newton'
        What a tree's leaf holds once the tree is grown on the
        pseudo-residuals. 'newton': the loss's own step from the leaf's rows
        (a Newton step for 'log_loss' and 'exponential', times (K - 1) / K
        for K classes; the weighted median of the residuals for
        'absolute_error', their weighted quantile_alpha-quantile for
        'quantile', the median plus the mean clipped deviation for 'huber';
        the mean for 'squared_error'). 'mean': the mean pseudo-residual, the
        native model's rule. learning_rate, reg_lambda and reg_alpha apply
        to either.
    weighted_initial_score : bool, default=True
        The fit starts from the weighted initial score of the training rows
        (the weighted mean of the targets, or their weighted median or
        quantile for 'absolute_error' and 'quantile', as the rows repeated
        by integer weights would give); False starts from the unweighted
        one, the native model's rule. Without sample weights (and class
        weights) both are the same.
    random_state : int, RandomState instance or None, default=None
        An int >= 0 is the native seed itself; None and RandomState instances
        draw a seed at each fit.
    n_jobs : int or None, default=-1
        Threads that grow each stage's trees and predict; -1 uses every CPU,
        None one (joblib's conventions). The fitted model does not depend on
        it.
{ROWS_NOTE}
{MISSING_NOTE}
{MAX_BINS_NOTE.format(default="255", extra=_BOOSTING_BINS)}
    warm_start : bool, default=False
        With a fitted model, a fit keeps its stages and adds stages up to
        n_estimators (which must not be below n_estimators_; only
        n_estimators, n_jobs and verbose may change). On the same data the
        result equals a fresh fit with the larger n_estimators, bit for bit
        (random_state=None keeps the seed of the first fit). With early
        stopping, the stopping rule goes on from its state after the kept
        stages: a fit that early stopping had ended gets no more stages
        (with keep_stages='best' the stages after the best grow again as
        they grew, and are dropped again).
{_VERBOSE}"""


_BOOSTING_CLASS_WEIGHT = """
        Like sample weights, they weigh the rows inside each tree and (with
        weighted_initial_score) in the initial score, not in train_score_."""

_BOOSTING_ATTRIBUTES = f"""\
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when X had string column names (a pandas DataFrame).
    n_estimators_ : int
        Stages of the model: n_estimators, or with early stopping
        best_iteration_ (keep_stages='best') or the stages run ('all').
    train_score_ : ndarray of shape (n_estimators_,)
        Mean training loss (unweighted) after each stage.
    validation_score_ : ndarray of shape (n_estimators_,)
        Mean held-out loss (unweighted) after each stage, on the
        validation_fraction of the rows set aside; only when the fit stopped
        early (see early_stopping), as is best_iteration_.
    best_iteration_ : int
        Stages of the best model early stopping saw: the last stage whose
        held-out loss improved on every earlier one by more than tol. The fit
        stops n_iter_no_change stages later; keep_stages='best' keeps the
        model of best_iteration_ stages (then n_estimators_ equals it), 'all'
        keeps every stage run, and the best model's predictions are then the
        stage best_iteration_ - 1 of ``staged_predict`` (and its siblings).
{IMPORTANCES_NOTE}
        Each tree's decreases are of its pseudo-residuals' squared error;
        the trees that split are averaged before normalising.
    improvement_importances_ : ndarray of shape (n_features_in_,)
        The native figure: summed depth improvements of all trees,
        normalised to sum 1.
    estimators_ : ndarray of QMVRegressor, shape (n_estimators_, K)
        The stage trees as fitted single-tree estimators, K being 1 for
        regression and two classes, else n_classes_ (tree [i, k] adds to
        class column k in stage i). Each takes the model's X and predicts
        its tree's output before the learning rate (after reg_alpha and
        reg_lambda); made on first access and kept until the next fit.
    init_score_ : ndarray of shape (K,)
        The raw score every row starts from: ``init_score_[k]`` plus
        learning_rate times the sum of ``estimators_[i, k].predict(X)`` over
        the stages is column k of the raw scores (decision_function, or the
        regressor's predict).
    native_model_ : qmv._qmv_native.GradientBoostingModel"""


class GradientBoostingClassifier(ProbaMixin, ClassifierMixin, _BoostingBase):
    __doc__ = f"""Gradient boosting of level-wise regression trees for classification.

    Two classes boost one log-odds score; three or more one score per class
    (softmax).

    Parameters
    ----------
    loss : {{'log_loss', 'exponential'}}, default='log_loss'
        'exponential' needs exactly two classes.
{CLASS_WEIGHT_NOTE.format(subsample="", subsample_text=_BOOSTING_CLASS_WEIGHT)}
{_BOOSTING_PARAMETERS}

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
{_BOOSTING_ATTRIBUTES}
    """

    _losses = CLASSIFIER_LOSSES
    _native_settings = {
        "missing": "right",
        "leaf_values": "mean",
        "weighted_initial_score": False,
        "early_stopping": False,
        "keep_stages": "all",
        "learning_rate": 0.1,
        "n_estimators": 100,
        "max_depth": 3,
        "min_samples_leaf": 1,
        "max_bins": None,
    }

    def _class_weights(self, codes, classes, weights):
        return class_weighted(self.class_weight, codes, classes, weights, self)

    def decision_function(self, X):
        """Raw scores: the log-odds of ``classes_[1]`` for two classes, one
        score per class otherwise (the softmax of which is predict_proba).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
        """
        fitted, X = self._fitted(X)
        scores = _qmv_engine.decision_function(fitted.native_model_, X, self._threads(X))
        return scores[:, 0] if scores.shape[1] == 1 else scores

    def staged_decision_function(self, X):
        """:meth:`decision_function` after each stage (see :meth:`staged_predict`).

        Yields
        ------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
        """
        for _, scores in self._staged_scores(X):
            yield scores[:, 0].copy() if scores.shape[1] == 1 else scores.copy()

    def staged_predict_proba(self, X):
        """:meth:`predict_proba` after each stage (see :meth:`staged_predict`).

        Yields
        ------
        proba : ndarray of shape (n_samples, n_classes)
        """
        for fitted, scores in self._staged_scores(X):
            proba = _qmv_engine.proba_from_scores(fitted.native_model_, scores)
            yield self._class_matrix(fitted, proba)

    def __init__(
        self,
        *,
        loss="log_loss",
        class_weight=None,
        learning_rate=0.3,
        n_estimators=150,
        subsample=1.0,
        min_samples_split=2,
        min_samples_leaf=20,
        min_weight_fraction_leaf=0.0,
        min_impurity_decrease=0.0,
        monotonic_cst=None,
        interaction_cst=None,
        max_depth=6,
        max_features=None,
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=None,
        keep_stages="best",
        tol=1e-4,
        reg_alpha=0.0,
        reg_lambda=0.0,
        huber_delta=1.0,
        quantile_alpha=0.9,
        leaf_values="newton",
        weighted_initial_score=True,
        random_state=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
        max_bins=255,
        verbose=0,
        warm_start=False,
    ):
        self.loss = loss
        self.class_weight = class_weight
        self.learning_rate = learning_rate
        self.n_estimators = n_estimators
        self.subsample = subsample
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.monotonic_cst = monotonic_cst
        self.interaction_cst = interaction_cst
        self.max_depth = max_depth
        self.max_features = max_features
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.keep_stages = keep_stages
        self.tol = tol
        self.reg_alpha = reg_alpha
        self.reg_lambda = reg_lambda
        self.huber_delta = huber_delta
        self.quantile_alpha = quantile_alpha
        self.leaf_values = leaf_values
        self.weighted_initial_score = weighted_initial_score
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing
        self.max_bins = max_bins
        self.verbose = verbose
        self.warm_start = warm_start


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
    _native_settings = {
        "missing": "right",
        "leaf_values": "mean",
        "weighted_initial_score": False,
        "early_stopping": False,
        "keep_stages": "all",
        "n_estimators": 100,
        "min_samples_leaf": 1,
        "max_bins": None,
    }

    def __init__(
        self,
        *,
        loss="squared_error",
        learning_rate=0.1,
        n_estimators=200,
        subsample=1.0,
        min_samples_split=2,
        min_samples_leaf=20,
        min_weight_fraction_leaf=0.0,
        min_impurity_decrease=0.0,
        monotonic_cst=None,
        interaction_cst=None,
        max_depth=3,
        max_features=None,
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=None,
        keep_stages="best",
        tol=1e-4,
        reg_alpha=0.0,
        reg_lambda=0.0,
        huber_delta=1.0,
        quantile_alpha=0.9,
        leaf_values="newton",
        weighted_initial_score=True,
        random_state=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
        max_bins=255,
        verbose=0,
        warm_start=False,
    ):
        self.loss = loss
        self.learning_rate = learning_rate
        self.n_estimators = n_estimators
        self.subsample = subsample
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.monotonic_cst = monotonic_cst
        self.interaction_cst = interaction_cst
        self.max_depth = max_depth
        self.max_features = max_features
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.keep_stages = keep_stages
        self.tol = tol
        self.reg_alpha = reg_alpha
        self.reg_lambda = reg_lambda
        self.huber_delta = huber_delta
        self.quantile_alpha = quantile_alpha
        self.leaf_values = leaf_values
        self.weighted_initial_score = weighted_initial_score
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing
        self.max_bins = max_bins
        self.verbose = verbose
        self.warm_start = warm_start
