// Every tree of a model as flat arrays, one entry per node in preorder (a
// node, its left subtree, its right subtree: the numbering of apply and
// decision_path), in the layout of scikit-learn's Tree. The trees come in
// the order tree_count numbers them (boosting: stage by stage, class
// columns within a stage).
#pragma once

#include <cstdint>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "tree/model.h"

namespace qmv {

struct TreeArrays {
    // Leaves: -1 in both children, -2 in feature, -2.0 in threshold.
    std::vector<std::int64_t> children_left;
    std::vector<std::int64_t> children_right;
    // The column of the model's X a split reads: a forest's or boosting
    // model's tree is mapped through its own column list.
    std::vector<std::int64_t> feature;
    std::vector<double> threshold;
    // 1 where the split sends NaN values left (always 0 in a leaf).
    std::vector<std::uint8_t> missing_go_to_left;
    // value_width values per node, row-major. Classification: the node's
    // weighted class counts, a split node's being the sum of its children's
    // (a forest's trees placed at the forest's classes, 0 for a class the
    // tree never saw). Regression: a leaf's value; boosting's leaves hold
    // what they add to the raw score (learning rate times the regularised
    // output). A regression split node holds the mean of the leaves below
    // weighted by their training weight (weighted_n_node_samples), so that
    // its value times its weight is the sum of its leaves' values times
    // theirs. Trees loaded from blobs written before the nodes' covers were
    // saved (format 7) weigh the leaves by their row lists where they kept
    // them, and hold NaN where they did not.
    std::vector<double> value;
    std::uint64_t value_width = 1;
    // Training rows that reached the node, bootstrap draws counted as often
    // as they were drawn (Node::row_count), a split node's the sum of its
    // children's. Trees loaded from older blobs: the size of the node's row
    // list where the tree kept them, else -1.
    std::vector<std::int64_t> n_node_samples;
    // The training weight that reached the node (Node::weight: sample
    // weights times bootstrap draws times class weights; a boosting stage
    // tree's rows weigh their sample weights, not their hessians), a split
    // node's the sum of its children's; in classification a leaf's is the
    // sum of its class counts. Trees loaded from older blobs:
    // classification the sum of the node's class counts, regression NaN.
    std::vector<double> weighted_n_node_samples;
    std::vector<std::int64_t> depth;  // the root's is 0

    std::uint64_t node_count() const { return children_left.size(); }
};

// All three refuse an unfitted model (std::invalid_argument).
std::vector<TreeArrays> tree_arrays(const QMVModel& model);
std::vector<TreeArrays> tree_arrays(const RandomForestModel& model);
std::vector<TreeArrays> tree_arrays(const GradientBoostingModel& model);

}  // namespace qmv
