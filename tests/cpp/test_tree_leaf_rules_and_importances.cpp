// The estimators' additions to the tree fit: weighted importances and the
// median leaves of mae trees. Neither may change what the native fit grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tree/importances.h"
#include "tree/model.h"

namespace qmv {
namespace {

MatrixView column(const std::vector<double>& x) { return {x.data(), x.size(), 1, true}; }
VectorView vec(const std::vector<double>& v) { return {v.data(), v.size()}; }

QMVModel tree(Task task, Criterion c, std::int32_t depth, LeafValues leaves = LeafValues::mean) {
    TreeParams p{task, c, depth, 2, 1, 0.0};
    p.leaf_values = leaves;
    QMVModel m(p);
    m.weigh_importances = true;
    return m;
}

TEST(WeightedImportances, HandComputedDecreaseOverTheRootWeight) {
    // Root: W = 6, weighted mean 4/6, variance 8/36; both children are pure.
    const std::vector<double> x{1, 2, 3, 4}, y{0, 0, 1, 1}, w{1, 1, 1, 3};
    QMVModel m = tree(Task::regression, Criterion::mse, 1);
    m.fit(column(x), vec(y), nullptr);
    ASSERT_EQ(m.weighted_importances_.size(), 1u);
    EXPECT_NEAR(m.weighted_importances_[0], 0.25, 1e-15);  // unweighted: 4 * 1/4 / 4
    const VectorView wv = vec(w);
    m.fit(column(x), vec(y), &wv);
    EXPECT_NEAR(m.weighted_importances_[0], (6.0 * 8.0 / 36.0) / 6.0, 1e-15);
}

TEST(WeightedImportances, EveryCriterionAndTheNativeTreeUnchanged) {
    // Two columns; column 1 decides the first split, column 0 the second.
    const std::vector<double> X{1, 5, 2, 6, 3, 1, 4, 2, 5, 7, 6, 8, 7, 3, 8, 4};
    const MatrixView mx{X.data(), 8, 2, true};
    const std::vector<double> y{0, 1, 0, 0, 1, 1, 0, 1};
    for (Criterion c : {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae}) {
        const Task task = c == Criterion::gini || c == Criterion::entropy ? Task::classification : Task::regression;
        QMVModel measured = tree(task, c, 3);
        QMVModel native = tree(task, c, 3);
        native.weigh_importances = false;
        measured.fit(mx, vec(y), nullptr);
        native.fit(mx, vec(y), nullptr);
        EXPECT_TRUE(native.weighted_importances_.empty());
        EXPECT_EQ(measured.predict(mx), native.predict(mx));
        EXPECT_EQ(measured.depth_features_, native.depth_features_);
        ASSERT_EQ(measured.weighted_importances_.size(), 2u);
        double total = 0.0;
        for (double v : tree_weighted_importances(measured)) total += v;
        EXPECT_NEAR(total, 1.0, 1e-12) << static_cast<int>(c);
        EXPECT_THROW(tree_weighted_importances(native), std::invalid_argument);
    }
}

TEST(MedianLeaves, MaeTreesWithLossLeavesHoldTheWeightedMedian) {
    const std::vector<double> x{1, 2, 3, 4, 5}, y{0, 0, 0, 1, 100};
    QMVModel median = tree(Task::regression, Criterion::mae, 0, LeafValues::loss);
    median.fit(column(x), vec(y), nullptr);
    EXPECT_EQ(median.predict(column(x)), std::vector<double>(5, 0.0));
    QMVModel mean = tree(Task::regression, Criterion::mae, 0);
    mean.fit(column(x), vec(y), nullptr);
    EXPECT_DOUBLE_EQ(mean.predict(column(x))[0], 20.2);
    // Weights move the median; a running weight of exactly half takes the midpoint.
    const std::vector<double> w{1, 1, 1, 1, 4};
    const VectorView wv = vec(w);
    median.fit(column(x), vec(y), &wv);
    EXPECT_DOUBLE_EQ(median.predict(column(x))[0], 50.5);
    // Under mse the mean stays whatever the setting.
    QMVModel mse = tree(Task::regression, Criterion::mse, 0, LeafValues::loss);
    mse.fit(column(x), vec(y), nullptr);
    EXPECT_DOUBLE_EQ(mse.predict(column(x))[0], 20.2);
}

}  // namespace
}  // namespace qmv
