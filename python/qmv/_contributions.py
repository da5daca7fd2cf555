"""SHAP contributions of the six estimators: the native values laid out
over the estimator's columns and outputs.

The engine gives, per row, one value per feature of the native model and
per output of its raw prediction, and the expected value after the
features. A tree of a forest (see ``_forest_members``) was fitted on its
own columns and gets zeros for the forest's other columns; classes that
rows of weight 0 took out of the fit get zero contributions and an
expected value of 0, as their probability is 0.
"""

import textwrap

import numpy as np

from . import _qmv_engine
from ._validation import thread_count

def contributions_doc(raw, shape):
    """The docstring of an estimator family's predict_contributions, for its
    raw output and the shape of its result."""
    indent = " " * 8

    def fill(text, depth=indent):
        return textwrap.fill(text, width=76, initial_indent=depth, subsequent_indent=depth)

    about = fill(
        "Exact TreeSHAP with path-dependent expectations: the model's output "
        "with some features unknown is taken over each split of such a feature "
        "by the training weight of the split's two sides (the covers of its "
        "nodes). A row's contributions plus the expected value, which comes "
        f"after them, add up to its raw output, {raw}. A missing value follows "
        "the side its split sends missing values to. The rows are spread over "
        "n_jobs threads; the values do not depend on it."
    )
    returned = fill(
        f"{shape}. Entry [i, j] is feature j's contribution to row i's output, "
        "entry [i, -1] the expected value: the output's mean over the training "
        "weight.",
        indent + " " * 4,
    )
    return (
        "Path-dependent SHAP values: each feature's contribution to every row's raw output.\n\n"
        f"{about}\n\n"
        f"{indent}Parameters\n{indent}----------\n"
        f"{indent}X : array-like of shape (n_samples, n_features)\n\n"
        f"{indent}Returns\n{indent}-------\n"
        f"{indent}contributions : ndarray\n{returned}\n"
    )


def native_contributions(estimator, X):
    """``(fitted, values)``: the fitted snapshot and the engine's
    contributions of X, shaped (n_samples, n_features + 1, n_outputs)."""
    fitted, X = estimator._fitted(X)
    values = _qmv_engine.predict_contributions(fitted.native_model_, X, thread_count(estimator.n_jobs))
    return fitted, values


def over_columns(values, columns, n_features):
    """Contributions over a tree's own columns placed at those columns of X."""
    if columns is None:
        return values
    full = np.zeros((values.shape[0], n_features + 1, values.shape[2]))
    full[:, np.asarray(columns, dtype=np.intp)] = values[:, :-1]
    full[:, -1] = values[:, -1]
    return full


def over_classes(fitted, values):
    """Native class outputs spread over every entry of classes_ (see
    NativeEstimator._class_matrix)."""
    columns = fitted.__dict__.get("_native_columns")
    if columns is None:
        return values
    full = np.zeros(values.shape[:2] + (fitted.n_classes_,))
    full[:, :, columns] = values
    return full


def one_output(values):
    """(n_samples, n_features + 1) for a single output."""
    return values[:, :, 0] if values.shape[2] == 1 else values
