// Fitted models of every kind and a field-by-field comparison, shared by
// the model state tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "boosting/model_memory.h"
#include "forest/model_memory.h"
#include "forest/random_forest.h"
#include "state/model_state.h"
#include "tree/model.h"

namespace qmv::state_test {

// Builds small random datasets, fits a tree, a forest or a boosting model on them with mostly
// fixed settings, and compares two models field by field. make_data fills a Data, whose X() and
// Y() go to fit, and the overload of expect_same_model is chosen by the model's type. The forest
// and boosting overloads compare their settings and results first and then hand each pair of trees
// to expect_same_tree. The views are built on pointers into the vectors of Data, so a Data must
// stay alive and keep its size while a view of it is in use.
struct Data {
    std::vector<double> x, y;
    std::uint64_t rows = 0, cols = 0;
    MatrixView X() const { return MatrixView{x.data(), rows, cols, true}; }
    VectorView Y() const { return VectorView{y.data(), y.size()}; }
};

// Features uniform in [0, 1); targets depend on columns 0 and 2.
// n_classes 0 gives a regression target.
inline Data make_data(std::uint64_t rows, std::uint64_t cols, int n_classes, std::uint64_t seed = 5) {
    // One generator serves the whole dataset and the features are drawn before the noise, so for a
    // given shape and seed x is the same whatever n_classes is; only the targets change.
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d;
    d.rows = rows;
    d.cols = cols;
    d.x.resize(rows * cols);
    for (double& v : d.x) v = u(gen);
    d.y.resize(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        // The modulo binds before the addition and keeps the index inside the row: it gives 2 for
        // three or more columns and 0 for one or two, where column 0 then counts 1.5 times. cols
        // must not be 0. The last term is noise.
        const double s = d.x[r * cols] + 0.5 * d.x[r * cols + 2 % cols] + 0.2 * u(gen);
        // 1.7 is the upper limit of s (1 + 0.5 + 0.2), so the quotient spreads over the classes:
        // with 3 classes, s = 0.85 gives 1.5, cut to label 1. Should rounding bring the quotient
        // up to n_classes, the modulo turns it into label 0 instead of a label out of range.
        d.y[r] = n_classes == 0 ? 3.0 * s : static_cast<double>(static_cast<int>(s * n_classes / 1.7) % n_classes);
    }
    return d;
}

// A blob kept in tests/data/state_v1 (see test_state_v1.cpp).
inline StateBytes read_v1_blob(const std::string& name) {
    const std::string path = std::string(QMV_TEST_DATA_DIR) + "/state_v1/" + name;
    // Binary mode keeps the bytes as stored; text mode would translate line endings on Windows.
    std::ifstream in(path, std::ios::binary);
    // A function that returns a value cannot use ASSERT, so a file that does not open is recorded
    // as a failure and the caller gets empty bytes.
    EXPECT_TRUE(in) << "cannot open " << path;
    return StateBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Comparing the bytes lets a NaN match a NaN of the same bits, which == would reject, and tells
// 0.0 from -0.0, which == would accept.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The size check guards the indexing of b. ASSERT leaves only this function, so after a size
// mismatch the caller still goes on to its next field.
inline void expect_same_doubles(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << "entry " << i;
}

// The fields are listed by hand, so a parameter is compared only if it has a line here.
inline void expect_same_params(const TreeParams& a, const TreeParams& b) {
    EXPECT_EQ(a.task, b.task);
    EXPECT_EQ(a.criterion, b.criterion);
    EXPECT_EQ(a.max_depth, b.max_depth);
    EXPECT_EQ(a.min_samples_split, b.min_samples_split);
    EXPECT_EQ(a.min_samples_leaf, b.min_samples_leaf);
    EXPECT_TRUE(same_bits(a.min_impurity_decrease, b.min_impurity_decrease));
    EXPECT_EQ(a.missing, b.missing);
}

// Every field of every node, walked side by side without recursion.
inline void expect_same_tree(const QMVModel& a, const QMVModel& b) {
    expect_same_params(a.params, b.params);
    EXPECT_EQ(a.n_features, b.n_features);
    expect_same_doubles(a.classes_, b.classes_);
    EXPECT_EQ(a.depth_features_, b.depth_features_);
    // Equal sizes are required first because the loop tests only the iterator of a; j would
    // otherwise run past the end of b.
    ASSERT_EQ(a.depth_improvements_.size(), b.depth_improvements_.size());
    for (auto i = a.depth_improvements_.begin(), j = b.depth_improvements_.begin();
         i != a.depth_improvements_.end(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        EXPECT_TRUE(same_bits(i->second, j->second));
    }
    // After this check both roots are null or neither is, so testing a.root alone is enough before
    // taking both pointers.
    ASSERT_EQ(a.root == nullptr, b.root == nullptr);
    std::vector<std::pair<const Node*, const Node*>> stack;
    if (a.root) stack.emplace_back(a.root.get(), b.root.get());
    while (!stack.empty()) {
        // The pair is copied, not bound by reference, since pop_back destroys the stack's own
        // element.
        auto [x, y] = stack.back();
        stack.pop_back();
        EXPECT_EQ(x->indices, y->indices);
        EXPECT_EQ(x->has_split, y->has_split);
        EXPECT_EQ(x->is_terminal, y->is_terminal);
        EXPECT_EQ(x->split_feature, y->split_feature);
        EXPECT_TRUE(same_bits(x->split_threshold, y->split_threshold));
        EXPECT_EQ(x->missing_left, y->missing_left);
        EXPECT_TRUE(same_bits(x->value, y->value));
        expect_same_doubles(x->class_counts, y->class_counts);
        // Both children must agree in being null before they are pushed. That keeps every pair on
        // the stack non-null on both sides, and a difference in shape ends the walk here instead
        // of dereferencing null.
        ASSERT_EQ(x->left == nullptr, y->left == nullptr);
        ASSERT_EQ(x->right == nullptr, y->right == nullptr);
        if (x->left) stack.emplace_back(x->left.get(), y->left.get());
        if (x->right) stack.emplace_back(x->right.get(), y->right.get());
    }
}

inline void expect_same_model(const QMVModel& a, const QMVModel& b) { expect_same_tree(a, b); }

inline void expect_same_model(const RandomForestModel& a, const RandomForestModel& b) {
    expect_same_params(a.tree_params(), b.tree_params());
    EXPECT_EQ(a.params.n_estimators, b.params.n_estimators);
    EXPECT_EQ(a.params.max_features.kind, b.params.max_features.kind);
    EXPECT_EQ(a.params.max_features.int_value, b.params.max_features.int_value);
    EXPECT_TRUE(same_bits(a.params.max_features.fraction, b.params.max_features.fraction));
    EXPECT_EQ(a.params.bootstrap, b.params.bootstrap);
    EXPECT_TRUE(same_bits(a.params.max_samples, b.params.max_samples));
    EXPECT_EQ(a.params.oob_score, b.params.oob_score);
    EXPECT_EQ(a.params.random_state, b.params.random_state);
    // Settings count as well as results: two forests with identical trees but different n_jobs do
    // not pass.
    EXPECT_EQ(a.params.n_jobs, b.params.n_jobs);
    EXPECT_EQ(a.feature_subsets_, b.feature_subsets_);
    expect_same_doubles(a.classes_, b.classes_);
    expect_same_doubles(a.feature_importances_, b.feature_importances_);
    EXPECT_TRUE(same_bits(a.oob_score_, b.oob_score_));
    EXPECT_EQ(a.n_features, b.n_features);
    EXPECT_EQ(a.n_samples, b.n_samples);
    ASSERT_EQ(a.estimators_ == nullptr, b.estimators_ == nullptr);
    ASSERT_EQ(a.trees().size(), b.trees().size());
    for (std::size_t i = 0; i < a.trees().size(); ++i) {
        expect_same_tree(a.trees()[i], b.trees()[i]);
        // Ownership is checked on b alone, so the two arguments are not interchangeable: the model
        // under test goes second.
        EXPECT_TRUE(b.trees()[i].owned_by_ensemble);
    }
}

inline void expect_same_model(const GradientBoostingModel& a, const GradientBoostingModel& b) {
    expect_same_params(a.params.tree, b.params.tree);
    EXPECT_EQ(a.params.n_estimators, b.params.n_estimators);
    EXPECT_TRUE(same_bits(a.params.learning_rate, b.params.learning_rate));
    EXPECT_TRUE(same_bits(a.params.subsample, b.params.subsample));
    EXPECT_EQ(a.params.max_features.kind, b.params.max_features.kind);
    EXPECT_EQ(a.params.loss, b.params.loss);
    EXPECT_TRUE(same_bits(a.params.validation_fraction, b.params.validation_fraction));
    EXPECT_EQ(a.params.n_iter_no_change, b.params.n_iter_no_change);
    EXPECT_TRUE(same_bits(a.params.tol, b.params.tol));
    EXPECT_TRUE(same_bits(a.params.reg_alpha, b.params.reg_alpha));
    EXPECT_TRUE(same_bits(a.params.reg_lambda, b.params.reg_lambda));
    EXPECT_TRUE(same_bits(a.params.huber_delta, b.params.huber_delta));
    EXPECT_TRUE(same_bits(a.params.quantile_alpha, b.params.quantile_alpha));
    EXPECT_EQ(a.params.random_state, b.params.random_state);
    EXPECT_EQ(a.params.n_jobs, b.params.n_jobs);
    expect_same_doubles(a.classes_, b.classes_);
    EXPECT_EQ(a.n_features, b.n_features);
    EXPECT_EQ(a.trees_per_stage, b.trees_per_stage);
    EXPECT_EQ(a.feature_subsets_, b.feature_subsets_);
    expect_same_doubles(a.init_scores, b.init_scores);
    expect_same_doubles(a.feature_importances_, b.feature_importances_);
    expect_same_doubles(a.train_score_, b.train_score_);
    EXPECT_EQ(a.n_estimators_fitted_, b.n_estimators_fitted_);
    // The trees of all stages lie in one vector, so with trees_per_stage already compared, equal
    // positions mean the same stage and the same tree within it.
    ASSERT_EQ(a.trees.size(), b.trees.size());
    for (std::size_t t = 0; t < a.trees.size(); ++t) {
        expect_same_tree(a.trees[t], b.trees[t]);
        EXPECT_TRUE(b.trees[t].owned_by_ensemble);
    }
}

// The targets of d have to suit the flag: labels from make_data with n_classes above 0 for
// classification, n_classes 0 for regression.
inline QMVModel fitted_tree(bool classification, const std::string& criterion, std::int32_t depth,
                            const Data& d) {
    QMVModel m(classification ? "classification" : "regression", criterion, depth, 2, 1, 0.0);
    // The null third argument means the fit runs without sample weights.
    m.fit(d.X(), d.Y(), nullptr);
    return m;
}

inline RandomForestModel fitted_forest(bool classification, bool bootstrap, const Data& d,
                                       std::int32_t n_trees = 5, std::int32_t depth = 4) {
    ForestParams p;
    p.tree = classification ? TreeParams{Task::classification, Criterion::entropy, depth, 2, 1, 0.0}
                            : TreeParams{Task::regression, Criterion::mse, depth, 2, 1, 0.0};
    p.n_estimators = n_trees;
    p.max_features = MaxFeaturesSpec::sqrt();
    p.bootstrap = bootstrap;
    p.max_samples = 0.8;
    // An out-of-bag score needs rows that a tree's bootstrap sample left out, so it is asked for
    // only when bootstrap is on.
    p.oob_score = bootstrap;
    // The fixed seed makes the drawn rows and features repeatable from one call to the next.
    p.random_state = 11;
    p.n_jobs = 2;
    RandomForestModel f(p);
    f.fit(d.X(), d.Y(), nullptr);
    return f;
}

// The defaults describe a regression fit. For classification, task and loss have to be changed
// together, for example to "classification" and "log_loss".
struct BoostingSettings {
    std::string task = "regression";
    std::string loss = "squared_error";
    std::int32_t n_estimators = 6;
    double subsample = 1.0;
    MaxFeaturesSpec max_features = MaxFeaturesSpec::all();
    std::int32_t n_iter_no_change = 0;
    double reg_alpha = 0.0, reg_lambda = 0.0;
};

// Returns the model unfitted, so a test can use it in that state or call fit itself;
// fitted_boosting adds the fit.
inline GradientBoostingModel make_boosting(const BoostingSettings& s) {
    BoostingParams p;
    p.tree = TreeParams{parse_task(s.task), Criterion::gini, 3, 2, 1, 0.0};
    p.n_estimators = s.n_estimators;
    p.learning_rate = 0.3;
    p.subsample = s.subsample;
    p.max_features = s.max_features;
    p.loss = parse_loss(s.loss);
    // This fraction has no effect while n_iter_no_change is 0, as in the default settings. Raising
    // n_iter_no_change above 0 is enough to hold rows out and turn early stopping on.
    p.validation_fraction = 0.2;
    p.n_iter_no_change = s.n_iter_no_change;
    p.tol = 1e-4;
    p.reg_alpha = s.reg_alpha;
    p.reg_lambda = s.reg_lambda;
    // The huber and quantile settings are filled in for every loss, so expect_same_model has
    // definite values to compare even when the chosen loss does not use them.
    p.huber_delta = 1.0;
    p.quantile_alpha = 0.7;
    p.random_state = 9;
    p.n_jobs = 2;
    return GradientBoostingModel(p);
}

inline GradientBoostingModel fitted_boosting(const BoostingSettings& s, const Data& d) {
    GradientBoostingModel g = make_boosting(s);
    g.fit(d.X(), d.Y(), nullptr);
    return g;
}

}  // namespace qmv::state_test
