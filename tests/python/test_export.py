"""Text, DOT and matplotlib views of a fitted tree, checked against the tree."""

import re
import sys

import numpy as np
import pytest
from sklearn.datasets import load_iris
from sklearn.exceptions import NotFittedError

import qmv
from qmv import _qmv_engine

from conftest import preorder

IRIS = load_iris(as_frame=True)
X_IRIS, Y_IRIS = IRIS.data, IRIS.target
rng = np.random.RandomState(0)
X_REG = rng.normal(size=(120, 4))
Y_REG = X_REG[:, 0] * 2 + np.sin(3 * X_REG[:, 1]) + 0.1 * rng.normal(size=120)


@pytest.fixture(scope="module")
def classifier():
    return qmv.QMVClassifier(max_depth=3).fit(X_IRIS, Y_IRIS)


@pytest.fixture(scope="module")
def regressor():
    return qmv.QMVRegressor(max_depth=4, min_samples_leaf=3).fit(X_REG, Y_REG)


def parse_dot(dot):
    nodes = dict(re.findall(r'^(\d+) \[label="([^"]*)"', dot, re.M))
    edges = [tuple(map(int, e)) for e in re.findall(r"^(\d+) -> (\d+) \[", dot, re.M)]
    ranks = {int(d): (head, [int(i) for i in members.split(" ; ") if i.strip()])
             for d, head, members in re.findall(
                 r'^\{rank=same ; depth(\d+) \[label="([^"]*)"[^\]]*\] ; ([\d ;]*?) ;\}$', dot, re.M)}
    return {int(k): v for k, v in nodes.items()}, edges, ranks


@pytest.mark.parametrize("which", ["classifier", "regressor"])
def test_dot_has_every_node_its_edges_and_one_rank_per_depth(which, request):
    est = request.getfixturevalue(which)
    X = X_IRIS if which == "classifier" else X_REG
    names = list(X.columns) if which == "classifier" else [f"x[{i}]" for i in range(4)]
    dot = qmv.export_graphviz(est, X=X, filled=True)
    assert dot.startswith("digraph Tree {") and dot.rstrip().endswith("}")
    nodes, edges, ranks = parse_dot(dot)
    walk = preorder(est.tree_)
    assert len(nodes) == len(walk) == est.get_n_leaves() * 2 - 1
    assert len(edges) == len(walk) - 1
    samples = np.bincount(est.apply(X), minlength=len(walk))
    for i, (node, depth) in enumerate(walk):
        assert i in ranks[depth][1]
        label = nodes[i]
        if node.is_leaf:
            assert "<=" not in label
        else:
            assert label.startswith(f"{names[node.split_feature]} <= {node.split_threshold:.3f}")
            assert (i, i + 1) in edges  # the left child follows its parent
        if node.is_leaf:
            assert f"samples = {samples[i]}\\n" in label + "\\n"
    for depth, feature in est.depth_features_.items():
        assert ranks[depth][0] == f"depth {depth}\\n{names[feature]}"
    # Every node has one parent; the root none.
    assert sorted(c for _, c in edges) == list(range(1, len(walk)))


def test_text_lines_follow_the_tree(regressor):
    text = qmv.export_text(regressor, X=X_REG, decimals=4)
    lines = text.splitlines()
    header = [ln for ln in lines if ln.startswith("depth ")]
    assert header == [f"depth {d}: every split on x[{f}]"
                      for d, f in sorted(regressor.depth_features_.items())]
    branches = lines[len(header):]
    walk = preorder(regressor.tree_)
    splits = [(n, d) for n, d in walk if not n.is_leaf]
    leaves = [(i, n, d) for i, (n, d) in enumerate(walk) if n.is_leaf]
    tests = [ln for ln in branches if "<=" in ln]
    assert len(tests) == len(splits) and len(branches) == 2 * len(splits) + len(leaves)
    # Some splits send NaN left (the heavier child: no training row is
    # missing), which none of them learnt from data: no "or NaN" is shown.
    assert any(_qmv_engine.nan_left_nodes(regressor.native_model_))
    for line, (node, depth) in zip(tests, splits):
        assert line == "|   " * depth + f"|--- x[{node.split_feature}] <= {node.split_threshold:.4f}"
    counts = np.bincount(regressor.apply(X_REG))
    leaf_lines = [ln for ln in branches if "value:" in ln]
    for line, (i, node, depth) in zip(leaf_lines, leaves):
        assert line == "|   " * depth + f"|--- value: {node.value:.4f} (samples: {counts[i]})"


def test_text_of_a_classifier_names_classes_and_their_counts(classifier):
    text = qmv.export_text(classifier, class_names=IRIS.target_names)
    leaf_lines = [ln for ln in text.splitlines() if "class:" in ln]
    leaves = [n for n, _ in preorder(classifier.tree_) if n.is_leaf]
    assert len(leaf_lines) == len(leaves)
    for line, leaf in zip(leaf_lines, leaves):
        counts = np.asarray(leaf.class_counts)
        assert f"class: {IRIS.target_names[counts.argmax()]} " in line
        assert f"weights: [{', '.join(str(int(c)) for c in counts)}]" in line
        assert "samples" not in line  # neither X nor kept rows


def test_kept_rows_give_the_counts_without_x():
    est = qmv.QMVClassifier(max_depth=2, keep_training_rows=True).fit(X_IRIS, Y_IRIS)
    assert qmv.export_text(est) == qmv.export_text(est, X=X_IRIS)


def test_truncated_views_stop_at_max_depth(regressor):
    text = qmv.export_text(regressor, max_depth=1)
    branches = [ln for ln in text.splitlines() if ln.startswith("|")]
    assert [ln for ln in branches if "truncated" in ln] == ["|   |   |--- truncated branch"] * 4
    assert len(branches) == 2 + 4 + 4  # root's two tests, their children's four, four stubs
    assert text.splitlines()[:2] == [f"depth {d}: every split on x[{regressor.depth_features_[d]}]"
                                     for d in (0, 1)]
    nodes, _, ranks = parse_dot(qmv.export_graphviz(regressor, max_depth=1))
    assert sorted(ranks) == [0, 1, 2] and len(nodes) == 7
    assert [nodes[i] for i in ranks[2][1]] == ["(...)"] * 4


@pytest.mark.parametrize("cls", [qmv.RandomForestClassifier, qmv.RandomForestRegressor])
def test_a_forest_tree_speaks_in_the_forest_columns(cls):
    X = X_IRIS.rename(columns=lambda c: c.replace(" (cm)", ""))
    forest = cls(n_estimators=4, max_depth=3, max_features=2, random_state=0).fit(X, Y_IRIS)
    for i in range(4):
        subset = [X.columns[c] for c in forest.feature_subsets_[i]]
        text = qmv.export_text(forest, index=i, X=X)
        for line in text.splitlines():
            m = re.search(r"\|--- (.+) <= ", line)
            if m:
                assert m.group(1) in subset
        nodes, edges, _ = parse_dot(qmv.export_graphviz(forest, index=i))
        walk = preorder(forest.estimators_[i].tree_)
        assert len(nodes) == len(walk) and len(edges) == len(walk) - 1
        counts = np.bincount(forest.apply(X)[:, i], minlength=len(walk))
        leaf_counts = [int(c) for c in re.findall(r"samples: (\d+)", text)]
        assert leaf_counts == [counts[j] for j, (n, _) in enumerate(walk) if n.is_leaf]


def test_a_negative_index_counts_the_rows_of_its_own_tree():
    forest = qmv.RandomForestRegressor(n_estimators=3, max_depth=3, random_state=0).fit(X_REG, Y_REG)
    for i in range(3):
        assert qmv.export_text(forest, index=i - 3, X=X_REG) == qmv.export_text(forest, index=i, X=X_REG)


def test_native_trees_and_nodes_are_accepted(classifier):
    model = classifier.native_model_
    assert qmv.export_text(model) == qmv.export_text(classifier, feature_names=[f"x[{i}]" for i in range(4)])
    below = qmv.export_text(classifier.tree_.right)
    assert below.splitlines()[0].startswith("depth 0: every split on x[3]")


@pytest.mark.parametrize("which", ["classifier", "regressor"])
@pytest.mark.parametrize("keep", [False, True])
def test_a_root_node_shows_what_its_tree_shows(which, keep):
    # A node is read through its own attributes, a tree from the engine's
    # arrays; with every NaN sent right the two know the same.
    cls, X, y = (qmv.QMVClassifier, X_IRIS, Y_IRIS) if which == "classifier" else (qmv.QMVRegressor, X_REG, Y_REG)
    est = cls(max_depth=3, missing="right", keep_training_rows=keep).fit(X, y)
    assert qmv.export_text(est.tree_) == qmv.export_text(est.native_model_)
    assert qmv.export_graphviz(est.tree_, filled=True) == qmv.export_graphviz(est.native_model_, filled=True)


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda f, g: qmv.export_text(f), ValueError, "index"),
        (lambda f, g: qmv.export_text(f, index=4), ValueError, "index"),
        (lambda f, g: qmv.export_graphviz(g), TypeError, "boosting"),
        (lambda f, g: qmv.export_text(qmv.QMVRegressor()), NotFittedError, "not fitted"),
        (lambda f, g: qmv.export_text(f, index=0, feature_names=["a"]), ValueError, "feature_names"),
        (lambda f, g: qmv.export_text(f, index=0, decimals=-1), ValueError, "decimals"),
        (lambda f, g: qmv.export_text("tree"), TypeError, "QMVClassifier"),
    ],
)
def test_refusals(call, error, match):
    forest = qmv.RandomForestRegressor(n_estimators=4, random_state=0).fit(X_REG, Y_REG)
    boosting = qmv.GradientBoostingRegressor(n_estimators=2).fit(X_REG, Y_REG)
    with pytest.raises(error, match=match):
        call(forest, boosting)


def test_dot_goes_to_a_file(tmp_path, classifier):
    path = tmp_path / "tree.dot"
    assert qmv.export_graphviz(classifier, path) is None
    assert path.read_text() == qmv.export_graphviz(classifier)


@pytest.mark.parametrize("which", ["classifier", "regressor"])
def test_plot_renders_every_node_to_png(which, request, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    est = request.getfixturevalue(which)
    fig, ax = plt.subplots(figsize=(10, 5))
    try:
        notes = qmv.plot_tree(est, filled=True, ax=ax)
        texts = [n.get_text() for n in notes]
        assert len(notes) == len(preorder(est.tree_))
        assert [t.split(" <=")[0] for t in texts if "<=" in t] == [
            (list(X_IRIS.columns) if which == "classifier" else [f"x[{i}]" for i in range(4)])[n.split_feature]
            for n, _ in preorder(est.tree_) if not n.is_leaf]
        labels = [t.get_text() for t in ax.texts if t.get_text().startswith("depth")]
        assert len(labels) == est.get_depth() + 1
        path = tmp_path / f"{which}.png"
        fig.savefig(path)
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        ax.clear()
        shallow = qmv.plot_tree(est, max_depth=1, ax=ax)
        assert len(shallow) == sum(d <= 2 for _, d in preorder(est.tree_))
        assert sum(n.get_text() == "(...)" for n in shallow) == sum(
            d == 2 for _, d in preorder(est.tree_))
    finally:
        plt.close(fig)


def test_plot_without_matplotlib_says_what_to_install(monkeypatch, classifier):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        qmv.plot_tree(classifier)
    assert qmv.export_text(classifier)  # the other two need nothing


def test_counts_follow_the_side_each_split_sends_missing_values():
    X = X_REG.copy()
    y = X[:, 0].copy()
    gone = rng.uniform(size=len(X)) < 0.25
    X[gone, 0] = np.nan
    y[gone] = -5.0  # with the lowest targets: the splits learn to send NaN left
    est = qmv.QMVRegressor(max_depth=3, missing="learn").fit(X, y)
    text = qmv.export_text(est, X=X)
    walk = preorder(est.tree_)
    counts = np.bincount(est.apply(X), minlength=len(walk))
    leaf_counts = [int(c) for c in re.findall(r"samples: (\d+)", text)]
    assert leaf_counts == [counts[i] for i, (n, _) in enumerate(walk) if n.is_leaf]
    # The case matters: "<=" tests alone (NaN always right) put rows elsewhere.
    ids = {id(n): i for i, (n, _) in enumerate(walk)}

    def nan_right_leaf(row):
        node = est.tree_
        while not node.is_leaf:
            node = node.left if row[node.split_feature] <= node.split_threshold else node.right
        return ids[id(node)]

    assert [nan_right_leaf(r) for r in X] != list(est.apply(X))


# NaN in column 0 only in the rows of low column 1, with the lowest targets:
# below a split on column 1, one side's splits on column 0 saw NaN (and
# learn to send it left), the other side's did not.
X_NAN = X_REG.copy()
_GONE = (X_NAN[:, 1] < 0) & (rng.uniform(size=len(X_NAN)) < 0.4)
X_NAN[_GONE, 0] = np.nan
Y_NAN = np.where(_GONE, -6.0, X_REG[:, 0] * 2 + X_REG[:, 1])


def nan_facts(est):
    """Per split node in preorder: (the split's training rows had NaN of its
    feature, NaN goes left), from the rows the fit kept."""
    facts = []
    for node, _ in preorder(est.tree_):
        if not node.is_leaf:
            rows = np.asarray(node.indices)
            facts.append(bool(np.isnan(X_NAN[rows, node.split_feature]).any()))
    sides = _qmv_engine.nan_left_nodes(est.native_model_)
    lefts = [s for s, (n, _) in zip(sides, preorder(est.tree_)) if not n.is_leaf]
    return list(zip(facts, lefts))


def shown_or_nan(text_lines):
    return [ln.endswith(" or NaN") for ln in text_lines]


@pytest.mark.parametrize("max_bins", [None, 32])
def test_or_nan_only_where_the_split_saw_missing_values(max_bins):
    est = qmv.QMVRegressor(max_depth=4, keep_training_rows=True, max_bins=max_bins).fit(X_NAN, Y_NAN)
    facts = nan_facts(est)
    # The fixture has all three kinds of split: learnt left, learnt right
    # (or seen and sent right), and sent left without any NaN seen.
    assert (True, True) in facts and (False, True) in facts and any(not s for s, _ in facts)
    expected = [seen and left for seen, left in facts]
    text = qmv.export_text(est)
    assert shown_or_nan([ln for ln in text.splitlines() if "<=" in ln]) == expected
    dot_labels = [lab.split("\\n")[0] for _, lab in sorted(parse_dot(qmv.export_graphviz(est))[0].items())]
    assert shown_or_nan([lab for lab in dot_labels if "<=" in lab]) == expected
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    try:
        notes = qmv.plot_tree(est, ax=ax)
        assert shown_or_nan([n.get_text().split("\n")[0] for n in notes if "<=" in n.get_text()]) == expected
    finally:
        plt.close(fig)


def test_splits_whose_sightings_are_unknown_show_where_nan_goes():
    # Trees loaded from states of earlier builds know nothing of what their
    # splits saw (-1): their views show every split that sends NaN left.
    from qmv._export import _shown_nan_left

    nan_left = np.array([1, 1, 0, 1, 0, 0], dtype=np.uint8)
    seen = np.array([1, 0, 1, -1, -1, 0], dtype=np.int8)
    assert _shown_nan_left(nan_left, seen).tolist() == [True, False, False, True, False, False]


def test_regression_split_nodes_show_and_colour_their_mean(regressor):
    # keep_training_rows=False: the mean is the fit's own record of each
    # split node's rows, the weighted mean of their targets.
    w = np.linspace(0.5, 2.0, len(X_REG))
    est = qmv.QMVRegressor(max_depth=3).fit(X_REG, Y_REG, sample_weight=w)
    kept = qmv.QMVRegressor(max_depth=3, keep_training_rows=True).fit(X_REG, Y_REG, sample_weight=w)
    nodes, _, _ = parse_dot(qmv.export_graphviz(est, filled=True))
    dot = qmv.export_graphviz(est, filled=True)
    fills = dict(re.findall(r'^(\d+) \[.*fillcolor="(#[0-9a-f]{6})"', dot, re.M))
    for i, (node, _) in enumerate(preorder(kept.tree_)):
        rows = np.asarray(node.indices)
        mean = np.sum(w[rows] * Y_REG[rows]) / np.sum(w[rows])
        shown = node.value if node.is_leaf else mean
        assert f"value = {shown:.3f}" in nodes[i]
    splits = [i for i, (n, _) in enumerate(preorder(est.tree_)) if not n.is_leaf]
    assert all(fills[str(i)] != "#ffffff" for i in splits)
    # Higher means are darker: the root lies between its children.
    darkness = {i: sum(int(fills[str(i)][k:k + 2], 16) for k in (1, 3, 5)) for i in splits}
    left, right = 1, 1 + 2 ** 3 - 1
    means = [v for v in _qmv_engine.split_records(est.native_model_)["mean"]]
    order = sorted([0, left, right], key=lambda i: means[i])
    assert darkness[order[0]] > darkness[order[1]] > darkness[order[2]]
