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
