#include "forest/random_forest.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "forest/forest_scores.h"
#include "forest/tree_range.h"
#include "data/sampling.h"
#include "parallel/thread_pool.h"
#include "search/presorted/level_scan.h"

namespace qmv {

const RandomForestModel::Trees& RandomForestModel::trees() const {
    static const Trees none;
    return tree_generation ? *tree_generation : none;
}

void RandomForestModel::fit(const MatrixView& X, const VectorView& y,
                            const VectorView* sample_weight, const StopFlag* stop) {
    FitControl control;
    control.stop = stop;
    fit(X, y, sample_weight, control);
}

void RandomForestModel::fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
                            const FitControl& control) {
    prepare_thread_for_failures();
    const SearchScratchRelease release_scratch;
    // Inputs are checked before anything changes: a refused call leaves the
    // model as it was.
    if (X.rows == 0) throw std::invalid_argument("RandomForestModel.fit: X has no rows");
    narrow_count(X.rows, "training rows");
    narrow_count(X.cols, "training columns");
    check_targets_and_weights(X, y, sample_weight, params.tree.task);

    // Size of the training matrix and the forest's classes.
    n_features = X.cols;
    n_samples = X.rows;
    classes_.clear();
    if (params.tree.task == Task::classification) classes_ = sorted_labels(y);
    const ForestSample sample = resolve_sample(params, X);

    // Release the previous generation and what was computed from it,
    // then build the new one. It is published only once complete: a fit that
    // fails on the way (out of memory, stopped) leaves a forest without trees.
    compiled.reset();
    tree_generation.reset();
    feature_subsets_.clear();
    feature_importances_.clear();
    oob_score_ = 0.0;
    oob_predictions_.clear();
    if (params.n_estimators < 0) throw std::length_error("vector too long");
    const auto count = static_cast<std::uint64_t>(params.n_estimators);
    GrownTrees grown = grow_trees(*this, X, y, sample_weight, sample, 0, count, control.stop, control.progress);
    install_trees(*this, std::move(grown), X, y, sample);
}

void RandomForestModel::check_predict_input(const MatrixView& X) const {
    if (!tree_generation || tree_generation->empty())
        throw std::invalid_argument("RandomForestModel: the forest has no trees; call fit first");
    if (feature_subsets_.size() != tree_generation->size())
        throw std::invalid_argument("RandomForestModel: the forest is not fitted; call fit again");
    if (X.cols < n_features)
        throw std::invalid_argument(
            "RandomForestModel: X has fewer columns than the training matrix");
}

std::vector<std::vector<double>> RandomForestModel::predict_proba(const MatrixView& X) const {
    check_predict_input(X);
    const Trees& forest = *tree_generation;
    const std::size_t K = classes_.size();
    std::vector<std::vector<double>> out(X.rows, std::vector<double>(K, 0.0));
    if (K == 0) return out;  // regression: one empty list per row
    for (std::size_t i = 0; i < forest.size(); ++i) {
        const OwnedMatrix M = select_submatrix(X, nullptr, feature_subsets_[i]);
        const auto P = forest[i].predict_proba(M.view);
        const auto pos = class_positions(forest[i].classes_, classes_);
        for (std::uint64_t j = 0; j < X.rows; ++j) {
            const std::vector<double>& row = P[j];
            const std::size_t q_end = std::min(pos.size(), row.size());
            for (std::size_t q = 0; q < q_end; ++q)
                if (pos[q] >= 0) out[j][static_cast<std::size_t>(pos[q])] += row[q];
        }
    }
    const double T = static_cast<double>(forest.size());
    for (auto& row : out)
        for (double& v : row) v /= T;
    return out;
}

std::vector<double> RandomForestModel::predict(const MatrixView& X) const {
    check_predict_input(X);
    std::vector<double> out(X.rows, 0.0);
    if (params.tree.task == Task::classification) {
        if (classes_.empty())
            throw std::invalid_argument("RandomForestModel: the forest has no classes; call fit first");
        const auto P = predict_proba(X);
        for (std::uint64_t j = 0; j < X.rows; ++j) {
            std::size_t best = 0;
            for (std::size_t k = 1; k < classes_.size(); ++k)
                if (P[j][k] > P[j][best]) best = k;
            out[j] = classes_[best];
        }
        return out;
    }
    const Trees& forest = *tree_generation;
    for (std::size_t i = 0; i < forest.size(); ++i) {
        const OwnedMatrix M = select_submatrix(X, nullptr, feature_subsets_[i]);
        const auto p = forest[i].predict(M.view);
        for (std::uint64_t j = 0; j < X.rows; ++j) out[j] += p[j];
    }
    const double T = static_cast<double>(forest.size());
    for (double& v : out) v /= T;
    return out;
}

}  // namespace qmv
