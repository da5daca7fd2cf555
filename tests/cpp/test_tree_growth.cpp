/*
 * Grows small trees with grow_tree and checks their splits, leaf values, row lists and the
 * per-depth records left in the model. Most tests pass a model and a dataset to one helper, which
 * fills in the fields growth reads and runs the reference search; a few call grow_tree with a
 * scripted search to see how growth reacts to its answers. One feature is chosen per depth and
 * shared by the nodes there, while thresholds differ by node, and the recorded improvement is the
 * sum over the depth's nodes. Growth stops for the whole tree when that sum falls short. The last
 * test checks row partitioning alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "search/reference/exhaustive_search.h"
#include "tree/growth.h"
#include "tree/model.h"

namespace qmv {
namespace {

using DepthFeatures = std::map<std::int32_t, std::int32_t>;
using DepthImprovements = std::map<std::int32_t, double>;

struct Fixture {
    std::vector<double> x;  // row-major
    std::size_t cols;
    std::vector<double> y;
    // The row count comes from y, not from x, so a fixture with no columns still has rows: {{}, 0,
    // {0, 1, 0}} is three rows by zero columns.
    MatrixView X() const { return {x.data(), y.size(), cols, true}; }
    VectorView Y() const { return {y.data(), y.size()}; }
};

// Eight rows, two features; depth 0 splits on feature 1 (0.125), depth 1 on
// feature 0 in both children (0.375 each).
const Fixture kEight{{12, 1, 14, 10, 2, 5, 6, 20, 11, 8, 9, 11, 13, 4, 20, 14},
                     2,
                     {1, 0, 1, 0, 1, 0, 0, 1}};

// Stands in for the setup around grow_tree: feature count, empty depth maps and, for
// classification, the class list must be in the model before growth starts. Regression leaves
// classes_ alone. A null w means unweighted.
std::unique_ptr<Node> grow(QMVModel& m, const Fixture& f, const VectorView* w = nullptr) {
    m.n_features = f.cols;
    m.depth_features_.clear();
    m.depth_improvements_.clear();
    if (m.params.task == Task::classification) {
        m.classes_ = f.y;
        // std::unique drops only adjacent repeats, so the sort must come first. The sorted order
        // also fixes the slots of class_counts: labels {0, 0, 1, 1} give classes {0, 1}, and a
        // leaf holding two 0s counts {2, 0}.
        std::sort(m.classes_.begin(), m.classes_.end());
        m.classes_.erase(std::unique(m.classes_.begin(), m.classes_.end()), m.classes_.end());
    }
    // The root starts with every row in ascending order, which the sortedness check in
    // expect_well_formed relies on further down the tree.
    IndexList rows(f.y.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
    ReferenceSearch search;
    return grow_tree(m, f.X(), f.Y(), w, std::move(rows), search);
}

// A search that answers every depth with `answer`, counting the trees it is
// told of.
template <class Answer>
struct SearchOf final : LevelSearch {
    // The constructor lets the compiler deduce Answer, so a test can wrap a lambda, whose type has
    // no name, by writing SearchOf s(lambda).
    explicit SearchOf(Answer a) : answer(std::move(a)) {}
    void begin_tree() override { ++trees; }
    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* w,
                    const std::vector<Node*>& nodes, const IndexList* columns) override {
        EXPECT_EQ(columns, nullptr);  // growth draws no columns unless told to
        return answer(model, X, y, w, nodes);
    }
    Answer answer;
    int trees = 0;
};

// The fixed 2 and 1 are the fewest rows a node needs to be split and the fewest a leaf may hold,
// the loosest useful settings, so that depth, purity or the impurity limit decides where growth
// ends.
TreeParams gini(std::int32_t max_depth, double min_impurity_decrease = 0.0) {
    return {Task::classification, Criterion::gini, max_depth, 2, 1, min_impurity_decrease};
}

// Walks the tree and checks what holds for every node: both children or none,
// children's rows ascending and partitioning the parent's, leaves made once.
void expect_well_formed(const Node& n, std::size_t n_classes, Task task) {
    EXPECT_TRUE(std::is_sorted(n.indices.begin(), n.indices.end()));
    EXPECT_EQ(static_cast<bool>(n.left), static_cast<bool>(n.right));
    if (n.is_leaf()) {
        EXPECT_TRUE(n.is_terminal);
        EXPECT_FALSE(n.has_split);
        EXPECT_EQ(n.split_feature, -1);
        // Classification leaves carry one slot per class of the whole tree, even for classes
        // absent from the leaf; regression leaves carry none.
        EXPECT_EQ(n.class_counts.size(), task == Task::classification ? n_classes : 0u);
        return;
    }
    EXPECT_TRUE(n.has_split);
    EXPECT_FALSE(n.is_terminal);
    // Value and counts belong to leaves, so a split node must still have its defaults.
    EXPECT_EQ(n.value, 0.0);
    EXPECT_TRUE(n.class_counts.empty());
    EXPECT_FALSE(n.left->indices.empty());
    EXPECT_FALSE(n.right->indices.empty());
    // Merging two ascending lists gives back the parent's list only if no row was lost, repeated
    // or put on both sides: {0, 2} and {1, 3} merge to {0, 1, 2, 3}, but {0, 2} and {2, 3} would
    // not.
    IndexList merged;
    std::merge(n.left->indices.begin(), n.left->indices.end(), n.right->indices.begin(),
               n.right->indices.end(), std::back_inserter(merged));
    EXPECT_EQ(merged, n.indices);
    expect_well_formed(*n.left, n_classes, task);
    expect_well_formed(*n.right, n_classes, task);
}

TEST(GrowTree, FourRowsOneSplit) {
    const Fixture f{{1, 2, 3, 4}, 1, {0, 0, 1, 1}};
    QMVModel m(gini(3));
    const auto root = grow(m, f);
    EXPECT_EQ(root->split_feature, 0);
    // Thresholds are midpoints between neighbouring values, here 2 and 3.
    EXPECT_EQ(root->split_threshold, 2.5);
    ASSERT_FALSE(root->is_leaf());
    EXPECT_TRUE(root->left->is_leaf());
    EXPECT_TRUE(root->right->is_leaf());
    EXPECT_EQ(root->left->indices, (IndexList{0, 1}));
    EXPECT_EQ(root->left->value, 0.0);
    EXPECT_EQ(root->right->value, 1.0);
    EXPECT_EQ(root->left->class_counts, (std::vector<double>{2.0, 0.0}));
    EXPECT_EQ(m.depth_features_, (DepthFeatures{{0, 0}}));
    // The root's gini is 0.5 and both children are pure, so the whole 0.5 is gained. They then
    // stop growing although max_depth is 3, which is why there is no key 1.
    EXPECT_EQ(m.depth_improvements_, (DepthImprovements{{0, 0.5}}));
    expect_well_formed(*root, 2, Task::classification);
}

TEST(GrowTree, EightRowsOneFeaturePerDepthOwnThresholds) {
    QMVModel m(gini(2));
    const auto root = grow(m, kEight);
    EXPECT_EQ(root->split_feature, 1);
    // Midpoint of 8 and 10 in column 1. The children's thresholds follow the same way from column
    // 0: 12.5 lies between 12 and 13, and 17 between 14 and 20.
    EXPECT_EQ(root->split_threshold, 9.0);
    EXPECT_EQ(root->left->indices, (IndexList{0, 2, 4, 6}));
    EXPECT_EQ(root->right->indices, (IndexList{1, 3, 5, 7}));
    EXPECT_EQ(root->left->split_feature, 0);
    EXPECT_EQ(root->left->split_threshold, 12.5);
    EXPECT_EQ(root->right->split_feature, 0);
    EXPECT_EQ(root->right->split_threshold, 17.0);
    for (const Node* child : {root->left.get(), root->right.get()})
        for (const Node* leaf : {child->left.get(), child->right.get()}) {
            ASSERT_TRUE(leaf->is_leaf());
            // Taking the first row's label as the reference checks purity without spelling out
            // which class each of the four leaves holds.
            const double first = kEight.y[leaf->indices.front()];
            for (auto r : leaf->indices) EXPECT_EQ(kEight.y[r], first);  // pure
            EXPECT_EQ(leaf->value, first);
        }
    EXPECT_EQ(m.depth_features_, (DepthFeatures{{0, 1}, {1, 0}}));
    // Each child has three labels of one class and one of the other, gini 0.375, and splits into
    // pure leaves. Depth 1 adds the two gains without weighting them by node size: 0.375 + 0.375 =
    // 0.75.
    EXPECT_EQ(m.depth_improvements_, (DepthImprovements{{0, 0.125}, {1, 0.75}}));
    expect_well_formed(*root, 2, Task::classification);

    // The alternatives that lost: feature 0 at the root reaches only 1/14,
    // feature 1 in each child only 0.125.
    const SplitCandidate f0 = find_node_split(kEight.X(), kEight.Y(), root->indices, 0,
                                              Criterion::gini, 2, 1, nullptr);
    // The best cut on feature 0 sets row 2 apart, leaving 3 ones among 7 rows: 0.5 - 7/8 * 24/49 =
    // 1/14. That has no exact binary form, hence the tolerance, while 0.125 can be compared
    // exactly.
    EXPECT_NEAR(f0.improvement, 1.0 / 14.0, 1e-15);
    for (const Node* child : {root->left.get(), root->right.get()})
        EXPECT_EQ(find_node_split(kEight.X(), kEight.Y(), child->indices, 1, Criterion::gini, 2, 1,
                                  nullptr)
                      .improvement,
                  0.125);
}

TEST(GrowTree, MinImpurityDecreaseStopsAtTheRoot) {
    // 0.125 at the root is below 0.2, although depth 1 would gain 0.75.
    QMVModel m(gini(2, 0.2));
    const auto root = grow(m, kEight);
    EXPECT_TRUE(root->is_leaf());
    // The tie does not go to the lowest class, which would give 0.0 here.
    EXPECT_EQ(root->value, 1.0);  // 4 against 4: row 0's label
    EXPECT_EQ(root->class_counts, (std::vector<double>{4.0, 4.0}));
    EXPECT_TRUE(m.depth_features_.empty());
    EXPECT_TRUE(m.depth_improvements_.empty());

    // Equal to the sum is enough.
    QMVModel at(gini(2, 0.125));
    EXPECT_FALSE(grow(at, kEight)->is_leaf());
    EXPECT_EQ(at.depth_features_.size(), 2u);
}

TEST(GrowTree, MinImpurityDecreaseEndsTheWholeTreeNotABranch) {
    // Depth 0 gains 0.2433 and passes 0.24; depth 1 sums 0.2361 over both
    // children and fails, so both become leaves and depth 1 has no key.
    const Fixture f{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {0, 0, 1, 1, 0, 0, 2, 2, 1, 2}};
    // Growing first with no limit proves that the two sums lie on either side of 0.24, so the
    // second growth can only stop at depth 1 because of the limit.
    QMVModel free_growth(gini(2));
    grow(free_growth, f);
    ASSERT_EQ(free_growth.depth_improvements_.size(), 2u);
    // The cut at 6.5 takes gini from 0.66 to 0.6 * 4/9 + 0.4 * 0.375 = 0.4167. Below it the
    // children gain 1/9 and 1/8, together 0.2361.
    ASSERT_GT(free_growth.depth_improvements_.at(0), 0.24);
    ASSERT_LT(free_growth.depth_improvements_.at(1), 0.24);

    QMVModel m(gini(2, 0.24));
    const auto root = grow(m, f);
    ASSERT_FALSE(root->is_leaf());
    EXPECT_TRUE(root->left->is_leaf());
    EXPECT_TRUE(root->right->is_leaf());
    EXPECT_EQ(m.depth_features_, (DepthFeatures{{0, 0}}));
    EXPECT_EQ(m.depth_improvements_.size(), 1u);
}

TEST(GrowTree, NegativeMinImpurityDecreaseSplitsOnANegativeSum) {
    // A negative weight makes the only split improve by -4.
    const Fixture f{{1, 2}, 1, {0, 1}};
    // The total weight is 0.5, so the class shares are 1 / 0.5 = 2 and -0.5 / 0.5 = -1, and gini
    // is 1 - 4 - 1 = -4. Both children are pure with gini 0, so the gain is -4, above the limit of
    // -5 but below 0.
    const double w[] = {1.0, -0.5};
    const VectorView wv{w, 2};
    QMVModel split(gini(3, -5.0));
    const auto root = grow(split, f, &wv);
    EXPECT_FALSE(root->is_leaf());
    EXPECT_EQ(split.depth_improvements_, (DepthImprovements{{0, -4.0}}));
    QMVModel none(gini(3, 0.0));
    EXPECT_TRUE(grow(none, f, &wv)->is_leaf());
}

// Only depth 0 may split here. The children could each still gain 0.375, so it is the depth limit
// that makes them leaves, and their values are majority votes over mixed labels.
TEST(GrowTree, MaxDepthOneLeavesMixedChildren) {
    QMVModel m(gini(1));
    const auto root = grow(m, kEight);
    ASSERT_FALSE(root->is_leaf());
    EXPECT_TRUE(root->left->is_leaf());
    EXPECT_TRUE(root->right->is_leaf());
    EXPECT_EQ(root->left->value, 1.0);   // rows 0, 2, 4, 6: three 1s
    EXPECT_EQ(root->right->value, 0.0);
    EXPECT_EQ(root->left->class_counts, (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(m.depth_features_, (DepthFeatures{{0, 1}}));
    EXPECT_EQ(m.depth_improvements_.size(), 1u);
}

TEST(GrowTree, MaxDepthZeroOrNegativeIsOneLeaf) {
    // A negative depth acts like 0 and does not mean unlimited.
    for (std::int32_t depth : {0, -1, -100}) {
        QMVModel m(gini(depth));
        const auto root = grow(m, kEight);
        EXPECT_TRUE(root->is_leaf());
        EXPECT_TRUE(root->is_terminal);
        EXPECT_EQ(root->indices, (IndexList{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(root->split_feature, -1);
        EXPECT_TRUE(m.depth_features_.empty());
        EXPECT_TRUE(m.depth_improvements_.empty());
    }
}

TEST(GrowTree, RootLeafCases) {
    struct Case {
        Fixture f;
        std::int32_t min_samples_split;
    };
    // Each case has one reason to stop at the root. The empty one sets min_samples_split to 0
    // because a test for too few rows, 0 < 0, would not catch it.
    const std::vector<Case> cases = {
        {{{1, 2, 3}, 1, {0, 1, 0}}, 4},  // fewer rows than min_samples_split
        {{{}, 1, {}}, 0},                // no rows, even with min_samples_split 0
        {{{1, 2, 3}, 1, {7, 7, 7}}, 2},  // pure
        {{{}, 0, {0, 1, 0}}, 2},         // no columns
        {{{5, 5, 5}, 1, {0, 1, 0}}, 2},  // constant feature
    };
    for (const Case& c : cases) {
        // Depth 3 and a limit of 0 leave room to grow, so neither can be what stops these cases.
        QMVModel m(TreeParams{Task::classification, Criterion::gini, 3, c.min_samples_split, 1, 0.0});
        const auto root = grow(m, c.f);
        EXPECT_TRUE(root->is_leaf());
        EXPECT_TRUE(root->is_terminal);
        EXPECT_TRUE(m.depth_features_.empty());
    }
}

TEST(GrowTree, RegressionPureTargetsWithDifferentWeightsIsALeaf) {
    const Fixture f{{1, 2, 3}, 1, {2.5, 2.5, 2.5}};
    const double w[] = {1.0, 5.0, 0.5};
    const VectorView wv{w, 3};
    // With equal targets a split gains nothing, and a gain of 0 would pass the limit of -1. The
    // root must therefore be a leaf because its targets are equal, however the weights differ.
    QMVModel m(TreeParams{Task::regression, Criterion::mse, 3, 2, 1, -1.0});
    const auto root = grow(m, f, &wv);
    EXPECT_TRUE(root->is_leaf());
    EXPECT_EQ(root->value, 2.5);
    EXPECT_TRUE(m.depth_features_.empty());
}

TEST(GrowTree, AllPureDepthEndsGrowthWithoutAKey) {
    const Fixture f{{1, 2, 3, 4}, 1, {0, 0, 1, 1}};
    QMVModel m(gini(10));
    grow(m, f);
    EXPECT_EQ(m.depth_features_.size(), 1u);  // depth 1 is all pure: no key 1
}

TEST(GrowTree, NodeWithoutThresholdOnTheDepthsFeatureBecomesALeaf) {
    // Depth 0 splits on feature 1 at 2. The left child {1, 3, 6} is constant on
    // feature 0 but could split on feature 1 (1/9); the right child {0, 2, 4, 5}
    // splits on feature 0 (1/8) and is constant on feature 1. Depth 1 takes
    // feature 0, so the left child becomes a leaf while its sibling splits.
    const Fixture f{{0, 3, 3, 1, 3, 3, 3, 0, 1, 3, 0, 3, 3, 0}, 2, {1, 0, 1, 0, 1, 0, 1}};
    QMVModel m(gini(2));
    const auto root = grow(m, f);
    EXPECT_EQ(root->split_feature, 1);
    // Midpoint of 1 and 3 in column 1, where no row holds 2.
    EXPECT_EQ(root->split_threshold, 2.0);
    EXPECT_EQ(root->left->indices, (IndexList{1, 3, 6}));
    EXPECT_TRUE(root->left->is_leaf());
    EXPECT_EQ(root->left->value, 0.0);
    ASSERT_FALSE(root->right->is_leaf());
    EXPECT_EQ(root->right->split_feature, 0);
    EXPECT_EQ(root->right->split_threshold, 0.5);
    EXPECT_EQ(m.depth_features_, (DepthFeatures{{0, 1}, {1, 0}}));
    // Only the right child contributes, and the left adds nothing for feature 0. The depth
    // compares sums, so feature 0 with 0 + 1/8 beats feature 1 with 1/9 + 0.
    EXPECT_EQ(m.depth_improvements_.at(1), 0.125);
    // The left child's own best on feature 1, for the record.
    const SplitCandidate own = find_node_split(f.X(), f.Y(), root->left->indices, 1,
                                               Criterion::gini, 2, 1, nullptr);
    EXPECT_TRUE(own.found);
    EXPECT_LT(own.improvement, 0.125);
    expect_well_formed(*root, 2, Task::classification);
}

TEST(GrowTree, MinSamplesLeafHoldsInEveryLeaf) {
    // The standard fixes this generator's output for a given seed, and the plain remainders below
    // keep the data the same on every platform, which library distributions would not.
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        Fixture f{{}, 2, {}};
        for (int i = 0; i < 40; ++i) {
            // Ten values over 40 rows guarantee ties, so a cut often cannot fall exactly where the
            // leaf minimum would first allow it.
            f.x.push_back(static_cast<double>(rng() % 10));
            f.x.push_back(static_cast<double>(rng() % 10));
            f.y.push_back(static_cast<double>(rng() % 2));
        }
        QMVModel m(TreeParams{Task::classification, Criterion::entropy, 6, 2, 4, 0.0});
        const auto root = grow(m, f);
        expect_well_formed(*root, 2, Task::classification);
        std::vector<const Node*> stack{root.get()};
        while (!stack.empty()) {
            const Node* n = stack.back();
            stack.pop_back();
            if (n->is_leaf()) {
                EXPECT_GE(n->indices.size(), 4u);
            } else {
                stack.push_back(n->left.get());
                stack.push_back(n->right.get());
            }
        }
        // Keys 0 .. k-1 without gaps, equal in both maps.
        std::int32_t expect = 0;
        for (auto [d, feat] : m.depth_features_) {
            EXPECT_EQ(d, expect++);
            EXPECT_EQ(m.depth_improvements_.count(d), 1u);
        }
        EXPECT_EQ(m.depth_features_.size(), m.depth_improvements_.size());
    }
}

TEST(GrowTree, UsesTheGivenLevelSearch) {
    QMVModel m(gini(2));
    // grow_tree is called directly here, so the feature count and sorted classes must be set by
    // hand.
    m.n_features = kEight.cols;
    m.classes_ = {0.0, 1.0};
    int calls = 0;
    SearchOf counting([&](const QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* w,
                          const std::vector<Node*>& nodes) {
        // Counts the call and passes the work on to the ordinary search, so the tree comes out as
        // usual: one call for depth 0, one for depth 1, and none after max_depth 2 is reached.
        ++calls;
        return find_level_split(model, X.X, y, w, nodes);
    });
    // Kept as a named list and not moved away, since the second tree below starts from the same
    // rows.
    IndexList rows{0, 1, 2, 3, 4, 5, 6, 7};
    const auto root = grow_tree(m, kEight.X(), kEight.Y(), nullptr, rows, counting);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(counting.trees, 1);  // told once per tree, not per depth
    EXPECT_EQ(m.depth_improvements_, (DepthImprovements{{0, 0.125}, {1, 0.75}}));

    // A search that never splits leaves the root a leaf.
    SearchOf never([](const QMVModel&, const SampleView&, const VectorView&, const VectorView*,
                      const std::vector<Node*>&) { return LevelSplit{}; });
    // The model is reused, so the first tree's keys are cleared to keep them out of the final
    // check.
    m.depth_features_.clear();
    m.depth_improvements_.clear();
    EXPECT_TRUE(grow_tree(m, kEight.X(), kEight.Y(), nullptr, rows, never)->is_leaf());
    EXPECT_TRUE(m.depth_features_.empty());
}

TEST(GrowTree, DepthIsKeptWhenEverySplitLeavesAnEmptySide) {
    // A search whose threshold sends every row left: the depth is recorded
    // before partitioning, then the node becomes a leaf.
    QMVModel m(gini(3));
    m.n_features = kEight.cols;
    m.classes_ = {0.0, 1.0};
    SearchOf everything_left([](const QMVModel&, const SampleView&, const VectorView&, const VectorView*,
                                const std::vector<Node*>& nodes) {
        LevelSplit s;
        s.feature = 0;
        s.improvement = 0.5;
        // Far above column 0's largest value, 20, so the right side gets no rows. Thresholds are
        // keyed by node, and each node of the depth is given one.
        for (const Node* n : nodes) s.thresholds[n] = 1e9;
        return s;
    });
    const auto root = grow_tree(m, kEight.X(), kEight.Y(), nullptr, IndexList{0, 1, 2, 3, 4, 5, 6, 7},
                                everything_left);
    EXPECT_TRUE(root->is_leaf());
    EXPECT_TRUE(root->is_terminal);
    // The key stays although the finished tree has no split, so a recorded depth does not prove
    // that a node was split there.
    EXPECT_EQ(m.depth_features_, (DepthFeatures{{0, 0}}));
}

TEST(PartitionRows, EqualGoesLeftNanGoesRightOrderKept) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row-major pairs: column 0 holds 0 to 4, and column 1 holds 3, 2, NaN, 9, 2.
    const std::vector<double> x = {0, 3, 1, 2, 2, nan, 3, 9, 4, 2};
    const MatrixView X{x.data(), 5, 2, true};
    Node n;
    n.indices = {0, 1, 2, 3, 4};
    const RowPartition p = partition_rows(X, n, 1, 2.0);
    // NaN compares false with everything, so it fails the "at most the threshold" test and lands
    // on the right.
    EXPECT_EQ(p.left, (IndexList{1, 4}));      // 2 == threshold goes left
    EXPECT_EQ(p.right, (IndexList{0, 2, 3}));  // 3, NaN, 9
    // Cutting on column 0 ignores the NaN in row 2's other column: that row's value is 2, equal to
    // the threshold, so it goes left.
    const RowPartition q = partition_rows(X, n, 0, 2.0);
    EXPECT_EQ(q.left, (IndexList{0, 1, 2}));
    EXPECT_EQ(q.right, (IndexList{3, 4}));
}

}  // namespace
}  // namespace qmv
