/*
 * Carries a boosted model through fitting, moving and the checks before prediction. fit hands the
 * model to a BoostingRun, and the checks then read the fitted arrays to tell an unfitted or
 * incomplete model from a usable one. An empty init_scores marks the unfitted state, which
 * clear_fitted_state and a move out of the model both restore. Importances come from a free
 * function that needs just the trees and their column lists.
 */
#include "boosting/gradient_boosting.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/boosting_run.h"
#include "boosting/loss_link.h"
#include "parallel/machine_memory.h"
#include "parallel/thread_pool.h"
#include "search/presorted/level_scan.h"

namespace qmv {

GradientBoostingModel::GradientBoostingModel(GradientBoostingModel&& other) noexcept
    : params(other.params),
      classes_(std::move(other.classes_)),
      n_features(other.n_features),
      trees_per_stage(other.trees_per_stage),
      trees(std::move(other.trees)),
      feature_subsets_(std::move(other.feature_subsets_)),
      init_scores(std::move(other.init_scores)),
      feature_importances_(std::move(other.feature_importances_)),
      train_score_(std::move(other.train_score_)),
      validation_score_(std::move(other.validation_score_)),
      n_estimators_fitted_(other.n_estimators_fitted_),
      keep_training_rows(other.keep_training_rows),
      weigh_importances(other.weigh_importances),
      lock(other.lock),
      compiled(std::move(other.compiled)) {
    // Moved-from vectors are only "valid but unspecified"; the source must
    // read as an unfitted model.
    other.classes_.clear();
    other.trees.clear();
    other.feature_subsets_.clear();
    other.init_scores.clear();
    other.feature_importances_.clear();
    other.train_score_.clear();
    other.validation_score_.clear();
    // Moving an integer only copies it, so the counters are reset by hand. The source keeps its
    // params and its two flags.
    other.n_features = 0;
    other.trees_per_stage = 1;
    other.n_estimators_fitted_ = 0;
}

GradientBoostingModel& GradientBoostingModel::operator=(GradientBoostingModel&& other) noexcept {
    // Same transfer as the move constructor, so both leave the source empty.
    if (this != &other) {
        // The move constructor is noexcept, so no exception can leave this object destroyed.
        // Without the self check, the source would be destroyed before it is read.
        std::destroy_at(this);
        std::construct_at(this, std::move(other));
    }
    return *this;
}

void GradientBoostingModel::clear_fitted_state() noexcept {
    classes_.clear();
    n_features = 0;
    trees_per_stage = 1;
    trees.clear();
    feature_subsets_.clear();
    init_scores.clear();
    feature_importances_.clear();
    train_score_.clear();
    validation_score_.clear();
    n_estimators_fitted_ = 0;
    // Dropped with the trees: predictions use the flat form when there is one and would otherwise
    // still answer from the old fit.
    compiled.reset();
}

void regularize_outputs(std::vector<double>& outputs, double reg_alpha, double reg_lambda) {
    if (reg_lambda == 0.0 && reg_alpha == 0.0) return;
    // With reg_lambda 1 and reg_alpha 0.5, an output of 3 becomes 3 / 2 - 0.5 = 1, while -0.8
    // shrinks to -0.4 and then to 0.
    for (double& v : outputs) v = regularized_output(v, reg_alpha, reg_lambda);
}

std::vector<double> boosting_feature_importances(const std::vector<QMVModel>& trees,
                                                 const std::vector<IndexList>& feature_subsets,
                                                 std::uint64_t n_features) {
    if (feature_subsets.size() != trees.size())
        throw std::out_of_range("feature importances: one column list per tree is needed");
    std::vector<double> importances(n_features, 0.0);
    double total = 0.0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const IndexList& cols = feature_subsets[t];
        for (const auto& [depth, f] : trees[t].depth_features_) {
            const auto it = trees[t].depth_improvements_.find(depth);
            if (it == trees[t].depth_improvements_.end())
                throw std::out_of_range("feature importances: depth without an improvement");
            // The sign is tested first because the cast would turn a negative index into a huge
            // one.
            if (f < 0 || static_cast<std::uint64_t>(f) >= cols.size())
                throw std::out_of_range("feature importances: feature outside the column list");
            const std::uint32_t column = cols[static_cast<std::size_t>(f)];
            if (column >= n_features)
                throw std::out_of_range("feature importances: column outside the fitted matrix");
            // A tree numbers its features by position in its own column list: with cols {4, 7},
            // feature 1 at improvement 3 adds 3 to column 7.
            importances[column] += it->second;
            total += it->second;
        }
    }
    // With a total of 0 the zeros are returned as they are, since dividing would make them NaN.
    if (total > 0.0)
        for (double& v : importances) v /= total;
    return importances;
}

void GradientBoostingModel::fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
                                const FitControl& control) {
    prepare_thread_for_failures();
    const SearchScratchRelease release_scratch;
    const LargeBlocksKept keep_blocks;
    // Declared last, so the run is destroyed before the two objects above it.
    BoostingRun run(*this, X, y, sample_weight, control);
    run.run_to_end();
}

void GradientBoostingModel::check_predict_input(const MatrixView& X) const {
    if (init_scores.empty())
        throw std::invalid_argument("the model is not fitted: call fit before predicting");
    // The first test also guards the remainder: init_scores is not empty here, so equality rules
    // out a trees_per_stage of 0. A fit with no trees passes.
    if (init_scores.size() != trees_per_stage || trees.size() != feature_subsets_.size() ||
        trees.size() % trees_per_stage != 0)
        throw std::invalid_argument("the model holds an incomplete fit: fit it again");
    if (X.cols < n_features)
        throw std::invalid_argument("X has " + std::to_string(X.cols) +
                                    " columns but the model was fitted on " +
                                    std::to_string(n_features));
}

const LossLink& GradientBoostingModel::link() const {
    // The logistic link reads classes[1], so a single class column still needs two classes; three
    // columns need three.
    if (params.tree.task == Task::classification && classes_.size() < std::max<std::uint64_t>(trees_per_stage, 2))
        throw std::invalid_argument("the model holds fewer classes than its class columns");
    return loss_link(params.tree.task, trees_per_stage);
}

}  // namespace qmv
