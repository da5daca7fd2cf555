// Class weights from one tree's own draws.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "forest/class_balance.h"

namespace qmv {
namespace {

TEST(BalancedSampleWeights, EachDrawnClassWeighsTheSameInTotal) {
    const std::vector<double> classes{0, 1, 2};
    const std::vector<double> y{0, 0, 0, 1, 2, 7};
    const VectorView yv{y.data(), y.size()};
    // Draws: class 0 three times (row 0 twice), class 1 once, class 2 never.
    const IndexList rows{0, 0, 1, 3};
    const std::vector<double> w = balanced_sample_weights(classes, yv, nullptr, rows);
    const double n = 4, k = 2;
    EXPECT_EQ(w, (std::vector<double>{n / (k * 3), n / (k * 3), n / (k * 3), n / (k * 1)}));
    // Sample weights multiply; a label outside the classes weighs 0.
    const std::vector<double> sw{2, 1, 1, 3, 1, 1};
    const VectorView swv{sw.data(), sw.size()};
    const std::vector<double> weighted = balanced_sample_weights(classes, yv, &swv, {0, 3, 5});
    EXPECT_EQ(weighted, (std::vector<double>{2 * (3.0 / 2), 3 * (3.0 / 2), 0.0}));
}

// Counts stand for repeated draws: each row weighs the sum of its draws' weights.
TEST(BalancedSampleWeights, CountsWeighAsTheirRepeatedDraws) {
    const std::vector<double> classes{0, 1, 2};
    const std::vector<double> y{0, 1, 1, 2, 0, 1};
    const VectorView yv{y.data(), y.size()};
    const std::vector<double> sw{2, 1, 1, 3, 1, 0.5};
    const VectorView swv{sw.data(), sw.size()};
    const IndexList rows{0, 2, 3, 5};
    const std::vector<std::uint32_t> counts{2, 1, 3, 4};
    const IndexList draws{0, 0, 2, 3, 3, 3, 5, 5, 5, 5};
    for (const VectorView* weights : {static_cast<const VectorView*>(nullptr), &swv}) {
        const std::vector<double> per_draw = balanced_sample_weights(classes, yv, weights, draws);
        const std::vector<double> per_row = balanced_count_weights(classes, yv, weights, rows, counts);
        ASSERT_EQ(per_row.size(), 4u);
        std::size_t d = 0;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            double sum = 0.0;
            for (std::uint32_t c = 0; c < counts[j]; ++c) sum += per_draw[d++];
            EXPECT_DOUBLE_EQ(per_row[j], sum);
        }
    }
}

}  // namespace
}  // namespace qmv
