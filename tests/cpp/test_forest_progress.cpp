// A forest's fit counts its trees for a report and stays the same fit.
#include <gtest/gtest.h>

#include <cstring>

#include "forest/random_forest.h"
#include "forest_fixtures.h"
#include "parallel/progress.h"

namespace qmv {
namespace {

TEST(ForestProgress, CountsEveryTreeOnEveryThreadCount) {
    const forest_test::Data data = forest_test::make_data(400, 5, true);
    forest_test::ForestSettings s;
    s.n_estimators = 23;
    s.n_jobs = 1;
    RandomForestModel quiet = forest_test::make_forest(s);
    quiet.fit(data.X(), data.Y(), nullptr);
    for (std::int32_t jobs : {1, 4}) {
        s.n_jobs = jobs;
        RandomForestModel watched = forest_test::make_forest(s);
        FitProgress progress;
        watched.progress = &progress;
        watched.fit(data.X(), data.Y(), nullptr);
        EXPECT_EQ(progress.total(), 23u);
        EXPECT_EQ(progress.done(), 23u);
        for (std::size_t i = 0; i < 23; ++i) forest_test::expect_same_tree(quiet.trees()[i], watched.trees()[i]);
        EXPECT_EQ(0, std::memcmp(&quiet.oob_score_, &watched.oob_score_, sizeof(double)));
    }
}

}  // namespace
}  // namespace qmv
