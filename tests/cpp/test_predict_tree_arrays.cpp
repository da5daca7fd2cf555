// The flat arrays of hand-built trees: preorder ids, leaves' markers, and
// what split nodes sum up from their leaves, with and without kept rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "predict/tree_arrays.h"
#include "tree/covers.h"
#include "tree/model.h"

namespace qmv {
namespace {

std::unique_ptr<Node> leaf(IndexList rows, double value, std::vector<double> counts = {}) {
    auto n = std::make_unique<Node>();
    n->indices = std::move(rows);
    n->value = value;
    n->class_counts = std::move(counts);
    n->is_terminal = true;
    return n;
}

std::unique_ptr<Node> split(IndexList rows, std::int32_t feature, double threshold, bool nan_left,
                            std::unique_ptr<Node> left, std::unique_ptr<Node> right) {
    auto n = std::make_unique<Node>();
    n->indices = std::move(rows);
    n->has_split = true;
    n->split_feature = feature;
    n->split_threshold = threshold;
    n->missing_left = nan_left;
    n->left = std::move(left);
    n->right = std::move(right);
    return n;
}

// x1 <= 0.5: leaf; else x0 <= 2.5 (NaN left): two leaves. Rows 0..3: one
// left, three right (two, then one). Without `kept` no node keeps its rows.
QMVModel three_leaves(Task task, bool kept) {
    TreeParams p;
    p.task = task;
    QMVModel m(p);
    auto rows = [kept](IndexList r) { return kept ? r : IndexList{}; };
    m.root = split(rows({0, 1, 2, 3}), 1, 0.5, false, leaf(rows({0}), 1.0, {1.0, 0.0}),
                   split(rows({1, 2, 3}), 0, 2.5, true, leaf(rows({1, 2}), 4.0, {0.5, 2.0}),
                         leaf(rows({3}), 10.0, {0.0, 3.0})));
    if (task == Task::classification) m.classes_ = {0.0, 1.0};
    m.n_features = 2;
    return m;
}

TEST(TreeArrays, PreorderIdsAndLeafMarkers) {
    const std::vector<TreeArrays> all = tree_arrays(three_leaves(Task::regression, true));
    ASSERT_EQ(all.size(), 1u);
    const TreeArrays& a = all[0];
    EXPECT_EQ(a.children_left, (std::vector<std::int64_t>{1, -1, 3, -1, -1}));
    EXPECT_EQ(a.children_right, (std::vector<std::int64_t>{2, -1, 4, -1, -1}));
    EXPECT_EQ(a.feature, (std::vector<std::int64_t>{1, -2, 0, -2, -2}));
    EXPECT_EQ(a.threshold, (std::vector<double>{0.5, -2.0, 2.5, -2.0, -2.0}));
    EXPECT_EQ(a.missing_go_to_left, (std::vector<std::uint8_t>{0, 0, 1, 0, 0}));
    EXPECT_EQ(a.depth, (std::vector<std::int64_t>{0, 1, 1, 2, 2}));
    EXPECT_EQ(a.n_node_samples, (std::vector<std::int64_t>{4, 1, 3, 2, 1}));
}

TEST(TreeArrays, RegressionSplitsHoldTheirLeavesMeanByRows) {
    const TreeArrays kept = tree_arrays(three_leaves(Task::regression, true))[0];
    ASSERT_EQ(kept.value_width, 1u);
    // (2 * 4 + 10) / 3 = 6 below the right split, (1 + 3 * 6) / 4 at the root.
    EXPECT_EQ(kept.value, (std::vector<double>{19.0 / 4.0, 1.0, 6.0, 4.0, 10.0}));
    for (double w : kept.weighted_n_node_samples) EXPECT_TRUE(std::isnan(w));

    const TreeArrays bare = tree_arrays(three_leaves(Task::regression, false))[0];
    EXPECT_EQ(bare.n_node_samples, (std::vector<std::int64_t>(5, -1)));
    EXPECT_TRUE(std::isnan(bare.value[0]) && std::isnan(bare.value[2]));
    EXPECT_EQ(bare.value[1], 1.0);
    EXPECT_EQ(bare.value[4], 10.0);
}

TEST(TreeArrays, ClassificationSplitsSumTheirLeavesCounts) {
    // Counts do not depend on kept rows.
    for (bool kept : {false, true}) {
        const TreeArrays a = tree_arrays(three_leaves(Task::classification, kept))[0];
        ASSERT_EQ(a.value_width, 2u);
        EXPECT_EQ(a.value, (std::vector<double>{1.5, 5.0, 1.0, 0.0, 0.5, 5.0, 0.5, 2.0, 0.0, 3.0}));
        EXPECT_EQ(a.weighted_n_node_samples, (std::vector<double>{6.5, 1.0, 5.5, 2.5, 3.0}));
    }
}

// The three leaves' covers as a fit records them: weights 2.0, 0.5 and 1.5
// (the classification leaves' class counts summed), rows 1, 2 and 1 (the
// middle leaf's one row drawn twice); the splits' are the sums.
void give_covers(QMVModel& m) {
    Node& root = *m.root;
    const double weights[] = {2.0, 0.5, 1.5};
    Node* leaves[] = {root.left.get(), root.right->left.get(), root.right->right.get()};
    for (int k = 0; k < 3; ++k) {
        leaves[k]->weight = weights[k];
        leaves[k]->row_count = k == 1 ? 2 : 1;
        if (m.params.task == Task::classification) leaves[k]->class_counts = {weights[k], 0.0};
    }
    sum_split_covers(root);
}

// Where the fit recorded them, the nodes' covers are the arrays' counts and
// weights, kept rows or not, and a regression split node holds its leaves'
// mean weighted by them: its value times its weight is theirs summed.
TEST(TreeArrays, RecordedCoversAreTheCountsAndWeights) {
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept);
        QMVModel regression = three_leaves(Task::regression, kept);
        give_covers(regression);
        const TreeArrays a = tree_arrays(regression)[0];
        EXPECT_EQ(a.n_node_samples, (std::vector<std::int64_t>{4, 1, 3, 2, 1}));
        EXPECT_EQ(a.weighted_n_node_samples, (std::vector<double>{4.0, 2.0, 2.0, 0.5, 1.5}));
        // (0.5 * 4 + 1.5 * 10) / 2 below the right split, (2 * 1 + 2 * 8.5) / 4 at the root.
        EXPECT_EQ(a.value, (std::vector<double>{19.0 / 4.0, 1.0, 8.5, 4.0, 10.0}));

        QMVModel classes = three_leaves(Task::classification, kept);
        give_covers(classes);
        const TreeArrays c = tree_arrays(classes)[0];
        EXPECT_EQ(c.n_node_samples, a.n_node_samples);
        EXPECT_EQ(c.weighted_n_node_samples, a.weighted_n_node_samples);
    }
}

// A boosting model weighs its stage trees' contributions (learning rate
// times the leaf's output) by the leaves' weights.
TEST(TreeArrays, BoostingSplitsWeighTheLeavesContributions) {
    BoostingParams p;
    p.tree.task = Task::regression;
    p.learning_rate = 0.5;
    GradientBoostingModel g(p);
    QMVModel stage = three_leaves(Task::regression, false);
    give_covers(stage);
    g.trees.push_back(std::move(stage));
    g.feature_subsets_.push_back({0, 1});
    g.init_scores = {0.0};
    const TreeArrays a = tree_arrays(g)[0];
    EXPECT_EQ(a.value, (std::vector<double>{19.0 / 8.0, 0.5, 4.25, 2.0, 5.0}));
    EXPECT_EQ(a.weighted_n_node_samples[0], 4.0);
}

TEST(TreeArrays, ASingleLeafAndAnUnfittedTree) {
    QMVModel stump{TreeParams{}};
    EXPECT_THROW(tree_arrays(stump), std::invalid_argument);
    stump.params.task = Task::regression;
    stump.root = leaf({0, 1}, 2.5);
    const TreeArrays a = tree_arrays(stump)[0];
    EXPECT_EQ(a.children_left, (std::vector<std::int64_t>{-1}));
    EXPECT_EQ(a.value, (std::vector<double>{2.5}));
    EXPECT_EQ(a.n_node_samples, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(a.depth, (std::vector<std::int64_t>{0}));
}

}  // namespace
}  // namespace qmv
