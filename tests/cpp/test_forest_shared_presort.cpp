// The forest's trees, grown on one shared training set with threads inside
// and across trees, against trees grown the way the forest grew them before:
// each on its own sample copied out of X.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "data/sampling.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "test_data.h"
#include "threaded_paths.h"

namespace qmv {
namespace {

using namespace test_data;

// Tree i of a forest from its stream: bootstrap rows, then columns, then a
// fit on the sample copied out.
QMVModel copied_tree(const RandomForestModel& forest, const Data& data, std::uint64_t i,
                     IndexList& columns) {
    const auto n = static_cast<std::uint32_t>(data.rows), d = static_cast<std::uint32_t>(data.cols);
    // Tree i draws from stream i + 1, so tree 0 uses stream 1. The rows and then the columns come
    // from this one engine, so the order of the two draws matters: swapping them would change
    // both.
    Engine engine = make_engine(forest.params.random_state, i + 1);
    IndexList rows;
    if (forest.params.bootstrap)
        rows = bootstrap_rows(engine, n, narrow_count(count_from_fraction(n, forest.params.max_samples), "draws"));
    const std::uint32_t k = forest.params.max_features.resolve(d);
    columns.clear();
    // Taking every column draws nothing from the engine and lists them in ascending order. The
    // list is later compared with the forest's own element by element, so its order counts too.
    if (k >= d)
        for (std::uint32_t f = 0; f < d; ++f) columns.push_back(f);
    else
        columns = sample_without_replacement(engine, d, k);
    // A null list stands for all rows in their own order, which is why the loop below then takes r
    // = j.
    const IndexList* row_list = forest.params.bootstrap ? &rows : nullptr;
    const OwnedMatrix M = select_submatrix(data.X(), row_list, columns);
    std::vector<double> ys, ws;
    // A row drawn twice appears twice in M, so its target and weight are repeated as well: entry j
    // of ys and ws belongs to row j of M.
    for (std::size_t j = 0; j < M.view.rows; ++j) {
        const std::size_t r = row_list ? rows[j] : j;
        ys.push_back(data.y[r]);
        if (data.weighted) ws.push_back(data.w[r]);
    }
    // The views are taken only once both vectors are full, since a push_back could move the
    // storage they point to.
    const VectorView yv{ys.data(), ys.size()}, wv{ws.data(), ws.size()};
    QMVModel tree(forest.tree_params());
    tree.fit(M.view, yv, data.weighted ? &wv : nullptr);
    return tree;
}

TEST(ForestSharedPresort, TreesEqualTreesOfCopiedSamplesForEveryThreadCount) {
    struct Case {
        bool classes;
        const char* criterion;
        MaxFeaturesSpec max_features;
        bool bootstrap;
        double max_samples;
        Weights weights;
        int value_pool;
    };
    const Case cases[] = {
        {true, "gini", MaxFeaturesSpec::sqrt(), true, 1.0, Weights::none, 5},
        {true, "entropy", MaxFeaturesSpec::from_float(0.5), true, 0.6, Weights::dyadic, 0},
        {true, "gini", MaxFeaturesSpec::all(), false, 1.0, Weights::continuous, 3},
        {false, "mse", MaxFeaturesSpec::from_float(0.7), true, 1.3, Weights::continuous, 6},
        {false, "mae", MaxFeaturesSpec::sqrt(), true, 1.0, Weights::none, 4},
        {false, "mse", MaxFeaturesSpec::all(), false, 1.0, Weights::none, 0},
    };
    // One generator runs through all the cases, so adding or reordering a case changes the data of
    // those after it.
    std::mt19937_64 rng(99);
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Case& k = cases[c];
        // Made once per case, outside the loop over n_jobs, so that every thread count is held to
        // the same data.
        const Data data = make_data({500, 8, k.classes, k.weights, k.value_pool, 0.05}, rng);
        const VectorView w = data.W();
        for (std::int32_t n_jobs : {1, 2, 7, -1}) {
            ForestParams p;
            p.tree = TreeParams{k.classes ? Task::classification : Task::regression,
                                parse_criterion(k.criterion), 6, 2, 1, 0.0};
            p.n_estimators = 5;
            p.max_features = k.max_features;
            p.bootstrap = k.bootstrap;
            p.max_samples = k.max_samples;
            p.oob_score = false;
            p.random_state = 3;
            p.n_jobs = n_jobs;
            RandomForestModel forest(p);
            forest.fit(data.X(), data.Y(), data.weighted ? &w : nullptr);
            // Stops the test here on a wrong count, before the loop below indexes five trees.
            ASSERT_EQ(forest.trees().size(), 5u);
            for (std::uint64_t i = 0; i < 5; ++i) {
                IndexList columns;
                const QMVModel expected = copied_tree(forest, data, i, columns);
                // Declared ahead of the checks, so that failures inside expect_same_tree also name
                // the case, thread count and tree.
                SCOPED_TRACE("case " + std::to_string(c) + ", n_jobs " + std::to_string(n_jobs) +
                             ", tree " + std::to_string(i));
                EXPECT_EQ(forest.feature_subsets_[i], columns);
                expect_same_tree(expected, forest.trees()[i]);
            }
        }
    }
}

}  // namespace
}  // namespace qmv
