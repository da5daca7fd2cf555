// Where rows go: tree and node counts, the leaf of each row in each tree
// and the nodes each row passes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "predict/blocks.h"

namespace qmv {

using namespace predict_detail;

namespace {

// Preorder subtree sizes of a tree, indexed by preorder id, without recursion.
std::vector<std::uint64_t> subtree_sizes(const Node* root) {
    std::vector<std::uint64_t> sizes;
    // A tree without a root has no nodes, so callers that take the length of this list get 0.
    if (!root) return sizes;
    // First the preorder, then sizes from the back: a node's size is one plus
    // its children's, whose ids follow its own.
    std::vector<const Node*> order;
    std::vector<const Node*> stack{root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        order.push_back(n);
        // The right child is pushed first so that the left one is popped first, which makes the
        // order preorder. The ids depend on it.
        if (n->right) stack.push_back(n->right.get());
        if (n->left) stack.push_back(n->left.get());
    }
    sizes.assign(order.size(), 1);
    // The test reads i before the decrement, so the body sees the last index down to 0 and an
    // unsigned i never wraps inside it.
    for (std::uint64_t i = order.size(); i-- > 0;) {
        const Node* n = order[i];
        if (n->is_leaf()) continue;
        // The left child is i + 1 and its subtree fills l ids, so the right child is i + 1 + l.
        // For a root whose left child is a split with two leaves and whose right child is a leaf,
        // sizes[1] is 3 and sizes[0] is 1 + 3 + sizes[4] = 5.
        const std::uint64_t l = sizes[i + 1];
        sizes[i] = 1 + l + sizes[i + 1 + l];
    }
    return sizes;
}

// Walks row r through tree t, calling visit(id) for every node on its path
// (root first); returns the leaf's id.
template <class Visit>
std::int64_t walk_ids(const TreeRef& t, const std::vector<std::uint64_t>& sizes, const MatrixView& X,
                      std::uint64_t r, Visit&& visit) {
    // A node's left child is the next id, its right child follows the left
    // subtree.
    std::uint64_t id = 0;
    // The root is reported before any step, so a tree of a single leaf still gives id 0.
    visit(id);
    walk_to_leaf(*t.tree->root, row_values(X, r, t.columns), [&](bool left) {
        // A right step skips the node itself and its whole left subtree: in a tree where sizes[1]
        // is 3, going right from the root leads to id 4. `sizes[id + 1]` is read with the id from
        // before the step.
        id += left ? 1 : 1 + sizes[id + 1];
        visit(id);
    });
    return static_cast<std::int64_t>(id);
}

// Writes the leaf id of row r in tree t to out[r * T + t], so `out` needs X.rows * T values: with
// T = 3, row 2 and tree 1 use slot 7. Ids are tree-local and in preorder in both branches, so
// callers cannot tell which one ran.
template <class Model>
void apply_trees(const Model& model, const MatrixView& X, const PredictRun& run, std::int64_t* out) {
    model.check_predict_input(X);
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        const std::uint64_t T = c->tree_count();
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block(0, c->tree_count());
            for (std::uint64_t t = 0; t < T; ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                for (std::uint64_t r = begin; r < end; ++r) out[r * T + t] = leaf[r - begin];
            }
        });
        return;
    }
    const std::vector<TreeRef> trees = trees_of(model);
    std::vector<std::vector<std::uint64_t>> sizes;
    // The sizes are worked out once per tree, ahead of the blocks, which then only read them.
    for (const TreeRef& t : trees) sizes.push_back(subtree_sizes(t.tree->root.get()));
    const std::uint64_t T = trees.size();
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r)
            for (std::uint64_t t = 0; t < T; ++t)
                out[r * T + t] = walk_ids(trees[t], sizes[t], X, r, [](std::uint64_t) {});
    });
}

// Gives the passed nodes in a sparse row layout: row r's entries are `indices` from indptr[r] up
// to indptr[r + 1], trees in order and each path from its root. The rows are walked twice, once to
// count and once to write, so that each can write its own range without waiting for others.
template <class Model>
DecisionPaths paths_of(const Model& model, const MatrixView& X, const PredictRun& run) {
    model.check_predict_input(X);
    const std::vector<TreeRef> trees = trees_of(model);
    const CompiledTrees* c = usable_compiled(model, X, run);
    std::vector<std::vector<std::uint64_t>> sizes;
    DecisionPaths out;
    out.offsets.push_back(0);
    for (std::size_t t = 0; t < trees.size(); ++t) {
        // `sizes` is filled only when there is no flat form. `c` does not change during the loop,
        // so sizes[t] belongs to tree t wherever it is read.
        if (!c) sizes.push_back(subtree_sizes(trees[t].tree->root.get()));
        const std::uint64_t nodes = c ? c->node_count(t) : sizes.back().size();
        // The offsets make node ids unique across the model. Trees of 5 and 3 nodes give 0, 5, 8,
        // so node 2 of the second tree becomes 7, and the last entry is the total node count.
        out.offsets.push_back(out.offsets.back() + static_cast<std::int64_t>(nodes));
    }
    // Every node a row passes, in either form.
    auto each_node = [&](std::size_t t, std::uint64_t r, auto&& visit) {
        if (c)
            compiled_path(*c, t, X, r, [&](std::int32_t id) { visit(static_cast<std::uint64_t>(id)); });
        else
            walk_ids(trees[t], sizes[t], X, r, visit);
    };
    // Path lengths first, so that every row knows where its entries go.
    out.indptr.assign(X.rows + 1, 0);
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            std::int64_t length = 0;
            for (std::size_t t = 0; t < trees.size(); ++t) each_node(t, r, [&](std::uint64_t) { ++length; });
            // The length goes one slot late, so that the running sum below can turn lengths into
            // starts in place, with indptr[0] staying 0.
            out.indptr[r + 1] = length;
        }
    });
    // Lengths 3 and 2 turn 0, 3, 2 into 0, 3, 5. Each step needs the one before it, so this runs
    // as a plain loop between the two passes.
    for (std::uint64_t r = 0; r < X.rows; ++r) out.indptr[r + 1] += out.indptr[r];
    // The array must have its full size before the second pass, which takes pointers into it.
    out.indices.resize(static_cast<std::size_t>(out.indptr[X.rows]));
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            std::int64_t* slot = out.indices.data() + out.indptr[r];
            for (std::size_t t = 0; t < trees.size(); ++t) {
                const std::int64_t base = out.offsets[t];
                // This pass must visit exactly the nodes the first one counted, or a row would
                // write into the next row's range. Both go through `each_node` for that reason.
                each_node(t, r, [&](std::uint64_t id) { *slot++ = base + static_cast<std::int64_t>(id); });
            }
        }
    });
    return out;
}


}  // namespace

std::uint64_t tree_count(const QMVModel&) { return 1; }
std::uint64_t tree_count(const RandomForestModel& model) { return model.trees().size(); }
std::uint64_t tree_count(const GradientBoostingModel& model) { return model.trees.size(); }

namespace {
// One entry per tree, 0 for a tree without a root. These counts tell where each tree ends in the
// per-node lists below, which run through all trees without a separator.
template <class Model>
std::vector<std::uint64_t> counts_of(const Model& model) {
    std::vector<std::uint64_t> out;
    for (const TreeRef& t : trees_of(model)) out.push_back(subtree_sizes(t.tree->root.get()).size());
    return out;
}

// One flag per node, in preorder and tree after tree, so a flag's place matches the node ids of
// `apply_trees` once the counts of the earlier trees are added.
template <class Model>
std::vector<std::uint8_t> nan_left_of(const Model& model) {
    std::vector<std::uint8_t> out;
    for (const TreeRef& t : trees_of(model)) {
        std::vector<const Node*> stack;
        if (t.tree->root) stack.push_back(t.tree->root.get());
        while (!stack.empty()) {
            const Node* node = stack.back();
            stack.pop_back();
            out.push_back(node->missing_left ? 1 : 0);
            if (node->right) stack.push_back(node->right.get());
            if (node->left) stack.push_back(node->left.get());
        }
    }
    return out;
}

// Appends one entry per node to both lists, so they stay the same length and share the preorder
// index. Entries already in `out` are kept, which lets `records_of` chain trees.
void add_records(const Node& root, SplitRecords& out) {
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        // The value stays 0 for a leaf, and also for a split whose state is neither `unknown` (-1)
        // nor `some` (1).
        std::int8_t seen = 0;
        if (node->left && node->missing_seen == MissingSeen::unknown) seen = -1;
        if (node->left && node->missing_seen == MissingSeen::some) seen = 1;
        out.missing_seen.push_back(seen);
        out.mean.push_back(node->mean);
        if (node->right) stack.push_back(node->right.get());
        if (node->left) stack.push_back(node->left.get());
    }
}

template <class Model>
SplitRecords records_of(const Model& model) {
    SplitRecords out;
    for (const TreeRef& t : trees_of(model))
        if (t.tree->root) add_records(*t.tree->root, out);
    return out;
}

// Height counts the steps from the root to the deepest leaf, so a single leaf gives 0. A tree
// without a root gives 0 as well and still takes its entry, which keeps the list aligned with the
// trees.
template <class Model>
std::vector<std::uint64_t> heights_of(const Model& model) {
    std::vector<std::uint64_t> out;
    for (const TreeRef& t : trees_of(model)) {
        std::uint64_t height = 0;
        std::vector<std::pair<const Node*, std::uint64_t>> stack;
        if (t.tree->root) stack.push_back({t.tree->root.get(), 0});
        while (!stack.empty()) {
            const auto [node, depth] = stack.back();
            stack.pop_back();
            height = std::max(height, depth);
            // The push order is free here, unlike in the walks that number nodes, because only the
            // largest depth is kept.
            if (node->left) stack.push_back({node->left.get(), depth + 1});
            if (node->right) stack.push_back({node->right.get(), depth + 1});
        }
        out.push_back(height);
    }
    return out;
}
}  // namespace

std::vector<std::uint64_t> tree_heights(const QMVModel& model) { return heights_of(model); }
std::vector<std::uint64_t> tree_heights(const RandomForestModel& model) { return heights_of(model); }
std::vector<std::uint64_t> tree_heights(const GradientBoostingModel& model) { return heights_of(model); }

std::vector<std::uint8_t> nan_left_nodes(const QMVModel& model) { return nan_left_of(model); }
std::vector<std::uint8_t> nan_left_nodes(const RandomForestModel& model) { return nan_left_of(model); }
std::vector<std::uint8_t> nan_left_nodes(const GradientBoostingModel& model) { return nan_left_of(model); }
SplitRecords split_records(const QMVModel& model) { return records_of(model); }
SplitRecords split_records(const RandomForestModel& model) { return records_of(model); }
SplitRecords split_records(const GradientBoostingModel& model) { return records_of(model); }
// Takes a bare root, for a tree that is not held in a model, and gives the same records in the
// same order.
SplitRecords split_records(const Node& root) {
    SplitRecords out;
    add_records(root, out);
    return out;
}

std::vector<std::uint64_t> node_counts(const QMVModel& model) { return counts_of(model); }
std::vector<std::uint64_t> node_counts(const RandomForestModel& model) { return counts_of(model); }
std::vector<std::uint64_t> node_counts(const GradientBoostingModel& model) { return counts_of(model); }

// The caller provides `out` with X.rows * tree_count(model) values. For a single tree that is one
// leaf id per row.
void apply_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, std::int64_t* out) {
    apply_trees(model, X, run, out);
}
void apply_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                std::int64_t* out) {
    apply_trees(model, X, run, out);
}
void apply_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                std::int64_t* out) {
    apply_trees(model, X, run, out);
}

DecisionPaths decision_paths(const QMVModel& model, const MatrixView& X, const PredictRun& run) {
    return paths_of(model, X, run);
}
DecisionPaths decision_paths(const RandomForestModel& model, const MatrixView& X, const PredictRun& run) {
    return paths_of(model, X, run);
}
DecisionPaths decision_paths(const GradientBoostingModel& model, const MatrixView& X,
                             const PredictRun& run) {
    return paths_of(model, X, run);
}

}  // namespace qmv
