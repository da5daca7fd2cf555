/*
 * Fills in the covers of split nodes from their leaves upwards, using an explicit stack to list
 * the nodes and a reverse pass to add them up. The leaves' covers must be recorded beforehand.
 */
#include "tree/covers.h"

#include <limits>
#include <vector>

namespace qmv {

void sum_split_covers(Node& root) {
    // Preorder, then from the back: every node's children come after it.
    std::vector<Node*> order;
    std::vector<Node*> stack{&root};
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        order.push_back(node);
        if (node->is_leaf()) continue;
        // The right child goes on first so that the left one is popped first.
        stack.push_back(node->right.get());
        stack.push_back(node->left.get());
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Node& node = **it;
        if (node.is_leaf()) continue;
        const Node& l = *node.left;
        const Node& r = *node.right;
        // One unknown child makes the sum unknown, and the -1 set here carries that up to the
        // root.
        if (!has_cover(l) || !has_cover(r)) {
            node.weight = std::numeric_limits<double>::quiet_NaN();
            node.row_count = -1;
            continue;
        }
        node.weight = l.weight + r.weight;
        node.row_count = l.row_count + r.row_count;
    }
}

}  // namespace qmv
