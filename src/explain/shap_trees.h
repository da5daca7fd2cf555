// The trees of a fitted model as its contributions read them: every tree's
// nodes in preorder with their splits, the share of each node's training
// weight (its cover) that each child received, and what a leaf adds to the
// model's raw outputs; for the model, how the trees' sums make the raw
// outputs and their expected value.
//
// A model's raw outputs are what its contributions add up to: a tree's or
// forest's predict (regression) or predict_proba (classification: one
// output per class of the model), boosting's raw scores (one per class
// column, after the initial scores). A classification leaf adds its class
// fractions, its class weights divided by their sum (all 0 for a leaf no
// weight reached), as predict_proba computes them; a forest averages its
// trees; a boosting leaf adds its learning-rate-scaled output to its
// tree's class column.
//
// The covers are the trees' weighted_n_node_samples (predict/tree_arrays.h):
// a model whose trees do not hold them is refused. A node no training weight
// reached (a cover of 0), which a row can still reach, hands each child half
// of what reaches it: the expectation below such a node, over training data
// it never had, is the even mixture of its sides. Every tree of the
// estimators' fits is level-wise; a tree whose splits at some depth read
// different features (one built by hand) is explained all the same.
#pragma once

#include <cstdint>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "tree/model.h"

namespace qmv {

struct ShapTree {
    std::vector<std::int32_t> left, right;  // children; -1 in a leaf
    std::vector<std::int32_t> feature;      // the column of the model's X a split reads; -1 in a leaf
    std::vector<double> threshold;          // rows with a value at most this go left
    std::vector<std::uint8_t> nan_left;     // 1 where NaN goes left
    // The share of its parent's cover that reached the node; 1 at the root.
    std::vector<double> fraction;
    // `width` values per node, row-major; a leaf's are what a row ending
    // there adds to outputs [output, output + width) before the model's scale.
    std::vector<double> value;
    std::uint32_t width = 1;
    std::uint32_t output = 0;
    std::uint32_t height = 0;  // levels below the root
    // The feature every split at each depth reads, `height` entries, when the
    // tree is level-wise; empty otherwise.
    std::vector<std::int32_t> depth_feature;
    // The most distinct features on one path from the root to a leaf.
    std::uint32_t path_features = 0;

    std::uint64_t node_count() const { return left.size(); }
    bool is_leaf(std::int32_t i) const { return left[static_cast<std::size_t>(i)] < 0; }
};

struct ShapModel {
    std::vector<ShapTree> trees;
    std::uint64_t n_features = 0;  // contributions per output, the expected value aside
    std::uint64_t n_outputs = 1;
    double scale = 1.0;  // the trees' sums times this: 1 / tree count for a forest, else 1
    // Per output, the raw output's expectation over the training weight: the
    // initial score plus the scaled sum of each tree's cover-weighted leaf
    // mean. A row's contributions add up to its raw output minus this.
    std::vector<double> expected;
};

// One tree's arrays, its leaves adding to outputs [output, output + width)
// (classification: its value rows made class fractions). Refuses arrays
// without covers or with a split reading a column at or past n_features
// (std::invalid_argument).
struct TreeArrays;
ShapTree shap_tree(const TreeArrays& arrays, bool classification, std::uint32_t output, std::uint64_t n_features);

// Each refuses an unfitted model and a model whose trees hold no covers
// (std::invalid_argument).
ShapModel shap_model(const QMVModel& model);
ShapModel shap_model(const RandomForestModel& model);
ShapModel shap_model(const GradientBoostingModel& model);

// What the rows reaching the root of `tree` add to its outputs on average,
// following the fractions: `tree.width` values.
std::vector<double> tree_expectation(const ShapTree& tree);

}  // namespace qmv
