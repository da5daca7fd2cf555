// What a forest computes from its fitted trees: feature importances, tree
// probabilities spread onto the forest's classes, and out-of-bag scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "data/sampling.h"
#include "forest/forest_scores.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "parallel/thread_pool.h"
#include "predict/compiled.h"
#include "tree/model.h"

namespace qmv {
namespace {

QMVModel tree_with(std::map<std::int32_t, std::int32_t> features,
                   std::map<std::int32_t, double> improvements) {
    QMVModel t(TreeParams{});
    t.depth_features_ = std::move(features);
    t.depth_improvements_ = std::move(improvements);
    return t;
}

// ---- Feature importances ----

TEST(FeatureImportances, TwoTreeExampleNormalisesPerTreeThenOverall) {
    // Tree 0 uses training columns {0, 2}: depth 0 on its column 1 (= 2),
    // depth 1 on its column 0 (= 0). Tree 1 made no split but counts in T.
    std::vector<QMVModel> trees;
    trees.push_back(tree_with({{0, 1}, {1, 0}}, {{0, 0.3}, {1, 0.1}}));
    trees.push_back(tree_with({}, {}));
    const std::vector<IndexList> cols{{0, 2}, {0, 1, 2}};

    const auto mean = mean_tree_importances(trees, cols, 3);
    ASSERT_EQ(mean.size(), 3u);
    EXPECT_NEAR(mean[0], 0.125, 1e-15);
    EXPECT_EQ(mean[1], 0.0);
    EXPECT_NEAR(mean[2], 0.375, 1e-15);

    const auto imp = compute_feature_importances(trees, cols, 3);
    ASSERT_EQ(imp.size(), 3u);
    EXPECT_NEAR(imp[0], 0.25, 1e-15);
    EXPECT_EQ(imp[1], 0.0);
    EXPECT_NEAR(imp[2], 0.75, 1e-15);
}

TEST(FeatureImportances, EveryTreeCountsInTheMeanWithWeightOne) {
    // Three unsplit trees and one split tree: the mean is a quarter of the
    // split tree's normalised improvements, whatever their scale.
    std::vector<QMVModel> trees;
    trees.push_back(tree_with({{0, 1}, {1, 0}}, {{0, 30.0}, {1, 10.0}}));
    for (int i = 0; i < 3; ++i) trees.push_back(tree_with({}, {}));
    const std::vector<IndexList> cols{{0, 2}, {0}, {1}, {2}};
    const auto mean = mean_tree_importances(trees, cols, 3);
    EXPECT_NEAR(mean[0], 0.0625, 1e-15);
    EXPECT_EQ(mean[1], 0.0);
    EXPECT_NEAR(mean[2], 0.1875, 1e-15);
    const auto imp = compute_feature_importances(trees, cols, 3);
    EXPECT_NEAR(imp[0], 0.25, 1e-15);
    EXPECT_NEAR(imp[2], 0.75, 1e-15);
}

TEST(FeatureImportances, ColumnUsedAtSeveralDepthsCollectsAll) {
    std::vector<QMVModel> trees;
    trees.push_back(tree_with({{0, 0}, {1, 1}, {2, 0}}, {{0, 0.2}, {1, 0.4}, {2, 0.2}}));
    const auto imp = compute_feature_importances(trees, {{3, 1}}, 4);
    EXPECT_EQ(imp[0], 0.0);
    EXPECT_EQ(imp[2], 0.0);
    EXPECT_NEAR(imp[3], 0.5, 1e-15);
    EXPECT_NEAR(imp[1], 0.5, 1e-15);
}

TEST(FeatureImportances, NoContributingTreeGivesZerosWithoutDividingByZero) {
    struct Case {
        const char* name;
        std::vector<QMVModel> trees;
    };
    std::vector<Case> cases;
    cases.push_back({"no trees", {}});
    cases.push_back({"unsplit trees", {}});
    cases.back().trees.push_back(tree_with({}, {}));
    cases.back().trees.push_back(tree_with({}, {}));
    cases.push_back({"zero and negative totals", {}});
    cases.back().trees.push_back(tree_with({{0, 0}}, {{0, 0.0}}));
    cases.back().trees.push_back(tree_with({{0, 0}, {1, 1}}, {{0, 0.1}, {1, -0.3}}));
    for (auto& c : cases) {
        std::vector<IndexList> cols(c.trees.size(), IndexList{0, 1});
        const auto imp = compute_feature_importances(c.trees, cols, 2);
        EXPECT_EQ(imp, (std::vector<double>{0.0, 0.0})) << c.name;
    }
}

TEST(FeatureImportances, RefusesFeaturesOutsideTheColumnList) {
    std::vector<QMVModel> trees;
    trees.push_back(tree_with({{0, 2}}, {{0, 1.0}}));
    EXPECT_THROW(compute_feature_importances(trees, {{0, 1}}, 3), std::out_of_range);
    EXPECT_THROW(compute_feature_importances(trees, {{0, 1, 5}}, 3), std::out_of_range);
    EXPECT_THROW(compute_feature_importances(trees, {}, 3), std::invalid_argument);
    // A feature without an improvement entry breaks the maps' shared keys.
    std::vector<QMVModel> broken;
    broken.push_back(tree_with({{0, 0}}, {{1, 1.0}}));
    EXPECT_THROW(compute_feature_importances(broken, {{0}}, 1), std::out_of_range);
}

// ---- Tree probabilities on the forest's classes ----

TEST(AlignProbabilities, SpreadsTreeColumnsOntoForestLabels) {
    EXPECT_EQ(align_probabilities({0.0, 2.0}, {0.25, 0.75}, {0.0, 1.0, 2.0}),
              (std::vector<double>{0.25, 0.0, 0.75}));
    // A tree with every forest class maps column k to column k.
    EXPECT_EQ(align_probabilities({-1.0, 3.5}, {0.4, 0.6}, {-1.0, 3.5}),
              (std::vector<double>{0.4, 0.6}));
    // A tree label the forest lacks adds nothing; an empty forest gives nothing.
    EXPECT_EQ(align_probabilities({1.0, 7.0}, {0.5, 0.5}, {1.0, 2.0}),
              (std::vector<double>{0.5, 0.0}));
    EXPECT_TRUE(align_probabilities({1.0}, {1.0}, {}).empty());
    // A short row (all-zero leaf of an unfitted part) reads only what exists.
    EXPECT_EQ(align_probabilities({0.0, 1.0}, {}, {0.0, 1.0}), (std::vector<double>{0.0, 0.0}));
}

TEST(ClassPositions, MatchesByLabelNotByPosition) {
    EXPECT_EQ(class_positions({1.0, 3.0}, {1.0, 2.0, 3.0}), (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(class_positions({5.0}, {1.0, 2.0}), (std::vector<std::int64_t>{-1}));
}

// ---- Out-of-bag scores ----

TEST(OobScore, RefusesListsThatDoNotMatch) {
    std::vector<QMVModel> trees;
    trees.emplace_back(TreeParams{});
    const std::vector<double> x{1.0, 2.0};
    const std::vector<double> y{0.0, 1.0};
    const MatrixView X{x.data(), 2, 1, true};
    const VectorView Y{y.data(), 2};
    EXPECT_THROW(compute_oob_score(Task::regression, {}, trees, {}, {{}}, X, Y, 2),
                 std::invalid_argument);
    EXPECT_THROW(compute_oob_score(Task::regression, {}, trees, {{0}}, {{}}, X, Y, 3),
                 std::invalid_argument);
    // Nothing left out: nothing covered, score 0.0, and no tree is asked.
    EXPECT_EQ(compute_oob_score(Task::regression, {}, trees, {{0}}, {{}}, X, Y, 2), 0.0);
    EXPECT_EQ(compute_oob_score(Task::classification, {0.0, 1.0}, trees, {{0}}, {{}}, X, Y, 2), 0.0);
}

TEST(ForestOob, MeansDivideEachRowByItsTreesAndLeaveUncoveredRowsNaN) {
    OobSums sums;
    sums.width = 2;
    sums.sums = {0.5, 1.5, 0.0, 0.0, 3.0, 1.0};
    sums.counts = {2, 0, 4};
    const std::vector<double> means = oob_means(sums);
    ASSERT_EQ(means.size(), 6u);
    EXPECT_EQ(means[0], 0.25);
    EXPECT_EQ(means[1], 0.75);
    EXPECT_TRUE(std::isnan(means[2]) && std::isnan(means[3]));
    EXPECT_EQ(means[4], 0.75);
    EXPECT_EQ(means[5], 0.25);
}

// The out-of-bag pass through the compiled form, on threads, against the
// node walk over copied submatrices.
TEST(ForestOob, CompiledPassEqualsTheNodeWalk) {
    for (bool classification : {true, false}) {
        const test_data::Data data = test_data::three_label_data(20000, 5, classification);
        test_data::ForestSettings s;
        s.classification = classification;
        s.n_estimators = 5;
        s.max_depth = 7;
        s.n_jobs = 3;
        RandomForestModel f = test_data::make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);
        // The out-of-bag rows as the fit drew them: each tree's stream, rows first.
        std::vector<IndexList> oob;
        for (std::uint64_t i = 0; i < 5; ++i) {
            Engine e = make_engine(s.random_state, i + 1);
            oob.push_back(complement_rows(20000, bootstrap_rows(e, 20000, 20000)));
        }
        const double walked = compute_oob_score(f.params.tree.task, f.classes_, f.trees(), f.feature_subsets_,
                                                oob, data.X(), data.Y(), 20000);
        ThreadPool pool(3);
        const double compiled = compute_oob_score(f.params.tree.task, f.classes_, f.trees(), f.feature_subsets_,
                                                  oob, data.X(), data.Y(), 20000, f.compiled.get(), &pool, 3);
        EXPECT_EQ(0, std::memcmp(&walked, &compiled, sizeof walked));
        EXPECT_EQ(0, std::memcmp(&walked, &f.oob_score_, sizeof walked));
        // The per-row means the fit keeps are those the score was taken of.
        const OobSums sums = compute_oob_sums(f.params.tree.task, f.classes_, f.trees(), f.feature_subsets_,
                                              oob, data.X(), 20000);
        const std::vector<double> means = oob_means(sums);
        ASSERT_EQ(f.oob_predictions_.size(), means.size());
        EXPECT_EQ(0, std::memcmp(means.data(), f.oob_predictions_.data(), means.size() * sizeof(double)));
    }
}

}  // namespace
}  // namespace qmv
