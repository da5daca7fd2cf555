"""Views of one fitted tree: text, Graphviz DOT and a matplotlib drawing.

All three lay the tree out by depth, since that is what sets these trees
apart: every split at one depth reads the same feature, so each depth is
shown as one row (one rank in DOT) labelled with its feature, and every
split node within it with its own threshold. Nodes show their value or
their class distribution (the weighted class counts of the training rows
that reached them, summed up for the split nodes; a regression split node
shows the weighted mean target of its training rows), and their sample
counts when those are known: the rows of an ``X`` passed in, or the training
rows a tree fitted with ``keep_training_rows=True`` still holds.

A split reads ``feature <= threshold or NaN`` where it learned from training
rows with missing values of its feature to send them left. A split whose
rows had none sends later missing values to its heavier child; that is
where predictions send them, but it is not shown. Trees loaded from models
saved by builds that did not record what the splits saw (saved format
before version 6) show "or NaN" on every split that sends missing values
left, and their regression split nodes a value only when the tree kept its
rows (the mean of its leaves weighted by their rows).

Nodes are numbered in preorder (a node, its left subtree, its right
subtree), as ``apply`` and ``decision_path`` number them.
"""

import numbers

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _qmv_engine, _qmv_native
from ._base import path_indicator

__all__ = ["export_text", "export_graphviz", "plot_tree"]


class _TreeView:
    """One tree as parallel lists in preorder, in the caller's terms, read
    from its arrays (``_qmv_engine.tree_arrays``' layout).

    ``feature[i]`` is the caller's column a split node reads (negative in a
    leaf), ``children[i]`` its (left, right) ids or None, ``counts[i]`` the
    class distribution (classification), ``value[i]`` the value (regression:
    a leaf's own, a split node's weighted mean target, NaN where the tree
    does not know it), ``samples[i]`` the row count or None (``counts``, the
    rows of an X passed in, else the training rows where ``rows_kept``: the
    tree still holds its row lists), ``nan_left[i]``
    whether the split's "or NaN" is shown (see ``_shown_nan_left``).
    ``records`` is ``_qmv_engine.split_records``' dict for the same nodes.
    """

    def __init__(self, arrays, records, columns, classification, class_names, feature_names, counts, rows_kept):
        self.classification = classification
        self.class_names = class_names
        feature = arrays["feature"]
        if columns is not None:
            # A forest's tree numbers the columns of its own subset.
            split = feature >= 0
            feature = feature.copy()
            feature[split] = np.asarray(columns, dtype=np.int64)[feature[split]]
        self.feature = feature.tolist()
        self.threshold = arrays["threshold"].tolist()
        self.depth = arrays["depth"].tolist()
        self.children = [
            None if left < 0 else (left, right)
            for left, right in zip(arrays["children_left"].tolist(), arrays["children_right"].tolist())
        ]
        value = arrays["value"][:, 0, :]
        if classification:
            self.counts = list(value)
        else:
            # A split node's own mean where the fit recorded it, else what
            # the arrays sum up from its leaves (NaN without kept rows).
            mean = records["mean"]
            self.value = np.where(np.isnan(mean), value[:, 0], mean).tolist()
        n = len(self.children)
        if counts is not None:
            self.samples = [int(c) for c in counts[:n]]
        elif rows_kept:
            self.samples = arrays["n_node_samples"].tolist()
        else:
            self.samples = [None] * n
        self.feature_names = self._names(feature_names)
        self.nan_left = _shown_nan_left(arrays["missing_go_to_left"], records["missing_seen"]).tolist()

    def _names(self, feature_names):
        used = [f for f in self.feature if f >= 0]
        if feature_names is None:
            return lambda f: f"x[{f}]"
        names = list(feature_names)
        if used and max(used) >= len(names):
            raise ValueError(
                f"feature_names has {len(names)} entries, but the tree splits on column {max(used)}."
            )
        return lambda f: str(names[f])

    def depth_features(self):
        """The feature of every split depth, by depth (one per depth by construction)."""
        found = {}
        for f, d in zip(self.feature, self.depth):
            if f >= 0:
                found.setdefault(d, set()).add(f)
        return {d: sorted(fs) for d, fs in sorted(found.items())}

    def class_of(self, i):
        counts = self.counts[i]
        if counts.size == 0:
            return None
        return self.class_names[int(np.argmax(counts))]


def _shown_nan_left(nan_left, missing_seen):
    """Where a split is shown as sending NaN left ("<= t or NaN"): where it
    learnt so from training rows that had missing values of its feature. A
    split whose rows had none sends later NaN values to its heavier child,
    which says nothing of the data and is not shown. A tree that does not
    know what its splits saw (loaded from a blob of an earlier build,
    ``missing_seen`` -1) shows every split that sends NaN left."""
    nan_left = np.asarray(nan_left).astype(bool)
    return nan_left & (np.asarray(missing_seen) != 0)


def _node_arrays(root):
    """The arrays a view reads, of the subtree below a Node, walked through
    the Node's attributes: the engine flattens whole models. A Node does not
    show where its split sends NaN values, so none is shown sent left; a
    regression split node's value comes from the engine's split_records
    (NaN here)."""
    nodes, depth, stack = [], [], [(root, 0)]
    while stack:
        node, d = stack.pop()
        nodes.append(node)
        depth.append(d)
        if not node.is_leaf:
            stack.append((node.right, d + 1))
            stack.append((node.left, d + 1))
    n = len(nodes)
    width = len(_first_leaf(root).class_counts)
    out = {
        "children_left": np.full(n, -1, dtype=np.int64),
        "children_right": np.full(n, -1, dtype=np.int64),
        "feature": np.full(n, -2, dtype=np.int64),
        "threshold": np.full(n, -2.0),
        "missing_go_to_left": np.zeros(n, dtype=np.uint8),
        "value": np.full((n, 1, max(width, 1)), np.nan),
        "n_node_samples": np.full(n, -1, dtype=np.int64),
        "depth": np.asarray(depth, dtype=np.int64),
    }
    if len(root.indices) > 0:  # the fit kept its rows
        out["n_node_samples"][:] = [len(node.indices) for node in nodes]
    value, size = out["value"][:, 0, :], [1] * n
    # From the back: a node's children follow it, the left one first.
    for i in range(n - 1, -1, -1):
        node = nodes[i]
        if node.is_leaf:
            value[i] = node.class_counts if width else node.value
            continue
        left = i + 1
        right = left + size[left]
        size[i] = 1 + size[left] + size[right]
        out["children_left"][i], out["children_right"][i] = left, right
        out["feature"][i], out["threshold"][i] = node.split_feature, node.split_threshold
        if width:
            value[i] = value[left] + value[right]
    return out


def _class_names_of_codes(est_classes, tree_classes):
    codes = np.asarray(tree_classes, dtype=np.float64).astype(np.intp)
    return [est_classes[c] for c in codes]


def _check_index(index, count, what):
    if index is None:
        raise ValueError(f"{what} holds {count} trees: pass index=i to choose one.")
    if isinstance(index, bool) or not isinstance(index, numbers.Integral):
        raise ValueError(f"index must be an int, got {index!r}.")
    if not -count <= index < count:
        raise ValueError(f"index must be in [{-count}, {count}), got {index}.")
    return int(index) % count  # counted from the front, as the offsets of the paths are


def _view(tree, index, feature_names, class_names, X):
    """The _TreeView of what the caller passed, with X validated for it."""
    columns = counts = None
    rows_kept = False
    if hasattr(tree, "_export_trees"):
        # An estimator: it says which native trees it holds (see
        # NativeEstimator._export_trees).
        check_is_fitted(tree)
        est = tree
        trees, many = est._export_trees()
        if many:
            i = _check_index(index, len(trees), type(est).__name__)
        elif index is not None:
            raise ValueError("index chooses a tree of a forest; a single tree takes none.")
        else:
            i = 0
        model, columns = trees[i]
        if X is not None:
            # The rows go where predictions send them (NaN to each split's side).
            indicator, offsets = path_indicator(est, X)
            per_node = np.asarray(indicator.sum(axis=0)).ravel()
            counts = per_node[offsets[i] : offsets[i + 1]] if many else per_node
        if feature_names is None:
            feature_names = getattr(est, "feature_names_in_", None)
        classification = est._task == "classification"
        default_names = _class_names_of_codes(est.classes_, model.classes_) if classification else None
        (arrays,) = _qmv_engine.tree_arrays(model)
        records = _qmv_engine.split_records(model)
        rows_kept = len(model.root.indices) > 0
    elif isinstance(tree, (_qmv_native.QMVModel, _qmv_native.Node)):
        if index is not None:
            raise ValueError("index chooses a tree of a forest; a single tree takes none.")
        if isinstance(tree, _qmv_native.QMVModel):
            if tree.root is None:
                raise ValueError("the tree is not fitted.")
            labels = list(tree.classes_)
            (arrays,) = _qmv_engine.tree_arrays(tree)
            records = _qmv_engine.split_records(tree)
            rows_kept = len(tree.root.indices) > 0
        else:
            # A node knows no labels: its leaves' class counts tell the task.
            labels = list(range(len(_first_leaf(tree).class_counts)))
            arrays = _node_arrays(tree)
            rows_kept = len(tree.indices) > 0
        records = _qmv_engine.split_records(tree)
        classification = bool(labels)
        default_names = [f"{c:g}" if isinstance(c, float) else str(c) for c in labels]
        if X is not None:
            if not isinstance(tree, _qmv_native.QMVModel):
                raise ValueError("X is routed through a whole tree: pass the tree, not one of its nodes.")
            X = np.ascontiguousarray(X, dtype=np.float64)
            if X.ndim != 2:
                raise ValueError(f"X must be two-dimensional, got shape {X.shape}.")
            _, indices, offsets = _qmv_engine.decision_path(tree, X, 1)
            counts = np.bincount(indices, minlength=int(offsets[-1]))
    else:
        raise TypeError(
            "expected a fitted QMVClassifier, QMVRegressor, forest (with index=i), "
            f"native QMVModel or Node, got {type(tree).__name__}."
        )
    if classification:
        names = default_names if class_names is None else [str(c) for c in class_names]
        if len(names) < len(default_names):
            raise ValueError(
                f"class_names has {len(names)} entries, but the tree has {len(default_names)} classes."
            )
    else:
        names = None
    return _TreeView(arrays, records, columns, classification, names, feature_names, counts, rows_kept)


def _first_leaf(node):
    while not node.is_leaf:
        node = node.left
    return node


def _number(v, decimals):
    return f"{v:.{decimals}f}"


def _distribution(counts, decimals):
    # Whole counts (unweighted fits) read better without decimals.
    if np.all(counts == np.round(counts)):
        return "[" + ", ".join(str(int(c)) for c in counts) + "]"
    return "[" + ", ".join(_number(c, decimals) for c in counts) + "]"


def _node_facts(view, i, decimals):
    """The lines that describe node i, split test first."""
    lines = []
    if view.children[i] is not None:
        test = f"{view.feature_names(view.feature[i])} <= {_number(view.threshold[i], decimals)}"
        lines.append(test + " or NaN" if view.nan_left[i] else test)
    if view.samples[i] is not None:
        lines.append(f"samples = {view.samples[i]}")
    if view.classification:
        lines.append(f"value = {_distribution(view.counts[i], decimals)}")
        lines.append(f"class = {view.class_of(i)}")
    elif not np.isnan(view.value[i]):
        lines.append(f"value = {_number(view.value[i], decimals)}")
    return lines


def _level_lines(view, max_depth):
    lines = []
    for d, fs in view.depth_features().items():
        if max_depth is not None and d > max_depth:
            break
        lines.append(f"depth {d}: every split on {', '.join(view.feature_names(f) for f in fs)}")
    return lines


def _check_options(max_depth, decimals):
    if max_depth is not None and (
        isinstance(max_depth, bool) or not isinstance(max_depth, numbers.Integral) or max_depth < 0
    ):
        raise ValueError(f"max_depth must be None or an int >= 0, got {max_depth!r}.")
    if isinstance(decimals, bool) or not isinstance(decimals, numbers.Integral) or decimals < 0:
        raise ValueError(f"decimals must be an int >= 0, got {decimals!r}.")


def export_text(
    tree, *, feature_names=None, class_names=None, index=None, X=None, max_depth=None, decimals=3
):
    """The tree as indented text, one line per branch, below one line per depth.

    Parameters
    ----------
    tree : QMVClassifier, QMVRegressor, RandomForestClassifier, \
RandomForestRegressor, qmv._qmv_native.QMVModel or qmv._qmv_native.Node
        A fitted single tree, a fitted forest (choose a tree with
        ``index``), a native tree or a node (shown with the subtree below it).
    feature_names : sequence of str, default=None
        Names of X's columns; by default ``feature_names_in_`` when the
        estimator was fitted on a DataFrame, else ``x[i]``.
    class_names : sequence of str, default=None
        Names of the tree's classes, in the order of its class counts; by
        default the estimator's ``classes_``.
    index : int, default=None
        The tree of a forest to show; required for forests.
    X : array-like of shape (n_samples, n_features), default=None
        Rows whose counts per node are shown (``samples``), e.g. the
        training rows, routed as predictions route them (NaN values to the
        side each split learnt); without it, counts are shown only for a
        tree fitted with ``keep_training_rows=True``. Not with a node.
    max_depth : int, default=None
        The deepest depth shown in full; the nodes one depth below stand
        for their branches ("truncated branch", "(...)").
    decimals : int, default=3
        Digits after the point of thresholds and values.

    Returns
    -------
    text : str
        First one line per split depth naming the feature all its splits
        read, then the branches: ``feature <= threshold`` and
        ``feature >  threshold`` for each split node (left branch first;
        ``feature <= threshold or NaN`` where the split's training rows had
        missing values of its feature and it learned to send them left, see
        the module's description), and for each leaf its class and
        distribution or its value.
    """
    _check_options(max_depth, decimals)
    view = _view(tree, index, feature_names, class_names, X)
    lines = _level_lines(view, max_depth)

    def leaf_text(i):
        facts = []
        if view.classification:
            facts.append(f"class: {view.class_of(i)}")
            facts.append(f"weights: {_distribution(view.counts[i], decimals)}")
        else:
            facts.append(f"value: {_number(view.value[i], decimals)}")
        if view.samples[i] is not None:
            facts.append(f"samples: {view.samples[i]}")
        return facts[0] + (" (" + ", ".join(facts[1:]) + ")" if len(facts) > 1 else "")

    # Entries: ("node", id, level) to expand, ("line", text) to write.
    stack = [("node", 0, 0)]
    while stack:
        entry = stack.pop()
        if entry[0] == "line":
            lines.append(entry[1])
            continue
        _, i, level = entry
        indent = "|   " * level + "|--- "
        if max_depth is not None and view.depth[i] > max_depth:
            lines.append(indent + "truncated branch")
            continue
        if view.children[i] is None:
            lines.append(indent + leaf_text(i))
            continue
        name = view.feature_names(view.feature[i])
        t = _number(view.threshold[i], decimals)
        left, right = view.children[i]
        # Popped in order: the left test, its subtree, the right test, its subtree.
        stack.append(("node", right, level + 1))
        nan = " or NaN" if view.nan_left[i] else ""
        stack.append(("line", indent + f"{name} >  {t}"))
        stack.append(("node", left, level + 1))
        stack.append(("line", indent + f"{name} <= {t}{nan}"))
    return "\n".join(lines) + "\n"


def _colour(view, i, extremes):
    """A fill colour: the majority class's hue, paler the less pure the node;
    for regression, darker the higher the value (white where unknown)."""
    palette = [
        (0.90, 0.51, 0.22), (0.24, 0.56, 0.83), (0.35, 0.75, 0.36), (0.79, 0.33, 0.72),
        (0.93, 0.78, 0.22), (0.45, 0.80, 0.82), (0.85, 0.30, 0.33), (0.55, 0.45, 0.85),
    ]
    if view.classification:
        counts = view.counts[i]
        total = counts.sum()
        if counts.size == 0 or total <= 0:
            return (1.0, 1.0, 1.0)
        k = int(np.argmax(counts))
        ordered = np.sort(counts)[::-1] / total
        strength = ordered[0] - (ordered[1] if counts.size > 1 else 0.0)
        base = palette[k % len(palette)]
    else:
        lo, hi = extremes
        if np.isnan(view.value[i]) or not hi > lo:
            return (1.0, 1.0, 1.0)
        strength = (view.value[i] - lo) / (hi - lo)
        base = palette[0]
    return tuple(1.0 - strength * (1.0 - c) for c in base)


def _extremes(view):
    """The lowest and highest value of a regression tree's nodes (a split
    node's mean lies between its leaves', where known)."""
    if view.classification:
        return (0.0, 0.0)
    values = [v for v in view.value if not np.isnan(v)]
    return (min(values), max(values)) if values else (0.0, 0.0)


def _shown(view, max_depth):
    """Ids of the nodes drawn, and those drawn as a truncated branch."""
    shown, cut = [], set()
    stack = [0]
    while stack:
        i = stack.pop()
        shown.append(i)
        if max_depth is not None and view.depth[i] > max_depth:
            cut.add(i)
            continue
        if view.children[i] is not None:
            stack.extend(reversed(view.children[i]))
    return shown, cut


def _dot_text(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def export_graphviz(
    tree,
    out_file=None,
    *,
    feature_names=None,
    class_names=None,
    index=None,
    X=None,
    max_depth=None,
    decimals=3,
    filled=False,
):
    """The tree in Graphviz's DOT language, one rank per depth.

    Producing the text needs nothing beyond qmv; rendering it needs
    Graphviz (``dot -Tpng tree.dot -o tree.png``) or any DOT viewer.

    Parameters
    ----------
    tree, feature_names, class_names, index, X, max_depth, decimals
        As in :func:`export_text`.
    out_file : str, path or file object, default=None
        Where to write the text; None returns it.
    filled : bool, default=False
        Fill nodes with the colour of their majority class (paler the less
        pure), or for regression, darker the higher their value (split
        nodes by their mean).

    Returns
    -------
    dot : str or None
        The DOT text when out_file is None. Nodes are named by their
        preorder id (0 is the root, as in ``apply``); each depth is one
        ``rank=same`` group headed by a plain-text node ``depth<d>`` that
        names the feature all splits at that depth read.
    """
    _check_options(max_depth, decimals)
    view = _view(tree, index, feature_names, class_names, X)
    shown, cut = _shown(view, max_depth)
    extremes = _extremes(view)
    style = '"filled, rounded"' if filled else '"rounded"'
    out = [
        "digraph Tree {",
        f"node [shape=box, style={style}, color=\"black\", fontname=\"helvetica\"] ;",
        'edge [fontname="helvetica"] ;',
    ]
    levels = {}
    for i in shown:
        levels.setdefault(view.depth[i], []).append(i)
    features = view.depth_features()
    for d in sorted(levels):
        if d in features and not (max_depth is not None and d > max_depth):
            head = f"depth {d}\\n" + _dot_text(", ".join(view.feature_names(f) for f in features[d]))
        else:
            head = f"depth {d}"
        members = " ; ".join(str(i) for i in levels[d])
        out.append(f'{{rank=same ; depth{d} [label="{head}", shape=plaintext, style=""] ; {members} ;}}')
    for d in sorted(levels)[1:]:
        out.append(f"depth{d - 1} -> depth{d} [style=invis] ;")
    for i in shown:
        if i in cut:
            label = "(...)"
        else:
            label = "\\n".join(_dot_text(line) for line in _node_facts(view, i, decimals))
        attrs = f'label="{label}"'
        if filled:
            r, g, b = _colour(view, i, extremes)
            attrs += f', fillcolor="#{int(r * 255):02x}{int(g * 255):02x}{int(b * 255):02x}"'
        out.append(f"{i} [{attrs}] ;")
        if view.children[i] is not None and i not in cut:
            left, right = view.children[i]
            out.append(f'{i} -> {left} [label="<="] ;')
            out.append(f'{i} -> {right} [label=">"] ;')
    out.append("}")
    text = "\n".join(out) + "\n"
    if out_file is None:
        return text
    if hasattr(out_file, "write"):
        out_file.write(text)
    else:
        with open(out_file, "w", encoding="utf-8") as f:
            f.write(text)
    return None


def _positions(view, shown, cut):
    """x of every drawn node (leaves side by side in order, a split node
    centred over its children) and its depth."""
    x = {}
    next_slot = 0.0
    drawn = set(shown)
    # Post-order over the drawn nodes.
    stack = [(0, False)]
    while stack:
        i, expanded = stack.pop()
        children = view.children[i]
        if children is None or i in cut:
            x[i] = next_slot
            next_slot += 1.0
        elif expanded:
            x[i] = (x[children[0]] + x[children[1]]) / 2
        else:
            stack.append((i, True))
            stack.extend((c, False) for c in reversed(children) if c in drawn)
    return x, next_slot


def plot_tree(
    tree,
    *,
    feature_names=None,
    class_names=None,
    index=None,
    X=None,
    max_depth=None,
    decimals=3,
    filled=False,
    fontsize=None,
    ax=None,
):
    """Draw the tree with matplotlib, one row per depth.

    Each depth is a horizontal band labelled on the left with the feature
    every split in it reads; each split node shows its own threshold, each
    leaf its value or class distribution, and every node its sample count
    when known. matplotlib is needed only here (``pip install matplotlib``).

    Parameters
    ----------
    tree, feature_names, class_names, index, X, max_depth, decimals
        As in :func:`export_text`.
    filled : bool, default=False
        As in :func:`export_graphviz`.
    fontsize : float, default=None
        Text size of the nodes; None picks one: 9 on a figure sized for the
        tree (see ``ax``), else smaller the wider the tree.
    ax : matplotlib Axes, default=None
        Axes to draw in; None uses the current ones (``plt.gca()``). When
        they would be on a new figure (no figure is open yet, or the
        current one has no axes and matplotlib's default size
        ``rcParams["figure.figsize"]``), that figure is first resized to fit
        the tree: every leaf drawn gets the width of the widest text it or
        the splits above it share it with, and every depth the height of its
        tallest box, at ``fontsize`` (never smaller than the default size,
        and at most 160 inches wide, beyond which the text is made smaller).
        A figure the caller made with a size of their own, or passed axes,
        are drawn in as they are.

    Returns
    -------
    annotations : list of matplotlib.text.Annotation
        One per node drawn, in preorder.
    """
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError(
            "plot_tree needs matplotlib, which is not installed: pip install matplotlib "
            "(export_text and export_graphviz work without it)."
        ) from e
    _check_options(max_depth, decimals)
    view = _view(tree, index, feature_names, class_names, X)
    shown, cut = _shown(view, max_depth)
    x, width = _positions(view, shown, cut)
    extremes = _extremes(view)
    depths = sorted({view.depth[i] for i in shown})
    texts = {i: "(...)" if i in cut else "\n".join(_node_facts(view, i, decimals)) for i in shown}
    if ax is None:
        if _fresh_figure(plt):
            size, fontsize = _fitting_size(view, shown, cut, texts, len(depths), fontsize,
                                           plt.rcParams["figure.figsize"])
            plt.gcf().set_size_inches(size)
        ax = plt.gca()
    ax.set_axis_off()
    if fontsize is None:
        fontsize = max(4.0, min(10.0, 60.0 / max(width, 1.0)))
    # The left fifth of the axes holds the depth labels.
    left = -0.5 - 0.25 * (width + 0.5)
    ax.set_xlim(left, width - 0.5)
    ax.set_ylim(-(depths[-1] + 0.6), 0.6)
    features = view.depth_features()
    for d in depths:
        # The band of the depth, and its feature on the left.
        ax.axhspan(-d - 0.45, -d + 0.45, color="0.93" if d % 2 == 0 else "0.97", zorder=0)
        label = f"depth {d}"
        if d in features and not (max_depth is not None and d > max_depth):
            label += "\n" + ", ".join(view.feature_names(f) for f in features[d])
        ax.text(left + 0.02 * (width - 0.5 - left), -d, label, ha="left", va="center",
                fontsize=fontsize, fontweight="bold")
    notes = []
    for i in shown:
        parent = _parent_of(view, i)
        if parent is not None:
            # Under the boxes, which hide the ends: the edge shows between them.
            ax.plot([x[parent], x[i]], [-view.depth[parent], -view.depth[i]], color="0.35",
                    lw=0.8, zorder=1)
        text = texts[i]
        box = dict(boxstyle="round,pad=0.3", ec="black", lw=0.6)
        box["fc"] = _colour(view, i, extremes) if filled else "white"
        notes.append(ax.annotate(text, xy=(x[i], -view.depth[i]), ha="center", va="center",
                                 fontsize=fontsize, bbox=box, zorder=2))
    return notes


# The room a box takes per character and per line, in units of the font
# size (a little more than an average character of the sans-serif fonts
# matplotlib ships, and a line with its spacing), and the padding around it.
_CHAR_EM, _LINE_EM, _PAD_EM = 0.66, 1.25, 1.6
# Figures sized for a tree are at most this wide (inches); beyond it the
# text is made smaller, down to _SMALLEST_FONT.
_WIDEST_FIGURE, _SMALLEST_FONT, _FITTED_FONT = 160.0, 4.0, 9.0


def _fresh_figure(plt):
    """Whether plt.gca() would draw on a new figure: none is open, or the
    current one has no axes and the default size."""
    if not plt.get_fignums():
        return True
    fig = plt.gcf()
    return not fig.axes and np.allclose(fig.get_size_inches(), plt.rcParams["figure.figsize"])


def _fitting_size(view, shown, cut, texts, n_depths, fontsize, default):
    """(width, height) in inches of a figure that fits the tree's boxes at
    fontsize (None: _FITTED_FONT), and the font size used. A node spans the
    leaf slots below it: one slot is as wide as the widest text per slot."""
    font = _FITTED_FONT if fontsize is None else float(fontsize)
    drawn = set(shown)
    slots = {}
    for i in reversed(shown):  # children before their parents
        children = view.children[i]
        if children is None or i in cut:
            slots[i] = 1
        else:
            slots[i] = sum(slots[c] for c in children if c in drawn)
    n_slots = slots[0]
    per_slot = max(
        (max(len(line) for line in texts[i].split("\n")) * _CHAR_EM + _PAD_EM) / slots[i] for i in shown
    )
    tallest = max(len(texts[i].split("\n")) for i in shown)
    # Slots in the right four fifths of the axes (the depth labels hold the
    # rest, see plot_tree); a depth band, 0.9 of a depth's height, holds the
    # tallest box with room to spare.
    # The axes take the figure's default subplot area, not all of it.
    import matplotlib

    rc = matplotlib.rcParams
    em = font / 72.0
    across = rc["figure.subplot.right"] - rc["figure.subplot.left"]
    down = rc["figure.subplot.top"] - rc["figure.subplot.bottom"]
    width = 1.25 * (n_slots + 0.5) * per_slot * em / across
    height = n_depths * (tallest * _LINE_EM + _PAD_EM + 1.0) * em / down
    if width > _WIDEST_FIGURE:
        shrink = max(_WIDEST_FIGURE / width, _SMALLEST_FONT / font)
        font, width, height = font * shrink, width * shrink, height * shrink
    return (max(width, default[0]), max(height, default[1])), font


def _parent_of(view, i):
    if not hasattr(view, "_parents"):
        view._parents = {}
        for p, children in enumerate(view.children):
            if children is not None:
                for c in children:
                    view._parents[c] = p
    return view._parents.get(i)
