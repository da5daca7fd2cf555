/*
 * Adds the struct's own size, the storage of its vectors and index lists, and each tree's total,
 * which the loop takes from the QMVModel overload of the same name.
 */
#include "boosting/model_memory.h"

namespace qmv {

std::size_t model_memory_bytes(const GradientBoostingModel& model) {
    std::size_t total = sizeof(GradientBoostingModel) + vector_bytes(model.classes_) +
                        vector_bytes(model.init_scores) + vector_bytes(model.feature_importances_) +
                        vector_bytes(model.train_score_) + vector_bytes(model.validation_score_) +
                        index_lists_bytes(model.feature_subsets_);
    for (const QMVModel& t : model.trees) total += model_memory_bytes(t);
    return total;
}

}  // namespace qmv
