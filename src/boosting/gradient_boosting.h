// Stage-wise boosting of regression trees on the pseudo-residuals of a loss,
// with shrinkage, row subsampling, per-tree column subsets, an output
// regularisation and early stopping on a held-out part of the rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tree/fit_control.h"
#include "boosting/loss.h"
#include "forest/max_features.h"
#include "predict/compiled.h"
#include "tree/model.h"
#include "data/views.h"

namespace qmv {

// Boosting's settings: the growth limits and task of the stage trees (each
// is grown as a regression tree on squared error), then boosting's own.
// Never validated or clamped.
struct BoostingParams {
    TreeParams tree;
    std::int32_t n_estimators = 0;
    double learning_rate = 0.0;
    double subsample = 1.0;
    MaxFeaturesSpec max_features;
    Loss loss = Loss::squared_error;
    double validation_fraction = 0.0;
    std::int32_t n_iter_no_change = 0;
    double tol = 0.0;
    double reg_alpha = 0.0;
    double reg_lambda = 0.0;
    double huber_delta = 1.0;
    double quantile_alpha = 0.5;
    std::uint64_t random_state = 0;
    std::int32_t n_jobs = 1;
    // On: a fit with sample weights starts from the weighted initial score
    // (weighted mean, median or quantile of the targets), so that a row of
    // weight 2 counts as two rows from the first stage on. Off, the native
    // rule: the initial score ignores the weights.
    bool weighted_initial_score = false;
};

// Fitted stages with the raw scores they give every row: what a run builds
// stage by stage (boosting/boosting_run.h), and the stages of a fitted model
// a warm start hands its run to continue (boosting/warm_start.h).
struct BoostingResume {
    ScoreColumns raw;                        // per class column, one score per row of X
    std::vector<double> init_scores;
    std::vector<QMVModel> trees;
    std::vector<IndexList> feature_subsets;
    std::vector<double> train_score;
    std::vector<double> validation_score;
    std::uint64_t stages = 0;
    // Early stopping's state after those stages: the best held-out loss and
    // the stages since it last improved by tol.
    double best = 0.0;
    std::int32_t without_improvement = 0;
};

class BoostingRun;
class LossLink;

class GradientBoostingModel {
public:
    BoostingParams params;  // fixed at construction

    // Fitted state, rebuilt by every fit.
    std::vector<double> classes_;               // classification: sorted distinct labels
    std::uint64_t n_features = 0;               // column count of the last fit
    std::uint64_t trees_per_stage = 1;          // K: class columns boosted per stage
    std::vector<QMVModel> trees;                // stage-major, class-minor
    std::vector<IndexList> feature_subsets_;     // the caller's columns each tree was fitted on
    std::vector<double> init_scores;            // one starting raw score per class column
    std::vector<double> feature_importances_;   // n_features entries
    std::vector<double> train_score_;           // mean training loss after each stage
    // Mean held-out loss after each stage, when the fit stopped early on one;
    // empty otherwise. Not part of the saved state.
    std::vector<double> validation_score_;
    std::uint64_t n_estimators_fitted_ = 0;     // stages run by the last fit
    // Off: the trees of the next fit keep no row lists in their nodes (see
    // QMVModel::keep_training_rows). Predictions do not depend on it.
    bool keep_training_rows = true;
    // On: the trees of the next fit measure their weighted_importances_ (see
    // QMVModel::weigh_importances).
    bool weigh_importances = false;
    // Held alone by a fit and shared by readers of the fitted model.
    ModelLock lock;
    // The flat form of all trees that predictions use, made by fit and by
    // loading; null for a model built any other way (predictions then walk
    // the nodes).
    std::shared_ptr<const CompiledTrees> compiled;

    explicit GradientBoostingModel(const BoostingParams& settings) : params(settings) {}

    GradientBoostingModel(const GradientBoostingModel&) = delete;
    GradientBoostingModel& operator=(const GradientBoostingModel&) = delete;
    // Moves transfer settings, arrays and counters and leave the source unfitted.
    GradientBoostingModel(GradientBoostingModel&& other) noexcept;
    GradientBoostingModel& operator=(GradientBoostingModel&& other) noexcept;
    ~GradientBoostingModel() = default;

    std::size_t n_classes() const { return classes_.size(); }

    // sample_weight may be null (every row weighs 1.0). Refuses, before
    // touching the fitted state: a negative n_estimators, X without rows,
    // y or weights whose length differs from X's rows, 2^32 rows or columns
    // or more, a NaN label or a single distinct label in classification, and
    // a quantile_alpha outside [0, 1] under the quantile loss.
    // The control's stop flag, once set, ends the fit with FitStopped before
    // its next stage or depth; the model must then be fitted again before it
    // is used. Any failure past those checks (std::bad_alloc, FitStopped)
    // leaves the model unfitted, as it is before its first fit. The fit is
    // a BoostingRun (boosting/boosting_run.h) run to its end.
    void fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
             const FitControl& control = {});

    // K columns, one raw score per row of X. All three refuse an unfitted
    // model and X with fewer than n_features columns. They are the block
    // predictions on one thread (predict/boosting_predict.cpp).
    std::vector<std::vector<double>> raw_scores(const MatrixView& X) const;
    std::vector<double> predict(const MatrixView& X) const;
    // Classification only; a regression model is refused.
    std::vector<std::vector<double>> predict_proba(const MatrixView& X) const;
    // What the predictions check first; for other ways of predicting.
    void check_predict_input(const MatrixView& X) const;
    // The link of the model's loss (boosting/loss_link.h); refuses a
    // classification model with fewer classes than its class columns.
    const LossLink& link() const;

private:
    friend class BoostingRun;  // empties the fitted state when it begins, installs it when it ends
    // Back to the state before the first fit.
    void clear_fitted_state() noexcept;
};

// Applied in place to one tree's outputs, in the fit and in prediction:
// unchanged when both settings are exactly 0; otherwise v / (reg_lambda + 1)
// soft-thresholded by reg_alpha.
void regularize_outputs(std::vector<double>& outputs, double reg_alpha, double reg_lambda);
// The same for one output.
inline double regularized_output(double v, double reg_alpha, double reg_lambda) {
    if (reg_lambda == 0.0 && reg_alpha == 0.0) return v;
    const double a = v / (reg_lambda + 1.0);
    if (std::isnan(a)) return a;
    const double sign = a > 0.0 ? 1.0 : (a < 0.0 ? -1.0 : 0.0);
    return sign * std::max(std::fabs(a) - reg_alpha, 0.0);
}

// Per-depth improvements of every tree, mapped through its column list to the
// caller's columns and summed; divided by their total when that is positive.
// Throws std::out_of_range for a depth feature outside a tree's column list
// or a column at or beyond n_features.
std::vector<double> boosting_feature_importances(const std::vector<QMVModel>& trees,
                                                 const std::vector<IndexList>& feature_subsets,
                                                 std::uint64_t n_features);

// The flat form of a fitted model: each leaf holds learning_rate times its
// regularised output, the number a row ending there adds to its score.
std::shared_ptr<const CompiledTrees> compile(const GradientBoostingModel& model);

}  // namespace qmv
