// Binned forests fitted on parts of their rows, each part on its own
// thread, against the forest of all the rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "tree/covers.h"
#include "part_runner.h"
#include "test_data.h"

namespace qmv {
namespace {

using namespace test_data;

// One row of the test table. Constraints come last with an empty default, so rows without any can
// stop at n_jobs.
struct ForestCase {
    const char* name;
    bool classification;
    bool bootstrap;
    bool balanced;
    MaxFeaturesPer per;
    Weights weights;
    double nan_rate;
    std::int32_t n_jobs;
    SplitConstraints constraints = {};
};

// The whole fit and each part's fit get their model from here, so they share every setting and can
// differ only in the rows they are given.
RandomForestModel forest_of(const ForestCase& c) {
    ForestSettings s;
    s.classification = c.classification;
    s.class_criterion = Criterion::entropy;
    s.max_depth = 5;
    s.n_estimators = 7;
    s.bootstrap = c.bootstrap;
    s.max_samples = 0.7;
    // Out-of-bag scoring follows bootstrap, because trees grown on every row leave none out to
    // score.
    s.oob_score = c.bootstrap;
    s.n_jobs = c.n_jobs;
    s.max_bins = 24;
    RandomForestModel f = make_forest(s);
    f.params.balanced_subsample = c.balanced;
    f.params.max_features_per = c.per;
    f.params.tree.missing = Missing::learned;
    f.params.tree.constraints = c.constraints;
    f.keep_training_rows = false;  // each part's rows are its own
    return f;
}

// The constraint lists name columns 0 to 5, which ties them to the six columns the test generates.
// Changing that column count means changing these two rows as well.
const ForestCase kForestCases[] = {
    {"classes, bootstrap, out of bag", true, true, false, MaxFeaturesPer::tree, Weights::none, 0.0, 3},
    {"classes, balanced, weights, NaN", true, true, true, MaxFeaturesPer::depth, Weights::continuous, 0.1, 2},
    {"classes, every row", true, false, false, MaxFeaturesPer::tree, Weights::dyadic, 0.05, 1},
    {"numbers, bootstrap, out of bag, NaN", false, true, false, MaxFeaturesPer::depth, Weights::continuous, 0.1, 4},
    {"numbers, every row", false, false, false, MaxFeaturesPer::tree, Weights::none, 0.0, 2},
    {"numbers, constrained, drawn per depth", false, true, false, MaxFeaturesPer::depth, Weights::continuous, 0.05, 3, {0.02, {1, -1, 0, 0, 1, 0}, {{0, 1, 2}, {0, 3}, {4, 5}}}},
    {"classes, constrained, drawn per tree", true, true, true, MaxFeaturesPer::tree, Weights::dyadic, 0.05, 2, {0.05, {}, {{0, 1}, {2, 3, 4, 5}}}},
};

TEST(ForestInParts, IsTheForestOfAllTheRowsForAnyCut) {
    for (std::size_t i = 0; i < std::size(kForestCases); ++i) {
        const ForestCase& c = kForestCases[i];
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(80 + i);
        const Data d = make_data({1200, 6, c.classification, c.weights, 0, c.nan_rate}, rng);
        const VectorView w = d.W();
        const VectorView* weights = d.weighted ? &w : nullptr;
        RandomForestModel whole = forest_of(c);
        whole.fit(d.X(), d.Y(), weights, FitControl{});
        for (const std::size_t n_parts : {1, 2, 4}) {
            SCOPED_TRACE("parts " + std::to_string(n_parts));
            // The seed mixes the case index and the part count, so the cuts vary between runs of
            // the loop yet repeat from one test run to the next.
            std::vector<std::uint64_t> firsts = cut_rows(d.rows, n_parts, 13 * i + n_parts);
            if (n_parts == 4) firsts[1] = 0;  // an empty part
            // Copied before the end bound is added: the runner takes one start per part and the
            // row count separately, while the lambda reads firsts[p + 1], which for the last part
            // is that end bound.
            const std::vector<std::uint64_t> starts = firsts;
            firsts.push_back(d.rows);
            std::vector<RandomForestModel> fits;
            // All models exist before the threads start, so each thread touches only its own
            // element and the vector never moves under them.
            for (std::size_t p = 0; p < n_parts; ++p) fits.push_back(forest_of(c));
            run_in_parts(
                starts, d.rows,
                [&](std::size_t p, const PartLink& link) {
                    const std::uint64_t a = firsts[p], b = firsts[p + 1];
                    // Rows [a, b) are viewed in place, not copied. With six columns, a part
                    // starting at row 300 begins at value 1800 of x but at entry 300 of y and w.
                    const MatrixView X{d.x.data() + a * d.cols, b - a, d.cols, true};
                    const VectorView y{d.y.data() + a, b - a};
                    const VectorView pw{d.w.data() + a, b - a};
                    FitControl control;
                    control.parts = &link;
                    fits[p].fit(X, y, weights ? &pw : nullptr, control);
                },
                n_parts + 5 * i);
            // Each part must end up with the complete forest, not a share of it, so every fitted
            // model is compared with the whole fit.
            for (const RandomForestModel& f : fits) {
                expect_same_forest(whole, f, d);
                expect_same_model(whole, f);
                for (std::size_t t = 0; t < whole.trees().size(); ++t) {
                    // Covers are required to exist before they are compared, so the next check has
                    // something to compare.
                    ASSERT_TRUE(has_cover(*whole.trees()[t].root));
                    expect_same_covers(whole.trees()[t], f.trees()[t]);
                }
                EXPECT_TRUE(f.oob_predictions_.empty());  // each part's rows only: not kept
            }
        }
    }
}

}  // namespace
}  // namespace qmv
