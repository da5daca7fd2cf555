// Boosting on one shared training set, with batched residuals, outputs from
// the leaves and threads inside the trees, against the stage loop it
// replaced (written out below from the loss and tree primitives): every tree,
// column list and training loss bit for bit, for every thread count.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "data/sampling.h"
#include "model_fixtures.h"
#include "test_data.h"
#include "threaded_paths.h"

namespace qmv {
namespace {

using namespace test_data;

// Trees and column lists are stored flat, stage after stage. With K score columns, the tree of
// stage s and column k sits at s * K + k, and train_score has one entry per stage.
struct Oracle {
    std::vector<QMVModel> trees;
    std::vector<IndexList> columns;
    std::vector<double> train_score;
};

// One row at a time, each stage tree fitted on its rows copied out and
// applied to a fresh copy of every row.
Oracle copied_stage_loop(const GradientBoostingModel& m, const Data& data) {
    const auto n = static_cast<std::uint32_t>(data.rows), d = static_cast<std::uint32_t>(data.cols);
    const VectorView y = data.Y();
    const bool classification = m.params.tree.task == Task::classification;
    // Taken from all labels before any holdout, so a class found only among validation rows still
    // gets its place.
    const std::vector<double> classes = classification ? sorted_labels(y) : std::vector<double>{};
    // Two classes share one score column, while three or more get one each. Three classes over 12
    // stages therefore give up to 36 trees.
    const std::uint64_t K = classes.size() > 2 ? classes.size() : 1;
    const LossParams lp{m.params.loss, m.params.huber_delta, m.params.quantile_alpha, K};
    const ScoreColumns targets = encode_targets(y, classification, classes, lp);
    const bool early = m.params.n_iter_no_change > 0 && m.params.validation_fraction > 0.0;
    IndexList training, validation;
    if (early) {
        // The holdout has its own stream number, apart from the per-tree streams below. Both
        // numberings must agree with the fit under test, or the two would draw different rows.
        Engine engine = make_engine(m.params.random_state, 241);
        HoldoutSplit split = holdout_split(engine, n, m.params.validation_fraction);
        training = split.training;
        validation = split.validation;
    } else {
        for (std::uint32_t r = 0; r < n; ++r) training.push_back(r);
    }
    ScoreColumns raw(K);
    // The starting score is computed from the training rows alone but given to every row, since
    // validation rows need a score for their loss too.
    for (std::uint64_t k = 0; k < K; ++k) raw[k].assign(n, initial_raw_score(lp, targets[k], training));
    TreeParams params = m.params.tree;
    // Each tree fits residuals, which are real numbers, so the task and criterion are overridden
    // even for classification.
    params.task = Task::regression;
    params.criterion = Criterion::mse;
    const std::uint32_t n_columns = m.params.max_features.resolve(d);
    Oracle out;
    double best = std::numeric_limits<double>::infinity();
    std::int32_t stale = 0;
    for (std::uint64_t stage = 0; stage < static_cast<std::uint64_t>(m.params.n_estimators); ++stage) {
        ScoreColumns outputs(K);
        for (std::uint64_t k = 0; k < K; ++k) {
            // One engine per tree, for instance stream 3003 for stage 3 and k = 1. Rows are drawn
            // from it first and columns second; swapping the two draws would change both samples.
            Engine engine = make_engine(m.params.random_state, 1000 * stage + k + 2);
            IndexList rows = training;
            if (m.params.subsample < 1.0) {
                const auto count = narrow_count(
                    count_from_fraction(static_cast<std::uint32_t>(training.size()), m.params.subsample), "rows");
                rows.clear();
                // The draws are positions within the training list, not row numbers. After a
                // holdout the two differ, so each is looked up in training.
                for (std::uint32_t p : sample_without_replacement(
                         engine, static_cast<std::uint32_t>(training.size()), count))
                    rows.push_back(training[p]);
            }
            IndexList columns;
            // When every column is used, they are listed in order and nothing is drawn from the
            // engine.
            if (n_columns >= d)
                for (std::uint32_t f = 0; f < d; ++f) columns.push_back(f);
            else
                columns = sample_without_replacement(engine, d, n_columns);
            std::vector<double> residuals, weights;
            for (std::uint32_t r : rows) {
                // raw still holds the scores from before this stage, for every k, because it is
                // updated only after the inner loop.
                residuals.push_back(pseudo_residual(lp, r, k, targets, raw));
                if (data.weighted) weights.push_back(data.w[r]);
            }
            const VectorView rv{residuals.data(), residuals.size()}, wv{weights.data(), weights.size()};
            QMVModel tree(params);
            tree.owned_by_ensemble = true;
            tree.fit(select_submatrix(data.X(), &rows, columns).view, rv, data.weighted ? &wv : nullptr);
            // Predicts for all rows, including those left out by subsampling or held out. The
            // columns must be the same ones in the same order as in the fit, as the tree knows
            // them by position in the submatrix.
            outputs[k] = tree.predict(select_submatrix(data.X(), nullptr, columns).view);
            regularize_outputs(outputs[k], m.params.reg_alpha, m.params.reg_lambda);
            out.trees.push_back(std::move(tree));
            out.columns.push_back(std::move(columns));
        }
        // Runs once all K trees of the stage are done. Updating inside the loop above would let
        // the second class's residuals see the first class's new scores.
        for (std::uint64_t k = 0; k < K; ++k)
            for (std::uint32_t j = 0; j < n; ++j) raw[k][j] += m.params.learning_rate * outputs[k][j];
        // Recorded before the stopping check, so the stage that triggers the stop keeps both its
        // trees and its loss.
        out.train_score.push_back(mean_loss(lp, targets, raw, training));
        if (early) {
            const double v = mean_loss(lp, targets, raw, validation);
            // Only a drop of more than tol counts as progress and resets the counter. With a
            // patience of 3, the third stage in a row without one ends the loop. The infinite
            // start lets any finite first loss count.
            if (v < best - m.params.tol) {
                best = v;
                stale = 0;
            } else if (++stale >= m.params.n_iter_no_change) {
                break;
            }
        }
    }
    return out;
}

TEST(BoostingStageLoop, EqualsTheRowByRowLoopOnCopiesForEveryThreadCount) {
    struct Case {
        const char* task;
        const char* loss;
        bool multiclass;
        double subsample;
        MaxFeaturesSpec max_features;
        double validation_fraction;
        std::int32_t n_iter_no_change;
        Weights weights;
        double reg_alpha, reg_lambda;
    };
    const Case cases[] = {
        {"regression", "squared_error", false, 1.0, MaxFeaturesSpec::all(), 0.0, 0, Weights::none, 0, 0},
        {"regression", "huber", false, 0.7, MaxFeaturesSpec::sqrt(), 0.0, 0, Weights::continuous, 0, 0.5},
        {"regression", "absolute_error", false, 1.0, MaxFeaturesSpec::from_float(0.6), 0.2, 3, Weights::none, 0, 0},
        {"regression", "quantile", false, 0.5, MaxFeaturesSpec::all(), 0.0, 0, Weights::dyadic, 0.01, 0},
        {"classification", "log_loss", false, 1.0, MaxFeaturesSpec::all(), 0.0, 0, Weights::none, 0, 0},
        {"classification", "exponential", false, 0.8, MaxFeaturesSpec::all(), 0.25, 2, Weights::continuous, 0, 0},
        {"classification", "log_loss", true, 1.0, MaxFeaturesSpec::sqrt(), 0.0, 0, Weights::none, 0.02, 1.0},
        {"classification", "log_loss", true, 0.6, MaxFeaturesSpec::all(), 0.2, 4, Weights::dyadic, 0, 0},
    };
    // One generator serves all cases in turn, so inserting or reordering cases changes the data of
    // those after them.
    std::mt19937_64 rng(5);
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Case& k = cases[c];
        const bool classes = std::string(k.task) == "classification";
        DataSpec spec{400, 7, classes, k.weights, 5, 0.05};
        spec.binary = classes && !k.multiclass;
        const Data data = make_data(spec, rng);
        const VectorView w = data.W();
        // Filled at the first thread count and reused for the others, since the reference loop
        // does not read n_jobs.
        Oracle expected;
        for (std::int32_t n_jobs : {1, 2, 7, -1}) {
            BoostingParams p;
            // The criterion given here does not reach the reference trees, which are switched to
            // mse. Equality below therefore also shows that the fit does not depend on it.
            p.tree = TreeParams{parse_task(k.task), Criterion::gini, 3, 2, 1, 0.0};
            p.n_estimators = 12;
            p.learning_rate = 0.3;
            p.subsample = k.subsample;
            p.max_features = k.max_features;
            p.loss = parse_loss(k.loss);
            p.validation_fraction = k.validation_fraction;
            p.n_iter_no_change = k.n_iter_no_change;
            p.reg_alpha = k.reg_alpha;
            p.reg_lambda = k.reg_lambda;
            p.quantile_alpha = 0.4;
            p.random_state = 17;
            p.n_jobs = n_jobs;
            GradientBoostingModel m(p);
            // Reads only the settings of m, so it can run before m is fitted.
            if (expected.trees.empty()) expected = copied_stage_loop(m, data);
            m.fit(data.X(), data.Y(), data.weighted ? &w : nullptr);
            SCOPED_TRACE("case " + std::to_string(c) + ", n_jobs " + std::to_string(n_jobs));
            // Fatal on mismatch, because the loop below indexes both tree lists with one counter.
            ASSERT_EQ(m.trees.size(), expected.trees.size());
            EXPECT_EQ(m.feature_subsets_, expected.columns);
            for (std::size_t t = 0; t < m.trees.size(); ++t) expect_same_tree(expected.trees[t], m.trees[t]);
            ASSERT_EQ(m.train_score_.size(), expected.train_score.size());
            // Losses are compared by their bits, so even a difference in the order of summation
            // that shifts the last digit would show.
            for (std::size_t s = 0; s < m.train_score_.size(); ++s)
                EXPECT_TRUE(same_bits(m.train_score_[s], expected.train_score[s])) << s;
        }
    }
}

}  // namespace
}  // namespace qmv
