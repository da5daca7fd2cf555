// A boosting fit reports its stages with their losses and stays the same fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "model_fixtures.h"
#include "parallel/progress.h"
#include "test_data.h"

namespace qmv {
namespace {

using Settings = test_data::PlainBoostingSettings;

using test_data::column_data;
using test_data::Data;

// A fit reports each stage with the losses it records, and stays the same fit.
TEST(BoostingProgress, ReportsEveryStageWithItsLossesAndChangesNothing) {
    // Zero runs without a validation set. Two holds out 30% of the rows and may stop early.
    for (std::int32_t patience : {0, 2}) {
        Settings s;
        s.n_estimators = 60;
        s.learning_rate = 0.8;
        s.validation_fraction = patience ? 0.3 : 0.0;
        s.n_iter_no_change = patience;
        s.n_jobs = 3;
        std::vector<double> y;
        for (int i = 0; i < 80; ++i) y.push_back(std::sin(0.3 * i) + 0.01 * (i % 7));
        const Data data = column_data(y);
        GradientBoostingModel quiet = s.build();
        quiet.fit(data.X(), data.Y(), nullptr);
        // Built from the same settings as the quiet model, so the progress object is the only
        // difference between the two fits.
        GradientBoostingModel watched = s.build();
        FitProgress progress;
        watched.fit(data.X(), data.Y(), nullptr, FitControl{nullptr, &progress});
        EXPECT_EQ(progress.total(), 60u);
        // The total is the number of stages asked for, while done counts those fitted. They part
        // ways when the fit stops early.
        ASSERT_EQ(progress.done(), watched.n_estimators_fitted_);
        const std::vector<StageLosses> stages = progress.stages_from(0);
        // Fatal on mismatch, because the loop uses the stage index on the recorded scores.
        ASSERT_EQ(stages.size(), watched.train_score_.size());
        for (std::size_t i = 0; i < stages.size(); ++i) {
            EXPECT_EQ(stages[i].train, watched.train_score_[i]);
            if (patience) {
                EXPECT_EQ(stages[i].validation, watched.validation_score_[i]);
            } else {
                // NaN is unequal even to itself, so an equality check could not express a missing
                // validation loss.
                EXPECT_TRUE(std::isnan(stages[i].validation));
            }
        }
        if (patience) {
            // Makes sure the early stop really happened, so the checks above covered a shortened
            // fit.
            EXPECT_LT(watched.n_estimators_fitted_, 60u);
        }
        // Compared exactly, without tolerance: watching must not alter a single score.
        EXPECT_EQ(watched.train_score_, quiet.train_score_);
        EXPECT_EQ(watched.validation_score_, quiet.validation_score_);
    }
}

}  // namespace
}  // namespace qmv
