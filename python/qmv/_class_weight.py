"""Class weights of the classifiers, as scikit-learn defines them: they
multiply the sample weights before the fit."""

import math
import numbers

import numpy as np
from sklearn.utils.class_weight import compute_sample_weight

CLASS_WEIGHT_NOTE = """\
    class_weight : dict, 'balanced'{subsample} or None, default=None
        Weights of the classes, multiplying the sample weights: a dict maps
        labels to weights (others weigh 1), 'balanced' weighs class c by
        n_samples / (n_classes * n_c) over the training rows.{subsample_text}"""


def check_class_weight(class_weight, estimator, subsample=False):
    """Refuses a ``class_weight`` of a kind the estimator does not take, from
    the setting alone: with the other settings, before any data is read.
    ``subsample``: the estimator takes 'balanced_subsample' (the forest)."""
    if class_weight is None:
        return
    if isinstance(class_weight, str) and class_weight == "balanced_subsample":
        if subsample:
            return
        raise ValueError(f"class_weight='balanced_subsample' is not available for {type(estimator).__name__}.")
    if not (isinstance(class_weight, dict) or (isinstance(class_weight, str) and class_weight == "balanced")):
        raise ValueError(
            "The 'class_weight' parameter must be a dict, 'balanced' or None, "
            f"got {class_weight!r}."
        )
    if isinstance(class_weight, dict):
        _check_class_weights(class_weight)


def class_weighted(class_weight, codes, classes, weights, estimator, part=False):
    """``weights`` times the class weight of every row (a new array), or
    ``weights`` itself when there are none.

    ``codes`` are the rows' positions in ``classes``. 'balanced_subsample'
    is applied by the forest to each tree's own sample and is refused here.
    ``part``: the rows are one part of all, which may hold no weight (the
    caller checks all the rows').
    """
    if class_weight is None:
        return weights
    check_class_weight(class_weight, estimator)
    expanded = compute_sample_weight(class_weight, classes[codes.astype(np.intp)])
    expanded = np.ascontiguousarray(expanded, dtype=np.float64)
    with np.errstate(over="ignore"):  # refused just below
        weighted = expanded if weights is None else np.ascontiguousarray(weights * expanded)
    if not np.all(np.isfinite(weighted)):
        # Finite class weights times finite sample weights beyond the
        # largest double.
        raise ValueError(
            "class_weight times sample_weight overflows to infinity; scale the weights down."
        )
    if not part and not np.any(weighted > 0):
        present = classes[np.unique(codes.astype(np.intp))].tolist()
        raise ValueError(
            f"class_weight={class_weight!r} leaves no row of nonzero weight: the classes "
            f"in y ({', '.join(repr(c) for c in present)}) all weigh 0"
            + ("" if weights is None else " or their rows have sample_weight 0")
            + "."
        )
    return weighted


def _check_class_weights(class_weight):
    """Every weight of a class_weight dict a finite number >= 0."""
    for label, value in class_weight.items():
        ok = isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))
        if ok:
            value = float(value)
            ok = math.isfinite(value) and value >= 0
        if not ok:
            raise ValueError(
                f"class_weight must give every class a finite weight >= 0, but class "
                f"{label!r} has weight {value!r}."
            )
