// What reached every node of a tree in training (Node::weight and
// Node::row_count, its "cover"): fits record it on the leaves, and a split
// node's is the sum of its children's, made here once the leaves are whole,
// so that every split's cover splits exactly into its children's.
#pragma once

#include "tree/model.h"

namespace qmv {

// Gives every split node below `root` (the root included) the sums of its
// children's weight and row count, children before parents and without
// recursion; a split node with a child of unknown cover gets none (NaN and
// -1). Leaves are left as they are.
void sum_split_covers(Node& root);

// Whether the node's cover is known (a fit of this build recorded it).
inline bool has_cover(const Node& node) { return node.row_count >= 0; }

}  // namespace qmv
