/*
 * Flattens a fitted model tree by tree, pairing tree t with column list t; mismatched counts or a
 * rootless tree are refused.
 */
#include <stdexcept>

#include "boosting/gradient_boosting.h"

namespace qmv {

std::shared_ptr<const CompiledTrees> compile(const GradientBoostingModel& model) {
    if (model.trees.size() != model.feature_subsets_.size())
        throw std::invalid_argument("a model whose trees and column lists disagree cannot be compiled");
    const BoostingParams& p = model.params;
    auto out = std::make_shared<CompiledTrees>(0);
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const QMVModel& tree = model.trees[t];
        if (!tree.root) throw std::invalid_argument("a model with an unfitted tree cannot be compiled");
        // Each leaf stores its finished contribution: with learning_rate 0.1 and no
        // regularisation, a leaf of 2 becomes 0.2. The starting scores are not added here.
        out->add_tree(
            *tree.root, &model.feature_subsets_[t],
            [&p](const Node& leaf) {
                return p.learning_rate * regularized_output(leaf.value, p.reg_alpha, p.reg_lambda);
            },
            {});
    }
    return out;
}

}  // namespace qmv
