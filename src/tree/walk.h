// The walk of one row from a tree's root to its leaf over the nodes
// themselves: the way every prediction goes that has no compiled form to
// take (see predict/compiled.h), and the way the fits route their own rows.
#pragma once

#include <cstdint>

#include "tree/model.h"

namespace qmv {

// The leaf a row reaches from `root`. value(f) gives the row's value of
// the tree's feature f, however the caller's matrix holds it; step(left)
// hears of every step, root first, whether it went to the left child.
// Growth gives every node both children or none.
template <class Value, class Step>
const Node& walk_to_leaf(const Node& root, Value&& value, Step&& step) {
    const Node* node = &root;
    while (!node->is_leaf()) {
        const bool left = node->sends_left(value(node->split_feature));
        step(left);
        node = left ? node->left.get() : node->right.get();
    }
    return *node;
}

template <class Value>
const Node& walk_to_leaf(const Node& root, Value&& value) {
    return walk_to_leaf(root, value, [](bool) {});
}

// Row r of X as a tree reads it: its feature f is X's column f, or the
// column at columns[f] for a tree of an ensemble (columns not null).
template <class Matrix>
auto row_values(const Matrix& X, std::uint64_t r, const IndexList* columns) {
    return [&X, r, columns](std::int32_t f) {
        const auto c = static_cast<std::uint64_t>(f);
        return X(r, columns ? (*columns)[c] : c);
    };
}

// The leaf row r of X reaches.
template <class Matrix>
const Node& row_leaf(const Node& root, const Matrix& X, std::uint64_t r, const IndexList* columns = nullptr) {
    return walk_to_leaf(root, row_values(X, r, columns));
}

}  // namespace qmv
