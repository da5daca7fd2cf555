// Stopping fits: a set flag ends a tree, forest or boosting fit with
// FitStopped at its next depth, tree or stage, including when another
// thread sets it while the fit's workers are busy; a clear flag changes
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "parallel/stop.h"
#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

// The seed is fixed, so two calls with the same n build the same data.
Data rows(std::size_t n) {
    std::mt19937_64 rng(21);
    return make_data(DataSpec{n, 4, true, Weights::none, 0, 0.0}, rng);
}

ForestParams forest(std::int32_t trees) {
    ForestParams p;
    p.tree = TreeParams{Task::classification, Criterion::gini, 6, 2, 1, 0.0};
    p.n_estimators = trees;
    p.max_features = MaxFeaturesSpec::all();
    p.bootstrap = true;
    p.max_samples = 1.0;
    p.random_state = 4;
    p.n_jobs = 3;
    return p;
}

BoostingParams boosting(std::int32_t stages) {
    BoostingParams p;
    p.tree = TreeParams{Task::classification, Criterion::mse, 3, 2, 1, 0.0};
    p.n_estimators = stages;
    p.random_state = 4;
    p.n_jobs = 3;
    return p;
}

// The flag is set before any fit begins, so the throw does not depend on timing. The tree is
// fitted with two values of its fourth argument, 1 and 3, while the ensembles take n_jobs = 3 from
// their parameters.
TEST(StopFlag, ASetFlagStopsEveryModelsFit) {
    const Data d = rows(500);
    StopFlag stop{true};
    QMVModel tree(TreeParams{Task::classification, Criterion::gini, 5, 2, 1, 0.0});
    EXPECT_THROW(tree.fit(d.X(), d.Y(), nullptr, 1, &stop), FitStopped);
    EXPECT_THROW(tree.fit(d.X(), d.Y(), nullptr, 3, &stop), FitStopped);
    RandomForestModel f(forest(10));
    EXPECT_THROW(f.fit(d.X(), d.Y(), nullptr, &stop), FitStopped);
    GradientBoostingModel g(boosting(10));
    EXPECT_THROW(g.fit(d.X(), d.Y(), nullptr, FitControl{&stop}), FitStopped);
}

TEST(StopFlag, AClearFlagChangesNothing) {
    const Data d = rows(800);
    StopFlag stop{false};
    // Both forests share every parameter, random_state included, so a difference in their output
    // can only come from the flag.
    RandomForestModel with(forest(6)), without(forest(6));
    with.fit(d.X(), d.Y(), nullptr, &stop);
    without.fit(d.X(), d.Y(), nullptr);
    const auto a = with.predict_proba(d.X()), b = without.predict_proba(d.X());
    // Checked first, because the loop below indexes b with the size of a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(0, std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)));
    GradientBoostingModel g1(boosting(5)), g2(boosting(5));
    g1.fit(d.X(), d.Y(), nullptr, FitControl{&stop});
    g2.fit(d.X(), d.Y(), nullptr);
    EXPECT_EQ(g1.predict(d.X()), g2.predict(d.X()));
}

// A fit far too long to finish is stopped from another thread.
TEST(StopFlag, AnotherThreadStopsALongFit) {
    const Data d = rows(2000);
    for (int model = 0; model < 2; ++model) {
        // A new flag for each model: the stopper leaves the old one set, and a reused flag would
        // stop the second fit before it had begun.
        StopFlag stop{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop.store(true);
        });
        if (model == 0) {
            // 1 << 18 is 262144 trees, and the boosting branch asks for 1 << 24 = 16777216 stages,
            // so neither fit can end on its own before the 50 ms are over.
            RandomForestModel f(forest(1 << 18));
            EXPECT_THROW(f.fit(d.X(), d.Y(), nullptr, &stop), FitStopped);
        } else {
            GradientBoostingModel g(boosting(1 << 24));
            EXPECT_THROW(g.fit(d.X(), d.Y(), nullptr, FitControl{&stop}), FitStopped);
        }
        // The stopper holds a reference to stop, so it has to end before the flag leaves scope.
        // EXPECT_THROW catches the exception, so this join is reached even though the fit threw.
        stopper.join();
    }
}

}  // namespace
}  // namespace qmv
