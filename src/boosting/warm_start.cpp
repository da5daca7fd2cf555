#include "boosting/warm_start.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/boosting_run.h"
#include "parallel/thread_pool.h"
#include "boosting/settings_fields.h"
#include "predict/compiled.h"
#include "search/presorted/level_scan.h"

namespace qmv {

namespace {

// The settings a continued fit must share with the fit it continues: all but
// the stage count and the thread count, which no fitted stage depends on. A
// model without stages has no trees to tell where missing values went.
bool same_stage_settings(const GradientBoostingModel& next, const GradientBoostingModel& previous) {
    if (previous.trees.empty()) return same_settings_except(next.params, previous.params, {"n_estimators", "n_jobs", "missing"});
    return same_settings_except(next.params, previous.params, {"n_estimators", "n_jobs"});
}

}  // namespace

namespace {

// Everything fit_continuing refuses, before either model changes.
void check_continuation(const GradientBoostingModel& next, const GradientBoostingModel& previous,
                        const std::vector<double>& validation_score, const MatrixView& X, const VectorView& y) {
    previous.check_predict_input(X);  // fitted, complete, enough columns
    check_float32_binned(X, next.params.tree.max_bins);
    if (X.cols != previous.n_features)
        throw std::invalid_argument("a continued fit needs X with the " + std::to_string(previous.n_features) +
                                    " columns of the fit it continues, got " + std::to_string(X.cols));
    if (!same_stage_settings(next, previous))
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
}

// Every row's raw scores after the kept stages, added as the fit adds them:
// stage by stage, each tree's learning_rate * regularised output.
ScoreColumns kept_raw_scores(const GradientBoostingModel& previous, const MatrixView& X) {
    const std::uint64_t K = previous.trees_per_stage;
    ScoreColumns raw(K);
    for (std::uint64_t k = 0; k < K; ++k) raw[k].assign(X.rows, previous.init_scores[k]);
    const CompiledTrees& flat = *previous.compiled;
    // A binned fit's X may be float32, read cell by cell.
    const auto replay = [&](const auto& matrix) {
        for (std::uint64_t t = 0; t < flat.tree_count(); ++t) {
            std::vector<double>& column = raw[t % K];
            const double* value = flat.values(t);
            for (std::uint64_t r = 0; r < X.rows; ++r) column[r] += value[leaf_of_row(flat, t, matrix, r)];
        }
    };
    if (X.float32)
        replay(CellReader(X));
    else
        replay(X);
    return raw;
}

// The stages of previous as a run takes them over; previous is left reading
// as unfitted.
BoostingResume take_stages(GradientBoostingModel& previous, const std::vector<double>& validation_score,
                           const MatrixView& X) {
    BoostingResume kept;
    kept.raw = kept_raw_scores(previous, X);
    // Early stopping's rule, replayed over the kept losses.
    kept.best = std::numeric_limits<double>::infinity();
    for (double v : validation_score) {
        if (v < kept.best - previous.params.tol) {
            kept.best = v;
            kept.without_improvement = 0;
        } else {
            ++kept.without_improvement;
        }
    }
    kept.stages = previous.n_estimators_fitted_;
    kept.init_scores = previous.init_scores;
    kept.trees = std::move(previous.trees);
    kept.feature_subsets = std::move(previous.feature_subsets_);
    kept.train_score = previous.train_score_;
    kept.validation_score = validation_score;
    previous.trees.clear();
    previous.feature_subsets_.clear();
    previous.init_scores.clear();
    previous.train_score_.clear();
    previous.validation_score_.clear();
    previous.n_estimators_fitted_ = 0;
    previous.compiled.reset();
    return kept;
}

}  // namespace

void fit_continuing(GradientBoostingModel& next, GradientBoostingModel& previous,
                    const std::vector<double>& validation_score, const MatrixView& X, const VectorView& y,
                    const VectorView* sample_weight, const FitControl& control) {
    check_continuation(next, previous, validation_score, X, y);
    BoostingResume kept = take_stages(previous, validation_score, X);
    if (control.progress) control.progress->start_at(kept.stages);
    prepare_thread_for_failures();
    const SearchScratchRelease release_scratch;
    BoostingRun run(next, X, y, sample_weight, control, &kept);
    run.run_to_end();
}

}  // namespace qmv
