/*
 * Fits small forests on generated data and checks what the fit leaves behind: the trees, the
 * columns each tree saw, the classes, the importances and the out-of-bag score. Each tree draws
 * from a random stream keyed by the seed and its own position, which is why results can be
 * compared across thread counts and tree counts, and replayed by hand. A tree numbers its columns
 * within its own subset, so data handed to a single tree first goes through select_submatrix. The
 * later tests cover refused input, failed or stopped fits, and how a refit replaces the shared
 * generation of trees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "forest/forest_scores.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "data/sampling.h"

namespace qmv {
namespace {

using test_data::Data;
using test_data::expect_same_forest;
using test_data::expect_same_tree;
using test_data::ForestSettings;
using test_data::make_forest;
using test_data::three_label_data;

// The serial forest is the reference, and n_jobs is the one setting that changes between it and
// the others. Trees may finish in any order when fitted in parallel, so a result that depended on
// that order would show up as a difference.
TEST(ForestFit, SameModelForEveryThreadCount) {
    for (bool classification : {true, false}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        const Data data = three_label_data(60, 7, classification);
        ForestSettings s;
        s.classification = classification;
        s.n_estimators = 10;
        s.max_features = MaxFeaturesSpec::from_float(0.6);
        RandomForestModel serial = make_forest(s);
        serial.fit(data.X(), data.Y(), nullptr);
        ASSERT_EQ(serial.trees().size(), 10u);
        // A floor on the score shows that the trees learned something, so the comparisons below
        // are not between forests of trivial trees.
        EXPECT_GT(serial.oob_score_, 0.3);
        for (std::int32_t jobs : {2, 8, -1}) {
            SCOPED_TRACE("n_jobs " + std::to_string(jobs));
            s.n_jobs = jobs;
            RandomForestModel parallel = make_forest(s);
            parallel.fit(data.X(), data.Y(), nullptr);
            expect_same_forest(serial, parallel, data);
        }
    }
}

// Tree i takes its draws from a stream of its own, so asking for ten trees instead of five must
// leave the first five unchanged. The thread count changes as well, so neither setting may leak
// into a tree.
TEST(ForestFit, EarlierTreesDoNotDependOnTheTreeCount) {
    const Data data = three_label_data(50, 6, true);
    ForestSettings s;
    s.n_estimators = 5;
    RandomForestModel five = make_forest(s);
    five.fit(data.X(), data.Y(), nullptr);
    s.n_estimators = 10;
    s.n_jobs = 3;
    RandomForestModel ten = make_forest(s);
    ten.fit(data.X(), data.Y(), nullptr);
    ASSERT_EQ(ten.trees().size(), 10u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("tree " + std::to_string(i));
        expect_same_tree(five.trees()[i], ten.trees()[i]);
        EXPECT_EQ(five.feature_subsets_[i], ten.feature_subsets_[i]);
    }
}

// Labels equal to the row number and a tree of one leaf expose the sample:
// the leaf's classes are the distinct drawn rows and its counts their
// multiplicities (times the weight of the row).
TEST(ForestFit, FirstTreeOfSeed42DrawsTheDocumentedRowsThenColumns) {
    Data data = three_label_data(10, 8, true);
    std::iota(data.y.begin(), data.y.end(), 0.0);
    ForestSettings s;
    s.max_depth = 0;
    s.n_estimators = 2;
    s.max_features = MaxFeaturesSpec::from_int(3);
    RandomForestModel f = make_forest(s);
    std::vector<double> w(10);
    std::iota(w.begin(), w.end(), 1.0);  // row r weighs r + 1
    const VectorView wv{w.data(), w.size()};
    f.fit(data.X(), data.Y(), &wv);

    // Three of the eight columns, stored in ascending order. They are drawn after the rows from
    // the same stream, so swapping the two steps, or drawing once more in between, would change
    // these numbers.
    EXPECT_EQ(f.feature_subsets_[0], (IndexList{0, 3, 4}));
    const QMVModel& t0 = f.trees()[0];
    // Rows 1, 9, 9, 2, 6, 6, 3, 4, 1, 1.
    EXPECT_EQ(t0.classes_, (std::vector<double>{1, 2, 3, 4, 6, 9}));
    ASSERT_TRUE(t0.root);
    // The leaf keeps repeated rows as separate entries: ten indices for six distinct rows.
    EXPECT_EQ(t0.root->indices.size(), 10u);
    // Each count is the number of draws times the row's weight. Row 1 was drawn three times and
    // weighs 2, which gives 6; row 9 was drawn twice and weighs 10, which gives 20.
    EXPECT_EQ(t0.root->class_counts,
              (std::vector<double>{3 * 2.0, 1 * 3.0, 1 * 4.0, 1 * 5.0, 2 * 7.0, 2 * 10.0}));
    // The forest takes its classes from all the labels, including those of the rows tree 0 never
    // drew.
    EXPECT_EQ(f.classes_.size(), 10u);
}

TEST(ForestFit, DrawCountFollowsMaxSamplesWithoutUpperCap) {
    const Data data = three_label_data(9, 4, false);
    // The number of draws is the fraction times the nine rows, rounded down and raised to at least
    // 1: 0.5 gives 4.5 and so 4, 2.0 gives 18, and zero or a negative fraction gives 1.
    for (const auto& [fraction, draws] : std::map<double, std::size_t>{
             {0.5, 4}, {2.0, 18}, {0.0, 1}, {-3.0, 1}, {1.0, 9}}) {
        SCOPED_TRACE("max_samples " + std::to_string(fraction));
        ForestSettings s;
        s.classification = false;
        s.max_samples = fraction;
        s.n_estimators = 3;
        RandomForestModel f = make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);
        for (const QMVModel& t : f.trees()) EXPECT_EQ(t.root->indices.size(), draws);
    }
}

TEST(ForestFit, WithoutBootstrapEveryTreeSeesAllRowsAndItsOwnColumns) {
    const Data data = three_label_data(30, 9, true);
    ForestSettings s;
    s.bootstrap = false;
    s.oob_score = true;
    s.n_estimators = 8;
    s.max_samples = 0.1;  // ignored without bootstrap
    RandomForestModel f = make_forest(s);
    f.fit(data.X(), data.Y(), nullptr);
    std::map<IndexList, int> distinct;
    for (std::size_t i = 0; i < f.trees().size(); ++i) {
        EXPECT_EQ(f.trees()[i].root->indices.size(), 30u);
        // Every tree sees every class, in the forest's order.
        EXPECT_EQ(f.trees()[i].classes_, f.classes_);
        const IndexList& cols = f.feature_subsets_[i];
        ASSERT_EQ(cols.size(), 3u);
        EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end()));
        EXPECT_LT(cols.back(), 9u);
        ++distinct[cols];
    }
    // Two different subsets are enough to show that the trees draw their columns separately even
    // though they share all their rows.
    EXPECT_GT(distinct.size(), 1u);
    // No row is ever left out, so nothing is scored.
    EXPECT_EQ(f.oob_score_, 0.0);
    // The answer follows the oob_score setting, not whether any row was scored, so a score of 0.0
    // can also mean that there was nothing to score.
    EXPECT_TRUE(f.has_oob_score());
}

TEST(ForestFit, FullFeatureCountUsesAllColumnsInOrder) {
    const Data data = three_label_data(20, 5, true);
    // Three ways to end up with all five columns: asking for all, an integer of 50 capped at 5,
    // and a fraction of 1.5 whose 7.5 columns are capped too. The subset must then be the plain
    // column order.
    for (MaxFeaturesSpec spec : {MaxFeaturesSpec::all(), MaxFeaturesSpec::from_int(50),
                                 MaxFeaturesSpec::from_float(1.5)}) {
        ForestSettings s;
        s.max_features = spec;
        RandomForestModel f = make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);
        for (const IndexList& cols : f.feature_subsets_) EXPECT_EQ(cols, (IndexList{0, 1, 2, 3, 4}));
    }
}

// The same model is fitted on eight columns and then on three. State kept per column has to be
// replaced at the second fit; importances that were merely overwritten would still have eight
// entries.
TEST(ForestFit, RegressionHasNoClassesAndRefitShrinksPerColumnState) {
    ForestSettings s;
    s.classification = false;
    s.max_features = MaxFeaturesSpec::all();
    RandomForestModel f = make_forest(s);
    const Data wide = three_label_data(40, 8, false);
    f.fit(wide.X(), wide.Y(), nullptr);
    EXPECT_TRUE(f.classes_.empty());
    EXPECT_EQ(f.n_classes(), 0u);
    EXPECT_EQ(f.feature_importances_.size(), 8u);
    // Importances are scaled to a sum of 1, which the additions reach only up to rounding.
    EXPECT_NEAR(std::accumulate(f.feature_importances_.begin(), f.feature_importances_.end(), 0.0),
                1.0, 1e-12);

    const Data narrow = three_label_data(40, 3, false, 11);
    f.fit(narrow.X(), narrow.Y(), nullptr);
    EXPECT_EQ(f.feature_importances_.size(), 3u);
    EXPECT_EQ(f.n_features, 3u);
    for (const IndexList& cols : f.feature_subsets_) EXPECT_EQ(cols, (IndexList{0, 1, 2}));
}

TEST(ForestFit, ImportancesMapTreeColumnsBackToTrainingColumns) {
    const Data data = three_label_data(200, 10, false);
    ForestSettings s;
    s.classification = false;
    s.max_depth = 3;
    s.n_estimators = 12;
    s.max_features = MaxFeaturesSpec::from_int(4);
    RandomForestModel f = make_forest(s);
    f.fit(data.X(), data.Y(), nullptr);
    // Recomputes the importances from the trees and the subsets that translate their columns: a
    // gain on column j of tree t belongs to feature_subsets_[t][j]. The comparison is exact, so
    // fit must add things up in the same order.
    EXPECT_EQ(f.feature_importances_,
              compute_feature_importances(f.trees(), f.feature_subsets_, 10));
    // The target depends on columns 0 and 2 only; they dominate.
    EXPECT_GT(f.feature_importances_[0] + f.feature_importances_[2], 0.5);

    // Two trees of two columns leave at least six training columns unused;
    // those have importance 0.
    s.n_estimators = 2;
    s.max_features = MaxFeaturesSpec::from_int(2);
    RandomForestModel small = make_forest(s);
    small.fit(data.X(), data.Y(), nullptr);
    // Marks the columns that were drawn, not those that were split on. A drawn column may have
    // importance 0 as well, so nothing is checked for it.
    std::vector<bool> used(10, false);
    for (const IndexList& cols : small.feature_subsets_)
        for (std::uint32_t c : cols) used[c] = true;
    for (std::size_t c = 0; c < 10; ++c) {
        if (!used[c]) {
            EXPECT_EQ(small.feature_importances_[c], 0.0) << c;
        }
    }
}

TEST(ForestFit, OobScoreOffLeavesItUntouched) {
    const Data data = three_label_data(30, 4, true);
    ForestSettings s;
    s.oob_score = false;
    RandomForestModel f = make_forest(s);
    EXPECT_FALSE(f.has_oob_score());
    // The second round checks that a refit leaves the score at 0.0 too.
    for (int k = 0; k < 2; ++k) {
        f.fit(data.X(), data.Y(), nullptr);
        EXPECT_EQ(f.oob_score_, 0.0);
    }
}

// With one-leaf trees each tree predicts the mean (or class shares) of its
// bootstrap sample, which the test replays from each tree's own random stream.
TEST(ForestOob, MatchesReplayedSamplesOfOneLeafTrees) {
    for (bool classification : {false, true}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        const Data data = three_label_data(25, 3, classification);
        ForestSettings s;
        s.classification = classification;
        s.max_depth = 0;
        s.n_estimators = 7;
        s.random_state = 1234;
        RandomForestModel f = make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);

        const std::size_t n = 25;
        // Regression uses the same accumulators with a single slot, holding the mean in place of
        // the class shares.
        const std::size_t K = classification ? f.classes_.size() : 1;
        std::vector<std::vector<double>> acc(n, std::vector<double>(K, 0.0));
        std::vector<int> count(n, 0);
        for (std::uint64_t i = 0; i < 7; ++i) {
            // Tree i uses stream i + 1 of the forest's seed. The engine must be fresh and the rows
            // its first draw, because the fit draws the tree's rows before its columns.
            Engine e = make_engine(1234, i + 1);
            const IndexList rows = bootstrap_rows(e, 25, 25);
            std::vector<double> leaf(K, 0.0);
            for (std::uint32_t r : rows) {
                if (classification) {
                    // The search cannot miss, as f.classes_ holds every label of the training
                    // data.
                    const auto it = std::find(f.classes_.begin(), f.classes_.end(), data.y[r]);
                    leaf[it - f.classes_.begin()] += 1.0;
                } else {
                    leaf[0] += data.y[r];
                }
            }
            // Divides by the number of draws, repeats included, so a row drawn twice counts twice
            // in the leaf's mean or shares.
            for (double& v : leaf) v /= static_cast<double>(rows.size());
            std::vector<bool> drawn(n, false);
            for (std::uint32_t r : rows) drawn[r] = true;
            for (std::size_t r = 0; r < n; ++r) {
                // A tree has a say only on the rows it did not draw. A row is left out by one tree
                // with probability 0.96^25, about 0.36, so around one of the 25 rows can be
                // expected in all seven samples and stays unscored.
                if (drawn[r]) continue;
                for (std::size_t k = 0; k < K; ++k) acc[r][k] += leaf[k];
                ++count[r];
            }
        }
        double expected;
        if (classification) {
            int covered = 0, correct = 0;
            for (std::size_t r = 0; r < n; ++r) {
                if (!count[r]) continue;
                ++covered;
                // The sums are not divided by the count, since that would not move the maximum. On
                // a tie max_element returns the first, which is the class that comes earlier in
                // f.classes_.
                const auto best = std::max_element(acc[r].begin(), acc[r].end()) - acc[r].begin();
                correct += f.classes_[best] == data.y[r];
            }
            expected = double(correct) / covered;
            EXPECT_NEAR(f.oob_score_, expected, 1e-12);
        } else {
            // The mean is taken over all 25 targets, while both sums below run over the scored
            // rows only. Taking the mean of the scored rows instead would give another score
            // whenever some row went unscored.
            const double mean = std::accumulate(data.y.begin(), data.y.end(), 0.0) / n;
            double sse = 0.0, sst = 0.0;
            for (std::size_t r = 0; r < n; ++r) {
                if (!count[r]) continue;
                const double p = acc[r][0] / count[r];
                sse += (data.y[r] - p) * (data.y[r] - p);
                sst += (data.y[r] - mean) * (data.y[r] - mean);
            }
            expected = 1.0 - sse / sst;
            EXPECT_NEAR(f.oob_score_, expected, 1e-9);
        }
    }
}

TEST(ForestOob, DegenerateTargets) {
    struct Case {
        const char* name;
        bool classification;
        double target;
        double expected;
    };
    // With one class every prediction is right and the accuracy is 1. With a constant target both
    // sums of squares are 0 and the usual formula would be 0 / 0, so the score has to be set to
    // 0.0 rather than come out as NaN.
    for (const Case& c : {Case{"single class", true, 3.0, 1.0},
                          Case{"constant regression target", false, 2.5, 0.0}}) {
        SCOPED_TRACE(c.name);
        Data data = three_label_data(20, 3, c.classification);
        std::fill(data.y.begin(), data.y.end(), c.target);
        ForestSettings s;
        s.classification = c.classification;
        RandomForestModel f = make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);
        EXPECT_EQ(f.oob_score_, c.expected);
    }
}

// Finds a seed whose tree 0 misses label 1.0 (held by a single row).
TEST(ForestFit, TreeLackingAClassSpreadsItsColumnsByLabel) {
    Data data = three_label_data(12, 2, true);
    // Even rows get label 0 and odd rows label 2, then row 5 becomes the single holder of label 1.
    // A bootstrap of 12 draws misses that row with probability (11/12)^12, about 0.35, so 50 seeds
    // are ample to meet such a tree.
    for (std::size_t r = 0; r < 12; ++r) data.y[r] = r % 2 == 0 ? 0.0 : 2.0;
    data.y[5] = 1.0;
    ForestSettings s;
    s.n_estimators = 1;
    s.max_depth = 2;
    s.oob_score = false;
    bool found = false;
    for (std::uint64_t seed = 0; seed < 50 && !found; ++seed) {
        s.random_state = seed;
        RandomForestModel f = make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);
        const QMVModel& tree = f.trees()[0];
        // Also passes over the trees that lack label 0 or 2, because the column mapping below is
        // written for exactly these two classes.
        if (tree.classes_ != std::vector<double>{0.0, 2.0}) continue;
        found = true;
        ASSERT_EQ(f.classes_, (std::vector<double>{0.0, 1.0, 2.0}));
        // The tree knows its columns by their place in its subset, so it must be given those
        // columns alone and in that order.
        const OwnedMatrix M = select_submatrix(data.X(), nullptr, f.feature_subsets_[0]);
        const auto tree_p = tree.predict_proba(M.view);
        const auto forest_p = f.predict_proba(data.X());
        for (std::size_t j = 0; j < 12; ++j) {
            ASSERT_EQ(forest_p[j].size(), 3u);
            // With a single tree the forest's probabilities are the tree's own, so they must match
            // exactly. The tree's second column is label 2 and lands in the forest's third; label
            // 1, unknown to the tree, gets 0.
            EXPECT_EQ(forest_p[j][0], tree_p[j][0]);
            EXPECT_EQ(forest_p[j][1], 0.0);
            EXPECT_EQ(forest_p[j][2], tree_p[j][1]);
        }
    }
    EXPECT_TRUE(found);
}

// Weights of 1.0 add up to the same whole numbers as plain counts, so passing them must change
// nothing at all in the forest.
TEST(ForestFit, UniformUnitWeightsEqualNoWeights) {
    const Data data = three_label_data(40, 5, true);
    ForestSettings s;
    RandomForestModel plain = make_forest(s);
    plain.fit(data.X(), data.Y(), nullptr);
    const std::vector<double> ones(40, 1.0);
    const VectorView w{ones.data(), ones.size()};
    RandomForestModel weighted = make_forest(s);
    weighted.fit(data.X(), data.Y(), &w);
    expect_same_forest(plain, weighted, data);
}

TEST(ForestFit, RefusesInputsItCannotUse) {
    const Data data = three_label_data(10, 3, true);
    ForestSettings s;
    RandomForestModel f = make_forest(s);
    // One entry short of the ten rows; it serves both as targets and as weights in the checks
    // below.
    const std::vector<double> short_y(9, 0.0);
    const std::vector<double> nan_y{0, 1, 0, 1, std::nan(""), 0, 1, 0, 1, 0};
    const VectorView short_v{short_y.data(), short_y.size()};
    const MatrixView no_rows{data.x.data(), 0, 3, true};
    // The targets are empty as well, so their length matches and the missing rows are the reason
    // for the refusal.
    EXPECT_THROW(f.fit(no_rows, VectorView{data.y.data(), 0}, nullptr), std::invalid_argument);
    EXPECT_THROW(f.fit(data.X(), short_v, nullptr), std::invalid_argument);
    EXPECT_THROW(f.fit(data.X(), data.Y(), &short_v), std::invalid_argument);
    EXPECT_THROW(f.fit(data.X(), VectorView{nan_y.data(), nan_y.size()}, nullptr),
                 std::invalid_argument);
    // Sizes beyond 32 bits are refused before any element is read.
    const MatrixView many_rows{nullptr, std::uint64_t{1} << 32, 1, true};
    // The data pointers are null, so a fit that touched an element before checking the sizes would
    // crash instead of throwing.
    const MatrixView many_cols{nullptr, 1, std::uint64_t{1} << 32, true};
    EXPECT_THROW(f.fit(many_rows, data.Y(), nullptr), std::length_error);
    EXPECT_THROW(f.fit(many_cols, data.Y(), nullptr), std::length_error);
    // A draw count beyond 32 bits is refused rather than wrapped.
    s.max_samples = 1e9;
    // 1e9 times ten rows asks for 1e10 draws, while 32 bits reach 4294967295.
    RandomForestModel huge = make_forest(s);
    EXPECT_THROW(huge.fit(data.X(), data.Y(), nullptr), std::length_error);
    s.max_samples = std::numeric_limits<double>::infinity();
    RandomForestModel inf = make_forest(s);
    EXPECT_THROW(inf.fit(data.X(), data.Y(), nullptr), std::length_error);
    // Nothing above changed the unfitted model.
    EXPECT_TRUE(f.trees().empty());
    EXPECT_EQ(f.n_features, 0u);
    // NaN is a valid regression target.
    s.classification = false;
    // Puts back a valid fraction; the infinity left from the case above would be refused before
    // the NaN target mattered.
    s.max_samples = 1.0;
    RandomForestModel reg = make_forest(s);
    EXPECT_NO_THROW(reg.fit(data.X(), VectorView{nan_y.data(), nan_y.size()}, nullptr));
}

TEST(ForestFit, NegativeTreeCountFailsAfterReleasingTheOldTrees) {
    const Data data = three_label_data(10, 3, true);
    ForestSettings s;
    RandomForestModel f = make_forest(s);
    f.fit(data.X(), data.Y(), nullptr);
    // A weak pointer watches the old trees without keeping them alive, so it can tell whether the
    // failed fit released them.
    std::weak_ptr<RandomForestModel::Trees> old = f.tree_generation;
    f.params.n_estimators = -1;
    const Data wider = three_label_data(10, 5, true);
    try {
        f.fit(wider.X(), wider.Y(), nullptr);
        // Reached when the fit did not throw. The try block stands in for EXPECT_THROW so that the
        // message can be compared too.
        FAIL() << "negative tree count accepted";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "vector too long");
    }
    EXPECT_TRUE(old.expired());
    EXPECT_TRUE(f.trees().empty());
    EXPECT_EQ(f.n_features, 5u);  // the steps before the trees took effect
    // The matrix has the five columns the model now records, so it is the lack of trees that makes
    // predict throw, not a wrong width.
    EXPECT_THROW(f.predict(wider.X()), std::invalid_argument);
    // A later valid fit rebuilds everything.
    f.params.n_estimators = 3;
    f.fit(wider.X(), wider.Y(), nullptr);
    EXPECT_EQ(f.trees().size(), 3u);
    EXPECT_EQ(f.predict(wider.X()).size(), 10u);
}

// Zero trees is a valid request, unlike a negative count. There is no gain to scale the
// importances by, so they stay at 0 for each of the three columns instead of becoming 0 / 0.
TEST(ForestFit, NoTreesFitsWithZeroImportancesButCannotPredict) {
    const Data data = three_label_data(10, 3, false);
    ForestSettings s;
    s.classification = false;
    s.n_estimators = 0;
    RandomForestModel f = make_forest(s);
    f.fit(data.X(), data.Y(), nullptr);
    EXPECT_TRUE(f.trees().empty());
    EXPECT_EQ(f.feature_importances_, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(f.oob_score_, 0.0);
    EXPECT_THROW(f.predict(data.X()), std::invalid_argument);
    EXPECT_THROW(f.predict_proba(data.X()), std::invalid_argument);
}

// Readers of an older generation keep its trees alive and intact after the
// forest is refitted (run under AddressSanitizer by the sanitizer builds).
TEST(ForestFit, OldGenerationSurvivesRefit) {
    const Data data = three_label_data(30, 4, true);
    ForestSettings s;
    RandomForestModel f = make_forest(s);
    f.fit(data.X(), data.Y(), nullptr);
    // Holding the shared pointer is what keeps the old trees alive. The subset is copied, because
    // the refit replaces the one stored in the forest.
    const std::shared_ptr<RandomForestModel::Trees> old = f.tree_generation;
    const IndexList cols0 = f.feature_subsets_[0];
    const OwnedMatrix M = select_submatrix(data.X(), nullptr, cols0);
    const auto before = (*old)[0].predict_proba(M.view);
    const std::shared_ptr<Node> old_root = (*old)[0].root;

    const Data other = three_label_data(50, 6, true, 99);
    f.fit(other.X(), other.Y(), nullptr);
    // The second refit drops the generation made by the first, which nobody else holds, while the
    // one held by old must stay untouched.
    f.fit(other.X(), other.Y(), nullptr);
    ASSERT_NE(f.tree_generation, old);
    // The same node as before, so the held generation was neither rebuilt nor copied.
    EXPECT_EQ((*old)[0].root, old_root);
    EXPECT_EQ((*old)[0].predict_proba(M.view), before);
    EXPECT_EQ(old_root->indices.size(), 30u);
}

TEST(ForestFit, StoppedFitLeavesAForestWithoutTrees) {
    // Stopped before its first tree: neither the new, unfitted trees nor
    // anything computed from the old ones may remain; a later fit rebuilds
    // the same forest.
    for (const std::int32_t n_jobs : {1, 4}) {
        const Data data = three_label_data(40, 5, true);
        ForestSettings s;
        s.n_jobs = n_jobs;
        RandomForestModel f = make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);
        const std::vector<double> expected = f.predict(data.X());
        const std::weak_ptr<RandomForestModel::Trees> old = f.tree_generation;

        // The flag is set before the fit starts, so the stop comes at the same point for one
        // thread and for four.
        StopFlag stop{true};
        EXPECT_THROW(f.fit(data.X(), data.Y(), nullptr, &stop), FitStopped) << n_jobs;
        EXPECT_TRUE(old.expired()) << n_jobs;
        // The pointer itself is reset, not just left with an empty list. The columns, importances
        // and score are cleared with it, as they would otherwise describe trees that are gone.
        EXPECT_EQ(f.tree_generation, nullptr) << n_jobs;
        EXPECT_TRUE(f.feature_subsets_.empty()) << n_jobs;
        EXPECT_TRUE(f.feature_importances_.empty()) << n_jobs;
        EXPECT_EQ(f.oob_score_, 0.0) << n_jobs;
        EXPECT_THROW(f.predict(data.X()), std::invalid_argument) << n_jobs;
        EXPECT_THROW(f.predict_proba(data.X()), std::invalid_argument) << n_jobs;

        // Runs without the flag. Equal predictions show that the stopped fit left nothing behind
        // that shifts the random draws.
        f.fit(data.X(), data.Y(), nullptr);
        EXPECT_EQ(f.predict(data.X()), expected) << n_jobs;
    }
}

}  // namespace
}  // namespace qmv
