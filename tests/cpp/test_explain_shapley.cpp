// Contributions of hand-built trees against their definition: Shapley
// values of the game whose worth for a set of known features is the tree's
// expectation with the others unknown, averaged over each such split by
// its sides' training weight (half each below a node of no weight),
// enumerated over every subset. Both walks, on trees that split a feature
// again further down, leave leaves above the last depth, send NaN either
// way, hold nodes no weight reached, or split one depth on several features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "explain/contributions.h"
#include "explain/gauss_legendre.h"
#include "explain/level_shap.h"
#include "explain/shap_trees.h"
#include "predict/tree_arrays.h"
#include "tree/model.h"

namespace qmv {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<Node> leaf(std::vector<double> counts) {
    auto n = std::make_unique<Node>();
    n->class_counts = std::move(counts);
    n->is_terminal = true;
    return n;
}

std::unique_ptr<Node> split(std::int32_t feature, double threshold, bool nan_left, std::unique_ptr<Node> left,
                            std::unique_ptr<Node> right) {
    auto n = std::make_unique<Node>();
    n->has_split = true;
    n->split_feature = feature;
    n->split_threshold = threshold;
    n->missing_left = nan_left;
    n->left = std::move(left);
    n->right = std::move(right);
    return n;
}

QMVModel classifier(std::unique_ptr<Node> root, std::size_t classes, std::uint64_t features) {
    QMVModel m{TreeParams{}};
    m.params.task = Task::classification;
    for (std::size_t k = 0; k < classes; ++k) m.classes_.push_back(static_cast<double>(k));
    m.n_features = features;
    m.root = std::move(root);
    return m;
}

// Depths split on features 0, 1, 0: feature 0 again at depth 2, leaves at
// depths 2 and 3, NaN left at one split; feature 2 is never split on.
QMVModel repeated_feature() {
    return classifier(split(0, 0.0, false,
                            split(1, 1.0, true, split(0, -1.0, false, leaf({3, 1}), leaf({0, 2})), leaf({1, 1})),
                            split(1, -0.5, false, leaf({0, 4}), split(0, 2.0, true, leaf({2, 0}), leaf({1, 3})))),
                      2, 3);
}

// Depth 1 splits on features 1 and 2: not level-wise.
QMVModel mixed_depths() {
    return classifier(split(0, 0.5, true, split(1, 0.0, false, leaf({1, 3, 0}), leaf({2, 0, 1})),
                            split(2, -1.0, false, split(1, 1.5, true, leaf({0, 1, 4}), leaf({3, 3, 0})),
                                  leaf({0, 0, 2}))),
                      3, 3);
}

// The right subtree below the root has no weight at all, one of its splits
// and the leaves below it included.
QMVModel weightless_side() {
    return classifier(split(0, 0.0, false, split(1, 0.0, false, leaf({2, 1}), leaf({0, 3})),
                            split(1, 1.0, false, leaf({0, 0}), leaf({0, 0}))),
                      2, 2);
}

// What the tree gives with the features of `known` (a bit per feature)
// known and the others averaged over, from the flat arrays themselves.
double worth(const TreeArrays& a, std::int64_t node, const double* x, std::uint32_t known, std::uint64_t k) {
    const auto i = static_cast<std::size_t>(node);
    if (a.children_left[i] < 0 && a.value_width == 1) return a.value[i];  // regression
    if (a.children_left[i] < 0) {
        double sum = 0.0;
        for (std::uint64_t c = 0; c < a.value_width; ++c) sum += a.value[i * a.value_width + c];
        return sum > 0.0 ? a.value[i * a.value_width + k] / sum : 0.0;
    }
    const std::int64_t l = a.children_left[i], r = a.children_right[i];
    const auto f = static_cast<std::uint32_t>(a.feature[i]);
    if (known & (1u << f)) {
        const double v = x[f];
        const bool left = v <= a.threshold[i] || (a.missing_go_to_left[i] && std::isnan(v));
        return worth(a, left ? l : r, x, known, k);
    }
    const double cover = a.weighted_n_node_samples[i];
    const double wl = cover > 0.0 ? a.weighted_n_node_samples[static_cast<std::size_t>(l)] / cover : 0.5;
    const double wr = cover > 0.0 ? a.weighted_n_node_samples[static_cast<std::size_t>(r)] / cover : 0.5;
    return wl * worth(a, l, x, known, k) + wr * worth(a, r, x, known, k);
}

// Shapley values by enumeration: features x outputs, then the expected value per output.
std::vector<double> by_definition(const TreeArrays& a, std::uint64_t features, const double* x) {
    const std::uint64_t K = a.value_width;
    std::vector<double> phi((features + 1) * K, 0.0);
    std::vector<double> factorial(features + 1, 1.0);
    for (std::uint64_t i = 1; i <= features; ++i) factorial[i] = factorial[i - 1] * static_cast<double>(i);
    for (std::uint64_t k = 0; k < K; ++k) {
        for (std::uint64_t f = 0; f < features; ++f)
            for (std::uint32_t s = 0; s < (1u << features); ++s) {
                if (s & (1u << f)) continue;
                const auto size = static_cast<std::uint64_t>(__builtin_popcount(s));
                const double weight = factorial[size] * factorial[features - size - 1] / factorial[features];
                phi[f * K + k] += weight * (worth(a, 0, x, s | (1u << f), k) - worth(a, 0, x, s, k));
            }
        phi[features * K + k] = worth(a, 0, x, 0, k);
    }
    return phi;
}

// Rows of values on, around and away from the thresholds, and NaN.
std::vector<double> rows_for(std::uint64_t features, std::uint64_t rows) {
    const double pool[] = {-2.0, -1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0, kNaN};
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> pick(0, 10);
    std::vector<double> x(rows * features);
    for (double& v : x) v = pool[pick(rng)];
    return x;
}

struct Case {
    std::string name;
    QMVModel (*make)();
    bool level_wise;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ShapleyCases : public ::testing::TestWithParam<Case> {};

TEST_P(ShapleyCases, BothWalksGiveTheShapleyValuesOfTheCoverWeightedGame) {
    const QMVModel model = GetParam().make();
    const TreeArrays arrays = tree_arrays(model)[0];
    const ShapModel explained = shap_model(model);
    ASSERT_EQ(level_wise(explained.trees[0]), GetParam().level_wise);
    const std::uint64_t F = model.n_features, K = model.n_classes(), rows = 60;
    const std::vector<double> x = rows_for(F, rows);
    const MatrixView X{x.data(), rows, F, true};
    for (const ShapWalk walk : {ShapWalk::level, ShapWalk::paths}) {
        std::vector<double> out(rows * (F + 1) * K, kNaN);
        ExplainRun run;
        run.walk = walk;
        contributions_into(explained, X, run, out.data());
        const std::vector<std::vector<double>> proba = model.predict_proba(X);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::vector<double> expected = by_definition(arrays, F, x.data() + r * F);
            const double* got = out.data() + r * (F + 1) * K;
            for (std::size_t j = 0; j < expected.size(); ++j)
                EXPECT_NEAR(got[j], expected[j], 1e-12) << "row " << r << " entry " << j;
            // The values and the expected value add up to the probabilities.
            for (std::uint64_t k = 0; k < K; ++k) {
                double sum = 0.0;
                for (std::uint64_t f = 0; f <= F; ++f) sum += got[f * K + k];
                EXPECT_NEAR(sum, proba[r][k], 1e-12);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, ShapleyCases,
                         ::testing::Values(Case{"repeated_feature", repeated_feature, true},
                                           Case{"mixed_depths", mixed_depths, false},
                                           Case{"weightless_side", weightless_side, true}),
                         [](const auto& info) { return info.param.name; });

// A regression tree's arrays with covers of their own: below the root's
// right side, a split that no weight reached over leaves of nonzero values.
TEST(ShapTrees, ASplitOfNoWeightHandsEachSideHalf) {
    TreeArrays a;
    a.children_left = {1, -1, 3, 4, -1, -1, -1};
    a.children_right = {2, -1, 6, 5, -1, -1, -1};
    a.feature = {0, -2, 1, 2, -2, -2, -2};
    a.threshold = {0.0, -2.0, 0.5, 1.0, -2.0, -2.0, -2.0};
    a.missing_go_to_left = {0, 0, 1, 0, 0, 0, 0};
    a.value = {0.0, 1.0, 0.0, 0.0, 5.0, -3.0, 2.0};
    a.weighted_n_node_samples = {4.0, 2.0, 2.0, 0.0, 0.0, 0.0, 2.0};
    a.depth = {0, 1, 1, 2, 3, 3, 2};
    a.n_node_samples.assign(7, -1);
    ShapModel m;
    m.n_features = 3;
    m.trees.push_back(shap_tree(a, false, 0, 3));
    m.expected = tree_expectation(m.trees[0]);
    EXPECT_EQ(m.expected[0], 0.5 * 1.0 + 0.5 * 2.0);
    ASSERT_TRUE(level_wise(m.trees[0]));
    const std::uint64_t rows = 40;
    const std::vector<double> x = rows_for(3, rows);
    for (const ShapWalk walk : {ShapWalk::level, ShapWalk::paths}) {
        std::vector<double> out(rows * 4, kNaN);
        ExplainRun run;
        run.walk = walk;
        contributions_into(m, MatrixView{x.data(), rows, 3, true}, run, out.data());
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::vector<double> expected = by_definition(a, 3, x.data() + r * 3);
            for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(out[r * 4 + j], expected[j], 1e-12) << r << ", " << j;
        }
    }
}

TEST(ShapTrees, ANeverSplitFeatureGetsNothingAndTheExpectedValueIsTheCoverWeightedMean) {
    const QMVModel model = repeated_feature();
    const ShapModel explained = shap_model(model);
    // Covers: the root 18; leaves 4, 2, 2 on the left, 4, 2, 4 on the right.
    EXPECT_NEAR(explained.expected[1], (1.0 + 2.0 + 1.0 + 4.0 + 0.0 + 3.0) / 18.0, 1e-15);
    const std::vector<double> x = rows_for(3, 30);
    std::vector<double> out(30 * 4 * 2);
    contributions_into(explained, MatrixView{x.data(), 30, 3, true}, ExplainRun{}, out.data());
    for (std::uint64_t r = 0; r < 30; ++r)
        for (std::uint64_t k = 0; k < 2; ++k) EXPECT_EQ(out[r * 8 + 2 * 2 + k], 0.0);
}

TEST(ShapTrees, RefusesTreesWithoutCoversAndSplitsPastTheColumns) {
    TreeArrays a = tree_arrays(repeated_feature())[0];
    EXPECT_NO_THROW(shap_tree(a, true, 0, 3));
    EXPECT_THROW(shap_tree(a, true, 0, 1), std::invalid_argument);  // feature 1 read
    a.weighted_n_node_samples[4] = kNaN;
    EXPECT_THROW(shap_tree(a, true, 0, 3), std::invalid_argument);
    a.weighted_n_node_samples[4] = -1.0;
    EXPECT_THROW(shap_tree(a, true, 0, 3), std::invalid_argument);

    QMVModel unfitted{TreeParams{}};
    EXPECT_THROW(shap_model(unfitted), std::invalid_argument);
    const ShapModel explained = shap_model(repeated_feature());
    std::vector<double> x(2 * 2, 0.0), out(2 * 4 * 2);
    EXPECT_THROW(contributions_into(explained, MatrixView{x.data(), 2, 2, true}, ExplainRun{}, out.data()),
                 std::invalid_argument);
}

TEST(GaussLegendre, IntegratesEveryPolynomialUpToDegreeTwiceThePointsLessOne) {
    for (std::uint32_t m : {1u, 2u, 3u, 5u, 8u, 13u, 40u}) {
        const QuadratureRule rule = gauss_legendre(m);
        ASSERT_EQ(rule.size(), m);
        for (std::uint32_t p = 0; p < m; ++p) {
            EXPECT_GT(rule.t[p], 0.0);
            EXPECT_LT(rule.t[p], 1.0);
            EXPECT_GT(rule.w[p], 0.0);
        }
        // s^j (1 - s)^(n - j) for n = 2m - 1 integrates to j! (n - j)! / (n + 1)!,
        // the Shapley weights the walk needs.
        const std::uint32_t n = 2 * m - 1;
        for (std::uint32_t j = 0; j <= n; ++j) {
            double sum = 0.0;
            for (std::uint32_t p = 0; p < m; ++p)
                sum += rule.w[p] * std::pow(rule.t[p], j) * std::pow(1.0 - rule.t[p], n - j);
            const double exact = std::exp(std::lgamma(j + 1.0) + std::lgamma(n - j + 1.0) - std::lgamma(n + 2.0));
            EXPECT_NEAR(sum / exact, 1.0, 1e-12) << m << " points, s^" << j;
        }
    }
    EXPECT_THROW(gauss_legendre(0), std::invalid_argument);
}

}  // namespace
}  // namespace qmv
