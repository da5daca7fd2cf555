/*
 * Cuts a fitted model in place to a prefix of its trees. The arguments are checked before anything
 * changes; then the tails of the trees and column lists are set aside, the derived data is rebuilt
 * from what remains, and only once that has succeeded are the loss histories and the stage count
 * shortened.
 */
#include "boosting/stage_cut.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "predict/compiled.h"

namespace qmv {

void keep_first_stages(GradientBoostingModel& model, std::uint64_t stages) {
    const std::uint64_t fitted = model.n_estimators_fitted_;
    if (model.init_scores.empty()) throw std::invalid_argument("the model is not fitted");
    if (stages > fitted)
        throw std::invalid_argument("cannot keep " + std::to_string(stages) + " stages of a model with " +
                                    std::to_string(fitted));
    if (stages == fitted) return;
    // Trees lie stage after stage, so keeping 10 stages at 3 trees per stage keeps trees 0 to 29.
    const auto trees = static_cast<std::ptrdiff_t>(stages * model.trees_per_stage);
    // The dropped trees are set aside until the importances and the compiled
    // form of the kept ones are made: should either fail, they go back.
    std::vector<QMVModel> dropped(std::make_move_iterator(model.trees.begin() + trees),
                                  std::make_move_iterator(model.trees.end()));
    model.trees.erase(model.trees.begin() + trees, model.trees.end());
    std::vector<IndexList> dropped_subsets(model.feature_subsets_.begin() + trees, model.feature_subsets_.end());
    model.feature_subsets_.erase(model.feature_subsets_.begin() + trees, model.feature_subsets_.end());
    try {
        // Held in a local until compile has returned, so a throw from either call leaves
        // feature_importances_ as it was.
        auto importances = boosting_feature_importances(model.trees, model.feature_subsets_, model.n_features);
        model.compiled = compile(model);
        model.feature_importances_ = std::move(importances);
    } catch (...) {
        model.trees.insert(model.trees.end(), std::make_move_iterator(dropped.begin()),
                           std::make_move_iterator(dropped.end()));
        model.feature_subsets_.insert(model.feature_subsets_.end(), dropped_subsets.begin(), dropped_subsets.end());
        throw;
    }
    model.train_score_.resize(stages);
    // Without the check, an empty held-out history would grow to `stages` zeros.
    if (!model.validation_score_.empty()) model.validation_score_.resize(stages);
    model.n_estimators_fitted_ = stages;
}

}  // namespace qmv
