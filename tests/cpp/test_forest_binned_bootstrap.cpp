// The binned forests' bootstrap: per-row Poisson counts from a counter-based
// generator (data/row_draws.h), the tree grown on the rows of positive count
// weighing their counts, and the rows of count 0 out of the bag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "data/row_draws.h"
#include "data/sampling.h"
#include "forest/forest_scores.h"
#include "forest/random_forest.h"
#include "forest/tree_range.h"
#include "model_fixtures.h"

namespace qmv {
namespace {

using test_data::Data;
using test_data::expect_same_forest;
using test_data::ForestSettings;
using test_data::make_forest;
using test_data::three_label_data;

// A positive max_bins is all that sets these parameters apart from make_forest's own, which the
// exact-forest test at the end uses unchanged.
ForestParams binned_params(const ForestSettings& s, std::int32_t max_bins = 32) {
    ForestParams p = make_forest(s).params;
    p.tree.max_bins = max_bins;
    return p;
}

ForestSample sample_of(const ForestParams& p, const Data& d) { return resolve_sample(p, d.X()); }

// Tree i's counts, from the generator alone.
std::vector<std::uint32_t> counts_of(const ForestParams& p, const ForestSample& s, std::uint64_t i) {
    // The seed takes the tree index i as it is, while the tests below build a tree's engine from i
    // + 1. Counting reads no engine, so it leaves the engine's state for the column draw
    // untouched.
    return PoissonCounts(bootstrap_rate(s.n, s.n_draw)).counts(tree_draw_seed(p.random_state, i), 0, s.n);
}

// Rows come out in ascending order without repeats, which the element-by-element comparisons below
// rely on. For one set of counts, the true and false lists split the rows between them.
IndexList rows_where(const std::vector<std::uint32_t>& counts, bool positive) {
    IndexList rows;
    for (std::uint32_t r = 0; r < counts.size(); ++r)
        if ((counts[r] > 0) == positive) rows.push_back(r);
    return rows;
}

// Weights cycle through 0.5, 0.75, up to 2.0 with period 7, so row 8 weighs 0.75. Being multiples
// of 0.25, they multiply small counts without rounding, which lets the first test compare products
// with EXPECT_EQ.
std::vector<double> row_weights(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t r = 0; r < n; ++r) w[r] = 0.5 + static_cast<double>(r % 7) * 0.25;
    return w;
}

// Labels equal to the row number and trees of one leaf expose each sample:
// the leaf's classes are the rows of positive count, its class weights their
// counts times their sample weights, its rows each drawn row once.
TEST(BinnedBootstrap, TreeIsGrownOnTheRowsOfPositiveCountWeighingTheirCounts) {
    for (double max_samples : {1.0, 0.5, 2.0}) {
        SCOPED_TRACE("max_samples " + std::to_string(max_samples));
        Data data = three_label_data(40, 5, true);
        std::iota(data.y.begin(), data.y.end(), 0.0);
        ForestSettings s;
        // At depth 0 the root stays a leaf, so its indices and class_counts describe the tree's
        // whole sample.
        s.max_depth = 0;
        s.n_estimators = 6;
        s.max_samples = max_samples;
        const ForestParams p = binned_params(s);
        RandomForestModel f(p);
        const std::vector<double> w = row_weights(40);
        const VectorView wv{w.data(), w.size()};
        f.fit(data.X(), data.Y(), &wv);
        const ForestSample sample = sample_of(p, data);
        for (std::uint64_t i = 0; i < 6; ++i) {
            SCOPED_TRACE("tree " + std::to_string(i));
            const std::vector<std::uint32_t> counts = counts_of(p, sample, i);
            const IndexList drawn = rows_where(counts, true);
            // An empty draw would be replaced by the engine's draws, and expectations built from
            // the counts would no longer describe the tree.
            ASSERT_FALSE(drawn.empty());
            const QMVModel& t = f.trees()[i];
            // A row with count 3 is still one entry here; its multiplicity shows only in the class
            // weight.
            ASSERT_EQ(t.root->indices.size(), drawn.size());
            ASSERT_EQ(t.classes_.size(), drawn.size());
            for (std::size_t j = 0; j < drawn.size(); ++j) {
                EXPECT_EQ(t.classes_[j], static_cast<double>(drawn[j]));
                // Row 8 with weight 0.75 and count 3, for example, must give 2.25. Index j pairs
                // class with row because both lists ascend.
                EXPECT_EQ(t.root->class_counts[j], w[drawn[j]] * counts[drawn[j]]);
            }
        }
    }
}

TEST(BinnedBootstrap, SameForestBitForBitForEveryThreadCount) {
    for (bool classification : {true, false}) {
        for (bool weighted : {false, true}) {
            for (bool balanced : {false, true}) {
                // The balanced setting derives weights from class labels, so it is combined with
                // classification only.
                if (balanced && !classification) continue;
                SCOPED_TRACE(std::string(classification ? "classification" : "regression") +
                             (weighted ? ", weighted" : "") + (balanced ? ", balanced_subsample" : ""));
                const Data data = three_label_data(300, 7, classification);
                const std::vector<double> w = row_weights(300);
                const VectorView wv{w.data(), w.size()};
                ForestSettings s;
                s.classification = classification;
                s.n_estimators = 9;
                s.max_samples = 0.7;
                s.max_features = MaxFeaturesSpec::from_float(0.6);
                ForestParams p = binned_params(s, 16);
                p.balanced_subsample = balanced;
                RandomForestModel serial(p);
                serial.fit(data.X(), data.Y(), weighted ? &wv : nullptr);
                ASSERT_EQ(serial.trees().size(), 9u);
                // The floor keeps the comparison meaningful: forests that learned nothing could
                // also agree bit for bit. A NaN score fails here too.
                EXPECT_GT(serial.oob_score_, classification ? 0.6 : 0.5);
                // Seven jobs do not divide the 9 trees evenly, and 0 and -1 must be accepted by
                // fit and give the same forest as a positive count.
                for (std::int32_t jobs : {2, 7, 0, -1}) {
                    SCOPED_TRACE("n_jobs " + std::to_string(jobs));
                    ForestParams q = p;
                    q.n_jobs = jobs;
                    RandomForestModel parallel(q);
                    parallel.fit(data.X(), data.Y(), weighted ? &wv : nullptr);
                    expect_same_forest(serial, parallel, data);
                    ASSERT_EQ(serial.oob_predictions_.size(), parallel.oob_predictions_.size());
                    // Bytes are compared because rows that no tree left out hold NaN, which is
                    // unequal to itself under ==. The size assertion before this keeps memcmp
                    // within both buffers.
                    EXPECT_EQ(0, std::memcmp(serial.oob_predictions_.data(), parallel.oob_predictions_.data(),
                                             serial.oob_predictions_.size() * sizeof(double)));
                }
            }
        }
    }
}

TEST(BinnedBootstrap, OutOfBagRowsAreTheRowsOfCountZeroAndScoreTheForest) {
    for (bool classification : {true, false}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        const Data data = three_label_data(200, 6, classification);
        ForestSettings s;
        s.classification = classification;
        s.n_estimators = 12;
        s.n_jobs = 3;
        const ForestParams p = binned_params(s);
        RandomForestModel f(p);
        f.fit(data.X(), data.Y(), nullptr);
        const ForestSample sample = sample_of(p, data);
        std::vector<IndexList> oob;
        std::vector<bool> left_out(200, false);
        for (std::uint64_t i = 0; i < 12; ++i) {
            // The lists are rebuilt from the generator rather than read from the fitted forest, so
            // the score computed from them below checks which rows fit left out.
            const IndexList zeros = rows_where(counts_of(p, sample, i), false);
            EXPECT_EQ(out_of_bag_rows(p, sample, i), zeros);
            // About exp(-1) of the rows.
            EXPECT_GT(zeros.size(), 40u);
            // With 200 rows the mean is about 73.6 and the standard deviation about 6.8, so both
            // bounds lie roughly five deviations away.
            EXPECT_LT(zeros.size(), 110u);
            for (std::uint32_t r : zeros) left_out[r] = true;
            oob.push_back(zeros);
        }
        const double score = compute_oob_score(p.tree.task, f.classes_, f.trees(), f.feature_subsets_, oob,
                                               data.X(), data.Y(), 200, f.compiled.get());
        // Counted alike; a regression score's binned sums are exact, the
        // plain score's are float sums in row order.
        if (classification)
            EXPECT_EQ(score, f.oob_score_);
        else
            EXPECT_NEAR(score, f.oob_score_, 1e-12);
        EXPECT_GT(f.oob_score_, classification ? 0.6 : 0.5);
        const std::size_t width = f.oob_predictions_.size() / 200;
        ASSERT_EQ(f.oob_predictions_.size(), 200 * width);
        // A row has a prediction exactly when at least one tree left it out, and its first output
        // is enough to tell. A row is in all 12 bags with probability near 0.632^12, about 0.004,
        // so few rows are NaN.
        for (std::size_t r = 0; r < 200; ++r) EXPECT_EQ(std::isnan(f.oob_predictions_[r * width]), !left_out[r]);
    }
}

// A draw of no row (likely with few draws) is replaced by the exact forests'
// draw from the tree's engine, whose columns then follow on that engine; the
// other trees draw their columns from a fresh engine.
TEST(BinnedBootstrap, ADrawOfNoRowFallsBackToTheEnginesDraws) {
    // One row at rate 1 gets count 0 with probability exp(-1), about 0.37; three rows are all 0
    // with probability exp(-3), about 0.05. Over 40 trees that is about 15 and 2 fallbacks.
    for (const auto& [n, max_samples] : std::vector<std::pair<std::uint32_t, double>>{{1, 1.0}, {3, 1.0}, {50, 0.01}}) {
        SCOPED_TRACE("n " + std::to_string(n) + ", max_samples " + std::to_string(max_samples));
        Data data = three_label_data(n, 4, true);
        std::iota(data.y.begin(), data.y.end(), 0.0);
        ForestSettings s;
        s.max_depth = 0;
        s.n_estimators = 40;
        s.max_samples = max_samples;
        // Taking 2 of 4 columns makes the feature subset depend on the engine's state, which shows
        // whether row draws came before it.
        s.max_features = MaxFeaturesSpec::from_int(2);
        const ForestParams p = binned_params(s);
        RandomForestModel f(p);
        f.fit(data.X(), data.Y(), nullptr);
        const ForestSample sample = sample_of(p, data);
        int fallbacks = 0;
        for (std::uint64_t i = 0; i < 40; ++i) {
            SCOPED_TRACE("tree " + std::to_string(i));
            const std::vector<std::uint32_t> counts = counts_of(p, sample, i);
            IndexList drawn = rows_where(counts, true);
            std::vector<double> weights;
            // This one engine must serve the whole iteration: the fallback advances it by the row
            // draws, and the column check at the end continues from wherever it stands.
            Engine engine = make_engine(p.random_state, i + 1);
            if (drawn.empty()) {
                ++fallbacks;
                IndexList draws = bootstrap_rows(engine, sample.n, sample.n_draw);
                // Sorting puts repeats side by side, so one pass merges them: draws 2, 0, 2 become
                // rows 0, 2 with weights 1, 2.
                std::sort(draws.begin(), draws.end());
                for (std::uint32_t r : draws) {
                    if (drawn.empty() || drawn.back() != r) {
                        drawn.push_back(r);
                        // A new row starts at 0 because the increment below runs for its first
                        // draw as well as for repeats.
                        weights.push_back(0.0);
                    }
                    weights.back() += 1.0;
                }
            } else {
                for (std::uint32_t r : drawn) weights.push_back(counts[r]);
            }
            const QMVModel& t = f.trees()[i];
            ASSERT_EQ(t.classes_.size(), drawn.size());
            for (std::size_t j = 0; j < drawn.size(); ++j) {
                EXPECT_EQ(t.classes_[j], static_cast<double>(drawn[j]));
                EXPECT_EQ(t.root->class_counts[j], weights[j]);
            }
            // The complement is taken of the rows finally used, since after a fallback the counts
            // are all zero and would put every row out of the bag. With n = 1 the fallback draws
            // row 0 and nothing is left out.
            EXPECT_EQ(out_of_bag_rows(p, sample, i), complement_rows(n, drawn));
            EXPECT_EQ(f.feature_subsets_[i], sample_without_replacement(engine, 4, 2));
        }
        // Both bounds together prove that each setting went through the fallback and the ordinary
        // branch.
        EXPECT_GT(fallbacks, 0);
        EXPECT_LT(fallbacks, 40);
    }
}

// min_samples_split counts a node's distinct rows, not its draws.
TEST(BinnedBootstrap, MinSamplesCountDistinctRows) {
    const Data data = three_label_data(60, 4, false);
    ForestSettings s;
    s.classification = false;
    s.max_depth = 1;
    s.n_estimators = 1;
    // Offering all columns keeps the column draw from deciding whether the root can split.
    s.max_features = MaxFeaturesSpec::all();
    ForestParams p = binned_params(s);
    // Counts depend on the seed and the sample size, not on min_samples_split, so changing that
    // setting afterwards leaves both forests below with this same sample.
    const std::vector<std::uint32_t> counts = counts_of(p, sample_of(p, data), 0);
    const auto distinct = static_cast<std::int32_t>(rows_where(counts, true).size());
    ASSERT_LT(distinct, 50);  // fewer rows than the 60 draws
    // A node with exactly min_samples_split distinct rows may still split; one more required row,
    // set below, must stop it. Were draws counted instead, a total near 60 would pass both limits,
    // as about 38 rows are distinct.
    p.tree.min_samples_split = distinct;
    RandomForestModel splits(p);
    splits.fit(data.X(), data.Y(), nullptr);
    EXPECT_TRUE(splits.trees()[0].root->has_split);
    p.tree.min_samples_split = distinct + 1;
    RandomForestModel unsplit(p);
    unsplit.fit(data.X(), data.Y(), nullptr);
    EXPECT_FALSE(unsplit.trees()[0].root->has_split);
}

// The exact forests keep their list of draws from the tree's engine.
TEST(BinnedBootstrap, ExactForestsStillDrawRowsFromTheEngine) {
    const Data data = three_label_data(30, 4, true);
    ForestSettings s;
    const ForestParams p = make_forest(s).params;
    const ForestSample sample = sample_of(p, data);
    for (std::uint64_t i = 0; i < 4; ++i) {
        Engine engine = make_engine(p.random_state, i + 1);
        // The raw draws may repeat rows, and the complement still lists each undrawn row once. The
        // engine must be new for each tree, as the row draws are the first thing taken from it.
        EXPECT_EQ(out_of_bag_rows(p, sample, i), complement_rows(30, bootstrap_rows(engine, 30, 30)));
    }
}

}  // namespace
}  // namespace qmv
