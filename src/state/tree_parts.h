// The checks and the construction that every version of the tree payload
// shares: the shape rebuilt from a preorder of internal and leaf nodes, the
// class labels, the row lists, and the nodes built once all of it is checked.
// Nothing here recurses on blob data: every walk uses an explicit stack.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "state/byte_io.h"
#include "tree/model.h"

namespace qmv::state_detail {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Child links and depths of a tree whose nodes are numbered in preorder
// (node, left subtree, right subtree); kNone in a leaf.
struct Shape {
    std::vector<std::uint32_t> left, right;
    std::vector<std::int32_t> depth;
    std::int32_t height = 0;  // depth of the deepest node
    std::uint32_t size() const { return static_cast<std::uint32_t>(left.size()); }
};

// Rebuilds the links from the preorder and whether each node is internal:
// the node after an internal node is its left child, and the node after its
// left subtree is its right child. Refuses a preorder that is not exactly
// one complete binary tree, and any node deeper than depth_limit.
template <class IsInternal>
Shape link_preorder(std::uint32_t n_nodes, IsInternal&& internal, std::int64_t depth_limit) {
    Shape s;
    s.left.assign(n_nodes, kNone);
    s.right.assign(n_nodes, kNone);
    s.depth.assign(n_nodes, 0);
    std::vector<std::uint32_t> open;  // internal nodes still waiting for their right child
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        if (i > 0) {
            if (open.empty()) refuse("a tree has nodes after its last leaf");
            const std::uint32_t parent = open.back();
            if (s.left[parent] == kNone) {
                s.left[parent] = i;
            } else {
                s.right[parent] = i;
                open.pop_back();
            }
            s.depth[i] = s.depth[parent] + 1;
            if (s.depth[i] > depth_limit) refuse("a tree is deeper than its max_depth allows");
            if (s.depth[i] > s.height) s.height = s.depth[i];
        }
        if (internal(i)) open.push_back(i);
    }
    if (!open.empty()) refuse("a tree ends before all of its internal nodes have children");
    return s;
}

// A tree's column count, bounded as the ensembles bound theirs: a fit never
// sees 2^32 columns, and a larger count would load only to refuse every
// prediction.
void check_column_count(std::uint64_t n_features);

// Class labels as a fit leaves them: ascending, distinct and never NaN
// (classification), or none at all (regression).
void check_classes(const std::vector<double>& classes, Task task, const char* owner);

// Row lists, node i's being rows[row_at[i] .. row_at[i] + n_rows[i]): the
// root holds 0 .. n-1, and every split hands each of its rows to exactly one
// non-empty child, in the parent's order. Returns row_at.
std::vector<std::uint64_t> check_rows(const Shape& shape, const BlobArray<std::uint32_t>& n_rows,
                                      const BlobArray<std::uint32_t>& rows);

// Makes the nodes in preorder, sets their two flags from the shape, lets
// fill(i, node) set the rest, then links them. Only for a checked shape.
template <class Fill> std::shared_ptr<Node> build_nodes(const Shape& shape, Fill&& fill) {
    const std::uint32_t n = shape.size();
    std::vector<std::unique_ptr<Node>> owned(n);
    std::vector<Node*> node(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        owned[i] = std::make_unique<Node>();
        node[i] = owned[i].get();
        node[i]->has_split = shape.left[i] != kNone;
        node[i]->is_terminal = shape.left[i] == kNone;
        fill(i, *node[i]);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if (shape.left[i] == kNone) continue;
        node[i]->left = std::move(owned[shape.left[i]]);
        node[i]->right = std::move(owned[shape.right[i]]);
    }
    return std::shared_ptr<Node>(std::move(owned[0]));
}

// Fills the two depth maps of a tree whose split depths are 0 .. m-1.
void set_depth_maps(QMVModel& model, const BlobArray<std::int32_t>& features,
                    const BlobArray<double>& improvements);

}  // namespace qmv::state_detail
