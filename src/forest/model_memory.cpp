/*
 * Estimates a forest's memory by adding its own vectors to each tree's estimate.
 */
#include "forest/model_memory.h"

namespace qmv {

std::size_t model_memory_bytes(const RandomForestModel& model) {
    std::size_t total = sizeof(RandomForestModel) + vector_bytes(model.classes_) +
                        vector_bytes(model.feature_importances_) + index_lists_bytes(model.feature_subsets_) +
                        vector_bytes(model.oob_predictions_);
    // Calls the per-tree overload; before the first fit trees() is empty and adds nothing.
    for (const QMVModel& t : model.trees()) total += model_memory_bytes(t);
    return total;
}

}  // namespace qmv
