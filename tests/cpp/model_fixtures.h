// Models of every kind, made or fitted with the tests' usual settings, and a
// field-by-field comparison of two models, bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "boosting/model_memory.h"
#include "forest/max_features.h"
#include "forest/model_memory.h"
#include "forest/random_forest.h"
#include "state/model_state.h"
#include "tree/model.h"
#include "test_data.h"

namespace qmv::test_data {

// A blob kept in tests/data/state_v1 (see test_state_v1.cpp).
inline StateBytes read_v1_blob(const std::string& name) {
    std::string path = QMV_TEST_DATA_DIR;
    path += "/state_v1/";
    path += name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    return StateBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A tree's leaf for one row of a row-major matrix by the definition of a
// split: feature f is the row's value at columns[f]; it goes left when at
// most the threshold, and NaN goes left where the split learned so.
inline const Node& leaf_by_definition(const QMVModel& tree, const IndexList& columns, const double* row) {
    const Node* n = tree.root.get();
    while (n->left) {
        const double x = row[columns[static_cast<std::size_t>(n->split_feature)]];
        n = x <= n->split_threshold || (n->missing_left && std::isnan(x)) ? n->left.get() : n->right.get();
    }
    return *n;
}


inline void expect_same_doubles(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << "entry " << i;
}

inline void expect_same_params(const TreeParams& a, const TreeParams& b) {
    EXPECT_EQ(a.task, b.task);
    EXPECT_EQ(a.criterion, b.criterion);
    EXPECT_EQ(a.max_depth, b.max_depth);
    EXPECT_EQ(a.min_samples_split, b.min_samples_split);
    EXPECT_EQ(a.min_samples_leaf, b.min_samples_leaf);
    EXPECT_TRUE(same_bits(a.min_impurity_decrease, b.min_impurity_decrease));
    EXPECT_EQ(a.missing, b.missing);
    EXPECT_EQ(a.max_bins, b.max_bins);
}

// Every field of every node, walked side by side without recursion.
inline void expect_same_tree(const QMVModel& a, const QMVModel& b) {
    expect_same_params(a.params, b.params);
    EXPECT_EQ(a.n_features, b.n_features);
    expect_same_doubles(a.classes_, b.classes_);
    EXPECT_EQ(a.depth_features_, b.depth_features_);
    expect_same_doubles(a.weighted_importances_, b.weighted_importances_);
    ASSERT_EQ(a.depth_improvements_.size(), b.depth_improvements_.size());
    for (auto i = a.depth_improvements_.begin(), j = b.depth_improvements_.begin();
         i != a.depth_improvements_.end(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        EXPECT_TRUE(same_bits(i->second, j->second));
    }
    ASSERT_EQ(a.root == nullptr, b.root == nullptr);
    std::vector<std::pair<const Node*, const Node*>> stack;
    if (a.root) stack.emplace_back(a.root.get(), b.root.get());
    while (!stack.empty()) {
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
        ASSERT_EQ(x->left == nullptr, y->left == nullptr);
        ASSERT_EQ(x->right == nullptr, y->right == nullptr);
        if (x->left) stack.emplace_back(x->left.get(), y->left.get());
        if (x->right) stack.emplace_back(x->right.get(), y->right.get());
    }
}

inline void expect_same_model(const QMVModel& a, const QMVModel& b) { expect_same_tree(a, b); }

// What the split nodes of two trees of the same shape recorded in training
// (Node::missing_seen and Node::mean), bit for bit. Kept apart from
// expect_same_tree: blobs of earlier builds load without them.
inline void expect_same_split_records(const QMVModel& a, const QMVModel& b) {
    ASSERT_EQ(a.root == nullptr, b.root == nullptr);
    std::vector<std::pair<const Node*, const Node*>> stack;
    if (a.root) stack.emplace_back(a.root.get(), b.root.get());
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        EXPECT_EQ(x->missing_seen, y->missing_seen);
        EXPECT_TRUE(same_bits(x->mean, y->mean));
        ASSERT_EQ(x->left == nullptr, y->left == nullptr);
        if (x->left) stack.insert(stack.end(), {{x->left.get(), y->left.get()}, {x->right.get(), y->right.get()}});
    }
}

// What every node of two trees of the same shape knows of its cover
// (Node::weight and Node::row_count), bit for bit. Kept apart from
// expect_same_tree too: blobs of earlier builds load without them.
inline void expect_same_covers(const QMVModel& a, const QMVModel& b) {
    ASSERT_EQ(a.root == nullptr, b.root == nullptr);
    std::vector<std::pair<const Node*, const Node*>> stack;
    if (a.root) stack.emplace_back(a.root.get(), b.root.get());
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        EXPECT_EQ(x->row_count, y->row_count);
        EXPECT_TRUE(same_bits(x->weight, y->weight));
        ASSERT_EQ(x->left == nullptr, y->left == nullptr);
        if (x->left) stack.insert(stack.end(), {{x->left.get(), y->left.get()}, {x->right.get(), y->right.get()}});
    }
}

// Makes a fitted tree, or every tree of an ensemble, what a tree loaded from
// a blob written before the covers were saved is: no node knows its cover.
// Such models still save in the versions before 7.
inline void forget_covers(QMVModel& tree) {
    std::vector<Node*> stack;
    if (tree.root) stack.push_back(tree.root.get());
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        n->weight = std::numeric_limits<double>::quiet_NaN();
        n->row_count = -1;
        if (n->left) stack.insert(stack.end(), {n->left.get(), n->right.get()});
    }
}
inline void forget_covers(RandomForestModel& forest) {
    if (forest.tree_generation)
        for (QMVModel& t : *forest.tree_generation) forget_covers(t);
}
inline void forget_covers(GradientBoostingModel& boosting) {
    for (QMVModel& t : boosting.trees) forget_covers(t);
}
template <class Model> Model without_covers(Model m) {
    forget_covers(m);
    return m;
}

// Two fitted forests alike: every tree, the fitted attributes and the
// compiled form's predictions (their settings, n_jobs say, may differ).
inline void expect_same_forest(const RandomForestModel& a, const RandomForestModel& b, const Data& data) {
    ASSERT_EQ(a.trees().size(), b.trees().size());
    for (std::size_t i = 0; i < a.trees().size(); ++i) {
        SCOPED_TRACE("tree " + std::to_string(i));
        expect_same_tree(a.trees()[i], b.trees()[i]);
    }
    EXPECT_EQ(a.feature_subsets_, b.feature_subsets_);
    EXPECT_EQ(a.classes_, b.classes_);
    EXPECT_EQ(a.n_features, b.n_features);
    EXPECT_EQ(a.n_samples, b.n_samples);
    EXPECT_EQ(a.feature_importances_, b.feature_importances_);
    EXPECT_EQ(a.oob_score_, b.oob_score_);
    ASSERT_TRUE(b.compiled);
    EXPECT_EQ(a.predict(data.X()), b.predict(data.X()));
    EXPECT_EQ(a.predict_proba(data.X()), b.predict_proba(data.X()));
}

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
    // Not n_jobs: no fitted model depends on it, and it is saved as a fixed value.
    EXPECT_EQ(a.feature_subsets_, b.feature_subsets_);
    expect_same_doubles(a.classes_, b.classes_);
    expect_same_doubles(a.feature_importances_, b.feature_importances_);
    EXPECT_TRUE(same_bits(a.oob_score_, b.oob_score_));
    EXPECT_EQ(a.n_features, b.n_features);
    EXPECT_EQ(a.n_samples, b.n_samples);
    ASSERT_EQ(a.tree_generation == nullptr, b.tree_generation == nullptr);
    ASSERT_EQ(a.trees().size(), b.trees().size());
    for (std::size_t i = 0; i < a.trees().size(); ++i) {
        expect_same_tree(a.trees()[i], b.trees()[i]);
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
    // Not n_jobs (see the forest's).
    EXPECT_EQ(a.params.weighted_initial_score, b.params.weighted_initial_score);
    expect_same_doubles(a.classes_, b.classes_);
    EXPECT_EQ(a.n_features, b.n_features);
    EXPECT_EQ(a.trees_per_stage, b.trees_per_stage);
    EXPECT_EQ(a.feature_subsets_, b.feature_subsets_);
    expect_same_doubles(a.init_scores, b.init_scores);
    expect_same_doubles(a.feature_importances_, b.feature_importances_);
    expect_same_doubles(a.train_score_, b.train_score_);
    EXPECT_EQ(a.n_estimators_fitted_, b.n_estimators_fitted_);
    ASSERT_EQ(a.trees.size(), b.trees.size());
    for (std::size_t t = 0; t < a.trees.size(); ++t) {
        expect_same_tree(a.trees[t], b.trees[t]);
        EXPECT_TRUE(b.trees[t].owned_by_ensemble);
    }
}

inline QMVModel fitted_tree(bool classification, const std::string& criterion, std::int32_t depth,
                            const Data& d, std::int32_t max_bins = 0) {
    QMVModel m(classification ? "classification" : "regression", criterion, depth, 2, 1, 0.0);
    m.params.max_bins = max_bins;
    m.fit(d.X(), d.Y(), nullptr);
    return m;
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
    Criterion class_criterion = Criterion::gini;  // classification; regression uses mse
    std::int32_t max_bins = 0;                     // 0: the exact search
};

inline RandomForestModel make_forest(const ForestSettings& s) {
    ForestParams p;
    p.tree = s.classification ? TreeParams{Task::classification, s.class_criterion, s.max_depth, 2, 1, 0.0}
                              : TreeParams{Task::regression, Criterion::mse, s.max_depth, 2, 1, 0.0};
    p.n_estimators = s.n_estimators;
    p.max_features = s.max_features;
    p.bootstrap = s.bootstrap;
    p.max_samples = s.max_samples;
    p.oob_score = s.oob_score;
    p.random_state = s.random_state;
    p.n_jobs = s.n_jobs;
    p.tree.max_bins = s.max_bins;
    return RandomForestModel(p);
}

inline RandomForestModel fitted_forest(bool classification, bool bootstrap, const Data& d,
                                       std::int32_t n_trees = 5, std::int32_t depth = 4,
                                       std::int32_t max_bins = 0) {
    ForestSettings s;
    s.classification = classification;
    s.class_criterion = Criterion::entropy;
    s.max_depth = depth;
    s.n_estimators = n_trees;
    s.bootstrap = bootstrap;
    s.max_samples = 0.8;
    s.oob_score = bootstrap;
    s.random_state = 11;
    s.n_jobs = 2;
    s.max_bins = max_bins;
    RandomForestModel f = make_forest(s);
    f.fit(d.X(), d.Y(), nullptr);
    return f;
}

// Every setting of a boosting model, with the defaults the state tests
// fitted their models (and the saved blobs) with.
struct BoostingSettings {
    std::string task = "regression";
    std::string loss = "squared_error";
    std::int32_t max_depth = 3;
    std::int32_t min_samples_split = 2;
    std::int32_t min_samples_leaf = 1;
    double min_impurity_decrease = 0.0;
    std::int32_t n_estimators = 6;
    double learning_rate = 0.3;
    double subsample = 1.0;
    MaxFeaturesSpec max_features = MaxFeaturesSpec::all();
    double validation_fraction = 0.2;
    std::int32_t n_iter_no_change = 0;
    double tol = 1e-4;
    double reg_alpha = 0.0;
    double reg_lambda = 0.0;
    double huber_delta = 1.0;
    double quantile_alpha = 0.7;
    std::uint64_t random_state = 9;
    std::int32_t n_jobs = 2;
    std::int32_t max_bins = 0;  // 0: the exact search
    bool weighted_initial_score = false;

    // Throws std::invalid_argument for a loss name the model does not know.
    GradientBoostingModel build() const {
        BoostingParams p;
        p.tree = TreeParams{parse_task(task), Criterion::gini, max_depth, min_samples_split, min_samples_leaf,
                            min_impurity_decrease};
        p.tree.max_bins = max_bins;
        p.n_estimators = n_estimators;
        p.learning_rate = learning_rate;
        p.subsample = subsample;
        p.max_features = max_features;
        p.loss = parse_loss(loss);
        p.validation_fraction = validation_fraction;
        p.n_iter_no_change = n_iter_no_change;
        p.tol = tol;
        p.reg_alpha = reg_alpha;
        p.reg_lambda = reg_lambda;
        p.huber_delta = huber_delta;
        p.quantile_alpha = quantile_alpha;
        p.random_state = random_state;
        p.n_jobs = n_jobs;
        p.weighted_initial_score = weighted_initial_score;
        return GradientBoostingModel(p);
    }
};

inline GradientBoostingModel make_boosting(const BoostingSettings& s) { return s.build(); }

inline GradientBoostingModel fitted_boosting(const BoostingSettings& s, const Data& d) {
    GradientBoostingModel g = make_boosting(s);
    g.fit(d.X(), d.Y(), nullptr);
    return g;
}

// The boosting model tests' settings: plain defaults that each test
// overrides (no early stopping, no tolerance, one thread).
struct PlainBoostingSettings : BoostingSettings {
    PlainBoostingSettings() {
        max_depth = 2;
        n_estimators = 5;
        learning_rate = 0.1;
        validation_fraction = 0.0;
        tol = 0.0;
        quantile_alpha = 0.5;
        random_state = 7;
        n_jobs = 1;
    }
};

// The mean squared difference of the targets y and the scores f over the rows.
inline double mean_squared(const std::vector<double>& y, const std::vector<double>& f, const IndexList& rows) {
    double sum = 0.0;
    for (std::uint32_t r : rows) sum += (y[r] - f[r]) * (y[r] - f[r]);
    return sum / static_cast<double>(rows.size());
}

}  // namespace qmv::test_data
