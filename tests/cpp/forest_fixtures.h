// Small data sets and structural comparisons shared by the forest tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "forest/max_features.h"
#include "forest/random_forest.h"
#include "tree/model.h"

namespace qmv::forest_test {

// A row-major matrix with its own storage.
struct Data {
    // Holds rows * cols values, row r starting at r * cols.
    std::vector<double> x;
    std::vector<double> y;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    // The view borrows x, so this object must outlive it and x must not be resized meanwhile.
    MatrixView X() const { return MatrixView{x.data(), rows, cols, true}; }
    VectorView Y() const { return VectorView{y.data(), y.size()}; }
};

// Features uniform in [0, 1); the target depends on columns 0 and 2 so that
// trees have something to split on. Classification labels are 0, 1, 2.
inline Data make_data(std::uint64_t rows, std::uint64_t cols, bool classification,
                      std::uint64_t seed = 7) {
    // All features are drawn before any target noise, so one seed and shape give the same matrix
    // for classification and regression.
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d;
    d.rows = rows;
    d.cols = cols;
    d.x.resize(rows * cols);
    for (double& v : d.x) v = u(gen);
    d.y.resize(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        // Column 0 is read for every row, so cols must be at least 1.
        const double a = d.x[r * cols + 0];
        // With fewer than three columns a constant replaces column 2, and only column 0 drives the
        // target.
        const double b = cols > 2 ? d.x[r * cols + 2] : 0.5;
        // For example, a = 0.4 with b = 0.2 gives 0.46 and label 0; with b = 0.5 it gives 0.55 and
        // label 1; a = 0.9 gives label 2.
        if (classification)
            d.y[r] = a + 0.3 * b < 0.5 ? 0.0 : (a < 0.8 ? 1.0 : 2.0);
        else
            d.y[r] = 3.0 * a - 2.0 * b + 0.1 * u(gen);
    }
    return d;
}

struct ForestSettings {
    bool classification = true;
    std::int32_t max_depth = 4;
    std::int32_t n_estimators = 6;
    MaxFeaturesSpec max_features = MaxFeaturesSpec::sqrt();
    bool bootstrap = true;
    double max_samples = 1.0;
    bool oob_score = true;
    std::uint64_t random_state = 42;
    std::int32_t n_jobs = 1;
};

inline RandomForestModel make_forest(const ForestSettings& s) {
    ForestParams p;
    p.tree = s.classification ? TreeParams{Task::classification, Criterion::gini, s.max_depth, 2, 1, 0.0}
                              : TreeParams{Task::regression, Criterion::mse, s.max_depth, 2, 1, 0.0};
    p.n_estimators = s.n_estimators;
    p.max_features = s.max_features;
    p.bootstrap = s.bootstrap;
    p.max_samples = s.max_samples;
    p.oob_score = s.oob_score;
    p.random_state = s.random_state;
    p.n_jobs = s.n_jobs;
    return RandomForestModel(p);
}

inline void expect_same_nodes(const Node* a, const Node* b) {
    // A mismatch here ends only this call, so the callers still compare the remaining subtrees.
    // Past this line, a null a means that b is null too.
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (!a) return;
    EXPECT_EQ(a->indices, b->indices);
    EXPECT_EQ(a->split_feature, b->split_feature);
    // Doubles are compared exactly, without tolerance: a NaN would fail even against itself, while
    // 0.0 and -0.0 pass as equal.
    EXPECT_EQ(a->split_threshold, b->split_threshold);
    EXPECT_EQ(a->value, b->value);
    EXPECT_EQ(a->class_counts, b->class_counts);
    expect_same_nodes(a->left.get(), b->left.get());
    expect_same_nodes(a->right.get(), b->right.get());
}

// Same structure: classes, depth maps, and every node's rows, split and leaf values.
inline void expect_same_tree(const QMVModel& a, const QMVModel& b) {
    // The trees' settings are not compared, so fits with different settings pass when they grow
    // the same nodes.
    EXPECT_EQ(a.classes_, b.classes_);
    EXPECT_EQ(a.depth_features_, b.depth_features_);
    EXPECT_EQ(a.depth_improvements_, b.depth_improvements_);
    EXPECT_EQ(a.n_features, b.n_features);
    expect_same_nodes(a.root.get(), b.root.get());
}

}  // namespace qmv::forest_test
