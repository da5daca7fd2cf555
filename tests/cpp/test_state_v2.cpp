// What format version 2 saves: row lists only when a tree's nodes hold them,
// the keep_training_rows of every model and tree, node columns without
// per-node overhead, and values that a fit never leaves (an internal node's
// value, a leaf's threshold) only when a tree has them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_fixtures.h"

namespace qmv::test_data {
namespace {

struct Counts {
    std::size_t nodes = 0, internal = 0, rows = 0;
};

Counts count_nodes(const QMVModel& m) {
    Counts c;
    std::vector<const Node*> stack;
    if (m.root) stack.push_back(m.root.get());
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        ++c.nodes;
        c.rows += n->indices.size();
        if (n->left) {
            ++c.internal;
            stack.push_back(n->left.get());
            stack.push_back(n->right.get());
        }
    }
    return c;
}

struct RowlessCase {
    const char* name;
    bool classification;
    const char* criterion;
    int n_classes;
};

class RowlessTree : public ::testing::TestWithParam<RowlessCase> {};

// Without row lists a tree takes, past its settings and depth maps, one bit
// of shape and one double per node and the leaves' class counts (and a
// regression tree one double more per split node, its mean).
TEST_P(RowlessTree, SavesNoRowsAndNothingPerNodeBeyondItsNumbers) {
    const RowlessCase& c = GetParam();
    const Data d = banded_data(300, 4, c.n_classes);
    QMVModel tree(c.classification ? "classification" : "regression", c.criterion, 6, 2, 1, 0.0);
    tree.keep_training_rows = false;
    tree.fit(d.X(), d.Y(), nullptr);
    const Counts n = count_nodes(tree);
    ASSERT_GT(n.internal, 5u);
    ASSERT_EQ(n.rows, 0u);

    const StateBytes blob = save_state(tree);
    const QMVModel loaded = load_tree_state(blob);
    EXPECT_FALSE(loaded.keep_training_rows);
    expect_same_tree(tree, loaded);
    expect_same_doubles(tree.predict(d.X()), loaded.predict(d.X()));
    EXPECT_EQ(save_state(loaded), blob);

    const std::size_t leaves = n.nodes - n.internal;
    const std::size_t fixed = kStateHeaderSize + 32 + 1 + 8 + (8 + 8 * tree.classes_.size()) +
                              (8 + 12 * tree.depth_features_.size()) + 8;
    // Version 7, whose settings hold max_bins too (4 bytes); a regression
    // tree's split nodes hold their means, and every leaf its row count (the
    // weights are the counts: an unweighted fit) after the covers' form byte.
    const std::size_t means = c.classification ? 0 : 8 * n.internal;
    const std::size_t numbers = (n.nodes + 7) / 8 + 8 * n.nodes + 8 * leaves * tree.classes_.size() + means;
    EXPECT_EQ(blob.size(), fixed + 4 + numbers + 1 + 4 * leaves);
    // Without the covers, the version before them (3 for classification).
    const StateBytes older = save_state(without_covers(load_tree_state(blob)));
    EXPECT_EQ(older.size(), fixed + (c.classification ? 0 : 4) + numbers);

    // The same tree fitted with its rows saves them, and loads with them.
    QMVModel kept(tree.params);
    kept.fit(d.X(), d.Y(), nullptr);
    const StateBytes with_rows = save_state(kept);
    EXPECT_EQ(with_rows.size(), blob.size() + 4 * n.nodes + 4 * count_nodes(kept).rows);
    const QMVModel loaded_kept = load_tree_state(with_rows);
    EXPECT_TRUE(loaded_kept.keep_training_rows);
    expect_same_tree(kept, loaded_kept);
}

INSTANTIATE_TEST_SUITE_P(Trees, RowlessTree,
                         ::testing::Values(RowlessCase{"gini", true, "gini", 3},
                                           RowlessCase{"entropy_binary", true, "entropy", 2},
                                           RowlessCase{"mse", false, "mse", 0},
                                           RowlessCase{"mae", false, "mae", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The setting and the rows are saved as they are, also when they disagree
// (rows kept by a fit, then the setting turned off, and the other way).
TEST(StateRows, SettingAndRowListsAreSavedApart) {
    const Data d = banded_data(120, 3, 2);
    for (const bool fit_with_rows : {true, false}) {
        QMVModel tree("classification", "gini", 4, 2, 1, 0.0);
        tree.keep_training_rows = fit_with_rows;
        tree.fit(d.X(), d.Y(), nullptr);
        tree.keep_training_rows = !fit_with_rows;
        const QMVModel loaded = load_tree_state(save_state(tree));
        EXPECT_EQ(loaded.keep_training_rows, !fit_with_rows);
        EXPECT_EQ(count_nodes(loaded).rows > 0, fit_with_rows);
        expect_same_tree(tree, loaded);
    }
    QMVModel unfitted("regression", "mse", 3, 2, 1, 0.0);
    unfitted.keep_training_rows = false;
    EXPECT_FALSE(load_tree_state(save_state(unfitted)).keep_training_rows);
}

TEST(StateRows, EnsemblesKeepTheirSettingAndTheirTreesRows) {
    const Data d = banded_data(150, 5, 3);
    for (const bool keep : {true, false}) {
        ForestParams p;
        p.tree = TreeParams{Task::classification, Criterion::gini, 5, 2, 1, 0.0};
        p.n_estimators = 4;
        p.max_features = MaxFeaturesSpec::sqrt();
        p.random_state = 2;
        RandomForestModel f(p);
        f.keep_training_rows = keep;
        f.fit(d.X(), d.Y(), nullptr);
        const RandomForestModel loaded = load_forest_state(save_state(f));
        EXPECT_EQ(loaded.keep_training_rows, keep);
        expect_same_model(f, loaded);
        for (const QMVModel& t : loaded.trees()) {
            EXPECT_EQ(t.keep_training_rows, keep);
            EXPECT_EQ(count_nodes(t).rows > 0, keep);
        }
        expect_same_doubles(f.predict(d.X()), loaded.predict(d.X()));

        BoostingSettings s;
        s.task = "classification";
        s.loss = "log_loss";
        s.n_estimators = 3;
        GradientBoostingModel g = make_boosting(s);
        g.keep_training_rows = keep;
        g.fit(d.X(), d.Y(), nullptr);
        const GradientBoostingModel gl = load_boosting_state(save_state(g));
        EXPECT_EQ(gl.keep_training_rows, keep);
        expect_same_model(g, gl);
        for (const QMVModel& t : gl.trees) {
            EXPECT_EQ(t.keep_training_rows, keep);
            EXPECT_EQ(count_nodes(t).rows > 0, keep);
        }
        expect_same_doubles(g.predict(d.X()), gl.predict(d.X()));
    }
    // Unfitted ensembles carry the setting too.
    ForestParams p;
    p.n_estimators = 2;
    RandomForestModel f(p);
    f.keep_training_rows = false;
    EXPECT_FALSE(load_forest_state(save_state(f)).keep_training_rows);
    GradientBoostingModel g = make_boosting(BoostingSettings{});
    g.keep_training_rows = false;
    EXPECT_FALSE(load_boosting_state(save_state(g)).keep_training_rows);
}

// A fit leaves +0.0 in every internal node's value and every leaf's
// threshold, which the format then leaves out; any other value (from an
// older blob, or set by hand) is saved as well and comes back bit for bit.
TEST(StateRows, ValuesAFitNeverLeavesStillRoundTrip) {
    const Data d = banded_data(100, 3, 0);
    QMVModel tree = fitted_tree(false, "mse", 3, d);
    const std::size_t plain = state_size(tree);
    Node* leaf = tree.root.get();
    while (leaf->left) leaf = leaf->left.get();
    leaf->split_threshold = -0.0;
    tree.root->value = 2.5;
    const StateBytes blob = save_state(tree);
    const Counts n = count_nodes(tree);
    EXPECT_EQ(blob.size(), plain + 8 * n.nodes);
    const QMVModel loaded = load_tree_state(blob);
    expect_same_tree(tree, loaded);
    EXPECT_EQ(save_state(loaded), blob);
}

}  // namespace
}  // namespace qmv::test_data
