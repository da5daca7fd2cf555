// A boosting fit continued from a fitted model's stages: the same model as
// the fit from scratch, and what cannot be continued is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "boosting/warm_start.h"
#include "model_fixtures.h"
#include "test_data.h"

namespace qmv {
namespace {

using Settings = test_data::PlainBoostingSettings;

using test_data::column_data;
using test_data::Data;

// A fit continued from fewer stages is the fit from scratch, stage for stage.
TEST(BoostingWarmStart, ContinuedFitEqualsTheFitFromScratch) {
    // Patience 0 runs without held-out rows or early stopping; 3 holds out a quarter of the rows
    // and may end the fit before its 40 stages.
    for (std::int32_t patience : {0, 3}) {
        Settings s;
        s.subsample = 0.7;
        s.max_depth = 3;
        s.learning_rate = 0.7;
        s.validation_fraction = patience ? 0.25 : 0.0;
        s.n_iter_no_change = patience;
        std::vector<double> y;
        // A sine wave with a small repeating pattern on top: (i * 7) % 5 runs through 0, 2, 4, 1,
        // 3, which adds at most 0.2.
        for (int i = 0; i < 90; ++i) y.push_back(std::sin(0.2 * i) + 0.05 * ((i * 7) % 5));
        const Data data = column_data(y);
        s.n_estimators = 40;
        GradientBoostingModel fresh = s.build();
        fresh.fit(data.X(), data.Y(), nullptr);
        // The continued fit starts from the initial scores alone, from two stages, or from a fit
        // that was already given all 40 and has no stage left to add.
        for (std::int32_t first : {0, 2, 40}) {
            s.n_estimators = first;
            GradientBoostingModel previous = s.build();
            previous.fit(data.X(), data.Y(), nullptr);
            // Copied out beforehand, because fit_continuing takes the stages out of the previous
            // model and gets these scores as an argument of its own.
            const std::vector<double> held_out = previous.validation_score_;
            s.n_estimators = 40;
            GradientBoostingModel next = s.build();
            fit_continuing(next, previous, held_out, data.X(), data.Y(), nullptr);
            EXPECT_TRUE(previous.trees.empty() && previous.init_scores.empty());
            // The sizes must agree before the loop indexes both models by the same t.
            ASSERT_EQ(next.trees.size(), fresh.trees.size());
            for (std::size_t t = 0; t < fresh.trees.size(); ++t) {
                EXPECT_EQ(next.trees[t].depth_features_, fresh.trees[t].depth_features_);
                EXPECT_EQ(next.feature_subsets_[t], fresh.feature_subsets_[t]);
                test_data::expect_same_covers(next.trees[t], fresh.trees[t]);  // the kept stages' too
            }
            // The score histories must cover the kept stages as well as the new ones, with no
            // tolerance.
            EXPECT_EQ(next.train_score_, fresh.train_score_);
            EXPECT_EQ(next.validation_score_, fresh.validation_score_);
            EXPECT_EQ(next.predict(data.X()), fresh.predict(data.X()));
        }
    }
}

TEST(BoostingWarmStart, RefusesWhatCannotBeContinued) {
    const Data data = column_data({0.0, 1.0, 0.5, 2.0, 1.5, 3.0});
    Settings s;
    s.n_estimators = 4;
    GradientBoostingModel previous = s.build();
    previous.fit(data.X(), data.Y(), nullptr);
    Settings fewer = s;
    // Three stages are asked for where four are already fitted, and a continuation can only add.
    fewer.n_estimators = 3;
    GradientBoostingModel next = fewer.build();
    EXPECT_THROW(fit_continuing(next, previous, {}, data.X(), data.Y(), nullptr), std::invalid_argument);
    Settings faster = s;
    // The kept trees were grown under another rate, so the result could not equal a fit from
    // scratch.
    faster.learning_rate = 0.2;
    GradientBoostingModel other = faster.build();
    EXPECT_THROW(fit_continuing(other, previous, {}, data.X(), data.Y(), nullptr), std::invalid_argument);
    GradientBoostingModel more = s.build();
    // A single held-out score does not go with a model of four stages.
    EXPECT_THROW(fit_continuing(more, previous, {1.0}, data.X(), data.Y(), nullptr), std::invalid_argument);
    // Without a fit there are no initial scores to start from.
    GradientBoostingModel unfitted = s.build();
    EXPECT_THROW(fit_continuing(more, unfitted, {}, data.X(), data.Y(), nullptr), std::invalid_argument);
    // Nothing was taken from the model refused each time.
    EXPECT_EQ(previous.trees.size(), 4u);
    // The target of the refused calls is left unfitted too, which is why it could be used twice
    // above.
    EXPECT_TRUE(more.init_scores.empty());
}

}  // namespace
}  // namespace qmv
