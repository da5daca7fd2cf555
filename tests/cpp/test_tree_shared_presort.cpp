// A tree grown on a sample of a shared, presorted training set, on threads,
// against the same tree grown on the sample copied out: node by node, bit for
// bit, whatever the selection, the columns and the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/sampling.h"
#include "data/training_set.h"
#include "parallel/thread_pool.h"
#include "model_fixtures.h"
#include "test_data.h"
#include "threaded_paths.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

// How a sample takes its rows: the whole matrix without a list, two thirds of the rows each at
// most once, or as many draws as there are rows, where a row may come up several times.
enum class Rows {
    all,
    ascending,
    bootstrap
};

struct Case {
    Criterion criterion;
    bool classes;
    int value_pool;
    double nan_rate;
    Weights weights;
    Rows rows;
    bool column_subset;
    std::int32_t max_depth, min_samples_leaf;
    bool column_major = false;
};

IndexList pick_rows(Rows kind, std::size_t n, std::mt19937_64& rng) {
    // Drawn before the switch, so rng moves on by one step whatever the kind, and a case's choice
    // of rows does not change the data of later cases.
    Engine engine(rng());
    switch (kind) {
        // The caller passes a null list for this kind, not the empty one returned here.
        case Rows::all: return {};
        // Of 700 rows this takes 1400 / 3 = 466, rounded down.
        case Rows::ascending: return sample_without_replacement(engine, static_cast<std::uint32_t>(n),
                                                                static_cast<std::uint32_t>(n * 2 / 3));
        case Rows::bootstrap: return bootstrap_rows(engine, static_cast<std::uint32_t>(n),
                                                    static_cast<std::uint32_t>(n));
    }
    return {};
}

// The tree an ensemble grew before the shared training set: the sample
// copied out and fitted as a matrix of its own.
QMVModel copied_fit(const TreeParams& p, const Data& data, const IndexList* rows, const IndexList& cols) {
    const OwnedMatrix M = select_submatrix(data.X(), rows, cols);
    std::vector<double> ys, ws;
    for (std::size_t i = 0; i < M.view.rows; ++i) {
        // Targets and weights must line up with the copied rows: for rows {2, 2, 0} they are those
        // of 2, 2 and 0, a repeated row counting as two rows.
        const std::size_t r = rows ? (*rows)[i] : i;
        ys.push_back(data.y[r]);
        if (data.weighted) ws.push_back(data.w[r]);
    }
    const VectorView yv{ys.data(), ys.size()}, wv{ws.data(), ws.size()};
    QMVModel tree(p);
    tree.fit(M.view, yv, data.weighted ? &wv : nullptr);
    return tree;
}

// ---- Sample fits against fits of copies ----

TEST(SharedPresort, SampleFitsEqualCopiedFitsOnEveryThreadCount) {
    // After the criterion come classes, value pool, NaN rate, weights, rows, column subset, depth,
    // smallest leaf and, where given, column-major storage. Gini and mse each meet all three kinds
    // of rows. The first case is a bootstrap on a column subset, depth 6, with 5% NaN.
    const Case cases[] = {
        {Criterion::gini, true, 6, 0.05, Weights::none, Rows::bootstrap, true, 6, 1},
        {Criterion::gini, true, 0, 0.0, Weights::dyadic, Rows::ascending, false, 5, 2},
        {Criterion::entropy, true, 4, 0.1, Weights::continuous, Rows::bootstrap, false, 4, 1},
        {Criterion::gini, true, 3, 0.0, Weights::none, Rows::all, true, 8, 1, true},
        {Criterion::mse, false, 0, 0.05, Weights::none, Rows::all, false, 6, 1},
        {Criterion::mse, false, 5, 0.1, Weights::continuous, Rows::bootstrap, true, 7, 3},
        {Criterion::mse, false, 8, 0.0, Weights::dyadic, Rows::ascending, true, 5, 1, true},
        {Criterion::mae, false, 4, 0.05, Weights::none, Rows::bootstrap, false, 4, 1},
        {Criterion::mae, false, 0, 0.0, Weights::continuous, Rows::ascending, true, 4, 2},
    };
    // One generator runs through all the cases, so adding or moving a case changes the data of
    // those after it.
    std::mt19937_64 rng(20261218);
    const std::int32_t thread_counts[] = {1, 2, 7, -1};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Case& k = cases[c];
        DataSpec spec{700, 9, k.classes, k.weights, k.value_pool, k.nan_rate};
        spec.column_major = k.column_major;
        const Data data = make_data(spec, rng);
        const IndexList rows = pick_rows(k.rows, data.rows, rng);
        const IndexList* row_list = k.rows == Rows::all ? nullptr : &rows;
        IndexList cols;
        // A subset leaves out columns 1, 4 and 7 of the nine and is then reversed to {8, 6, 5, 3,
        // 2, 0}.
        for (std::uint32_t f = 0; f < data.cols; ++f)
            if (!k.column_subset || f % 3 != 1) cols.push_back(f);
        if (k.column_subset) std::reverse(cols.begin(), cols.end());  // any order, not only ascending

        TreeParams p;
        p.task = k.classes ? Task::classification : Task::regression;
        p.criterion = k.criterion;
        p.max_depth = k.max_depth;
        p.min_samples_split = 2;
        p.min_samples_leaf = k.min_samples_leaf;
        // Grown once per case, without a pool or shared data, as the reference for every thread
        // count.
        const QMVModel expected = copied_fit(p, data, row_list, cols);
        ASSERT_GT(expected.depth_features_.size(), 1u) << c;  // the case grows a real tree

        // fit_sample takes targets and weights by position in the sample, not by matrix row,
        // though its matrix is the whole one: rows {5, 5, 9} need y[5], y[5], y[9].
        std::vector<double> ys, ws;
        for (std::size_t i = 0; i < (row_list ? rows.size() : data.rows); ++i) {
            const std::size_t r = row_list ? rows[i] : i;
            ys.push_back(data.y[r]);
            if (data.weighted) ws.push_back(data.w[r]);
        }
        const VectorView yv{ys.data(), ys.size()}, wv{ws.data(), ws.size()};
        for (std::int32_t n_jobs : thread_counts) {
            const std::uint64_t threads = capped_thread_count(n_jobs, 64);
            // The calling thread works too, so the pool gets one worker fewer, and none for a
            // single thread. The count is unsigned and must be at least 1 here.
            ThreadPool pool(threads - 1);
            // Built anew for each thread count, over the full matrix and on the pool, so the
            // presort is tested with that many threads as well. The context only points to it and
            // to the pool, and both must outlive the fit.
            const TrainingSet shared(data.X(), &pool);
            TreeFitContext context;
            context.data = &shared;
            context.pool = &pool;
            context.helpers = threads - 1;
            QMVModel tree(p);
            // The reference numbers its features by their place in the copied columns, so this
            // tree must do the same: with the reversed subset, feature 0 is matrix column 8.
            tree.fit_sample(SampleView(data.X(), row_list, &cols), yv, data.weighted ? &wv : nullptr, context);
            SCOPED_TRACE("case " + std::to_string(c) + ", n_jobs " + std::to_string(n_jobs));
            expect_same_tree(expected, tree);
        }
    }
}

TEST(SharedPresort, ThreadedSingleTreeFitEqualsTheSerialOne) {
    std::mt19937_64 rng(7);
    for (Criterion criterion : {Criterion::gini, Criterion::mse, Criterion::mae}) {
        const bool classes = criterion == Criterion::gini;
        Data data = make_data({900, 12, classes, Weights::continuous, 5, 0.05}, rng);
        // Copies of columns tie with them at every depth: the lower one must win
        // whichever thread scanned it.
        for (std::size_t r = 0; r < data.rows; ++r)
            for (std::size_t f = 6; f < data.cols; ++f) data.x[r * data.cols + f] = data.x[r * data.cols + f - 6];
        TreeParams p;
        p.task = classes ? Task::classification : Task::regression;
        p.criterion = criterion;
        p.max_depth = 7;
        p.min_samples_split = 2;
        p.min_samples_leaf = 1;
        QMVModel serial(p), threaded(p);
        const VectorView w = data.W();
        serial.fit(data.X(), data.Y(), &w);
        // Columns 6 to 11 repeat 0 to 5, NaN included, so a split on one of them would mean that a
        // tie went to the higher column. Checked on the serial tree first, since the threaded ones
        // are measured against it.
        for (const auto& [depth, f] : serial.depth_features_) EXPECT_LT(f, 6) << depth;
        for (std::int32_t n_jobs : {2, 5, -1}) {
            // The same model is fitted again for each thread count, so a fit must also replace the
            // earlier tree completely.
            threaded.fit(data.X(), data.Y(), &w, n_jobs);
            expect_same_tree(serial, threaded);
        }
    }
}

// ---- Row lists not kept ----

// Without kept rows the nodes are the same but empty of rows, and the leaf
// visitor has seen every training row exactly once, in its leaf.
TEST(SharedPresort, RowListsEndWithTheFitWhenNotKept) {
    std::mt19937_64 rng(11);
    const Data data = make_data({600, 6, true, Weights::none, 4, 0.05}, rng);
    TreeParams p;
    p.task = Task::classification;
    p.criterion = Criterion::gini;
    p.max_depth = 6;
    p.min_samples_split = 2;
    p.min_samples_leaf = 1;
    QMVModel kept(p), dropped(p);
    kept.fit(data.X(), data.Y(), nullptr);
    dropped.keep_training_rows = false;
    std::vector<int> seen(data.rows, 0);
    // A row that no leaf reports keeps -1.0 and shows up in the comparison with the predictions.
    std::vector<double> leaf_value_of_row(data.rows, -1.0);
    TreeFitContext context;
    // Called during the fit, while the leaf still has its rows; afterwards the lists are empty.
    // The sample is the whole matrix, so r is a row of data.
    context.on_leaf = [&](const Node& leaf) {
        for (std::uint32_t r : leaf.indices) {
            ++seen[r];
            leaf_value_of_row[r] = leaf.value;
        }
    };
    dropped.fit_sample(SampleView(data.X()), data.Y(), nullptr, context);
    // Counting the ones rules out both a row missed and a row seen twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(data.rows));
    // The leaf a row trained in must be the leaf prediction sends it to, also for rows with NaN.
    EXPECT_EQ(leaf_value_of_row, kept.predict(data.X()));

    // Both trees are walked in step, each entry holding the nodes at the same place in the two.
    std::vector<std::pair<const Node*, const Node*>> stack{{kept.root.get(), dropped.root.get()}};
    std::size_t nodes = 0;
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        ++nodes;
        // With rows kept, split nodes hold their lists as well, not only leaves.
        EXPECT_FALSE(a->indices.empty());
        EXPECT_TRUE(b->indices.empty());
        EXPECT_EQ(a->split_feature, b->split_feature);
        EXPECT_EQ(a->split_threshold, b->split_threshold);
        EXPECT_EQ(a->class_counts, b->class_counts);
        // Must stop the test here: if only one of the two were a leaf, the walk would go on into
        // its null children.
        ASSERT_EQ(a->is_leaf(), b->is_leaf());
        if (!a->is_leaf()) {
            stack.emplace_back(a->left.get(), b->left.get());
            stack.emplace_back(a->right.get(), b->right.get());
        }
    }
    EXPECT_GT(nodes, 20u);
    EXPECT_EQ(kept.predict_proba(data.X()), dropped.predict_proba(data.X()));
}

// ---- Refused samples ----

TEST(SharedPresort, SampleRowsAndColumnsOutsideTheMatrixAreRefused) {
    std::mt19937_64 rng(3);
    const test_data::Data data = test_data::make_data({50, 3, false, test_data::Weights::none, 0, 0.0}, rng);
    const TrainingSet shared(data.X());
    TreeFitContext context;
    context.data = &shared;
    TreeParams p;
    p.task = Task::regression;
    p.criterion = Criterion::mse;
    p.max_depth = 3;
    const std::vector<double> yr{0.0, 1.0, 2.0, 3.0};
    // Each bad list has one entry just past the end: row 50 of 50 and column 3 of 3. The bad row
    // stands in the middle, so checking only the ends of a list would miss it.
    const IndexList good_rows{0, 5, 9, 20}, bad_rows{0, 5, 50, 20}, good_cols{0, 2}, bad_cols{1, 3};
    QMVModel tree(p);
    const VectorView yv{yr.data(), yr.size()};
    // Only one list is bad in each call, so each check has to refuse on its own.
    EXPECT_THROW(tree.fit_sample(SampleView(data.X(), &bad_rows, &good_cols), yv, nullptr, context),
                 std::out_of_range);
    EXPECT_THROW(tree.fit_sample(SampleView(data.X(), &good_rows, &bad_cols), yv, nullptr, context),
                 std::out_of_range);
    // The same model and context must still work after two refusals.
    tree.fit_sample(SampleView(data.X(), &good_rows, &good_cols), yv, nullptr, context);
    // Counts the columns of the sample, not the three of the matrix.
    EXPECT_EQ(tree.n_features, 2u);
}

}  // namespace
}  // namespace qmv
