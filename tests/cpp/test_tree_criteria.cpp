/*
 * Pins down the numeric building blocks of tree growing on inputs small enough to work by hand:
 * impurity measures, the weighted median, class grouping, the ordering that puts NaN last, and the
 * making of leaves. Most results are compared with exact equality, so a change in the arithmetic
 * can fail here even when the answer stays close. The leaf cases skip fitting: they fill a model's
 * classes by hand where labels matter, give a node its row list, call make_leaf and read back the
 * value and class counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_data.h"
#include "tree/criteria.h"

namespace qmv {
namespace {

using test_data::kNaN;

// Two equal classes give 1 - (0.25 + 0.25) = 0.5, and a pure group gives 0. Groups without weight
// must come out as 0, not as the NaN of 0 / 0.
TEST(Impurity, Gini) {
    EXPECT_EQ(gini_impurity({1.0, 1.0}, 2.0), 0.5);
    EXPECT_EQ(gini_impurity({3.0}, 3.0), 0.0);
    EXPECT_EQ(gini_impurity({}, 0.0), 0.0);
    EXPECT_EQ(gini_impurity({0.0, 0.0}, 0.0), 0.0);
    EXPECT_EQ(gini_impurity({1.0, 1.0}, -2.0), 0.0);  // a non-positive total never divides
}

TEST(Impurity, EntropyCarriesTheLogOffset) {
    // The 1e-10 added inside the logarithm puts a pure group's entropy slightly below zero, about
    // -1.44e-10, so callers cannot take 0 as its lower bound.
    const double pure = -std::log2(1.0 + 1e-10);
    EXPECT_EQ(entropy_impurity({4.0}, 4.0), pure);
    EXPECT_LT(pure, 0.0);
    // Both halves have the same share, so 0.5 times the logarithm taken twice is the logarithm
    // itself.
    EXPECT_EQ(entropy_impurity({2.0, 2.0}, 4.0), -std::log2(0.5 + 1e-10));
    EXPECT_LT(entropy_impurity({2.0, 2.0}, 4.0), 1.0);
    EXPECT_EQ(entropy_impurity({}, 0.0), 0.0);
    // A group of weight 0 contributes nothing.
    EXPECT_EQ(entropy_impurity({4.0, 0.0}, 4.0), pure);
}

TEST(Impurity, WeightedVarianceOnePass) {
    // Targets 1 and 3, unit weights: W = 2, A = 4, B = 10.
    EXPECT_EQ(weighted_variance(2.0, 4.0, 10.0), 1.0);
    // With W = 2 the variance above is 10 / 2 - (4 / 2)^2 = 1; a W of zero or less gives 0 before
    // anything is divided.
    EXPECT_EQ(weighted_variance(0.0, 4.0, 10.0), 0.0);
    EXPECT_EQ(weighted_variance(-1.0, 4.0, 10.0), 0.0);
    // add takes the target first and its weight second, and gathers the same W, A and B as above:
    // 1 + 1, 1 + 3 and 1 + 9.
    RegressionSums s;
    s.add(1.0, 1.0);
    s.add(3.0, 1.0);
    EXPECT_EQ(s.w, 2.0);
    EXPECT_EQ(s.wy, 4.0);
    EXPECT_EQ(s.wy2, 10.0);
}

TEST(WeightedMedian, Cases) {
    // Each pair is a target followed by its weight, listed here in ascending order of target.
    struct Case {
        WeightedTargets pairs;
        double median;
    };
    const std::vector<Case> cases = {
        {{{1, 1}, {2, 1}, {10, 1}}, 2.0},    // passes half inside the second pair
        {{{1, 1}, {3, 1}}, 2.0},             // lands exactly on half: midpoint
        {{{1, 1}, {3, 3}}, 3.0},
        {{{7, 2}}, 7.0},
        {{{2, 0}}, 2.0},                     // on half at the last pair: that target
        {{{1, -3}, {5, 1}}, 5.0},            // never reaches half: the last target
        {{}, 0.0},
        {{{1.5e308, 1}, {1.7e308, 1}}, 1.6e308},    // a midpoint whose sum overflows
        {{{-1.7e308, 1}, {-1.5e308, 1}}, -1.6e308},
    };
    for (const Case& c : cases) EXPECT_EQ(weighted_median(c.pairs), c.median);
}

TEST(MaeImpurity, Cases) {
    struct Case {
        WeightedTargets pairs;
        double mae;
    };
    const std::vector<Case> cases = {
        {{{10, 1}, {1, 1}, {2, 1}}, 3.0},  // median 2 once sorted: (1 + 0 + 8) / 3
        {{{3, 1}, {1, 1}}, 1.0},           // median (1 + 3) / 2
        {{{1, 1}, {3, 3}}, 0.5},           // median 3: 2 * 1 / 4
        {{}, 0.0},
        {{{1, 0}, {5, 0}}, 0.0},           // no weight: nothing divides
    };
    // The case is copied because mae_impurity sorts the pairs it is given in place, which the
    // const table does not allow.
    for (Case c : cases) EXPECT_EQ(mae_impurity(c.pairs), c.mae);
}

TEST(MaeImpurity, NanTargetsSortLastWithoutBreakingTheSort) {
    WeightedTargets pairs = {{kNaN, 1}, {2, 1}, {kNaN, 1}, {1, 1}, {3, 1}};
    const double m = mae_impurity(pairs);
    EXPECT_TRUE(std::isnan(m));  // a NaN deviation poisons the sum; nothing crashes
    // The caller's pairs are left sorted. A plain < on NaN breaks the strict weak ordering
    // std::sort requires, so the NaN targets have to be ordered explicitly.
    EXPECT_EQ(pairs[0].y, 1.0);
    EXPECT_EQ(pairs[1].y, 2.0);
    EXPECT_EQ(pairs[2].y, 3.0);
    EXPECT_TRUE(std::isnan(pairs[3].y) && std::isnan(pairs[4].y));
}

TEST(ClassGroups, NumberedInOrderFirstMetAndZeroSignsShareAGroup) {
    ClassGroups g;
    EXPECT_EQ(g.add(9.0, 1.0), 0u);
    EXPECT_EQ(g.add(-0.0, 2.0), 1u);
    EXPECT_EQ(g.add(9.0, 0.5), 0u);
    EXPECT_EQ(g.add(0.0, 1.0), 1u);
    // Vector equality treats -0.0 and 0.0 as equal, so this line holds whichever sign the group
    // keeps as its label.
    EXPECT_EQ(g.labels(), (std::vector<double>{9.0, -0.0}));
    // Label 9 gathers 1 + 0.5 and the two zeros 2 + 1, which makes the total 4.5.
    EXPECT_EQ(g.weights(), (std::vector<double>{1.5, 3.0}));
    EXPECT_EQ(g.total(), 4.5);
    // NaN equals nothing, itself included: every NaN row is a group of its own.
    EXPECT_EQ(g.add(kNaN, 1.0), 2u);
    EXPECT_EQ(g.add(kNaN, 1.0), 3u);
}

TEST(NanLastLess, IsATotalOrderWithNanLast) {
    EXPECT_TRUE(nan_last_less(1.0, 2.0));
    EXPECT_FALSE(nan_last_less(2.0, 1.0));
    EXPECT_TRUE(nan_last_less(std::numeric_limits<double>::infinity(), kNaN));
    EXPECT_FALSE(nan_last_less(kNaN, 1.0));
    // Two NaN values compare as equivalent, and so do the two zeros below: neither comes before
    // the other, which a sort's comparator must guarantee.
    EXPECT_FALSE(nan_last_less(kNaN, kNaN));
    EXPECT_FALSE(nan_last_less(-0.0, 0.0));
    EXPECT_FALSE(nan_last_less(0.0, -0.0));
}

class MakeLeaf : public ::testing::Test {
protected:
    // Only the row list is set, so whatever else the tests read from the node comes from make_leaf
    // or the node's defaults.
    Node node_over(std::vector<std::uint32_t> rows) {
        Node n;
        n.indices = std::move(rows);
        return n;
    }
};

TEST_F(MakeLeaf, ClassificationTieGoesToTheLowestRowsLabel) {
    QMVModel m(TreeParams{Task::classification, Criterion::gini, 3, 2, 1, 0.0});
    m.classes_ = {4.0, 9.0};
    const double y[] = {4.0, 9.0, 9.0, 4.0};
    Node n = node_over({0, 1, 2, 3});
    make_leaf(m, n, VectorView{y, 4}, nullptr);
    EXPECT_TRUE(n.is_terminal);
    EXPECT_EQ(n.value, 4.0);
    EXPECT_EQ(n.class_counts, (std::vector<double>{2.0, 2.0}));

    // One row of each label again ties, and row 1 is the lower. The answer 9.0 shows that ties
    // follow the rows, not the order of classes_, which would give 4.0.
    Node later = node_over({1, 3});  // 9.0 comes first here
    make_leaf(m, later, VectorView{y, 4}, nullptr);
    EXPECT_EQ(later.value, 9.0);
}

TEST_F(MakeLeaf, ClassificationWeightedCountsFollowClasses) {
    QMVModel m(TreeParams{Task::classification, Criterion::entropy, 3, 2, 1, 0.0});
    m.classes_ = {-1.0, 2.0, 5.0};
    const double y[] = {5.0, 2.0, 5.0, 2.0};
    const double w[] = {0.5, 1.0, 0.25, 3.0};
    const VectorView wv{w, 4};
    Node n = node_over({0, 1, 2, 3});
    make_leaf(m, n, VectorView{y, 4}, &wv);
    // Class 2.0 weighs 1 + 3 = 4 against 0.5 + 0.25 = 0.75 for class 5.0. By row count alone the
    // two would tie and row 0 would make it 5.0.
    EXPECT_EQ(n.value, 2.0);
    EXPECT_EQ(n.class_counts, (std::vector<double>{0.0, 4.0, 0.75}));
}

TEST_F(MakeLeaf, ClassificationAllWeightZero) {
    QMVModel m(TreeParams{Task::classification, Criterion::gini, 3, 2, 1, 0.0});
    m.classes_ = {0.0, 1.0};
    const double y[] = {1.0, 0.0};
    const double w[] = {0.0, 0.0};
    const VectorView wv{w, 2};
    Node n = node_over({0, 1});
    make_leaf(m, n, VectorView{y, 2}, &wv);
    // Every class weighs 0, which is a tie like any other: row 0's label wins, not the first entry
    // of classes_.
    EXPECT_EQ(n.value, 1.0);
    EXPECT_EQ(n.class_counts, (std::vector<double>{0.0, 0.0}));
}

TEST_F(MakeLeaf, ClassificationWithoutRows) {
    QMVModel m(TreeParams{Task::classification, Criterion::gini, 3, 2, 1, 0.0});
    m.classes_ = {0.0, 1.0};
    Node n = node_over({});
    // The target view is null with length 0, so the leaf must be made without reading a target.
    make_leaf(m, n, VectorView{nullptr, 0}, nullptr);
    EXPECT_TRUE(n.is_terminal);
    EXPECT_EQ(n.value, 0.0);
    EXPECT_EQ(n.class_counts, (std::vector<double>{0.0, 0.0}));
}

TEST_F(MakeLeaf, ClassificationLabelMissingFromClassesIsNotWrittenAstray) {
    QMVModel m(TreeParams{Task::classification, Criterion::gini, 3, 2, 1, 0.0});
    m.classes_ = {1.0};
    const double y[] = {7.0, 1.0, kNaN};
    Node n = node_over({0, 1, 2});
    make_leaf(m, n, VectorView{y, 3}, nullptr);
    // Neither 7.0 nor NaN has a slot in classes_, so only row 1 is counted. A sorted lookup of 7.0
    // would point one past the single slot, hence the need to check for a match before writing.
    EXPECT_EQ(n.class_counts, (std::vector<double>{1.0}));
}

TEST_F(MakeLeaf, RegressionWeightedMean) {
    // The criterion is gini although the task is regression: the mean below shows that the task
    // decides which kind of leaf is made.
    QMVModel m(TreeParams{Task::regression, Criterion::gini, 3, 2, 1, 0.0});
    const double y[] = {0.0, 4.0};
    const double w[] = {1.0, 3.0};
    const VectorView wv{w, 2};
    Node n = node_over({0, 1});
    make_leaf(m, n, VectorView{y, 2}, &wv);
    EXPECT_TRUE(n.is_terminal);
    // (1 * 0 + 3 * 4) / 4 = 3.
    EXPECT_EQ(n.value, 3.0);
    EXPECT_TRUE(n.class_counts.empty());

    const double zero[] = {0.0, 0.0};
    const VectorView zv{zero, 2};
    Node z = node_over({0, 1});
    make_leaf(m, z, VectorView{y, 2}, &zv);
    // Rows whose weights sum to 0 give 0.0 instead of 0 / 0, and so does a node without rows
    // below.
    EXPECT_EQ(z.value, 0.0);

    Node empty = node_over({});
    make_leaf(m, empty, VectorView{y, 2}, nullptr);
    EXPECT_EQ(empty.value, 0.0);
}

}  // namespace
}  // namespace qmv
