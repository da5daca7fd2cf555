// Split constraints in forests: the per-depth column draws among the
// columns the interaction groups allow, each tree's constraints on its own
// columns, and the weight floor of the bootstrap's draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "constraint_checks.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "test_data.h"

namespace qmv {
namespace {

using namespace test_data;

// Returns an unfitted forest of eight trees. The last three settings go straight into params,
// which fit reads later, so setting them after make_forest still takes effect. A max_features of
// 0.5 asks for 3 of 6 columns.
RandomForestModel constrained_forest(bool classification, MaxFeaturesPer per, std::int32_t max_bins,
                                     const SplitConstraints& constraints) {
    ForestSettings s;
    s.classification = classification;
    s.max_depth = 5;
    s.n_estimators = 8;
    s.max_features = MaxFeaturesSpec::from_float(0.5);
    s.oob_score = false;
    s.n_jobs = 3;
    s.max_bins = max_bins;
    RandomForestModel f = make_forest(s);
    f.params.max_features_per = per;
    f.params.tree.missing = Missing::learned;
    f.params.tree.constraints = constraints;
    return f;
}

TEST(ForestConstraints, DrawsPerDepthKeepToTheGroupsAndOneGroupOfAllIsNone) {
    // Column 0 sits in two groups, so a path that starts with it may go on with 1, 2 or 3, while a
    // path that starts with 4 is held to 4 and 5.
    const std::vector<IndexList> groups = {{0, 1}, {0, 2, 3}, {4, 5}};
    std::mt19937_64 rng(3);
    const Data d = make_data({600, 6, false, Weights::none, 0, 0.05}, rng);
    for (const std::int32_t bins : {0, 32}) {
        SCOPED_TRACE(bins ? "binned" : "exact");
        SplitConstraints grouped;
        grouped.interaction_groups = groups;
        RandomForestModel forest = constrained_forest(false, MaxFeaturesPer::depth, bins, grouped);
        forest.fit(d.X(), d.Y(), nullptr);
        std::set<std::int32_t> depth_one;
        for (const QMVModel& tree : forest.trees()) {
            expect_one_group(tree, groups);
            // depth_features_ maps a depth to the column split on there, with the root at 0. A
            // tree that stopped at its root has no entry for 1, and at() would throw.
            if (tree.depth_features_.count(1)) depth_one.insert(tree.depth_features_.at(1));
        }
        EXPECT_GE(depth_one.size(), 2u);  // the second depths draw among their groups' columns
        SplitConstraints whole;
        // One group of all six columns forbids nothing. The per-depth draws must then come out as
        // they do with no groups at all, which the comparison of the two forests below checks.
        whole.interaction_groups = {{0, 1, 2, 3, 4, 5}};
        RandomForestModel all = constrained_forest(false, MaxFeaturesPer::depth, bins, whole);
        RandomForestModel none = constrained_forest(false, MaxFeaturesPer::depth, bins, {});
        all.fit(d.X(), d.Y(), nullptr);
        none.fit(d.X(), d.Y(), nullptr);
        expect_same_forest(none, all, d);
    }
}

TEST(ForestConstraints, TreesOfColumnSubsetsKeepTheForestsConstraintsOnTheirColumns) {
    SplitConstraints c;
    c.monotonic = {1, 0, -1, 0, 0, 1};
    c.interaction_groups = {{0, 1, 2}, {3, 4, 5}};
    for (const bool classification : {false, true}) {
        SCOPED_TRACE(classification ? "two classes" : "numbers");
        std::mt19937_64 rng(classification ? 4 : 5);
        const Data d = make_data({500, 6, classification, Weights::continuous, 0, 0.05, 1.0, 0.0, false, true}, rng);
        const VectorView w = d.W();
        RandomForestModel forest = constrained_forest(classification, MaxFeaturesPer::tree, 0, c);
        forest.fit(d.X(), d.Y(), &w);
        int met = 0;
        for (std::size_t t = 0; t < forest.trees().size(); ++t) {
            const QMVModel& tree = forest.trees()[t];
            // Entry j is the training column behind the tree's column j. For a tree on {0, 2, 5}
            // the monotonic signs become {1, -1, 1}; the group {0, 1, 2} becomes {0, 1} in the
            // tree's numbering and maps back to {0, 2}.
            const IndexList& columns = forest.feature_subsets_[t];
            ASSERT_EQ(tree.params.constraints.monotonic.size(), columns.size());
            std::vector<IndexList> groups;
            for (std::size_t j = 0; j < columns.size(); ++j)
                EXPECT_EQ(tree.params.constraints.monotonic[j], c.monotonic[columns[j]]);
            for (const IndexList& g : tree.params.constraints.interaction_groups) {
                IndexList mapped;
                for (std::uint32_t j : g) mapped.push_back(columns[j]);
                groups.push_back(mapped);
            }
            // A bootstrap sample may hold a single label; such a classification tree has one class
            // and is skipped. The sum in met makes the test fail if no call returned anything
            // above zero.
            if (tree.n_classes() == 2 || !classification) met += expect_monotone(tree, classification);
            // The tree's groups are the forest's, on its columns.
            for (const IndexList& g : groups) {
                bool within = false;
                // std::includes needs both ranges in ascending order. The forest's groups are
                // written that way, and ascending columns keep a mapped group in the order it had
                // in the tree.
                for (const IndexList& whole : c.interaction_groups)
                    within = within || std::includes(whole.begin(), whole.end(), g.begin(), g.end());
                EXPECT_TRUE(within);
            }
        }
        EXPECT_GT(met, 0);
    }
}

TEST(ForestConstraints, TheFloorCountsTheBootstrapDraws) {
    // Unweighted draws of the exact forest: a side keeps 1/16 of a tree's
    // 320 draws exactly when it holds 20 of them, repeats counted, as
    // min_samples_leaf counts them.
    std::mt19937_64 rng(6);
    const Data d = make_data({320, 4, false, Weights::none, 0, 0.0}, rng);
    SplitConstraints c;
    // 0.0625 is exactly 1/16 in binary, so the floor for 320 unit draws is 20 with no rounding,
    // the same limit as the count of 20 set below.
    c.min_weight_fraction_leaf = 0.0625;
    RandomForestModel by_weight = constrained_forest(false, MaxFeaturesPer::tree, 0, c);
    RandomForestModel by_count = constrained_forest(false, MaxFeaturesPer::tree, 0, {});
    by_count.params.tree.min_samples_leaf = 20;
    by_weight.fit(d.X(), d.Y(), nullptr);
    by_count.fit(d.X(), d.Y(), nullptr);
    ASSERT_EQ(by_weight.trees().size(), by_count.trees().size());
    for (std::size_t t = 0; t < by_weight.trees().size(); ++t) {
        // A reference into the stored generation, so the reset below edits the fitted tree's
        // settings and leaves its nodes as grown.
        QMVModel& counted = (*by_count.tree_generation)[t];
        counted.params.min_samples_leaf = 1;  // the settings apart, the same tree
        expect_same_tree(by_weight.trees()[t], counted);
    }
}

}  // namespace
}  // namespace qmv
