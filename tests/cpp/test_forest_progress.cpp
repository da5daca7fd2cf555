// A forest's fit counts its trees for a report and stays the same fit.
#include <gtest/gtest.h>

#include <cstring>

#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "parallel/progress.h"

namespace qmv {
namespace {

// The unwatched single-thread fit is the reference, so one comparison covers both the effect of
// reporting and that of the thread count.
TEST(ForestProgress, CountsEveryTreeOnEveryThreadCount) {
    const test_data::Data data = test_data::three_label_data(400, 5, true);
    test_data::ForestSettings s;
    s.n_estimators = 23;
    s.n_jobs = 1;
    RandomForestModel quiet = test_data::make_forest(s);
    quiet.fit(data.X(), data.Y(), nullptr);
    for (std::int32_t jobs : {1, 4}) {
        s.n_jobs = jobs;
        RandomForestModel watched = test_data::make_forest(s);
        FitProgress progress;
        FitControl control;
        control.progress = &progress;
        watched.fit(data.X(), data.Y(), nullptr, control);
        EXPECT_EQ(progress.total(), 23u);
        // Read after fit has returned, when the count must have reached the total, with no tree
        // missed or counted twice across threads.
        EXPECT_EQ(progress.done(), 23u);
        for (std::size_t i = 0; i < 23; ++i) test_data::expect_same_tree(quiet.trees()[i], watched.trees()[i]);
        // Comparing bytes demands the identical double, with no rounding tolerance.
        EXPECT_EQ(0, std::memcmp(&quiet.oob_score_, &watched.oob_score_, sizeof(double)));
    }
}

}  // namespace
}  // namespace qmv
