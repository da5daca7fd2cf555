// The flat arrays of every tree: one preorder walk per tree for what each
// node holds itself, then one pass from the back, where every node's
// children come before it, for the children's ids and what a split node sums
// up from its leaves.
#include "predict/tree_arrays.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "forest/forest_scores.h"
#include "tree/covers.h"

namespace qmv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How a model reads its trees' leaves. Classification (width class columns):
// leaf class count q goes to column positions[q], none where that is -1;
// null positions keep the tree's own columns. Regression: leaf_value(leaf).
template <class LeafValue>
struct Leaves {
    bool classification;
    std::uint64_t width;
    const std::vector<std::int64_t>* positions;
    LeafValue leaf_value;

    // The value column of the tree's class q, or -1 for none.
    std::int64_t column(std::size_t q) const {
        if (!positions) return static_cast<std::int64_t>(q);
        return q < positions->size() ? (*positions)[q] : -1;
    }
};

template <class LeafValue>
TreeArrays flatten(const Node& root, const IndexList* columns, const Leaves<LeafValue>& leaves) {
    std::vector<const Node*> order;
    TreeArrays a;
    {
        std::vector<std::pair<const Node*, std::int64_t>> stack{{&root, 0}};
        while (!stack.empty()) {
            const auto [node, depth] = stack.back();
            stack.pop_back();
            order.push_back(node);
            a.depth.push_back(depth);
            if (node->is_leaf()) continue;
            stack.push_back({node->right.get(), depth + 1});
            stack.push_back({node->left.get(), depth + 1});
        }
    }
    const std::uint64_t n = order.size(), W = leaves.width;
    a.value_width = W;
    a.children_left.assign(n, -1);
    a.children_right.assign(n, -1);
    a.feature.assign(n, -2);
    a.threshold.assign(n, -2.0);
    a.missing_go_to_left.assign(n, 0);
    a.value.assign(n * W, 0.0);
    a.n_node_samples.assign(n, -1);
    a.weighted_n_node_samples.assign(n, kNaN);
    // A fit of this build recorded every node's cover; a tree loaded from an
    // older blob may still have kept its row lists, in every node then, the
    // root's never empty.
    const bool covered = has_cover(root);
    const bool kept = !root.indices.empty();
    for (std::uint64_t i = 0; i < n; ++i) {
        const Node& node = *order[i];
        if (covered) {
            a.n_node_samples[i] = node.row_count;
            a.weighted_n_node_samples[i] = node.weight;
        } else if (kept) {
            a.n_node_samples[i] = static_cast<std::int64_t>(node.indices.size());
        }
        if (!node.is_leaf()) {
            const auto f = static_cast<std::uint64_t>(node.split_feature);
            a.feature[i] = static_cast<std::int64_t>(columns ? columns->at(f) : f);
            a.threshold[i] = node.split_threshold;
            a.missing_go_to_left[i] = node.missing_left ? 1 : 0;
        } else if (leaves.classification) {
            const std::vector<double>& counts = node.class_counts;
            double* row = a.value.data() + i * W;
            for (std::size_t q = 0; q < counts.size(); ++q) {
                const std::int64_t k = leaves.column(q);
                if (k >= 0 && static_cast<std::uint64_t>(k) < W) row[k] = counts[q];
            }
        } else {
            a.value[i] = leaves.leaf_value(node);
        }
    }
    // Regression split nodes: the leaves' values weighted by their training
    // weight, or by their rows in a tree that kept them but knows no weights.
    const bool weighted = covered || kept;
    std::vector<double> weighted_sum, weight;
    if (!leaves.classification && weighted) {
        weighted_sum.assign(n, 0.0);
        weight.assign(n, 0.0);
    }
    std::vector<std::int64_t> size(n, 1);
    for (std::uint64_t i = n; i-- > 0;) {
        const bool leaf = order[i]->is_leaf();
        if (!leaf) {
            const std::int64_t l = static_cast<std::int64_t>(i) + 1, r = l + size[l];
            a.children_left[i] = l;
            a.children_right[i] = r;
            size[i] = 1 + size[l] + size[r];
            if (leaves.classification) {
                double* row = a.value.data() + i * W;
                const double* left = a.value.data() + static_cast<std::uint64_t>(l) * W;
                const double* right = a.value.data() + static_cast<std::uint64_t>(r) * W;
                for (std::uint64_t k = 0; k < W; ++k) row[k] = left[k] + right[k];
            } else if (weighted) {
                weighted_sum[i] = weighted_sum[l] + weighted_sum[r];
                weight[i] = covered ? order[i]->weight : weight[l] + weight[r];
                a.value[i] = weight[i] > 0.0 ? weighted_sum[i] / weight[i] : kNaN;
            } else {
                a.value[i] = kNaN;
            }
        } else if (!leaves.classification && weighted) {
            weight[i] = covered ? order[i]->weight : static_cast<double>(a.n_node_samples[i]);
            weighted_sum[i] = weight[i] * a.value[i];
        }
        if (leaves.classification && !covered) {
            const double* row = a.value.data() + i * W;
            double total = 0.0;
            for (std::uint64_t k = 0; k < W; ++k) total += row[k];
            a.weighted_n_node_samples[i] = total;
        }
    }
    return a;
}

double own_value(const Node& leaf) { return leaf.value; }

const Node& fitted_root(const QMVModel& tree) {
    if (!tree.root) throw std::invalid_argument("the tree is not fitted; call fit first");
    return *tree.root;
}

}  // namespace

std::vector<TreeArrays> tree_arrays(const QMVModel& model) {
    const Node& root = fitted_root(model);
    const bool classification = model.params.task == Task::classification;
    const Leaves<double (*)(const Node&)> leaves{classification, classification ? model.n_classes() : 1,
                                                 nullptr, own_value};
    std::vector<TreeArrays> out;
    out.push_back(flatten(root, nullptr, leaves));
    return out;
}

std::vector<TreeArrays> tree_arrays(const RandomForestModel& model) {
    const RandomForestModel::Trees& trees = model.trees();
    if (trees.empty() || model.feature_subsets_.size() != trees.size())
        throw std::invalid_argument("the forest is not fitted; call fit first");
    const bool classification = model.params.tree.task == Task::classification;
    std::vector<TreeArrays> out;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const Node& root = fitted_root(trees[t]);
        std::vector<std::int64_t> positions;
        if (classification) positions = class_positions(trees[t].classes_, model.classes_);
        const Leaves<double (*)(const Node&)> leaves{
            classification, classification ? model.n_classes() : 1, &positions, own_value};
        out.push_back(flatten(root, &model.feature_subsets_[t], leaves));
    }
    return out;
}

std::vector<TreeArrays> tree_arrays(const GradientBoostingModel& model) {
    if (model.init_scores.empty() || model.trees.size() != model.feature_subsets_.size())
        throw std::invalid_argument("the model is not fitted; call fit first");
    const BoostingParams& p = model.params;
    // The stage trees are regression trees whatever the task; a leaf adds
    // this to its class column's raw score, the product predictions add.
    auto contribution = [&p](const Node& leaf) {
        return p.learning_rate * regularized_output(leaf.value, p.reg_alpha, p.reg_lambda);
    };
    const Leaves<decltype(contribution)> leaves{false, 1, nullptr, contribution};
    std::vector<TreeArrays> out;
    for (std::size_t t = 0; t < model.trees.size(); ++t)
        out.push_back(flatten(fitted_root(model.trees[t]), &model.feature_subsets_[t], leaves));
    return out;
}

}  // namespace qmv
