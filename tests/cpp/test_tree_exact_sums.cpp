// Sums that do not depend on the order of their terms, and the leaves of
// binned trees made from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "test_data.h"
#include "tree/criteria.h"
#include "tree/exact_sums.h"

namespace qmv {
namespace {

using test_data::same_bits;

// Terms of many magnitudes and both signs.
std::vector<double> spread_terms(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> coin(0, 1);
    std::vector<double> terms(n);
    // One standard deviation of the exponent is 6, so magnitudes commonly run from about 0.0025 to
    // 400 and plain floating-point sums would round differently for each order.
    for (double& t : terms) t = (coin(rng) ? 1.0 : -1.0) * std::exp(6.0 * normal(rng));
    return terms;
}

TEST(ExactSum, IsTheSameForAnyOrderAndAnyPartsOfItsTerms) {
    std::mt19937_64 rng(11);
    std::vector<double> terms = spread_terms(20000, rng);
    double largest = 0.0;
    // The scale has to be chosen after all terms have been seen, because a term larger than it was
    // made for turns the sum into NaN.
    for (double t : terms) raise_largest(largest, t);
    const double scale = exact_sum_scale(largest);
    ExactSum whole(scale);
    // The reference rounds as it goes, which the relative 1e-9 below allows for. The other part of
    // the tolerance is n times half a unit of the scaled sum: for a largest term of 1 the scale is
    // 2^61, and half a unit is 2^-62.
    long double reference = 0.0L;
    for (double t : terms) {
        whole.add(t);
        reference += t;
    }
    // Within n times a term's rounding of the sum of the exact terms.
    EXPECT_LE(std::fabs(whole.value() - static_cast<double>(reference)),
              static_cast<double>(terms.size()) * largest * 0x1p-62 + 1e-9 * std::fabs(whole.value()));
    for (int round = 0; round < 5; ++round) {
        std::shuffle(terms.begin(), terms.end(), rng);
        // Parts of random sizes, each summed alone, then added together.
        std::vector<std::size_t> cuts = {0, terms.size()};
        for (int c = 0; c < 6; ++c) cuts.push_back(std::uniform_int_distribution<std::size_t>(0, terms.size())(rng));
        // Once sorted, 0 and the number of terms sit at the ends, so the 8 cuts bound 7 adjacent
        // parts that hold each term exactly once. Equal cuts give an empty part, which must add
        // nothing.
        std::sort(cuts.begin(), cuts.end());
        ExactSum parts(scale);
        for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
            // Each part uses the scale of the whole, so that sums are merged in the same units.
            ExactSum part(scale);
            for (std::size_t i = cuts[p]; i < cuts[p + 1]; ++i) part.add(terms[i]);
            parts.add(part);
        }
        // Compared by bits, without a tolerance: whole was summed once, in the order before any
        // shuffle.
        EXPECT_TRUE(same_bits(parts.value(), whole.value())) << round;
    }
}

TEST(ExactSum, ScalesOfNoTermsAndOfNonFiniteTerms) {
    EXPECT_EQ(exact_sum_scale(0.0), 1.0);
    EXPECT_EQ(exact_sum_scale(1.0), 0x1p61);  // 1 < 2^1: the largest term stays below 2^62
    // 1e-300 lies below 2^-996, so the rule above would ask for 2^1058. That is beyond a double,
    // and the scale stops at 2^1023, the largest power of two it holds.
    EXPECT_EQ(exact_sum_scale(1e-300), 0x1p1023);
    for (const double bad : {test_data::kNaN, test_data::kInf}) {
        const double scale = exact_sum_scale(bad);
        // A scale of 0 marks terms that cannot be summed. The value is then NaN for an infinite
        // term too, and the finite term added later does not clear it.
        EXPECT_EQ(scale, 0.0);
        ExactSum sum(scale);
        sum.add(bad);
        sum.add(1.0);
        EXPECT_TRUE(std::isnan(sum.value()));
    }
    double largest = 0.0;
    // A plain "greater than" test is false for NaN, so it would skip the second term and end at 5.
    for (const double t : {1.0, test_data::kNaN, 5.0}) raise_largest(largest, t);
    EXPECT_TRUE(std::isnan(largest));  // a NaN term is not forgotten by later ones
    // A term beyond what its scale was made for cannot be held: NaN, also
    // once added to another sum.
    ExactSum over(exact_sum_scale(1.0));
    over.add(0.5);
    // At a scale of 2^61 this term would be about 2^94, far past the 2^62 that terms must stay
    // below. The 0.5 after it checks that the failure lasts.
    over.add(1e10);
    over.add(0.5);
    EXPECT_TRUE(std::isnan(over.value()));
    ExactSum fine(exact_sum_scale(1.0));
    fine.add(0.25);
    EXPECT_EQ(fine.value(), 0.25);
    fine.add(over);
    EXPECT_TRUE(std::isnan(fine.value()));
}

TEST(ExactLeaf, ValuesDoNotDependOnTheOrderOfTheRowsAndMatchTheFloatSums) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 3000;
    std::vector<double> y(n), labels(n), w(n);
    for (std::size_t r = 0; r < n; ++r) {
        y[r] = 100.0 * unit(rng) - 30.0;
        // Labels cycle through 0, 1 and 2, so each class has exactly 1000 of the 3000 rows.
        labels[r] = static_cast<double>(r % 3);
        w[r] = 0.1 + 3.0 * unit(rng);
    }
    const VectorView wv{w.data(), n};
    IndexList ascending(n);
    std::iota(ascending.begin(), ascending.end(), 0u);
    IndexList shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const bool regression : {true, false}) {
        SCOPED_TRACE(regression ? "regression" : "classification");
        QMVModel m(TreeParams{regression ? Task::regression : Task::classification,
                              regression ? Criterion::mse : Criterion::gini, 3, 2, 1, 0.0});
        if (!regression) m.classes_ = {0.0, 1.0, 2.0};
        const VectorView target{regression ? y.data() : labels.data(), n};
        // Without weights the three classes tie at 1000 rows each, so the leaves can only agree on
        // a label if the tie does not go to whichever row is listed first.
        for (const VectorView* weights : {static_cast<const VectorView*>(nullptr), &wv}) {
            const LeafScales largest = largest_leaf_terms(target, weights, ascending, 0, n, regression);
            // largest_leaf_terms returns the largest terms themselves, not scales, though the type
            // is the same; each must pass through exact_sum_scale before make_leaf can use it.
            const LeafScales scales{exact_sum_scale(largest.weight), exact_sum_scale(largest.target)};
            Node in_order, reordered, floats;
            in_order.indices = ascending;
            reordered.indices = shuffled;
            floats.indices = ascending;
            // Passing scales makes the leaf from exact sums, and both orders share one pair of
            // them. The third leaf leaves them out and serves as the floating-point yardstick, so
            // it is only compared within a tolerance.
            make_leaf(m, in_order, target, weights, &scales);
            make_leaf(m, reordered, target, weights, &scales);
            make_leaf(m, floats, target, weights);
            EXPECT_TRUE(same_bits(in_order.value, reordered.value));
            ASSERT_EQ(in_order.class_counts.size(), reordered.class_counts.size());
            for (std::size_t k = 0; k < in_order.class_counts.size(); ++k) {
                EXPECT_TRUE(same_bits(in_order.class_counts[k], reordered.class_counts[k]));
                EXPECT_NEAR(in_order.class_counts[k], floats.class_counts[k], 1e-12 * floats.class_counts[k]);
                if (!weights) {
                    EXPECT_EQ(in_order.class_counts[k], 1000.0);  // counts, exactly
                }
            }
            // The tolerance is relative, so a class label of 0 has to match exactly. Regression
            // targets run from -30 to 70, which keeps their mean near 20 and well away from zero.
            EXPECT_NEAR(in_order.value, floats.value, 1e-12 * std::fabs(floats.value));
        }
    }
}

}  // namespace
}  // namespace qmv
