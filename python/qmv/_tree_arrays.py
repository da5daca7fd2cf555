"""qmv.tree_arrays: the trees of a fitted estimator as flat NumPy arrays in
the layout of scikit-learn's ``Tree``, for tools that read that layout
(explainers, converters, custom plots) without walking Node objects."""

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _qmv_engine
from ._base import NativeEstimator

__all__ = ["tree_arrays"]


def tree_arrays(estimator):
    """Every tree of a fitted estimator as a dict of NumPy arrays.

    Nodes are numbered in preorder (a node, its left subtree, its right
    subtree), as ``apply`` and ``decision_path`` number them; a row goes to
    ``children_left`` when its value of ``feature`` is ``<= threshold``, and
    when it is NaN where ``missing_go_to_left`` says.

    Parameters
    ----------
    estimator : fitted qmv estimator
        Any of the six estimators (or their Dask versions), or a tree of a
        forest's or a boosting estimator's ``estimators_``.

    Returns
    -------
    trees : list of dict
        One dict per tree: a single tree's one, a forest's tree by tree, a
        boosting model's stage by stage and within a stage class column by
        class column (the order of ``estimators_.ravel()``). Each holds,
        with n_nodes entries each:

        - ``children_left``, ``children_right`` (int64): child ids, -1 in a leaf;
        - ``feature`` (int64): the column of the estimator's X a split reads,
          -2 in a leaf;
        - ``threshold`` (float64): -2.0 in a leaf;
        - ``missing_go_to_left`` (uint8): 1 where NaN goes left;
        - ``value`` (float64, shape (n_nodes, 1, n_values)): what the tree adds
          to the model's output. Classifiers (a single tree, a forest's
          trees): the node's class fractions over ``classes_`` (its weighted
          class counts divided by their sum, as ``predict_proba`` reads a
          leaf; all zeros in a leaf no training weight reached), so a forest's
          ``predict_proba`` is the mean of its trees' leaf values. Regressors:
          a leaf's value (``predict``), a split node's the mean of its leaves'
          values weighted by their training rows (NaN when the tree kept no
          rows). Boosting: a leaf's value after the learning rate, so that
          ``init_score_`` plus the leaves a row reaches is its raw score (one
          value per tree: each tree adds to one class column).
        - ``n_node_samples`` (int64): training rows that reached the node
          (bootstrap draws counted as drawn) when the tree kept them
          (``keep_training_rows=True``), else -1;
        - ``weighted_n_node_samples`` (float64): the training weight that
          reached the node, classification only (NaN otherwise);
        - ``depth`` (int64): 0 at the root.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        For an unfitted estimator.
    TypeError
        For anything but a qmv estimator.
    """
    if not isinstance(estimator, NativeEstimator):
        raise TypeError(f"tree_arrays takes a fitted qmv estimator, got {type(estimator).__name__}.")
    check_is_fitted(estimator)
    fitted = dict(estimator.__dict__)  # one snapshot: a refit elsewhere cannot mix two models
    model = fitted["native_model_"]
    trees = _qmv_engine.tree_arrays(model)
    columns = fitted.get("_columns_")
    if columns is not None:
        # A member tree numbers the columns of its own list.
        for a in trees:
            split = a["feature"] >= 0
            a["feature"][split] = np.asarray(columns, dtype=np.int64)[a["feature"][split]]
    if "classes_" in fitted and _counts_classes(model):
        # The value columns are the native model's classes, which are the
        # positions of its labels in classes_.
        positions = np.asarray(model.classes_, dtype=np.float64).astype(np.intp)
        n_classes = len(fitted["classes_"])
        for a in trees:
            a["value"] = _class_fractions(a["value"], a["weighted_n_node_samples"], positions, n_classes)
    return trees


def _counts_classes(model):
    """Whether the native model's trees hold class counts (a single tree or
    a forest that classifies), not values."""
    return not hasattr(model, "train_score_") and len(model.classes_) > 0


def _class_fractions(counts, totals, positions, n_classes):
    """Class counts (n, 1, width) as fractions of their row totals (the
    sums the engine added in column order, as the predictions do), spread
    over n_classes columns at ``positions``; zero rows stay zero."""
    n = counts.shape[0]
    out = np.zeros((n, 1, n_classes), dtype=np.float64)
    weighed = totals > 0
    out[np.ix_(weighed, [0], positions)] = counts[weighed] / totals[weighed, None, None]
    return out
