// The stage trees' leaf rules, on hand-made leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "boosting/leaf_values.h"
#include "test_data.h"

namespace qmv {
namespace {

// With four unit weights the total is 4, so alpha 0.25 asks for a running weight of 1, which the
// first value reaches exactly, while 0.26 asks for 1.04 and moves on to the second. Alpha 0 still
// names the first value.
TEST(WeightedQuantile, FirstValueWhoseRunningWeightReachesTheShare) {
    const std::vector<double> v{1, 2, 3, 4}, w{1, 1, 1, 1};
    struct Case {
        double alpha, expected;
    };
    for (const Case& c : std::vector<Case>{{0.0, 1}, {0.25, 1}, {0.26, 2}, {0.5, 2}, {0.9, 4}, {1.0, 4}})
        EXPECT_EQ(weighted_quantile(v, w, c.alpha), c.expected) << c.alpha;
    // Total weight 5.3, so the share is 2.65; the running weights 0.1, 0.2 and 0.3 fall short and
    // only the last value reaches it. Empty input gives 0 instead of failing.
    EXPECT_EQ(weighted_quantile(v, {0.1, 0.1, 0.1, 5.0}, 0.5), 4);
    EXPECT_EQ(weighted_quantile({}, {}, 0.5), 0.0);
}

TEST(BoostingLeafRule, SquaredErrorKeepsTheMeanAndANewtonStepWithoutCurvatureIsZero) {
    const std::vector<double> targets{1, 1}, raw{0, 0}, residuals{0, 0};
    const StageColumns columns{targets, raw, residuals};
    LossParams lp;
    lp.loss = Loss::squared_error;
    // An empty rule tells the caller to leave the leaf's mean as it is, so callers must test the
    // rule before calling it.
    EXPECT_FALSE(boosting_leaf_rule(lp, columns, nullptr, nullptr));
    // Probabilities of exactly 1: p (1 - p) = 0 for every row.
    lp.loss = Loss::log_loss;
    // Residuals summing to 0 over a curvature of 0 would make the plain quotient 0 / 0, so the
    // rule has to answer 0 itself.
    Node leaf;
    leaf.indices = {0, 1};
    EXPECT_EQ(boosting_leaf_rule(lp, columns, nullptr, nullptr)(leaf), 0.0);
    // Rows of the tree are read through its row list, weights by training row.
    const std::vector<double> t{0, 10, 20}, f{0, 0, 0}, g{0, 10, 20}, w{1, 1, 5};
    const VectorView wv{w.data(), w.size()};
    const IndexList rows{1, 2};
    lp.loss = Loss::absolute_error;
    leaf.indices = {0, 1};
    // Leaf positions 0 and 1 stand for training rows 1 and 2, with differences 10 and 20 and
    // weights 1 and 5. Half of 6 is 3, reached only at 20; weights read by leaf position would be
    // 1 and 1 and give 10.
    EXPECT_EQ(boosting_leaf_rule(lp, StageColumns{t, f, g}, &rows, &wv)(leaf), 20.0);
    // Without weights the median of two values is their midpoint, 15, not one of the two.
    EXPECT_EQ(boosting_leaf_rule(lp, StageColumns{t, f, g}, &rows, nullptr)(leaf), 15.0);
}

TEST(BoostingLeafRule, ExactSumsDoNotDependOnTheOrderOfTheLeafsRows) {
    // Stage columns of a two-class fit (targets 0/1, or -1/1 for the
    // exponential loss, residuals as the losses make them) and a regression.
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 4000;
    std::vector<double> w(n);
    for (double& v : w) v = 0.2 + 2.0 * unit(rng);
    const VectorView wv{w.data(), n};
    IndexList rows(n / 2);  // the tree's rows: every other training row
    // Odd training rows keep a position in the tree from ever equalling the training row it stands
    // for, so mixing the two up reads other data.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(2 * i + 1);
    Node in_order, reordered;
    in_order.indices.resize(rows.size() / 2);  // a leaf of half the tree's rows
    std::iota(in_order.indices.begin(), in_order.indices.end(), 0u);
    reordered.indices = in_order.indices;
    std::shuffle(reordered.indices.begin(), reordered.indices.end(), rng);
    for (const Loss loss : {Loss::log_loss, Loss::exponential, Loss::huber}) {
        SCOPED_TRACE(static_cast<int>(loss));
        std::vector<double> t(n), f(n), g(n);
        for (std::size_t r = 0; r < n; ++r) {
            f[r] = 4.0 * unit(rng) - 2.0;
            if (loss == Loss::huber) {
                t[r] = 10.0 * unit(rng);
                g[r] = t[r] - f[r];
            } else if (loss == Loss::log_loss) {
                t[r] = unit(rng) < 0.5 ? 0.0 : 1.0;
                g[r] = t[r] - 1.0 / (1.0 + std::exp(-f[r]));
            } else {
                t[r] = unit(rng) < 0.5 ? -1.0 : 1.0;
                g[r] = t[r] * std::exp(-t[r] * f[r]);
            }
        }
        LossParams lp;
        lp.loss = loss;
        lp.huber_delta = 2.0;
        const StageColumns columns{t, f, g};
        for (const VectorView* weights : {static_cast<const VectorView*>(nullptr), &wv}) {
            const auto exact = boosting_leaf_rule(lp, columns, &rows, weights, true);
            const auto floats = boosting_leaf_rule(lp, columns, &rows, weights, false);
            const double value = exact(in_order);
            // Exact sums must agree in every bit after the shuffle; the plain floating-point sums
            // are only held to a relative 1e-12.
            EXPECT_TRUE(test_data::same_bits(value, exact(reordered)));
            EXPECT_NEAR(value, floats(in_order), 1e-12 * std::fabs(value));
        }
    }
}

}  // namespace
}  // namespace qmv
