// Early stopping of a boosting fit: how many stages run under each setting,
// which rows it holds out to validate on, and the stage it stops at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "boosting/stage_cut.h"
#include "data/sampling.h"
#include "model_fixtures.h"
#include "test_data.h"

namespace qmv {
namespace {

using Settings = test_data::PlainBoostingSettings;

using test_data::column_data;
using test_data::Data;
using test_data::expect_same_model;
using test_data::kNaN;
using test_data::mean_squared;
using test_data::tens_label_data;

// How many stages a fit runs under each early-stopping setting.
TEST(BoostingEarlyStopping, StagesRunUnderEachSetting) {
    struct Case {
        const char* name;
        bool single_row;  // one row, else 30 random rows
        std::int32_t n_estimators;
        double learning_rate;
        double validation_fraction;
        std::int32_t n_iter_no_change;
        double tol;
        std::uint64_t stages;
    };
    const Case cases[] = {
        // One row trains and validates alike; nothing improves after stage 1.
        {"single_row_stops_after_one_plus_patience", true, 20, 0.1, 0.5, 3, 0.0, 4},
        {"single_row_capped_by_n_estimators", true, 2, 0.1, 0.5, 3, 0.0, 2},
        // Trees that change nothing: every validation loss is equal.
        {"unchanged_loss_stops_at_the_second_stage", false, 20, 0.0, 0.3, 1, 0.0, 2},
        {"a_negative_tol_counts_an_equal_loss_as_better", false, 20, 0.0, 0.3, 1, -1e-9, 20},
        {"nan_losses_never_improve", false, 20, kNaN, 0.2, 3, 0.0, 3},
        // Off when either setting is not positive: every stage runs.
        {"off_without_a_validation_fraction", false, 6, 0.0, 0.0, 1, 0.0, 6},
        {"off_with_a_negative_validation_fraction", false, 6, 0.0, -0.5, 1, 0.0, 6},
        {"off_without_patience", false, 6, 0.0, 0.2, 0, 0.0, 6},
        {"off_with_negative_patience", false, 6, 0.0, 0.2, -3, 0.0, 6},
    };
    const Data one_row = column_data({3.0});
    const Data rows30 = tens_label_data(30, 2, 0, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data& d = c.single_row ? one_row : rows30;
        Settings s;
        s.n_estimators = c.n_estimators;
        s.learning_rate = c.learning_rate;
        s.validation_fraction = c.validation_fraction;
        s.n_iter_no_change = c.n_iter_no_change;
        s.tol = c.tol;
        GradientBoostingModel m = s.build();
        m.fit(d.X(), d.Y(), nullptr);
        EXPECT_EQ(m.n_estimators_fitted_, c.stages);
        EXPECT_EQ(m.train_score_.size(), c.stages);
        EXPECT_EQ(m.trees.size(), c.stages);
        if (std::isnan(c.learning_rate)) {
            EXPECT_TRUE(std::isnan(m.train_score_.back()));
        }
        if (c.validation_fraction <= 0.0 || c.n_iter_no_change <= 0) {
            // All rows train: the initial score is the mean of every target.
            double sum = 0.0;
            for (double y : d.y) sum += y;
            EXPECT_EQ(m.init_scores[0], sum / static_cast<double>(d.rows));
        }
    }
}

TEST(BoostingEarlyStopping, ValidationRowsComeFromStream241) {
    const Data d = tens_label_data(100, 1, 0, 8);
    const std::pair<double, std::size_t> cases[] = {{0.1, 10}, {0.001, 1}, {1.0, 99}, {3.0, 99}};
    for (auto [fraction, held_out] : cases) {
        SCOPED_TRACE(fraction);
        Engine e = make_engine(99, 241);
        const HoldoutSplit split = holdout_split(e, 100, fraction);
        ASSERT_EQ(split.validation.size(), held_out);
        ASSERT_EQ(split.training.size(), 100 - held_out);
        Settings s;
        s.random_state = 99;
        s.max_depth = 0;
        s.learning_rate = 0.0;
        s.n_estimators = 1;
        s.validation_fraction = fraction;
        s.n_iter_no_change = 5;
        GradientBoostingModel m = s.build();
        m.fit(d.X(), d.Y(), nullptr);
        double sum = 0.0;
        for (std::uint32_t r : split.training) sum += d.y[r];
        const double mean = sum / static_cast<double>(split.training.size());
        EXPECT_EQ(m.init_scores[0], mean);
        EXPECT_EQ(m.train_score_[0],
                  mean_squared(d.y, std::vector<double>(100, mean), split.training));
    }
}

TEST(BoostingEarlyStopping, StopsAtTheFirstStageWithoutStrictImprovement) {
    const Data d = tens_label_data(40, 2, 0, 17);
    Settings s;
    s.n_estimators = 300;
    s.learning_rate = 0.8;
    s.max_depth = 3;
    s.validation_fraction = 0.25;
    s.n_iter_no_change = 1;
    s.tol = 0.0;
    s.random_state = 5;
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    const std::uint64_t stages = m.n_estimators_fitted_;
    ASSERT_LT(stages, 300u);
    ASSERT_EQ(m.train_score_.size(), stages);

    // Replay the stages on the validation rows.
    Engine e = make_engine(5, 241);
    const HoldoutSplit split = holdout_split(e, 40, 0.25);
    std::vector<double> f(40, m.init_scores[0]);
    double best = std::numeric_limits<double>::infinity();
    for (std::uint64_t st = 0; st < stages; ++st) {
        const OwnedMatrix sub = select_submatrix(d.X(), nullptr, m.feature_subsets_[st]);
        const auto out = m.trees[st].predict(sub.view);
        for (std::size_t j = 0; j < 40; ++j) f[j] += 0.8 * out[j];
        const double v = mean_squared(d.y, f, split.validation);
        if (st + 1 < stages) {
            EXPECT_LT(v, best) << st;
        } else {
            EXPECT_GE(v, best) << "the last stage is the one that did not improve";
        }
        best = std::min(best, v);
        EXPECT_EQ(m.train_score_[st], mean_squared(d.y, f, split.training)) << st;
    }
    // Prediction uses every stage run, the non-improving last one included.
    EXPECT_EQ(m.predict(d.X()), f);
}

// An early-stopped model cut back to its first stages is the model a fit of
// that many stages gives, compiled form and importances included; three
// classes cut whole stages of class trees.
TEST(BoostingEarlyStopping, CutToTheFirstStagesIsTheShorterFit) {
    for (std::int32_t classes : {0, 3}) {
        SCOPED_TRACE(classes);
        const Data d = tens_label_data(60, 3, classes, 11);
        Settings s;
        if (classes > 0) {
            s.task = "classification";
            s.loss = "log_loss";
        }
        s.n_estimators = 300;
        s.learning_rate = 0.7;
        s.max_depth = 2;
        s.validation_fraction = 0.25;
        s.n_iter_no_change = 3;
        s.random_state = 9;
        GradientBoostingModel full = s.build();
        full.fit(d.X(), d.Y(), nullptr);
        const std::uint64_t stages = full.n_estimators_fitted_;
        ASSERT_GT(stages, 3u);
        ASSERT_LT(stages, 300u);
        const std::vector<double> held_out = full.validation_score_;

        const std::uint64_t kept = stages - 3;
        keep_first_stages(full, kept);
        s.n_estimators = static_cast<std::int32_t>(kept);
        GradientBoostingModel shorter = s.build();
        shorter.fit(d.X(), d.Y(), nullptr);
        shorter.params.n_estimators = full.params.n_estimators;
        expect_same_model(full, shorter);
        for (std::size_t t = 0; t < full.trees.size(); ++t) test_data::expect_same_covers(full.trees[t], shorter.trees[t]);
        EXPECT_EQ(full.validation_score_, std::vector<double>(held_out.begin(), held_out.begin() + kept));
        EXPECT_EQ(full.compiled->tree_count(), full.trees.size());
        EXPECT_EQ(full.raw_scores(d.X()), shorter.raw_scores(d.X()));

        keep_first_stages(full, kept);  // as many as it has: nothing changes
        EXPECT_EQ(full.n_estimators_fitted_, kept);
        EXPECT_THROW(keep_first_stages(full, kept + 1), std::invalid_argument);
        EXPECT_EQ(full.n_estimators_fitted_, kept);
    }
    GradientBoostingModel unfitted = Settings{}.build();
    EXPECT_THROW(keep_first_stages(unfitted, 0), std::invalid_argument);
}

}  // namespace
}  // namespace qmv
