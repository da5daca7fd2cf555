// Contributions of fitted models: the level-wise walk against Algorithm 2,
// the sums against the models' own predictions, the same bits for every
// thread count and block size, and a stop before the first block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "explain/contributions.h"
#include "explain/level_shap.h"
#include "boosting/gradient_boosting.h"
#include "explain/shap_trees.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "parallel/stop.h"
#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

std::vector<double> contributions(const ShapModel& m, const MatrixView& X, const ExplainRun& run) {
    // Each row has one slot per feature plus one for the expected value, times the outputs.
    // Filling with NaN makes an entry that the run never writes fail the tolerance checks.
    std::vector<double> out(X.rows * (m.n_features + 1) * m.n_outputs, kNaN);
    contributions_into(m, X, run, out.data());
    return out;
}

ExplainRun walked(ShapWalk walk, std::int32_t jobs = 1, std::uint64_t block = 0) {
    ExplainRun run;
    run.walk = walk;
    run.n_jobs = jobs;
    run.block_rows = block;
    return run;
}

// Each output's values and expected value against `raw`, rows of n_outputs.
void expect_sums(const ShapModel& m, const std::vector<double>& values, const std::vector<std::vector<double>>& raw) {
    const std::uint64_t F = m.n_features, K = m.n_outputs;
    for (std::size_t r = 0; r < raw.size(); ++r)
        for (std::uint64_t k = 0; k < K; ++k) {
            double sum = 0.0;
            // f runs up to and including F to take in the additional slot. With F = 5 and K = 2,
            // row 1, slot 5, output 0 is entry (1 * 6 + 5) * 2 = 22.
            for (std::uint64_t f = 0; f <= F; ++f) sum += values[(r * (F + 1) + f) * K + k];
            ASSERT_NEAR(sum, raw[r][k], 1e-12) << "row " << r << " output " << k;
        }
}

void expect_close(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    // A tolerance is needed because the two walks add their terms in different ways and may round
    // differently; exact equality is demanded only between runs of the same walk.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-12) << "entry " << i;
}

// Few columns and deep trees: features come back at later depths. Every
// kind of model, on data with NaN, weighted where the fit takes weights.
struct Fitted {
    Data d, r;  // classes, numbers
    QMVModel tree{TreeParams{Task::classification, Criterion::gini, 7, 2, 1, 0.0}};
    QMVModel regression_tree{TreeParams{Task::regression, Criterion::mse, 7, 2, 3, 0.0}};
    RandomForestModel forest{forest_settings(Task::classification, 7)};
    // More trees than a group of them (see explain/contributions.cpp).
    RandomForestModel regression_forest{forest_settings(Task::regression, 20)};
    GradientBoostingModel boosting{boosting_settings("regression", "squared_error").build()};
    GradientBoostingModel multiclass{boosting_settings("classification", "log_loss").build()};

    Fitted() {
        // One generator feeds both data sets in turn, so changing the first specification or the
        // order of the two calls also changes the second set.
        std::mt19937_64 rng(17);
        d = make_data(DataSpec{1500, 5, true, Weights::continuous, 0, 0.05}, rng);
        r = make_data(DataSpec{1500, 5, false, Weights::continuous, 0, 0.05}, rng);
        const VectorView w = d.W(), rw = r.W();
        tree.fit(d.X(), d.Y(), &w);
        regression_tree.fit(r.X(), r.Y(), &rw);
        forest.fit(d.X(), d.Y(), nullptr);
        regression_forest.fit(r.X(), r.Y(), nullptr);
        boosting.fit(r.X(), r.Y(), &rw);
        multiclass.fit(d.X(), d.Y(), nullptr);
    }
    // Uses no object state, so the member initialisers above can call it before the constructor
    // body runs.
    static ForestParams forest_settings(Task task, std::int32_t trees) {
        ForestParams p;
        p.tree = TreeParams{task, task == Task::classification ? Criterion::entropy : Criterion::mse, 6, 2, 1, 0.0};
        p.n_estimators = trees;
        p.max_features = MaxFeaturesSpec::sqrt();
        p.random_state = 5;
        return p;
    }
    static BoostingSettings boosting_settings(const std::string& task, const std::string& loss) {
        BoostingSettings s;
        s.task = task;
        s.loss = loss;
        s.max_depth = 5;
        s.subsample = 0.8;
        s.reg_lambda = 0.5;
        s.validation_fraction = 0.0;
        return s;
    }
};

const Fitted& fitted() {
    // Fitted on the first call and then shared by the tests, which saves refitting six models;
    // const keeps one test from altering what another sees.
    static const Fitted f;
    return f;
}

std::vector<std::vector<double>> as_rows(const std::vector<double>& values) {
    // Gives single-output predictions the row-by-output shape that expect_sums reads, with one
    // value per row.
    std::vector<std::vector<double>> rows;
    for (double v : values) rows.push_back({v});
    return rows;
}

TEST(ExplainRuns, TheLevelWalkEqualsAlgorithmTwoAndTheSumsThePredictions) {
    const Fitted& f = fitted();
    const MatrixView X = f.d.X(), R = f.r.X();
    struct Case {
        const char* name;
        ShapModel model;
        MatrixView X;
        std::vector<std::vector<double>> raw;
    };
    // The boosting models' raw scores by row.
    std::vector<std::vector<double>> multiclass_scores(X.rows);
    // Scores arrive as one vector per output, so the loop below turns them into one vector per
    // row. The multiclass contributions are checked against these raw scores, not against
    // probabilities.
    const std::vector<std::vector<double>> by_column = f.multiclass.raw_scores(X);
    for (std::size_t k = 0; k < by_column.size(); ++k)
        for (std::uint64_t r = 0; r < X.rows; ++r) multiclass_scores[r].push_back(by_column[k][r]);
    const std::vector<Case> cases{
        {"tree", shap_model(f.tree), X, f.tree.predict_proba(X)},
        {"regression tree", shap_model(f.regression_tree), R, as_rows(f.regression_tree.predict(R))},
        {"forest", shap_model(f.forest), X, f.forest.predict_proba(X)},
        {"regression forest", shap_model(f.regression_forest), R, as_rows(f.regression_forest.predict(R))},
        {"boosting", shap_model(f.boosting), R, as_rows(f.boosting.predict(R))},
        {"multiclass boosting", shap_model(f.multiclass), X, multiclass_scores},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool repeats = false;
        for (const ShapTree& t : c.model.trees) {
            // Checked for each tree first, so that the comparison below really covers the
            // level-wise walk on the whole model.
            ASSERT_TRUE(level_wise(t));
            // A tree higher than its number of distinct path features must split on some feature
            // twice along its longest path.
            repeats = repeats || t.path_features < t.height;
        }
        EXPECT_TRUE(repeats);  // the grouped sums taken back out are exercised
        const std::vector<double> level = contributions(c.model, c.X, walked(ShapWalk::level));
        expect_close(level, contributions(c.model, c.X, walked(ShapWalk::paths)));
        // Agreement between the walks would not reveal an error they share; the models' own
        // predictions are an independent check.
        expect_sums(c.model, level, c.raw);
    }
}

// One split per depth down a spine of distinct features: a path of 20
// features, past the walk's fixed rules.
TEST(ExplainRuns, LongPathsOfDistinctFeatures) {
    const std::uint64_t F = 20;
    auto node = std::make_unique<Node>();
    node->class_counts = {1.0, 2.0};
    node->is_terminal = true;
    // Builds the tree from its deepest leaf upwards, so feature 19 splits last and feature 0 ends
    // up at the root. The signed index matters: the loop stops when f reaches -1.
    for (std::int32_t f = static_cast<std::int32_t>(F) - 1; f >= 0; --f) {
        auto up = std::make_unique<Node>();
        up->has_split = true;
        up->split_feature = f;
        up->split_threshold = 0.1 * f - 1.0;
        up->missing_left = f % 3 == 0;
        auto side = std::make_unique<Node>();
        // The second count is at least 1, so no leaf is empty even when f % 4 is 0, and
        // neighbouring leaves differ in their class shares.
        side->class_counts = {static_cast<double>(f % 4), 1.0 + f % 3};
        side->is_terminal = true;
        // Alternates the side on which the spine continues, so the long path takes both left and
        // right turns.
        if (f % 2) {
            up->left = std::move(node);
            up->right = std::move(side);
        } else {
            up->left = std::move(side);
            up->right = std::move(node);
        }
        // node was emptied by the move into its parent; it now takes over that parent as the
        // subtree for the next round.
        node = std::move(up);
    }
    QMVModel spine{TreeParams{}};
    // The tree is built by hand and never fitted, so the task, classes and feature count are
    // filled in directly before the model is converted and used to predict.
    spine.params.task = Task::classification;
    spine.classes_ = {0.0, 1.0};
    spine.n_features = F;
    spine.root = std::move(node);
    const ShapModel m = shap_model(spine);
    // Confirms that no feature repeats, so the path really has 20 distinct features.
    ASSERT_EQ(m.trees[0].path_features, F);
    std::mt19937_64 rng(9);
    Data d = make_data(DataSpec{200, F, true, Weights::none, 0, 0.1}, rng);
    const std::vector<double> level = contributions(m, d.X(), walked(ShapWalk::level));
    expect_close(level, contributions(m, d.X(), walked(ShapWalk::paths)));
    expect_sums(m, level, spine.predict_proba(d.X()));
}

void expect_same_bits(const std::vector<double>& a, const double* b) {
    // b is a bare pointer and must hold at least a.size() values. It may hold more, which lets a
    // short run be compared with the leading rows of a longer one.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << "entry " << i;
}

// A row's values are the same whatever the threads, the blocks, the other
// rows of the call and X's layout; few rows spread a block's groups of trees
// over the threads.
TEST(ExplainRuns, EveryThreadCountAndBlockSizeGivesTheSameBits) {
    const Fitted& f = fitted();
    for (const Data* data : {&f.d, &f.r}) {
        // The address tells which data set this is, and so which forest was fitted on it.
        const ShapModel m = shap_model(data == &f.d ? f.forest : f.regression_forest);
        const std::uint64_t width = (m.n_features + 1) * m.n_outputs;
        Data by_columns = *data;
        by_columns.column_major = true;
        // Reads from the original, not from the copy, because transposing in place would overwrite
        // entries still needed. With 1500 rows and 5 columns, row 2, column 1 moves from index 11
        // to 1502.
        for (std::uint64_t r = 0; r < data->rows; ++r)
            for (std::uint64_t c = 0; c < data->cols; ++c)
                by_columns.x[r + c * data->rows] = data->x[r * data->cols + c];
        for (const ShapWalk walk : {ShapWalk::level, ShapWalk::paths}) {
            // The single-threaded run over the full data is the reference for the comparisons
            // below.
            const std::vector<double> one = contributions(m, data->X(), walked(walk, 1));
            // Covers blocks of one row, blocks of 37 that leave a remainder of 20 out of 1500, and
            // a block larger than the data.
            for (const ExplainRun& run : {walked(walk, 3), walked(walk, -1), walked(walk, 4, 1), walked(walk, 2, 37),
                                          walked(walk, 8, 5000)})
                expect_same_bits(contributions(m, data->X(), run), one.data());
            expect_same_bits(contributions(m, by_columns.X(), walked(walk, 3)), one.data());
            for (const std::uint64_t rows : {1u, 5u, 40u})
                for (const std::int32_t jobs : {1, 8}) {
                    // In row-major order the first rows are a prefix of the buffer, so a view with
                    // a smaller row count needs no copy.
                    const MatrixView first{data->x.data(), rows, data->cols, true};
                    const std::vector<double> few = contributions(m, first, walked(walk, jobs));
                    // Fixes the size first, since the bit comparison runs over few and would pass
                    // on an empty result.
                    ASSERT_EQ(few.size(), rows * width);
                    expect_same_bits(few, one.data());
                }
        }
    }
}

TEST(ExplainRuns, ASetStopEndsTheRunBeforeItsFirstBlock) {
    const Fitted& f = fitted();
    const ShapModel m = shap_model(f.forest);
    // Raised before the run begins, so the outcome does not depend on timing between threads.
    StopFlag stop{true};
    for (const std::int32_t jobs : {1, 4}) {
        ExplainRun run = walked(ShapWalk::level, jobs, 100);
        run.stop = &stop;
        std::vector<double> out(f.d.rows * (m.n_features + 1) * m.n_outputs, kNaN);
        EXPECT_THROW(contributions_into(m, f.d.X(), run, out.data()), FitStopped);
        // The NaN fill is still there, so the stop came before anything was written to the first
        // entry.
        EXPECT_TRUE(std::isnan(out[0]));
    }
}

}  // namespace
}  // namespace qmv
