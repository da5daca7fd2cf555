// Fitted trees in a flat form for prediction: every node of every tree in
// one array, in preorder per tree, so that a node's left child is the next
// node and only its right child needs a link. A leaf links to itself on
// the right and has a NaN threshold, which every value fails, so a row that
// has reached its leaf stays there: a block of rows can take the same
// number of steps through a tree, one column read and one comparison per
// row and step, without asking which rows are done.
//
// In a level-wise tree every split at one depth reads the same column, so
// a step of a block reads that column for all its rows before it looks at
// their nodes (a row already in its leaf reads it for nothing); a tree
// whose splits at a depth read different columns, which no fit makes,
// takes each node's own column instead.
//
// A level-wise tree of modest height also gets a complete form: its nodes
// laid out as a full binary tree of its height (node i's children are
// 2i+1 and 2i+2), a leaf above the last depth standing for every slot of
// its subtree. A step then reads one threshold and no link, and every row
// takes exactly `height` steps.
//
// Each tree's node columns are columns of the caller's X (an ensemble's
// column lists are applied when it is compiled), and each node carries the
// numbers a prediction adds for a row that ends there: its value (for
// boosting already regularised and scaled by the learning rate, the same
// product the node walk computes), and for classification its probability
// row over the model's classes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "data/views.h"

namespace qmv {

struct Node;

struct CompiledNode {
    double threshold;     // rows with X(r, column) <= threshold go to the next node
    std::int32_t right;   // tree-local index of the right child; itself in a leaf
    std::int32_t column;  // column of X read at this node
};

class CompiledTrees {
public:
    // Probability rows are `width` values per node; 0 when the model has none.
    explicit CompiledTrees(std::uint64_t width = 0) : width_(width) { tree_begin_.push_back(0); }

    // Appends a tree. `columns` maps the tree's features to X's columns (null:
    // X's own); `value_of` gives a leaf's value and `proba_of`, when the model
    // has probability rows, writes a leaf's row of `width` values.
    void add_tree(const Node& root, const IndexList* columns,
                  const std::function<double(const Node& leaf)>& value_of,
                  const std::function<void(const Node& leaf, double* row)>& proba_of);

    std::uint64_t tree_count() const { return tree_begin_.size() - 1; }
    std::uint64_t width() const { return width_; }
    // The largest column any tree reads, plus one (0 for trees of one leaf).
    std::uint64_t columns_read() const { return columns_read_; }

    const CompiledNode* nodes(std::uint64_t t) const { return nodes_.data() + tree_begin_[t]; }
    const double* values(std::uint64_t t) const { return values_.data() + tree_begin_[t]; }
    const double* proba(std::uint64_t t) const { return proba_.data() + tree_begin_[t] * width_; }
    // Per node of tree t, 1 where NaN values go left (see Node::missing_left);
    // null when no node of the tree sends them left.
    const std::uint8_t* nan_left(std::uint64_t t) const {
        return tree_nan_left_[t] ? nan_left_.data() + tree_begin_[t] : nullptr;
    }
    std::uint64_t node_count(std::uint64_t t) const { return tree_begin_[t + 1] - tree_begin_[t]; }
    // Steps from the root to the deepest leaf.
    std::uint32_t height(std::uint64_t t) const { return heights_[t]; }
    // The column every split at each depth reads, height(t) entries; null
    // when the splits of some depth read different columns.
    const std::int32_t* depth_columns(std::uint64_t t) const {
        return level_wise_[t] ? depth_columns_.data() + depth_begin_[t] : nullptr;
    }
    // The complete form of tree t, or null thresholds when it has none:
    // 2^height - 1 split thresholds (slot i's children are 2i+1, 2i+2), then
    // for each of the 2^height slots below the last depth the tree-local
    // index of its leaf.
    // nan_left, per split slot, is 1 where NaN goes left; null when no
    // split of the tree sends it left.
    struct Complete {
        const double* thresholds = nullptr;
        const std::int32_t* leaves = nullptr;
        const std::uint8_t* nan_left = nullptr;
    };
    Complete complete(std::uint64_t t) const {
        if (complete_thresholds_at_[t] == kNoComplete) return {};
        return {complete_thresholds_.data() + complete_thresholds_at_[t],
                complete_leaves_.data() + complete_leaves_at_[t],
                nan_left(t) ? complete_nan_left_.data() + complete_thresholds_at_[t] : nullptr};
    }

    // Bytes held, for the memory count of a model.
    std::uint64_t memory_bytes() const;

private:
    static constexpr std::uint64_t kNoComplete = ~std::uint64_t{0};
    void add_complete_form(std::uint64_t base, std::uint32_t height, bool level_wise, bool nan_left);

    std::uint64_t width_;
    std::uint64_t columns_read_ = 0;
    std::vector<std::uint64_t> tree_begin_;
    std::vector<std::uint32_t> heights_;
    std::vector<std::uint8_t> level_wise_;
    std::vector<std::uint64_t> depth_begin_;
    std::vector<std::int32_t> depth_columns_;
    // Where tree t's complete form starts in the two arrays below, or
    // kNoComplete.
    std::vector<std::uint64_t> complete_thresholds_at_, complete_leaves_at_;
    std::vector<double> complete_thresholds_;
    std::vector<std::uint8_t> complete_nan_left_;  // beside complete_thresholds_
    std::vector<std::int32_t> complete_leaves_;
    std::vector<CompiledNode> nodes_;
    std::vector<std::uint8_t> nan_left_, tree_nan_left_;
    std::vector<double> values_;
    std::vector<double> proba_;
};

class QMVModel;

// The flat form of a fitted tree, with its class rows for classification;
// throws std::invalid_argument for an unfitted one.
std::shared_ptr<const CompiledTrees> compile(const QMVModel& model);

// A leaf's class weights as probabilities over its tree's own k_classes
// classes (all 0 when they sum to nothing), as the tree's predict_proba
// gives them.
void leaf_probabilities(const Node& leaf, std::size_t k_classes, double* row);

// Whether a row with value x goes left at node `at` of a tree whose
// nan_left() is `nan_left`.
inline bool compiled_sends_left(const CompiledNode* nodes, const std::uint8_t* nan_left, std::int32_t at, double x) {
    return x <= nodes[at].threshold || (nan_left && nan_left[at] && x != x);
}

// The walk of row r of X through compiled tree t, one row at a time:
// calls visit(id) for every node the row passes (tree-local index, root
// first) and returns its leaf. X is a MatrixView or anything else that
// gives a cell as X(r, c). The walk of the nodes themselves is
// tree/walk.h; route_rows below takes a block of rows at once.
template <class Matrix, class Visit>
std::int32_t compiled_path(const CompiledTrees& trees, std::uint64_t t, const Matrix& X, std::uint64_t r,
                           Visit&& visit) {
    const CompiledNode* nodes = trees.nodes(t);
    const std::uint8_t* nan_left = trees.nan_left(t);
    std::int32_t at = 0;
    visit(at);
    while (nodes[at].right != at) {
        const double x = X(r, static_cast<std::uint64_t>(nodes[at].column));
        at = compiled_sends_left(nodes, nan_left, at, x) ? at + 1 : nodes[at].right;
        visit(at);
    }
    return at;
}

// The leaf (tree-local index) that row r of X reaches in tree t.
template <class Matrix>
std::int32_t leaf_of_row(const CompiledTrees& trees, std::uint64_t t, const Matrix& X,
                         std::uint64_t r) {
    return compiled_path(trees, t, X, r, [](std::int32_t) {});
}

// Routes rows [begin, end) of X through tree t, writing each row's leaf
// (tree-local index) into leaf[r - begin]. Equal to walking the nodes.
// `nan_free`: the caller knows that no column the trees read holds NaN in
// these rows, so the splits that send NaN left need not be asked.
void route_rows(const CompiledTrees& trees, std::uint64_t t, const MatrixView& X, std::uint64_t begin,
                std::uint64_t end, std::int32_t* leaf, bool nan_free = false);

// The leaves (tree-local indices) that row r of X reaches in trees
// [t_begin, t_end), one tree after the other: tree t's is written to
// leaf[(t - t_begin) * stride]. The same leaves as route_rows, for a row on
// its own; `nan_free` as there.
void walk_row(const CompiledTrees& trees, const MatrixView& X, std::uint64_t r, std::uint64_t t_begin,
              std::uint64_t t_end, std::int32_t* leaf, std::uint64_t stride, bool nan_free = false);

// Whether rows [begin, end) of X hold no NaN in the columns the trees read.
bool rows_free_of_nan(const CompiledTrees& trees, const MatrixView& X, std::uint64_t begin, std::uint64_t end);

}  // namespace qmv
