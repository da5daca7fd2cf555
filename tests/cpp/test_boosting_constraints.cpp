// Split constraints in boosting: every stage tree keeps the directions on
// its own columns, with the loss's own leaf steps clipped to their bounds,
// so that the raw scores keep them too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "constraint_checks.h"
#include "model_fixtures.h"
#include "test_data.h"

namespace qmv {
namespace {

using namespace test_data;

// Fits boosting under several losses, with and without binning, while column 0 may only raise the
// prediction and column 1 may only lower it. Each case in kCases builds its own weighted data and
// fits one model. Its stage trees are checked one by one with expect_monotone, and then raw scores
// are compared along a grid of values for each constrained column.
struct BoostingCase {
    const char* name;
    bool classification;
    Loss loss;
    std::int32_t max_bins;
};

const BoostingCase kCases[] = {
    {"squared error", false, Loss::squared_error, 0},
    {"huber, binned", false, Loss::huber, 16},
    {"absolute error", false, Loss::absolute_error, 0},
    {"two classes", true, Loss::log_loss, 0},
    {"two classes, binned", true, Loss::log_loss, 32},
    {"exponential, binned", true, Loss::exponential, 32},
};

TEST(BoostingConstraints, EveryStageTreeAndTheScoresKeepTheDirections) {
    // 1 asks for scores that never fall as the column grows, -1 for scores that never rise, and 0
    // leaves the column free.
    const std::vector<std::int8_t> directions = {1, -1, 0, 0};
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const BoostingCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(30 + i);
        // The seed depends on the case's position, so reordering kCases changes the data each case
        // gets.
        const Data d = make_data({600, 4, c.classification, Weights::continuous, 0, 0.05, 1.0, 0.0, false, true}, rng);
        BoostingParams p;
        p.tree = TreeParams{c.classification ? Task::classification : Task::regression, Criterion::mse, 3, 2, 5, 0.0};
        p.tree.max_bins = c.max_bins;
        p.tree.missing = Missing::learned;
        p.tree.leaf_values = LeafValues::loss;
        p.tree.constraints.monotonic = directions;
        p.tree.constraints.min_weight_fraction_leaf = 0.01;
        p.n_estimators = 12;
        p.learning_rate = 0.3;
        p.subsample = 0.8;
        // Three of the four columns always include column 0 or 1, so no subset is free of
        // constraints. Positions shift inside a subset: in one of columns 1, 2 and 3, the first
        // column is the model's column 1 and must carry its -1.
        p.max_features = MaxFeaturesSpec::from_int(3);
        p.loss = c.loss;
        p.random_state = 5;
        p.n_jobs = 2;
        GradientBoostingModel model(p);
        // The view needs a name because fit takes its address.
        const VectorView w = d.W();
        model.fit(d.X(), d.Y(), &w);
        int met = 0;
        for (const QMVModel& tree : model.trees) met += expect_monotone(tree, false);
        // Guards against an empty pass: a total of 0 would mean the tree checks had counted
        // nothing.
        EXPECT_GT(met, 0);
        // Each row moved along column 0 (then 1) over a grid of its values.
        std::vector<double> grid;
        // Gives 25 values from -3 to 3 in steps of 0.25.
        for (int k = -12; k <= 12; ++k) grid.push_back(0.25 * k);
        // Columns 2 and 3 stay out: their direction is 0, and the check below would treat that as
        // falling.
        for (const std::size_t column : {0u, 1u}) {
            std::vector<double> rows;
            for (std::size_t r = 0; r < 25; ++r)
                for (double g : grid)
                    for (std::size_t j = 0; j < d.cols; ++j) rows.push_back(j == column ? g : d.x[r * d.cols + j]);
            // 25 data rows times 25 grid values make 625 rows of 4 columns, with the grid values
            // of one data row next to each other.
            const MatrixView X{rows.data(), rows.size() / d.cols, d.cols, true};
            const std::vector<double> scores = model.raw_scores(X)[0];
            for (std::size_t r = 0; r < 25; ++r)
                for (std::size_t k = 1; k < grid.size(); ++k) {
                    // Neighbours on the grid of one data row: r = 2 and k = 3 compare scores 52
                    // and 53. Starting k at 1 keeps a pair from spanning two data rows.
                    const double before = scores[r * grid.size() + k - 1], after = scores[r * grid.size() + k];
                    if (directions[column] > 0) {
                        // Equality is allowed because trees are step functions, and neighbouring
                        // grid values often reach the same leaves.
                        EXPECT_LE(before, after) << "row " << r << " column " << column;
                    } else {
                        EXPECT_GE(before, after) << "row " << r << " column " << column;
                    }
                }
        }
    }
}

}  // namespace
}  // namespace qmv
