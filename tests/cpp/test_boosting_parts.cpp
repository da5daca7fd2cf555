// Binned boosting fits on parts of their rows, each part on its own thread,
// against the fit of all the rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "model_fixtures.h"
#include "tree/covers.h"
#include "part_runner.h"
#include "test_data.h"

namespace qmv {
namespace {

using namespace test_data;

// One row of the table below. params_of reads the model settings from it and data_of the data, so
// a change to a case must make sense to both: the loss has to suit the labels that data_of makes.
struct PartCase {
    const char* name;
    bool classification;
    // data_of takes labels modulo this number, so zero is allowed only where classification is
    // false and the value is never read.
    int classes;       // classification: 2 or more
    Loss loss;
    double subsample;
    // Above zero, it also makes params_of hold out a quarter of the rows. At zero there is no
    // validation set.
    std::int32_t n_iter_no_change;
    bool weighted;
    double nan_rate;
    // Left out by the unconstrained cases. Where signs are given there are five, one for each
    // column that data_of generates.
    SplitConstraints constraints = {};
};

BoostingParams params_of(const PartCase& c) {
    BoostingParams p;
    p.tree = TreeParams{c.classification ? Task::classification : Task::regression, Criterion::mse, 4, 2, 3, 0.0};
    p.tree.max_bins = 31;
    p.tree.missing = Missing::learned;
    p.tree.constraints = c.constraints;
    p.n_estimators = 5;
    p.learning_rate = 0.3;
    p.subsample = c.subsample;
    p.max_features = MaxFeaturesSpec::from_float(0.8);
    p.loss = c.loss;
    p.validation_fraction = c.n_iter_no_change ? 0.25 : 0.0;
    p.n_iter_no_change = c.n_iter_no_change;
    p.tol = -1.0;  // never stops: every stage is compared
    p.random_state = 17;
    p.n_jobs = 3;
    p.weighted_initial_score = c.weighted;
    return p;
}

// The same case and seed give the same data, because the generator is local to the call.
Data data_of(const PartCase& c, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    DataSpec spec{1500, 5, false, c.weighted ? Weights::continuous : Weights::none, 0, c.nan_rate};
    Data d = make_data(spec, rng);
    if (c.classification)
        for (std::size_t r = 0; r < d.rows; ++r) {
            // A value that differs from itself is NaN. It counts as 0.0 here, because a NaN
            // carried into the label could not be cast to int further down.
            const double s = d.x[r * d.cols] == d.x[r * d.cols] ? d.x[r * d.cols] : 0.0;
            // Labels are bands one third wide, wrapped into the class count. With s = 0.5 and y =
            // 1 the value is 0.8 * 3 = 2.4, so band 2: class 0 of two classes, class 2 of three.
            d.y[r] = std::floor(std::fabs(s + 0.3 * d.y[r]) * 3.0);
            d.y[r] = static_cast<double>(static_cast<int>(d.y[r]) % c.classes);
        }
    return d;
}

const PartCase kPartCases[] = {
    {"squared error", false, 0, Loss::squared_error, 1.0, 0, false, 0.0},
    {"squared error, weights, NaN, subsample", false, 0, Loss::squared_error, 0.7, 0, true, 0.1},
    {"squared error, weights, early stopping", false, 0, Loss::squared_error, 1.0, 3, true, 0.05},
    {"two classes", true, 2, Loss::log_loss, 1.0, 0, true, 0.05},
    {"two classes, exponential, early stopping", true, 2, Loss::exponential, 0.8, 2, false, 0.0},
    {"three classes, subsample, early stopping", true, 3, Loss::log_loss, 0.6, 2, true, 0.1},
    {"squared error, constrained", false, 0, Loss::squared_error, 0.8, 0, true, 0.05, {0.03, {1, 0, -1, 0, 1}, {{0, 1, 2}, {3, 4}}}},
    {"two classes, constrained", true, 2, Loss::log_loss, 1.0, 2, true, 0.05, {0.02, {1, -1, 0, 0, 0}, {}}},
};

TEST(BoostingInParts, IsTheFitOfAllTheRowsForAnyCut) {
    for (std::size_t i = 0; i < std::size(kPartCases); ++i) {
        const PartCase& c = kPartCases[i];
        SCOPED_TRACE(c.name);
        const Data d = data_of(c, 60 + i);
        const VectorView w = d.W();
        GradientBoostingModel whole(params_of(c));
        whole.keep_training_rows = false;  // each part's rows are its own
        whole.fit(d.X(), d.Y(), c.weighted ? &w : nullptr);
        for (const std::size_t n_parts : {1, 3, 4}) {
            SCOPED_TRACE("parts " + std::to_string(n_parts));
            // The seed mixes case and part count, so cuts are repeatable but not tied to one fixed
            // position.
            std::vector<std::uint64_t> firsts = cut_rows(d.rows, n_parts, 11 * i + n_parts);
            // The first part then ends at row 0 and holds nothing, while the second starts at row
            // 0 and takes over its rows.
            if (n_parts == 4) firsts[1] = 0;  // an empty part
            // Copied before the end is appended: the runner gets one start per part, while the
            // lambda needs firsts[p + 1] for the last part too.
            const std::vector<std::uint64_t> starts = firsts;
            firsts.push_back(d.rows);
            // All models are built before the threads start. Each thread touches only its own
            // element, and growing the vector during the run could move models that other threads
            // are fitting.
            std::vector<GradientBoostingModel> fits;
            for (std::size_t p = 0; p < n_parts; ++p) {
                fits.emplace_back(params_of(c));
                fits.back().keep_training_rows = false;
            }
            run_in_parts(
                starts, d.rows,
                [&](std::size_t p, const PartLink& link) {
                    const std::uint64_t a = firsts[p], b = firsts[p + 1];
                    // Rows lie one after another, so part p begins a * cols values in. The views
                    // point into d, which has to outlive the run.
                    const MatrixView X{d.x.data() + a * d.cols, b - a, d.cols, true};
                    const VectorView y{d.y.data() + a, b - a};
                    const VectorView pw{d.w.data() + a, b - a};
                    FitControl control;
                    control.parts = &link;
                    fits[p].fit(X, y, c.weighted ? &pw : nullptr, control);
                },
                n_parts + 3 * i);
            // Each part must end up with the whole model, not just its share, so every one is
            // compared.
            for (const GradientBoostingModel& f : fits) {
                expect_same_model(whole, f);
                for (std::size_t t = 0; t < whole.trees.size(); ++t) {
                    // Checked first, so that the next line compares covers that exist.
                    ASSERT_TRUE(has_cover(*whole.trees[t].root));
                    expect_same_covers(whole.trees[t], f.trees[t]);
                }
            }
        }
    }
}

TEST(BoostingInParts, APartThatFailsEndsEveryPartsFit) {
    // One part's labels hold a NaN: its fit refuses them, and the others,
    // waiting for its posts, are let go rather than left waiting.
    const PartCase c{"two classes", true, 2, Loss::log_loss, 1.0, 0, false, 0.0};
    Data d = data_of(c, 5);
    // Row 1497 falls in the last part, [1000, 1500). The first two parts see only good labels.
    d.y[d.rows - 3] = kNaN;
    const std::vector<std::uint64_t> firsts = {0, 500, 1000, d.rows};
    // The exception starts inside one part's fit and has to reach this thread with its type
    // intact.
    EXPECT_THROW(run_in_parts({0, 500, 1000}, d.rows,
                              [&](std::size_t p, const PartLink& link) {
                                  GradientBoostingModel m(params_of(c));
                                  const std::uint64_t a = firsts[p], b = firsts[p + 1];
                                  const MatrixView X{d.x.data() + a * d.cols, b - a, d.cols, true};
                                  const VectorView y{d.y.data() + a, b - a};
                                  FitControl control;
                                  control.parts = &link;
                                  m.fit(X, y, nullptr, control);
                              }),
                 std::invalid_argument);
}

TEST(BoostingInParts, RefusesWhatNeedsTheRowsTogether) {
    const PartCase c{"median", false, 0, Loss::absolute_error, 1.0, 0, false, 0.0};
    const Data d = data_of(c, 3);
    BoostingParams exact = params_of(c);
    exact.loss = Loss::squared_error;
    // With the loss back to squared error, which the table fits in parts, the zero bin limit is
    // what is left to refuse. The other entry keeps 31 bins and differs by its loss.
    exact.tree.max_bins = 0;
    for (const BoostingParams& p : {params_of(c), exact}) {
        GradientBoostingModel m(p);
        SteppedExchange exchange;
        // This fit is handed every row on a single thread, so the refusal comes from the settings
        // and not from how rows were cut.
        const PartLink link{&exchange, 0, 0, d.rows};
        FitControl control;
        control.parts = &link;
        EXPECT_THROW(m.fit(d.X(), d.Y(), nullptr, control), std::invalid_argument);
    }
}

}  // namespace
}  // namespace qmv
