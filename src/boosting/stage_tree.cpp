/*
 * Builds a standalone tree model from one tree of a boosting model. After the checks, stage_tree
 * takes the nodes, shared or through regularized_copy, carries over the tree's settings and
 * results, and compiles last, when the root and column count are in place.
 */
#include "boosting/stage_tree.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "predict/compiled.h"

namespace qmv {

namespace {

// A copy of the subtree below `root`, covers included, leaf values replaced
// by their regularised outputs; one node at a time, so that no depth a tree can have
// overflows the stack.
std::unique_ptr<Node> regularized_copy(const Node& root, double reg_alpha, double reg_lambda) {
    // Copies one node without its children; the loop below attaches those.
    auto copy_of = [&](const Node& from) {
        auto to = std::make_unique<Node>();
        to->indices = from.indices;
        to->has_split = from.has_split;
        to->split_feature = from.split_feature;
        to->split_threshold = from.split_threshold;
        to->missing_left = from.missing_left;
        to->missing_seen = from.missing_seen;
        to->is_terminal = from.is_terminal;
        // Only leaf outputs are regularised; inner nodes keep their value, and mean is copied
        // unchanged everywhere.
        to->value = from.is_leaf() ? regularized_output(from.value, reg_alpha, reg_lambda) : from.value;
        to->mean = from.mean;
        to->weight = from.weight;
        to->row_count = from.row_count;
        to->class_counts = from.class_counts;
        return to;
    };
    std::unique_ptr<Node> out = copy_of(root);
    // Pairs each source node with its copy. A child is attached to its parent before it is pushed,
    // so `out` owns every copy even if a later allocation throws, and the raw pointers stay valid
    // because the nodes themselves never move.
    std::vector<std::pair<const Node*, Node*>> stack{{&root, out.get()}};
    while (!stack.empty()) {
        const auto [from, to] = stack.back();
        stack.pop_back();
        if (from->left) {
            to->left = copy_of(*from->left);
            stack.push_back({from->left.get(), to->left.get()});
        }
        if (from->right) {
            to->right = copy_of(*from->right);
            stack.push_back({from->right.get(), to->right.get()});
        }
    }
    return out;
}

}  // namespace

QMVModel stage_tree(const GradientBoostingModel& model, std::uint64_t t) {
    if (model.init_scores.empty() || model.trees.size() != model.feature_subsets_.size())
        throw std::invalid_argument("the model is not fitted; call fit first");
    // t counts trees, not stages: with 3 trees per stage, t = 7 is class column 1 of stage 2, both
    // from 0.
    if (t >= model.trees.size())
        throw std::invalid_argument("tree " + std::to_string(t) + " of a model with " +
                                    std::to_string(model.trees.size()) + " trees");
    const QMVModel& stage = model.trees[t];
    if (!stage.root) throw std::invalid_argument("the model has an unfitted tree");
    const BoostingParams& p = model.params;
    QMVModel tree(stage.params);
    // Nodes are shared only when no leaf value has to change; otherwise rewriting them would alter
    // the boosting model's own tree.
    if (p.reg_alpha == 0.0 && p.reg_lambda == 0.0)
        tree.root = stage.root;
    else
        tree.root = regularized_copy(*stage.root, p.reg_alpha, p.reg_lambda);
    tree.classes_ = stage.classes_;
    tree.depth_features_ = stage.depth_features_;
    tree.depth_improvements_ = stage.depth_improvements_;
    // Split features are positions in this list: with columns {4, 7, 9} the tree has 3 features,
    // and feature 1 is column 7 of X.
    tree.n_features = model.feature_subsets_[t].size();
    tree.owned_by_ensemble = true;
    tree.keep_training_rows = stage.keep_training_rows;
    tree.weigh_importances = stage.weigh_importances;
    tree.n_jobs = stage.n_jobs;
    tree.weighted_importances_ = stage.weighted_importances_;
    tree.compiled = compile(tree);
    return tree;
}

}  // namespace qmv
