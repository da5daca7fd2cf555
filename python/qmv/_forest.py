"""The random forest estimators."""

import warnings

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils.validation import check_is_fitted

from . import _qmv_engine
from ._base import (
    DEPTH_NOTE,
    MAX_BINS_NOTE,
    MISSING_NOTE,
    ROWS_NOTE,
    VERBOSE_NOTE,
    WEIGHTS_NOTE,
    NativeEstimator,
    ProbaMixin,
    check_verbose,
    ensemble_fit,
    path_indicator,
    tree_settings,
)
from ._class_weight import CLASS_WEIGHT_NOTE, check_class_weight, class_weighted
from ._constraints import DESCRIPTION as CONSTRAINTS_NOTE
from ._constraints import check_monotonic_classes
from ._contributions import contributions_doc, native_contributions, one_output, over_classes
from ._fit_plan import FitPlan
from ._forest_members import forest_members
from ._tree import BINNED_ABSOLUTE_ERROR_NOTE
from ._importances import IMPORTANCES_NOTE, importances
from ._validation import (
    CLASSIFIER_CRITERIA,
    REGRESSOR_CRITERIA,
    check_binned_criterion,
    check_bool,
    check_choice,
    check_int,
    max_features_spec,
    max_samples_fraction,
    seed_from,
    thread_count,
)


def assemble_warm_start(model, kept, grown, data):
    """Assemble a warm start's forest from the kept trees and those grown
    after them, on the training data of the fit."""
    first = len(kept.estimators_)
    try:
        _qmv_engine.assemble_forest(model, [0, first], [kept, grown], data.X, data.y)
    except ValueError as error:
        raise ValueError(
            f"warm_start keeps the {first} fitted trees, but they cannot join this fit "
            f"({error}); keep the settings and the training data of the first fit, or "
            "set warm_start=False"
        ) from error


# The settings of the trees' split constraints, which a warm start must keep.
CONSTRAINT_SETTINGS = ("min_weight_fraction_leaf", "monotonic_cst", "interaction_cst")


def forest_attributes(model, seed, oob_score, task, oob_values=None, max_bins=0, constraints=None):
    """The estimator's fitted attributes of a fitted native forest.

    ``max_bins`` and ``constraints`` (the checked CONSTRAINT_SETTINGS by
    name) are the settings the forest was fitted with, which a warm start
    must keep.

    ``oob_values``: the model's per-row out-of-bag predictions when it was
    loaded from its saved state, which does not hold them.
    """
    fitted = {
        "feature_subsets_": [np.asarray(s, dtype=np.intp) for s in model.feature_subsets_],
        "_forest_seed": seed,
        "_forest_max_bins": max_bins,
        "_forest_constraints": constraints,
        **importances(model),
    }
    if oob_score:
        fitted["oob_score_"] = float(model.oob_score_)
        fitted.update(oob_attributes(model, task, oob_values))
    return fitted


def oob_attributes(model, task, values=None):
    """The per-row out-of-bag attribute of the task, warning as scikit-learn
    does when some row was in every tree's sample."""
    if values is None:
        values = _qmv_engine.oob_predictions(model)
    if np.isnan(values).any():
        warnings.warn(
            "Some inputs do not have OOB scores. This probably means too few trees "
            "were used to compute any reliable OOB estimates; their rows hold NaN.",
            UserWarning,
            stacklevel=2,
        )
    if task == "regression":
        return {"oob_prediction_": values[:, 0]}
    return {"oob_decision_function_": values}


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
        plan = self._fit_plan()
        return self if plan is None else self._run_plan(plan, X, y, sample_weight)

    def _fit_plan(self):
        """The fit's plan; None when a warm start has no tree to add."""
        settings = {
            "task": self._task,
            "criterion": check_choice("criterion", self.criterion, self._criteria),
            **tree_settings(self),
            "n_estimators": check_int("n_estimators", self.n_estimators, 1),
            "max_features": self.max_features,
            "bootstrap": check_bool("bootstrap", self.bootstrap),
            "oob_score": check_bool("oob_score", self.oob_score),
        }
        check_binned_criterion(settings["criterion"], settings["max_bins"])
        max_features_spec(self.max_features)  # checked here, made on building
        bootstrap = settings["bootstrap"]
        if settings["oob_score"] and not bootstrap:
            raise ValueError("Out-of-bag estimation is only available if bootstrap=True.")
        settings["n_jobs"] = thread_count(self.n_jobs)
        verbose = check_verbose(self.verbose)
        if self.max_samples is not None and not bootstrap:
            max_samples_fraction(self.max_samples, bootstrap, 1)  # raises
        settings["max_samples"] = self.max_samples  # a fraction of the rows once they are known
        check_class_weight(getattr(self, "class_weight", None), self, subsample=True)
        settings["max_features_per"] = check_choice(
            "max_features_per", self.max_features_per, ("tree", "depth")
        )
        settings["balanced_subsample"] = bootstrap and _is_balanced_subsample(
            getattr(self, "class_weight", None)
        )
        n_estimators = settings["n_estimators"]
        constraints = {name: settings[name] for name in CONSTRAINT_SETTINGS}
        kept = self._kept_forest(n_estimators, settings["max_bins"], constraints)
        if kept is not None and len(kept.estimators_) == n_estimators:
            warnings.warn(
                "Warm-start fitting without increasing n_estimators does not fit new trees.",
                UserWarning,
                stacklevel=3,
            )
            return None
        # Trees kept by warm_start were drawn from the seed of the first fit;
        # the new ones draw from the same seed, each from its own stream.
        seed = self._forest_seed if kept is not None else seed_from(self.random_state)
        settings["random_state"] = seed

        def run(model, data):
            if kept is None:
                ensemble_fit(self, model, data.X, data.y, data.weights, verbose)
                return
            # A copy of the fitted trees: the assembly takes its pieces' trees
            # over, and the estimator keeps its model until the fit succeeds.
            old = _qmv_engine.load_forest(_qmv_engine.dump(kept))
            new = _qmv_engine.fit_forest_piece(
                model, data.X, data.y, data.weights, len(old.estimators_), n_estimators
            )
            assemble_warm_start(model, old, new, data)

        def attributes(model):
            return forest_attributes(
                model, seed, settings["oob_score"], self._task, max_bins=settings["max_bins"],
                constraints=constraints,
            )

        keeps_float32 = bool(settings["max_bins"])
        return FitPlan("forest", settings, run, attributes, kept=kept, keeps_float32=keeps_float32)

    def _kept_forest(self, n_estimators, max_bins, constraints):
        """The fitted forest that warm_start grows further, or None.

        ``max_bins`` is this fit's native setting: the kept trees' split
        search must be this fit's, and so must their split constraints
        (``constraints``, checked, by name)."""
        if not check_bool("warm_start", self.warm_start) or "native_model_" not in self.__dict__:
            return None
        kept = self.native_model_
        fitted = len(kept.estimators_)
        if n_estimators < fitted:
            raise ValueError(
                f"n_estimators={n_estimators} must be larger or equal to "
                f"len(estimators_)={fitted} when warm_start==True"
            )
        before = self.__dict__.get("_forest_max_bins", 0)  # older fits: the exact search
        if before != max_bins:
            was, now = (v if v else None for v in (before, max_bins))
            raise ValueError(
                f"warm_start keeps the {fitted} fitted trees, which were grown with "
                f"max_bins={was}, but this fit has max_bins={now}; "
                "keep max_bins of the first fit, or set warm_start=False"
            )
        # Older fits, and forests loaded from their saved state alone, had none.
        before = self.__dict__.get("_forest_constraints") or {
            "min_weight_fraction_leaf": 0.0, "monotonic_cst": None, "interaction_cst": None
        }
        changed = [name for name in CONSTRAINT_SETTINGS if before.get(name) != constraints[name]]
        if changed:
            raise ValueError(
                f"warm_start keeps the {fitted} fitted trees, which were grown under other split "
                f"constraints ({', '.join(changed)}); keep those of the first fit, or set "
                "warm_start=False"
            )
        if "_forest_seed" not in self.__dict__:
            # Fitted by an older version, which did not record its seed: an
            # int random_state is that seed.
            self._forest_seed = seed_from(self.random_state)
        return kept

    def _check_fit_classes(self, classes):
        check_monotonic_classes(self, classes)
        warm = check_bool("warm_start", self.warm_start) and "native_model_" in self.__dict__
        if warm and "classes_" in self.__dict__:
            if not np.array_equal(np.asarray(self.classes_), np.asarray(classes)):
                raise ValueError(
                    "warm_start keeps the fitted trees, which were grown on the classes "
                    f"{np.asarray(self.classes_).tolist()}, not {np.asarray(classes).tolist()}; "
                    "set warm_start=False to refit"
                )

    fit.__doc__ = fit.__doc__.format(weights=WEIGHTS_NOTE)

    _per_row_attributes = ("oob_decision_function_", "oob_prediction_")

    @property
    def estimators_(self):
        check_is_fitted(self)
        return forest_members(self)

    def _export_trees(self):
        columns = [np.asarray(c, dtype=np.intp) for c in self.feature_subsets_]
        return list(zip(self.native_model_.estimators_, columns)), True

    def _shape_leaves(self, fitted, leaves):
        return leaves

    def predict_contributions(self, X):
        fitted, values = native_contributions(self, X)
        return over_classes(fitted, values) if self._classifies() else one_output(values)

    predict_contributions.__doc__ = contributions_doc(
        raw=(
            "``predict_proba`` (RandomForestClassifier) or ``predict`` "
            "(RandomForestRegressor), the mean of the trees' outputs"
        ),
        shape=(
            "(n_samples, n_features_in_ + 1, n_classes_) for "
            "RandomForestClassifier, (n_samples, n_features_in_ + 1) for "
            "RandomForestRegressor"
        ),
    )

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
    max_depth : int or None, default=20
{depth}
    min_samples_split : int, default=2
        A node with fewer rows is not split.
    min_samples_leaf : int, default=1
        Rows (counted, not weighted) each side of a split needs.
    min_impurity_decrease : float, default=0.0
        A depth is split only if its summed improvement reaches this.
{constraints}
    max_features : {{'sqrt', 'log2'}}, int, float or None, default={mf}
        Columns drawn for each tree (or each depth, see max_features_per): a
        rule of the column count, None for all, an int count (capped at the
        column count) or a float fraction in (0, 1] (floored, at least one
        column).
    max_features_per : {{'tree', 'depth'}}, default='depth'
        'tree': every tree is grown on one column subset, drawn once (the
        native draw). 'depth': every tree holds all columns and each of its
        depths chooses its feature among max_features columns drawn for that
        depth from the tree's own random stream, so that no tree lacks the
        informative columns for all its depths; feature_subsets_ then lists
        every column for every tree. Reproducible for any n_jobs.
    bootstrap : bool, default=True
        Grow each tree on a bootstrap sample of the rows; otherwise on all.
        With max_bins, each row's number of draws in a tree's sample is a
        Poisson count drawn from the seed, the tree and the row alone; the
        tree is grown on the rows drawn at least once, each weighted by its
        count, so that min_samples_split and min_samples_leaf count distinct
        rows, as in scikit-learn's forests.
    max_samples : int, float or None, default=None
        Bootstrap draws per tree: None for n_samples, an int count in
        [1, n_samples], or a fraction in (0, 1] of n_samples (floored, at
        least one). Only with bootstrap=True. With max_bins, the draws per
        tree on average: each row's count has mean draws / n_samples.
    oob_score : bool, default=False
        Score the forest on the rows each tree's sample left out
        ({score}); needs bootstrap=True.
    random_state : int, RandomState instance or None, default=None
        An int >= 0 is the native seed itself; None and RandomState instances
        draw a seed at each fit.
    n_jobs : int or None, default=-1
        Threads that grow the trees and predict; -1 uses every CPU, None one
        (joblib's conventions). The fitted forest does not depend on it.
    warm_start : bool, default=False
        On a fitted forest, keep its trees and grow only trees
        ``len(estimators_)`` to ``n_estimators - 1``, each from its own stream
        of the first fit's seed: with the same data and settings, the forest
        equals a fresh fit with the larger ``n_estimators`` bit for bit (the
        importances and the out-of-bag score are computed again over all
        trees). Fewer trees than fitted raise ValueError; as many warn and
        change nothing. Other settings or classes than the first fit's raise
        ValueError.
{rows}
{bins}
{verbose}""".format


_VERBOSE = VERBOSE_NOTE.format(units="trees", unit="tree", losses="")
_CONSTRAINTS = CONSTRAINTS_NOTE.format(
    raw="",
    draws="""
        With max_features_per='depth', max_features applies to those
        columns: each depth draws its share of them (as scikit-learn's
        HistGradientBoosting subsamples only the allowed features); with
        'tree', the tree keeps the groups on its own draw. A warm start
        keeps the constraints of the first fit.""",
)
_ROWS = ROWS_NOTE + "\n" + MISSING_NOTE
_BINS_EXTRA = """
        The bins are made once per fit, from all training rows, and every
        tree's search reads them (its own bootstrap sample's rows only)."""
_BINS = MAX_BINS_NOTE.format(default="255", extra=_BINS_EXTRA)
_REGRESSOR_BINS = MAX_BINS_NOTE.format(default="None", extra=_BINS_EXTRA + BINNED_ABSOLUTE_ERROR_NOTE)

_SUBSAMPLE_NOTE = """
        'balanced_subsample' does the same per tree over the tree's
        bootstrap draws (a class left out of the sample weighs 0); without
        bootstrap it is 'balanced'."""

_FOREST_ATTRIBUTES = f"""\
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when X had string column names (a pandas DataFrame).
    estimators_ : list of QMVClassifier or QMVRegressor
        The trees as fitted single-tree estimators, made on each access
        around the forest's own native trees (no copies): each takes the
        forest's X (tree i reads its columns ``feature_subsets_[i]``) and
        has ``predict`` (the forest's labels), ``predict_proba``, ``apply``,
        ``decision_path``, ``get_depth``, ``get_n_leaves``, its importances
        over all columns, and the exports. Its ``native_model_`` is the
        native tree, also in ``native_model_.estimators_``, whose labels are
        class indices and whose own columns are ``feature_subsets_[i]``.
    feature_subsets_ : list of ndarray of int
{IMPORTANCES_NOTE}
        The forest averages its trees' normalised importances.
    improvement_importances_ : ndarray of shape (n_features_in_,)
        The native figure: mean over the trees of each tree's normalised
        depth improvements, every node counted alike whatever its size.
    oob_score_ : float
        Only with oob_score=True, as are the out-of-bag predictions below.
        Rows no tree left out (and rows of weight 0) do not count.
    native_model_ : qmv._qmv_native.RandomForestModel"""


class RandomForestClassifier(ProbaMixin, ClassifierMixin, _ForestBase):
    __doc__ = f"""Random forest of level-wise trees, averaging class probabilities.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees, at least 1.
    criterion : {{'gini', 'entropy', 'log_loss'}}, default='gini'
{CLASS_WEIGHT_NOTE.format(subsample=", 'balanced_subsample'", subsample_text=_SUBSAMPLE_NOTE)}
{_FOREST_PARAMETERS(depth=DEPTH_NOTE, mf="'sqrt'", score="accuracy", rows=_ROWS, bins=_BINS, verbose=_VERBOSE,
                    constraints=_CONSTRAINTS)}

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
{_FOREST_ATTRIBUTES}
        Its trees' labels are the class indices 0.0 ... n_classes_ - 1.
    """

    _criteria = CLASSIFIER_CRITERIA
    _native_settings = {"missing": "right", "max_depth": 10, "max_features_per": "tree", "max_bins": None}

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
        max_depth=20,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        min_impurity_decrease=0.0,
        monotonic_cst=None,
        interaction_cst=None,
        max_features="sqrt",
        max_features_per="depth",
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        random_state=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
        max_bins=255,
        warm_start=False,
        verbose=0,
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.class_weight = class_weight
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.monotonic_cst = monotonic_cst
        self.interaction_cst = interaction_cst
        self.max_features = max_features
        self.max_features_per = max_features_per
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.oob_score = oob_score
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing
        self.max_bins = max_bins
        self.warm_start = warm_start
        self.verbose = verbose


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
{_FOREST_PARAMETERS(depth=DEPTH_NOTE, mf="0.5", score="R^2", rows=_ROWS, bins=_REGRESSOR_BINS, verbose=_VERBOSE,
                    constraints=_CONSTRAINTS)}

    Attributes
    ----------
{_FOREST_ATTRIBUTES}
    """

    _criteria = REGRESSOR_CRITERIA
    _native_settings = {
        "missing": "right",
        "leaf_values": "mean",
        "max_depth": 10,
        "max_features": 1.0,
        "max_features_per": "tree",
    }

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="squared_error",
        leaf_values="criterion",
        max_depth=20,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        min_impurity_decrease=0.0,
        monotonic_cst=None,
        interaction_cst=None,
        max_features=0.5,
        max_features_per="depth",
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        random_state=None,
        n_jobs=-1,
        keep_training_rows=False,
        missing="learn",
        max_bins=None,
        warm_start=False,
        verbose=0,
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.leaf_values = leaf_values
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.monotonic_cst = monotonic_cst
        self.interaction_cst = interaction_cst
        self.max_features = max_features
        self.max_features_per = max_features_per
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.oob_score = oob_score
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.keep_training_rows = keep_training_rows
        self.missing = missing
        self.max_bins = max_bins
        self.warm_start = warm_start
        self.verbose = verbose
