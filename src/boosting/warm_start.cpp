#include "boosting/warm_start.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/settings_fields.h"
#include "predict/compiled.h"

namespace qmv {

namespace {

// The settings a continued fit must share with the fit it continues: all but
// the stage count and the thread count, which no fitted stage depends on.
bool same_stage_settings(const BoostingParams& a, const BoostingParams& b) {
    return same_settings_except(a, b, {"n_estimators", "n_jobs"});
}

}  // namespace

void fit_continuing(GradientBoostingModel& next, GradientBoostingModel& previous,
                    const std::vector<double>& validation_score, const MatrixView& X, const VectorView& y,
                    const VectorView* sample_weight, const StopFlag* stop) {
    previous.check_predict_input(X);  // fitted, complete, enough columns
    if (X.cols != previous.n_features)
        throw std::invalid_argument("a continued fit needs X with the " + std::to_string(previous.n_features) +
                                    " columns of the fit it continues, got " + std::to_string(X.cols));
    if (!same_stage_settings(next.params, previous.params))
        throw std::invalid_argument("a continued fit must keep every setting but n_estimators and n_jobs");
    const std::uint64_t stages = previous.n_estimators_fitted_;
    if (next.params.n_estimators < 0 || static_cast<std::uint64_t>(next.params.n_estimators) < stages)
        throw std::invalid_argument("n_estimators=" + std::to_string(next.params.n_estimators) +
                                    " is fewer than the " + std::to_string(stages) + " stages already fitted");
    const BoostingParams& p = previous.params;
    const bool early_stopping = p.n_iter_no_change > 0 && p.validation_fraction > 0.0;
    if (validation_score.size() != (early_stopping ? stages : 0))
        throw std::invalid_argument("the held-out losses do not match the fitted stages");
    if (y.size != X.rows) throw std::invalid_argument("y needs one value per row of X");
    if (p.tree.task == Task::classification && sorted_labels(y) != previous.classes_)
        throw std::invalid_argument("a continued fit needs y with the classes of the fit it continues");
    if (!previous.compiled || previous.compiled->tree_count() != previous.trees.size())
        throw std::invalid_argument("the model to continue has no compiled form");

    BoostingResume resume;
    // Every row's raw scores after the kept stages, added as the fit adds
    // them: stage by stage, each tree's learning_rate * regularised output.
    const std::uint64_t K = previous.trees_per_stage;
    resume.raw.assign(K, std::vector<double>(X.rows));
    for (std::uint64_t k = 0; k < K; ++k) resume.raw[k].assign(X.rows, previous.init_scores[k]);
    const CompiledTrees& flat = *previous.compiled;
    for (std::uint64_t t = 0; t < flat.tree_count(); ++t) {
        std::vector<double>& column = resume.raw[t % K];
        const double* value = flat.values(t);
        for (std::uint64_t r = 0; r < X.rows; ++r) column[r] += value[leaf_of_row(flat, t, X, r)];
    }
    // Early stopping's rule, replayed over the kept losses.
    resume.best = std::numeric_limits<double>::infinity();
    for (double v : validation_score) {
        if (v < resume.best - p.tol) {
            resume.best = v;
            resume.without_improvement = 0;
        } else {
            ++resume.without_improvement;
        }
    }
    resume.stages = stages;
    resume.init_scores = previous.init_scores;
    resume.trees = std::move(previous.trees);
    resume.feature_subsets = std::move(previous.feature_subsets_);
    resume.train_score = previous.train_score_;
    resume.validation_score = validation_score;
    // What is left of previous reads as unfitted.
    previous.trees.clear();
    previous.feature_subsets_.clear();
    previous.init_scores.clear();
    previous.train_score_.clear();
    previous.validation_score_.clear();
    previous.n_estimators_fitted_ = 0;
    previous.compiled.reset();

    if (next.progress) next.progress->start_at(stages);
    next.resume = &resume;
    try {
        next.fit(X, y, sample_weight, stop);
    } catch (...) {
        next.resume = nullptr;
        throw;
    }
    next.resume = nullptr;
}

}  // namespace qmv
