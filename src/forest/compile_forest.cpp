/*
 * Builds the compiled form of a forest by adding its trees one at a time, in forest order, to a
 * single CompiledTrees. Each tree brings its own column list and two callbacks, one giving a
 * leaf's value and one its class probabilities placed at the forest's class positions.
 */
#include <stdexcept>

#include "forest/forest_scores.h"
#include "forest/random_forest.h"

namespace qmv {

std::shared_ptr<const CompiledTrees> compile(const RandomForestModel& model) {
    return compile_forest(model.trees(), model.feature_subsets_, model.classes_, model.params.tree.task);
}

std::shared_ptr<const CompiledTrees> compile_forest(const RandomForestModel::Trees& trees,
                                                    const std::vector<IndexList>& feature_subsets,
                                                    const std::vector<double>& classes, Task task) {
    if (trees.size() != feature_subsets.size())
        throw std::invalid_argument("a forest whose trees and column lists disagree cannot be compiled");
    const bool classification = task == Task::classification;
    const std::size_t K = classes.size();
    // Width 0 stands for regression; the out-of-bag code compares against the same convention
    // before it uses a compiled forest.
    auto out = std::make_shared<CompiledTrees>(classification ? K : 0);
    std::vector<double> own;
    for (std::size_t i = 0; i < trees.size(); ++i) {
        const QMVModel& tree = trees[i];
        // Checked before *tree.root is dereferenced below.
        if (!tree.root) throw std::invalid_argument("a forest with an unfitted tree cannot be compiled");
        // A tree's own classes are placed at their positions among the
        // forest's; a position the tree lacks stays 0, which adds nothing.
        const std::vector<std::int64_t> pos = class_positions(tree.classes_, classes);
        const std::size_t Ki = tree.n_classes();
        out->add_tree(
            *tree.root, &feature_subsets[i], [](const Node& leaf) { return leaf.value; },
            [&](const Node& leaf, double* row) {
                // `own` is shared by all leaves and trees to save allocations, so it is sized
                // again for the current tree.
                own.resize(Ki);
                leaf_probabilities(leaf, Ki, own.data());
                const std::size_t q_end = std::min(pos.size(), Ki);
                // For tree classes {2, 5} in a forest with {1, 2, 5}, pos is {1, 2}, so the tree's
                // two probabilities go to entries 1 and 2.
                for (std::size_t q = 0; q < q_end; ++q)
                    if (pos[q] >= 0) row[static_cast<std::size_t>(pos[q])] += own[q];
            });
    }
    return out;
}

}  // namespace qmv
