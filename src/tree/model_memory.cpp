/*
 * Adds up the approximate bytes of a tree's containers and nodes, and of lists of column numbers.
 */
#include "tree/model_memory.h"

namespace qmv {

std::size_t index_lists_bytes(const std::vector<IndexList>& lists) {
    // The outer vector's capacity already covers the list headers, so the loop adds only each
    // list's own buffer.
    std::size_t total = vector_bytes(lists);
    for (const IndexList& l : lists) total += vector_bytes(l);
    return total;
}

std::size_t model_memory_bytes(const QMVModel& model) {
    std::size_t total = sizeof(QMVModel) + vector_bytes(model.classes_) + map_bytes(model.depth_features_) +
                        map_bytes(model.depth_improvements_);
    // An explicit stack replaces recursion, so a very deep tree cannot overflow the call stack.
    std::vector<const Node*> stack;
    if (model.root) stack.push_back(model.root.get());
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        total += sizeof(Node) + vector_bytes(n->indices) + vector_bytes(n->class_counts);
        if (n->left) stack.push_back(n->left.get());
        if (n->right) stack.push_back(n->right.get());
    }
    return total;
}

}  // namespace qmv
