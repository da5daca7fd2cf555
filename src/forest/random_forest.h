// An average of level-wise trees, each grown on its own bootstrap sample of
// the rows and on a column subset drawn once per tree, in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "forest/max_features.h"
#include "predict/compiled.h"
#include "parallel/progress.h"
#include "tree/fit_control.h"
#include "tree/model.h"
#include "data/views.h"

namespace qmv {

// How a tree of the forest draws its columns: once for the whole tree, or
// afresh at every depth (see forest/depth_columns.h).
enum class MaxFeaturesPer : std::int32_t {
    tree = 0,
    depth = 1
};

// A forest's settings: those of every tree, then the forest's own. Nothing
// is validated or clamped.
struct ForestParams {
    TreeParams tree;                  // task, criterion and growth limits of every tree
    std::int32_t n_estimators = 0;
    MaxFeaturesSpec max_features;
    // Off: every tree sees all rows in order. On, a tree of the exact search
    // (tree.max_bins 0) is grown on n_draw rows drawn with replacement from
    // its engine; a binned forest's tree on every row whose Poisson(n_draw / n)
    // count (data/row_draws.h) is positive, once, weighing its count, so that
    // min_samples_split and min_samples_leaf count distinct rows there.
    bool bootstrap = true;
    double max_samples = 1.0;         // bootstrap draws per tree as a fraction of the rows (n_draw / n)
    bool oob_score = false;           // compute oob_score_ during fit
    std::uint64_t random_state = 0;
    std::int32_t n_jobs = 1;
    MaxFeaturesPer max_features_per = MaxFeaturesPer::tree;  // the native models always draw per tree
    // Classification with bootstrap: every tree's rows are weighted by
    // n / (k n_c) for their class c, from the n draws of its own sample with
    // k classes present (n_c draws of class c), times their sample weights;
    // classes absent from the sample weigh 0 (in a binned forest n and n_c
    // sum the rows' counts). Off in the native models.
    bool balanced_subsample = false;
};

class RandomForestModel {
public:
    // The trees of one fit. Each fit builds a new generation and replaces the
    // pointer, never mutating a generation that was handed out, so a reader
    // holding an older generation keeps those trees alive and intact.
    using Trees = std::vector<QMVModel>;

    ForestParams params;  // fixed at construction

    // Fitted state, rebuilt by every fit.
    // The trees of the last fit, read through trees() (Python reads them as
    // estimators_); null before the first fit; tree i at position i.
    std::shared_ptr<Trees> tree_generation;
    std::vector<IndexList> feature_subsets_;   // per tree, ascending training columns
    std::vector<double> classes_;              // classification: sorted distinct labels
    std::vector<double> feature_importances_;  // one per training column
    double oob_score_ = 0.0;                   // 0.0 until computed
    // With oob_score: each training row's mean out-of-bag prediction, one
    // value per class (the probabilities) or one value, NaN for a row no
    // tree left out; empty otherwise. Not part of the saved state.
    std::vector<double> oob_predictions_;
    std::uint64_t n_features = 0;              // columns of the last training matrix
    std::uint64_t n_samples = 0;               // rows of the last training matrix
    // Off: the trees of the next fit keep no row lists in their nodes (see
    // QMVModel::keep_training_rows). Predictions do not depend on it.
    bool keep_training_rows = true;
    // On: the trees of the next fit measure their weighted_importances_ (see
    // QMVModel::weigh_importances).
    bool weigh_importances = false;
    // Held alone by a fit and shared by readers of the fitted forest.
    ModelLock lock;
    // The flat form of all trees that predictions use, made by fit and by
    // loading; null for a forest built any other way (predictions then walk
    // the nodes).
    std::shared_ptr<const CompiledTrees> compiled;

    explicit RandomForestModel(const ForestParams& settings) : params(settings) {}

    RandomForestModel(const RandomForestModel&) = delete;
    RandomForestModel& operator=(const RandomForestModel&) = delete;
    RandomForestModel(RandomForestModel&&) noexcept = default;
    RandomForestModel& operator=(RandomForestModel&&) noexcept = default;
    ~RandomForestModel() = default;

    const TreeParams& tree_params() const { return params.tree; }
    std::size_t n_classes() const { return classes_.size(); }
    bool has_oob_score() const { return params.oob_score; }
    // The current generation's trees; empty before the first fit.
    const Trees& trees() const;

    // Grows n_estimators trees on up to n_jobs threads (capped by the cores
    // and the work). Refuses (std::invalid_argument) an X without rows, y or
    // weights whose length is not X's row count and NaN class labels; rows or
    // columns beyond 32 bits and a draw count beyond 32 bits throw
    // std::length_error; a negative n_estimators throws
    // std::length_error("vector too long") once the old trees are released.
    // A set stop flag ends the fit with FitStopped before its next tree or
    // depth; the model must then be fitted again before it is used. Whatever
    // fails once the old trees are released (std::bad_alloc, FitStopped)
    // leaves a forest without trees, column lists, importances or out-of-bag
    // score, which refuses to predict.
    void fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
             const StopFlag* stop = nullptr);
    // The same, stopped by control.stop and reporting each tree it finishes
    // to control.progress.
    void fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight, const FitControl& control);

    // Both refuse (std::invalid_argument) a forest without trees and an X
    // with fewer columns than the training matrix. They are the block
    // predictions on one thread (predict/forest_predict.cpp); a forest
    // without classes gives one empty probability row per row.
    std::vector<std::vector<double>> predict_proba(const MatrixView& X) const;
    std::vector<double> predict(const MatrixView& X) const;
    // What both predictions check first; for other ways of predicting.
    void check_predict_input(const MatrixView& X) const;
};

// The flat form of a fitted forest: tree i reads X through its column list,
// its leaves hold their class rows over the forest's classes. Throws
// std::invalid_argument for a forest whose trees and column lists disagree.
std::shared_ptr<const CompiledTrees> compile(const RandomForestModel& model);
// The same for trees not yet placed in a forest.
std::shared_ptr<const CompiledTrees> compile_forest(const RandomForestModel::Trees& trees,
                                                    const std::vector<IndexList>& feature_subsets,
                                                    const std::vector<double>& classes, Task task);

}  // namespace qmv
