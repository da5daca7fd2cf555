"""The split constraints every estimator takes, in scikit-learn's forms.

``min_weight_fraction_leaf`` (a float in [0, 0.5]), ``monotonic_cst``
(None, an array-like of -1, 0 and 1 per column, or a dict of them by
feature name) and ``interaction_cst`` (None, 'pairwise',
'no_interactions', or a sequence of groups of column indices). Their form
is checked with the other settings, before any data is read
(``checked_constraints``); what depends on the columns of X (their count,
their names) once X is validated (``native_constraints``), which gives the
values the native builders take: a direction per column (empty for none)
and the groups with every column in one (empty for none).
"""

import itertools
import numbers

import numpy as np

from ._validation import check_float

DESCRIPTION = """\
    min_weight_fraction_leaf : float, default=0.0
        The share of the training weight (the sample weights, class
        weights included; a forest's bootstrap counts each draw) each side
        of a split keeps at least, in [0, 0.5]; a node with no split that
        leaves it on both sides becomes a leaf, as with min_samples_leaf.
    monotonic_cst : array-like of int of shape (n_features,) or dict, default=None
        1 for a column along which the predictions may only rise, -1 only
        fall, 0 either; a dict gives them by feature name (X a DataFrame).
        The prediction is the value for regressors, the probability of
        ``classes_[1]`` for classifiers (two classes only). A split on a
        constrained column whose sides' mean targets are in the wrong order
        is refused (the node keeps its best allowed threshold, or becomes a
        leaf); the values below each split are bounded at the midpoint of
        its children's values and every leaf is held to its bounds. NaN
        goes where each split sends it.{raw}
    interaction_cst : {{'pairwise', 'no_interactions'}} or sequence of lists of int, default=None
        Groups of column indices that may act together: every tree's split
        columns all lie in one group (columns in no group form one more
        group); each depth chooses its feature among the columns of the
        groups holding every feature of the depths above.{draws}"""


def check_monotonic_cst(value):
    """``monotonic_cst`` checked for its form: None, a dict of feature name
    to -1, 0 or 1, or a list of -1, 0 and 1 (its length is checked once X
    is known)."""
    if value is None:
        return None
    if isinstance(value, dict):
        out = {}
        for name, cst in value.items():
            if not isinstance(name, str):
                raise ValueError(
                    f"monotonic_cst as a dict must have feature names (str) as keys, got {name!r}."
                )
            if isinstance(cst, (bool, np.bool_)) or cst not in (-1, 0, 1):
                raise ValueError(f"monotonic_cst['{name}'] must be either -1, 0 or 1. Got {cst!r}.")
            out[name] = int(cst)
        return out
    try:
        values = np.asarray(value)
    except (TypeError, ValueError):
        values = None
    if values is None or values.ndim != 1:
        raise ValueError(
            "The 'monotonic_cst' parameter must be None, a dict or a 1-dimensional array-like of "
            f"-1, 0 or 1, got {value!r}."
        )
    unexpected = sorted({v for v in values.tolist() if v not in (-1, 0, 1)}, key=repr)
    if unexpected:
        raise ValueError(f"monotonic_cst must be an array-like of -1, 0 or 1. Observed values: {unexpected}.")
    return [int(v) for v in values.tolist()]


def check_interaction_cst(value):
    """``interaction_cst`` checked for its form: None, 'pairwise',
    'no_interactions' or a list of sorted lists of column indices (checked
    against the columns once X is known)."""
    if value is None:
        return None
    if isinstance(value, str):
        if value in ("pairwise", "no_interactions"):
            return value
        raise ValueError(
            "The 'interaction_cst' parameter must be 'pairwise', 'no_interactions', a sequence "
            f"of lists, tuples or sets of column indices, or None, got {value!r}."
        )
    try:
        groups = [set(group) for group in value]
    except TypeError:
        raise ValueError(
            f"Interaction constraints must be a sequence of tuples or lists, got: {value!r}."
        ) from None
    for group in groups:
        for x in group:
            if isinstance(x, (bool, np.bool_)) or not isinstance(x, numbers.Integral) or x < 0:
                raise ValueError(
                    "Interaction constraints must consist of integer indices, specifying the "
                    f"position of features, got invalid indices: {group!r}"
                )
    return [sorted(int(x) for x in group) for group in groups]


def checked_constraints(est):
    """The three settings of ``est`` checked for their form, by the names
    the native builders take."""
    return {
        "min_weight_fraction_leaf": check_float(
            "min_weight_fraction_leaf", est.min_weight_fraction_leaf, 0.0, 0.5
        ),
        "monotonic_cst": check_monotonic_cst(est.monotonic_cst),
        "interaction_cst": check_interaction_cst(est.interaction_cst),
    }


def monotonic_directions(checked, n_features, feature_names):
    """A direction per column of X from the checked ``monotonic_cst``
    (empty when every direction is 0), as scikit-learn resolves it."""
    if checked is None:
        return []
    if isinstance(checked, dict):
        if feature_names is None:
            raise ValueError(
                "monotonic_cst names features, but the estimator was not fitted on data with "
                "feature names. Pass monotonic_cst as an integer array instead."
            )
        names = [str(n) for n in feature_names]
        unexpected = sorted(set(checked) - set(names))
        if unexpected:
            shown = unexpected[:5] + (["..."] if len(unexpected) > 5 else [])
            raise ValueError(f"monotonic_cst contains {len(unexpected)} unexpected feature names: {shown}.")
        directions = [checked.get(name, 0) for name in names]
    else:
        if len(checked) != n_features:
            raise ValueError(
                f"monotonic_cst has shape ({len(checked)},) but the input data X has "
                f"{n_features} features."
            )
        directions = list(checked)
    return directions if any(directions) else []


def interaction_groups(checked, n_features):
    """The groups of columns from the checked ``interaction_cst``, the
    columns of no group forming one more (empty for none), as
    scikit-learn's HistGradientBoosting makes them."""
    if checked is None:
        return []
    if checked == "no_interactions":
        groups = [[i] for i in range(n_features)]
    elif checked == "pairwise":
        groups = [list(pair) for pair in itertools.combinations(range(n_features), 2)]
    else:
        groups = [list(g) for g in checked]
        for group in groups:
            if any(x >= n_features for x in group):
                raise ValueError(
                    "Interaction constraints must consist of integer indices in [0, n_features - 1] "
                    f"= [0, {n_features - 1}], specifying the position of features, got invalid "
                    f"indices: {set(group)!r}"
                )
    groups = [g for g in groups if g]
    rest = sorted(set(range(n_features)) - set(itertools.chain.from_iterable(groups)))
    if rest:
        groups.append(rest)
    return groups


def native_constraints(settings, validated):
    """The settings with the column-dependent constraints as the native
    builders take them, for a fit whose validation recorded ``validated``
    (n_features_in_, and feature_names_in_ for a frame). None: no X known,
    which only constraints that are None allow."""
    native = dict(settings)
    if validated is None:
        if native["monotonic_cst"] is not None or native["interaction_cst"] is not None:
            raise ValueError("monotonic_cst and interaction_cst need the training columns")
        native["monotonic_cst"], native["interaction_cst"] = [], []
        return native
    n_features = validated["n_features_in_"]
    native["monotonic_cst"] = monotonic_directions(
        native["monotonic_cst"], n_features, validated.get("feature_names_in_")
    )
    native["interaction_cst"] = interaction_groups(native["interaction_cst"], n_features)
    return native


def check_monotonic_classes(est, classes, boosting=False):
    """Refuse monotonic constraints on more than two classes, as
    scikit-learn does."""
    if getattr(est, "monotonic_cst", None) is None or len(classes) <= 2:
        return
    if boosting:
        raise ValueError("monotonic constraints are not supported for multiclass classification.")
    raise ValueError("Monotonicity constraints are not supported with multiclass classification")


def canonical(value):
    """A constraint setting in a form that compares by value (arrays as
    lists), for the warm starts' checks of unchanged settings."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [canonical(v) for v in value]
    if isinstance(value, (set, frozenset)):
        return sorted(canonical(v) for v in value)
    return value
