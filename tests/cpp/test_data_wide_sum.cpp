// Exact sums of doubles of any magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/wide_sum.h"

namespace qmv {
namespace {

double sum_of(const std::vector<double>& terms) {
    // Rounding to a double is checked once, on the final value, not after each term.
    WideSum s;
    for (double t : terms) s.add(t);
    return s.value();
}

TEST(WideSum, IsTheRoundedExactSum) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double huge = std::numeric_limits<double>::max();
    struct Case {
        std::vector<double> terms;
        double sum;
    };
    // Plain addition fails several of these: 1e308 + 1.0 rounds back to 1e308, so the second case
    // would come out as 0.
    const Case cases[] = {
        {{}, 0.0},
        {{1e308, 1.0, -1e308}, 1.0},
        {{huge, huge, -huge}, huge},  // the float sum overflows on the way
        {{tiny, tiny, tiny}, 3 * tiny},
        {{0.1, 0.2}, 0.30000000000000004},
        {{1.0, 0x1p-53}, 1.0},                    // a tie, to even
        {{1.0, 0x1p-53, 0x1p-200}, 1.0 + 0x1p-52},  // just past the tie: up
        {{-2.5, 0.5}, -2.0},
        {{-0.0, 0.0}, 0.0},
    };
    // Equality treats -0.0 and 0.0 as the same, so the sign of a zero sum is not checked.
    for (const Case& c : cases) EXPECT_EQ(sum_of(c.terms), c.sum);
    EXPECT_TRUE(std::isnan(sum_of({1.0, std::nan("")})));
    EXPECT_TRUE(std::isnan(sum_of({INFINITY, -INFINITY})));
    EXPECT_EQ(sum_of({INFINITY, 1.0}), INFINITY);
}

TEST(WideSum, IsTheSameInAnyOrderAndGroupingAndThroughItsWords) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-1070, 1000);
    std::vector<double> terms(5000);
    // Integer division by 8 limits the exponents to -133 to 125. The terms still span far more
    // than the 53 bits of a double, so a plain running sum could depend on their order.
    for (double& t : terms) t = std::ldexp(mantissa(rng), exponent(rng) / 8);
    const double once = sum_of(terms);
    for (int trial = 0; trial < 5; ++trial) {
        std::shuffle(terms.begin(), terms.end(), rng);
        // In three groups, one carried through its words.
        WideSum a, b, c;
        for (std::size_t i = 0; i < terms.size(); ++i) (i % 3 == 0 ? a : i % 3 == 1 ? b
                                                                                    : c)
                                                           .add(terms[i]);
        std::vector<std::int64_t> words(WideSum::kStateWords);
        c.save(words.data());
        b.add(WideSum::load(words.data()));
        // Only now does a hold the terms of the three groups: c went into b through its words, and
        // b goes into a.
        a.add(b);
        EXPECT_EQ(a.value(), once);
    }
    // Many terms of one size: carries over many words.
    WideSum many;
    for (int i = 0; i < 100000; ++i) many.add(0x1p1000);
    // The product stays below 2^1017 and 100000 needs only 17 bits, so the expected value is
    // finite and exact.
    EXPECT_EQ(many.value(), 100000 * 0x1p1000);
}

}  // namespace
}  // namespace qmv
