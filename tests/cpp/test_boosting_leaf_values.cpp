// The stage trees' leaf rules, on hand-made leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "boosting/leaf_values.h"

namespace qmv {
namespace {

TEST(WeightedQuantile, FirstValueWhoseRunningWeightReachesTheShare) {
    const std::vector<double> v{1, 2, 3, 4}, w{1, 1, 1, 1};
    struct Case {
        double alpha, expected;
    };
    for (const Case& c : std::vector<Case>{{0.0, 1}, {0.25, 1}, {0.26, 2}, {0.5, 2}, {0.9, 4}, {1.0, 4}})
        EXPECT_EQ(weighted_quantile(v, w, c.alpha), c.expected) << c.alpha;
    EXPECT_EQ(weighted_quantile(v, {0.1, 0.1, 0.1, 5.0}, 0.5), 4);
    EXPECT_EQ(weighted_quantile({}, {}, 0.5), 0.0);
}

TEST(BoostingLeafRule, SquaredErrorKeepsTheMeanAndANewtonStepWithoutCurvatureIsZero) {
    const std::vector<double> targets{1, 1}, raw{0, 0}, residuals{0, 0};
    const StageColumns columns{targets, raw, residuals};
    LossParams lp;
    lp.loss = Loss::squared_error;
    EXPECT_FALSE(boosting_leaf_rule(lp, columns, nullptr, nullptr));
    // Probabilities of exactly 1: p (1 - p) = 0 for every row.
    lp.loss = Loss::log_loss;
    Node leaf;
    leaf.indices = {0, 1};
    EXPECT_EQ(boosting_leaf_rule(lp, columns, nullptr, nullptr)(leaf), 0.0);
    // Rows of the tree are read through its row list, weights by training row.
    const std::vector<double> t{0, 10, 20}, f{0, 0, 0}, g{0, 10, 20}, w{1, 1, 5};
    const VectorView wv{w.data(), w.size()};
    const IndexList rows{1, 2};
    lp.loss = Loss::absolute_error;
    leaf.indices = {0, 1};
    EXPECT_EQ(boosting_leaf_rule(lp, StageColumns{t, f, g}, &rows, &wv)(leaf), 20.0);
    EXPECT_EQ(boosting_leaf_rule(lp, StageColumns{t, f, g}, &rows, nullptr)(leaf), 15.0);
}

}  // namespace
}  // namespace qmv
