// The counter-based bootstrap counts of the binned forests (data/row_draws.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "data/row_draws.h"
#include "data/sampling.h"

namespace qmv {
namespace {

// --- the generator ---------------------------------------------------------------

TEST(RowDraws, TreeSeedIsTheSeedOfTheTreesEngine) {
    for (std::uint64_t i : {0u, 1u, 7u, 1000u}) EXPECT_EQ(tree_draw_seed(42, i), stream_seed(42, i + 1));
}

TEST(RowDraws, UniformIsTheTop53BitsOfTheRowHash) {
    for (std::uint64_t r : {0u, 1u, 2u, 12345u, 4294967295u}) {
        const std::uint64_t h = stream_seed(99, r);
        EXPECT_EQ(row_uniform(99, r), std::ldexp(static_cast<double>(h >> 11), -53));
        EXPECT_GE(row_uniform(99, r), 0.0);
        EXPECT_LT(row_uniform(99, r), 1.0);
    }
}

TEST(RowDraws, BootstrapRateIsDrawsOverRows) {
    EXPECT_EQ(bootstrap_rate(10, 10), 1.0);
    EXPECT_EQ(bootstrap_rate(10, 5), 0.5);
    EXPECT_EQ(bootstrap_rate(3, 7), 7.0 / 3.0);
    EXPECT_THROW(bootstrap_rate(0, 1), std::invalid_argument);
}

TEST(RowDraws, RefusesRatesThatAreNotFiniteAndPositive) {
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(PoissonCounts{bad}, std::invalid_argument);
}

// The inverse CDF: k on [F(k - 1), F(k)), F(k) = exp(-lambda) sum_{j <= k} lambda^j / j!.
TEST(RowDraws, InverseCdfStepsAtThePoissonProbabilities) {
    for (double lambda : {1e-9, 0.01, 0.5, 1.0, 2.5, 10.0}) {
        SCOPED_TRACE(lambda);
        const PoissonCounts p(lambda);
        EXPECT_EQ(p.lambda(), lambda);
        EXPECT_EQ(p.count_at(0.0), 0u);
        double pmf = std::exp(-lambda), cdf = pmf;
        for (std::uint32_t k = 0; k < 20; ++k) {
            pmf *= lambda / (k + 1);  // p(k + 1)
            // Only steps wide enough to tell apart from rounding.
            if (pmf > 1e-6 && cdf > 1e-6) {
                EXPECT_EQ(p.count_at(cdf * (1 - 1e-9)), k);
                EXPECT_EQ(p.count_at(cdf * (1 + 1e-9)), k + 1);
            }
            cdf += pmf;
        }
        // Monotone in u, and defined up to the largest uniform.
        std::uint32_t last = 0;
        for (int j = 0; j <= 1000; ++j) {
            const std::uint32_t c = p.count_at(j / 1000.0 * (1.0 - 0x1p-53));
            EXPECT_GE(c, last);
            last = c;
        }
        EXPECT_EQ(p.count_at(1.0 - 0x1p-53), last);
    }
}

// A large rate starts its table near the mode: no count far below it.
TEST(RowDraws, LargeRatesNeitherUnderflowNorStartAtZero) {
    const PoissonCounts p(1e6);
    EXPECT_GT(p.count_at(0.0), 990000u);
    EXPECT_LT(p.count_at(1.0 - 0x1p-53), 1010000u);
    EXPECT_NEAR(static_cast<double>(p.count_at(0.5)), 1e6, 2.0);
}

// --- the counts of a part ----------------------------------------------------------

TEST(RowDraws, APartDrawsTheSameCountsAsTheWhole) {
    const PoissonCounts p(1.0);
    const std::uint64_t seed = tree_draw_seed(5, 3);
    const std::vector<std::uint32_t> whole = p.counts(seed, 0, 10000);
    for (const auto& [first, size] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {0, 5000}, {5000, 5000}, {1234, 777}, {9999, 1}}) {
        SCOPED_TRACE(first);
        const std::vector<std::uint32_t> part = p.counts(seed, first, size);
        ASSERT_EQ(part.size(), size);
        for (std::uint64_t j = 0; j < size; ++j) ASSERT_EQ(part[j], whole[first + j]);
    }
    // One row at a time, in any order.
    for (std::uint64_t r : {9000u, 17u, 4321u, 0u}) EXPECT_EQ(p.count(seed, r), whole[r]);
    // Another tree, or another random_state, draws other counts.
    EXPECT_NE(p.counts(tree_draw_seed(5, 4), 0, 10000), whole);
    EXPECT_NE(p.counts(tree_draw_seed(6, 3), 0, 10000), whole);
}

TEST(RowDraws, MeanIsTheRateAndZerosTheirPoissonShare) {
    const std::uint64_t n = 100000;
    for (double lambda : {0.05, 0.5, 1.0, 1.7, 6.0, 40.0}) {
        SCOPED_TRACE(lambda);
        const PoissonCounts p(lambda);
        const std::vector<std::uint32_t> c = p.counts(tree_draw_seed(11, 2), 0, n);
        double sum = 0.0, squares = 0.0, zeros = 0.0;
        for (std::uint32_t k : c) {
            sum += k;
            squares += static_cast<double>(k) * k;
            zeros += k == 0;
        }
        const double mean = sum / n;
        const double variance = squares / n - mean * mean;
        // Six standard errors and more.
        EXPECT_NEAR(mean, lambda, 6.0 * std::sqrt(lambda / n) + 1e-3);
        EXPECT_NEAR(zeros / n, std::exp(-lambda), 0.01);
        EXPECT_NEAR(variance, lambda, 0.05 * lambda + 0.01);
    }
}

}  // namespace
}  // namespace qmv
