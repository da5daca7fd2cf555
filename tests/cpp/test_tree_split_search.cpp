#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "test_data.h"
#include "search/reference/exhaustive_search.h"

namespace qmv {
namespace {

using test_data::kInf;
using test_data::kNaN;

// A single-feature node over rows 0 .. n-1.
SplitCandidate split_one(const std::vector<double>& x, const std::vector<double>& y,
                         Criterion criterion, std::int32_t min_samples_leaf = 1,
                         const std::vector<double>* w = nullptr, std::int32_t min_samples_split = 2) {
    IndexList rows(x.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
    const MatrixView X{x.data(), x.size(), 1, true};
    const VectorView yv{y.data(), y.size()};
    VectorView wv;
    if (w) wv = VectorView{w->data(), w->size()};
    return find_node_split(X, yv, rows, 0, criterion, min_samples_split, min_samples_leaf,
                           w ? &wv : nullptr);
}

TEST(FindNodeSplit, HandComputedSplits) {
    SplitCandidate s = split_one({1.0, 2.0}, {0, 1}, Criterion::gini);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 1.5);
    EXPECT_EQ(s.improvement, 0.5);

    // mse: P = 25, the boundary 2.5 leaves two pure sides.
    s = split_one({1, 2, 3, 4}, {0, 0, 10, 10}, Criterion::mse);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 2.5);
    EXPECT_EQ(s.improvement, 25.0);

    // mae: P = 3; boundary 1.5 scores 1/3, boundary 2.5 scores 8/3.
    s = split_one({1, 2, 3}, {1, 2, 10}, Criterion::mae);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 2.5);
    EXPECT_DOUBLE_EQ(s.improvement, 8.0 / 3.0);
}

TEST(FindNodeSplit, InputOrderDoesNotMatter) {
    const SplitCandidate s = split_one({4, 1, 3, 2}, {10, 0, 10, 0}, Criterion::mse);
    EXPECT_EQ(s.threshold, 2.5);
    EXPECT_EQ(s.improvement, 25.0);
}

TEST(FindNodeSplit, NothingFound) {
    struct Case {
        std::vector<double> x, y;
        std::int32_t min_samples_leaf, min_samples_split;
    };
    const std::vector<Case> cases = {
        {{3, 3, 3}, {0, 1, 0}, 1, 2},        // constant feature
        {{1, 1, 2, 2}, {0, 1, 0, 1}, 3, 2},  // no boundary leaves 3 rows each side
        {{1, 2, 3}, {0, 1, 0}, 1, 4},        // fewer rows than min_samples_split
        {{}, {}, 1, 0},                      // no rows at all, even with min_samples_split 0
        {{kNaN, kNaN}, {0, 1}, 1, 2},        // NaN|NaN is no boundary any threshold realises
    };
    for (const Case& c : cases) {
        const SplitCandidate s = split_one(c.x, c.y, Criterion::gini, c.min_samples_leaf,
                                           nullptr, c.min_samples_split);
        EXPECT_FALSE(s.found) << c.x.size();
        EXPECT_EQ(s.threshold, 0.0);
        EXPECT_EQ(s.improvement, 0.0);
    }
}

TEST(FindNodeSplit, EmptyRowListIsNotFoundForEveryCriterion) {
    for (Criterion c : {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae})
        EXPECT_FALSE(split_one({}, {}, c, 0, nullptr, 0).found);
}

TEST(FindNodeSplit, EqualImprovementsKeepTheLowerThreshold) {
    // Both boundaries score 4/9 - 1/3; the first one met wins.
    const SplitCandidate s = split_one({1, 2, 3}, {0, 1, 0}, Criterion::gini);
    EXPECT_EQ(s.threshold, 1.5);
}

TEST(FindNodeSplit, FirstCandidateIsTakenEvenWithZeroImprovement) {
    const SplitCandidate s = split_one({1, 2, 3, 4}, {0, 1, 0, 1}, Criterion::gini, 2);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 2.5);
    EXPECT_EQ(s.improvement, 0.0);
}

TEST(FindNodeSplit, NegativeImprovementIsStillFound) {
    // A negative weight drives the node's gini to 1 - 4 - 1 = -4 while both
    // sides score 0: the only candidate improves by -4 and is still taken.
    const std::vector<double> w = {1.0, -0.5};
    const SplitCandidate s = split_one({1, 2}, {0, 1}, Criterion::gini, 1, &w);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 1.5);
    EXPECT_EQ(s.improvement, -4.0);
}

TEST(FindNodeSplit, ZeroWeightRowStillBoundsTheThreshold) {
    const std::vector<double> w = {1.0, 0.0};
    const SplitCandidate s = split_one({1, 5}, {0, 1}, Criterion::gini, 1, &w);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 3.0);
    EXPECT_EQ(s.improvement, 0.0);
}

TEST(FindNodeSplit, AllWeightZeroNeverSplits) {
    const std::vector<double> w = {0.0, 0.0, 0.0};
    for (Criterion c : {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae})
        EXPECT_FALSE(split_one({1, 2, 3}, {0, 1, 0}, c, 1, &w).found);
}

TEST(FindNodeSplit, UnknownCriterionValueScoresAsMae) {
    const SplitCandidate s = split_one({1, 2, 3}, {1, 2, 10}, static_cast<Criterion>(7));
    EXPECT_EQ(s.threshold, 2.5);
    EXPECT_DOUBLE_EQ(s.improvement, 8.0 / 3.0);
}

// A midpoint that rounds onto the upper value (or beyond it) would send the
// upper row left although it was scored on the right; the lower value is used.
// One that overflows to -inf would send every row right.
TEST(FindNodeSplit, ThresholdStaysInsideItsInterval) {
    struct Case {
        double lo, hi, threshold;
    };
    const double a = 1.0 + std::ldexp(1.0, -52), b = 1.0 + std::ldexp(1.0, -51);
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<Case> cases = {
        {a, b, a},
        {1e308, 1.5e308, 1.25e308},     // the sum overflows: halves are added
        {-1.5e308, -1e308, -1.25e308},  // ... on either side of zero
        {-1.7e308, -1.5e308, -1.6e308},
        {-1.7e308, 1.7e308, 0.0},
        {-kInf, kInf, -kInf},     // the sum is NaN
        {1.0, kInf, 1.0},
        {-kInf, 1.0, -kInf},
        {tiny, 2 * tiny, tiny},   // halving rounds up to the upper value
        {1.0, 2.0, 1.5},          // ordinary midpoints are unchanged
    };
    for (const Case& c : cases) {
        const SplitCandidate s = split_one({c.hi, c.lo}, {1, 0}, Criterion::gini);
        ASSERT_TRUE(s.found) << c.lo;
        EXPECT_EQ(s.threshold, c.threshold) << c.lo << " " << c.hi;
        EXPECT_TRUE(c.lo <= s.threshold && s.threshold < c.hi);
        EXPECT_EQ(boundary_threshold(c.lo, c.hi), c.threshold);
    }
}

TEST(FindNodeSplit, NanSortsLastAndOnlyTheBoundaryBeforeItCounts) {
    // 1 | NaN is a candidate (threshold 1, NaN goes right); NaN | NaN would
    // score better (4/9 against 1/9) but no threshold can realise it.
    SplitCandidate s = split_one({kNaN, 1.0, kNaN}, {0, 0, 1}, Criterion::gini);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 1.0);
    EXPECT_NEAR(s.improvement, 1.0 / 9.0, 1e-15);

    s = split_one({1.0, kNaN}, {0, 1}, Criterion::mse);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.threshold, 1.0);
    EXPECT_EQ(s.improvement, 0.25);
}

TEST(FindNodeSplit, NanTargetsGiveNoRegressionSplitAndAWellFormedClassSplit) {
    // A NaN target makes the variance and the median NaN, and a NaN
    // improvement never beats anything: no split. The class criteria count
    // labels, so they may split, but only between two of the columns' values.
    for (Criterion c : {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae}) {
        SCOPED_TRACE(static_cast<int>(c));
        const SplitCandidate s = split_one({1, 2, 3, 4}, {kNaN, 1, kNaN, 2}, c);
        if (c == Criterion::mse || c == Criterion::mae) {
            EXPECT_FALSE(s.found);
            continue;
        }
        if (!s.found) continue;
        EXPECT_TRUE(s.threshold == 1.5 || s.threshold == 2.5 || s.threshold == 3.5) << s.threshold;
        EXPECT_TRUE(std::isfinite(s.improvement));
        EXPECT_GT(s.improvement, 0.0);
    }
}

// ---------------------------------------------------------------------------
// Differential test against an independent brute-force enumeration.

using test_data::Data;

// Impurity of a set computed directly: classes through an ordered map,
// variance around the mean, mae around a median found by its own walk.
double brute_impurity(const std::vector<std::pair<double, double>>& yw, Criterion c) {
    double W = 0.0;
    for (auto [y, w] : yw) W += w;
    if (W <= 0.0) return 0.0;
    if (c == Criterion::gini || c == Criterion::entropy) {
        std::map<double, double> cls;
        for (auto [y, w] : yw) cls[y] += w;
        double acc = 0.0;
        for (auto [label, cw] : cls) {
            const double p = cw / W;
            acc += c == Criterion::gini ? p * p : p * std::log2(p + 1e-10);
        }
        return c == Criterion::gini ? 1.0 - acc : -acc;
    }
    if (c == Criterion::mse) {
        double mean = 0.0;
        for (auto [y, w] : yw) mean += w * y;
        mean /= W;
        double v = 0.0;
        for (auto [y, w] : yw) v += w * (y - mean) * (y - mean);
        return v / W;
    }
    auto sorted = yw;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.back().first, run = 0.0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        run += sorted[i].second;
        if (run > W / 2) {
            median = sorted[i].first;
            break;
        }
        if (run == W / 2) {
            median = i + 1 < sorted.size() ? (sorted[i].first + sorted[i + 1].first) / 2 : sorted[i].first;
            break;
        }
    }
    double dev = 0.0;
    for (auto [y, w] : yw) dev += std::abs(y - median) * w;
    return dev / W;
}

struct BruteCandidate {
    double upper_of_left;  // largest value sent left
    double improvement;
};

// Every boundary between distinct values of the node on feature f, scored
// from its left and right sets.
std::vector<BruteCandidate> brute_candidates(const Data& d, const IndexList& rows, std::size_t f,
                                             Criterion c, int mss, int msl) {
    std::vector<BruteCandidate> out;
    if (rows.empty() || static_cast<int>(rows.size()) < mss) return out;
    std::vector<double> values;
    for (auto r : rows) values.push_back(d.x[r * d.cols + f]);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<std::pair<double, double>> all;
    for (auto r : rows) all.push_back({d.y[r], d.w[r]});
    const double P = brute_impurity(all, c);
    double W = 0.0;
    for (auto [y, w] : all) W += w;
    for (std::size_t j = 0; j + 1 < values.size(); ++j) {
        std::vector<std::pair<double, double>> left, right;
        for (auto r : rows)
            (d.x[r * d.cols + f] <= values[j] ? left : right).push_back({d.y[r], d.w[r]});
        if (static_cast<int>(left.size()) < msl || static_cast<int>(right.size()) < msl) continue;
        double lw = 0.0;
        for (auto [y, w] : left) lw += w;
        const double imp =
            P - (lw / W * brute_impurity(left, c) + (W - lw) / W * brute_impurity(right, c));
        if (!std::isnan(imp)) out.push_back({values[j], imp});
    }
    return out;
}

constexpr double kTol = 1e-9;

// The search's answer agrees with the enumeration: same found-ness, an
// improvement equal to the best one, no earlier candidate clearly better, and
// a threshold that sends exactly the candidate's left set left.
void expect_matches(const SplitCandidate& s, const std::vector<BruteCandidate>& cands,
                    const Data& d, const IndexList& rows, std::size_t f) {
    ASSERT_EQ(s.found, !cands.empty());
    if (!s.found) return;
    double best = -kInf;
    for (const auto& c : cands) best = std::max(best, c.improvement);
    EXPECT_NEAR(s.improvement, best, kTol);
    const BruteCandidate* chosen = nullptr;
    for (const auto& c : cands) {
        if (c.upper_of_left <= s.threshold) {
            // Candidates left of the chosen one may only tie with it.
            EXPECT_LT(c.improvement, s.improvement + kTol);
            chosen = &c;
        }
    }
    ASSERT_NE(chosen, nullptr);
    EXPECT_NEAR(chosen->improvement, s.improvement, kTol);
    for (auto r : rows) {
        const double v = d.x[r * d.cols + f];
        EXPECT_EQ(v <= s.threshold, v <= chosen->upper_of_left);
    }
}

Data random_data(std::mt19937_64& rng, Criterion c) {
    Data d;
    d.rows = 1 + rng() % 14;
    d.cols = 1 + rng() % 3;
    d.weighted = rng() % 2;
    std::uniform_int_distribution<int> small(0, 4);
    for (std::size_t i = 0; i < d.rows * d.cols; ++i) d.x.push_back(small(rng) * 0.5 - 1.0);
    for (std::size_t i = 0; i < d.rows; ++i) {
        if (c == Criterion::gini || c == Criterion::entropy)
            d.y.push_back(static_cast<double>(rng() % 3));
        else
            d.y.push_back(std::uniform_real_distribution<double>(-5, 5)(rng));
        d.w.push_back(d.weighted ? static_cast<double>(rng() % 4) * 0.5 : 1.0);  // zeros included
    }
    return d;
}

TEST(FindNodeSplitDifferential, MatchesBruteForceOnRandomNodes) {
    std::mt19937_64 rng(20261218);
    for (Criterion c : {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae}) {
        for (int trial = 0; trial < 400; ++trial) {
            const Data d = random_data(rng, c);
            IndexList rows;
            for (std::uint32_t r = 0; r < d.rows; ++r)
                if (rng() % 4) rows.push_back(r);
            const int mss = static_cast<int>(rng() % 5), msl = static_cast<int>(rng() % 4);
            const VectorView wv{d.w.data(), d.w.size()};
            for (std::size_t f = 0; f < d.cols; ++f) {
                SCOPED_TRACE(testing::Message() << "criterion " << static_cast<int>(c) << " trial "
                                                << trial << " feature " << f);
                const SplitCandidate s = find_node_split(d.X(), d.Y(), rows, f, c, mss, msl,
                                                         d.weighted ? &wv : nullptr);
                expect_matches(s, brute_candidates(d, rows, f, c, mss, msl), d, rows, f);
            }
        }
    }
}

TEST(FindLevelSplitDifferential, MatchesBruteForceOverSeveralNodes) {
    std::mt19937_64 rng(7);
    for (Criterion c : {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae}) {
        for (int trial = 0; trial < 300; ++trial) {
            const Data d = random_data(rng, c);
            const int mss = static_cast<int>(rng() % 4), msl = static_cast<int>(1 + rng() % 2);
            QMVModel m(TreeParams{Task::regression, c, 3, mss, msl, 0.0});
            m.n_features = d.cols;
            // Two or three disjoint ascending row lists.
            const std::size_t n_nodes = 2 + rng() % 2;
            std::vector<std::unique_ptr<Node>> owned(n_nodes);
            std::vector<Node*> nodes;
            for (auto& n : owned) {
                n = std::make_unique<Node>();
                nodes.push_back(n.get());
            }
            for (std::uint32_t r = 0; r < d.rows; ++r) owned[rng() % n_nodes]->indices.push_back(r);
            const VectorView wv{d.w.data(), d.w.size()};
            const LevelSplit s = find_level_split(m, d.X(), d.Y(), d.weighted ? &wv : nullptr, nodes);

            SCOPED_TRACE(testing::Message() << "criterion " << static_cast<int>(c) << " trial " << trial);
            std::vector<double> sums(d.cols, -kInf);
            for (std::size_t f = 0; f < d.cols; ++f) {
                double sum = 0.0;
                bool any = false;
                for (Node* n : nodes) {
                    const auto cands = brute_candidates(d, n->indices, f, c, mss, msl);
                    double best = -kInf;
                    for (const auto& cand : cands) best = std::max(best, cand.improvement);
                    if (!cands.empty()) {
                        sum += best;
                        any = true;
                    }
                }
                if (any) sums[f] = sum;
            }
            const double best_sum = *std::max_element(sums.begin(), sums.end());
            if (best_sum == -kInf) {
                EXPECT_EQ(s.feature, -1);
                EXPECT_EQ(s.improvement, -kInf);
                EXPECT_TRUE(s.thresholds.empty());
                continue;
            }
            ASSERT_GE(s.feature, 0);
            const auto f = static_cast<std::size_t>(s.feature);
            EXPECT_NEAR(s.improvement, best_sum, kTol);
            for (std::size_t g = 0; g < f; ++g) EXPECT_LT(sums[g], s.improvement + kTol);
            for (Node* n : nodes) {
                const auto cands = brute_candidates(d, n->indices, f, c, mss, msl);
                const auto it = s.thresholds.find(n);
                ASSERT_EQ(it != s.thresholds.end(), !cands.empty());
                if (it == s.thresholds.end()) continue;
                const SplitCandidate one{true, it->second,
                                         find_node_split(d.X(), d.Y(), n->indices, f, c, mss, msl,
                                                         d.weighted ? &wv : nullptr)
                                             .improvement};
                expect_matches(one, cands, d, n->indices, f);
            }
        }
    }
}

// Hand-made levels: the chosen feature, its summed improvement, each node's
// threshold (NaN: the node is not split), and that no other feature's sum
// over the level's nodes beats it (a lower feature wins a tie).
TEST(FindLevelSplit, ChoosesTheFeatureWithTheBestSumOverTheLevel) {
    struct Case {
        const char* name;
        std::uint64_t cols;
        std::vector<double> x;  // row-major
        std::vector<double> y;
        std::vector<IndexList> nodes;
        std::int32_t feature;
        double improvement;
        std::vector<double> thresholds;  // per node
    };
    // clang-format off: one case a line or two
    const Case cases[] = {
        // Feature 0 separates each node perfectly (0.5 each), feature 1 only
        // one node (0.5): feature 0 wins with 1.0 and its own thresholds.
        {"sums_over_nodes_and_keeps_each_threshold", 2, {1, 7, 2, 7, 10, 1, 20, 2}, {0, 1, 0, 1},
         {{0, 1}, {2, 3}}, 0, 1.0, {1.5, 15.0}},
        // Both columns are the same; node b is constant on both.
        {"equal_sums_keep_the_lower_feature", 2, {1, 1, 2, 2, 5, 5, 5, 5}, {0, 1, 0, 1},
         {{0, 1}, {2, 3}}, 0, 0.5, {1.5, kNaN}},
        {"no_feature_splits_anything", 1, {3, 3, 3}, {0, 1, 0}, {{0, 1, 2}}, -1, -kInf, {kNaN}},
        {"no_columns_at_all", 0, {}, {0, 1, 0}, {{0, 1, 2}}, -1, -kInf, {kNaN}},
        // Feature 0 splits both nodes but only by a little (1/9 each);
        // feature 1 splits only node a, perfectly (4/9).
        {"a_single_strong_node_beats_two_weak_ones", 2, {1, 1, 2, 9, 3, 2, 1, 4, 2, 4, 3, 4}, {0, 1, 0, 1, 0, 1},
         {{0, 1, 2}, {3, 4, 5}}, 1, 4.0 / 9.0, {5.5, kNaN}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMVModel m(TreeParams{Task::classification, Criterion::gini, 3, 2, 1, 0.0});
        m.n_features = c.cols;
        std::vector<Node> owned(c.nodes.size());
        std::vector<Node*> nodes;
        for (std::size_t i = 0; i < owned.size(); ++i) {
            owned[i].indices = c.nodes[i];
            nodes.push_back(&owned[i]);
        }
        const MatrixView X{c.x.data(), c.y.size(), c.cols, true};
        const VectorView yv{c.y.data(), c.y.size()};
        const LevelSplit s = find_level_split(m, X, yv, nullptr, nodes);
        EXPECT_EQ(s.feature, c.feature);
        EXPECT_DOUBLE_EQ(s.improvement, c.improvement);
        for (std::size_t i = 0; i < owned.size(); ++i) {
            const auto it = s.thresholds.find(&owned[i]);
            if (std::isnan(c.thresholds[i])) {
                EXPECT_EQ(it, s.thresholds.end()) << "node " << i;
            } else {
                ASSERT_NE(it, s.thresholds.end()) << "node " << i;
                EXPECT_EQ(it->second, c.thresholds[i]) << "node " << i;
            }
        }
        for (std::uint64_t f = 0; f < c.cols; ++f) {
            double sum = 0.0;
            bool any = false;
            for (const Node& n : owned) {
                const SplitCandidate one = find_node_split(X, yv, n.indices, f, Criterion::gini, 2, 1, nullptr);
                if (!one.found) continue;
                sum += one.improvement;
                any = true;
            }
            if (static_cast<std::int32_t>(f) == s.feature) {
                EXPECT_EQ(sum, s.improvement) << "feature " << f;
            } else if (any) {
                EXPECT_TRUE(sum < s.improvement || (sum == s.improvement && static_cast<std::int32_t>(f) > s.feature))
                    << "feature " << f << " sums " << sum;
            }
        }
    }
}

}  // namespace
}  // namespace qmv
