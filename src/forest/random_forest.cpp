#include "forest/random_forest.h"

#include <stdexcept>
#include <utility>

#include "forest/tree_range.h"
#include "data/sampling.h"
#include "parallel/thread_pool.h"
#include "parts/part_exchange.h"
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
    // No LargeBlocksKept here: the trees in flight each allocate and free on
    // a thread of their own, and what every thread's arena kept would add up
    // past a Dask worker's memory limit.
    // Inputs are checked before anything changes: a refused call leaves the
    // model as it was.
    const PartLink* parts = control.parts;
    if (X.rows == 0 && !parts) throw std::invalid_argument("RandomForestModel.fit: X has no rows");
    if (parts && params.tree.max_bins == 0)
        throw std::invalid_argument(
            "a fit over parts of the rows needs the binned search (set max_bins): the exact search needs each "
            "node's rows together");
    narrow_count(X.rows, "training rows");
    narrow_count(X.cols, "training columns");
    check_targets_and_weights(X, y, sample_weight, params.tree.task);
    check_float32_binned(X, params.tree.max_bins);

    // Size of the training matrix and the forest's classes.
    n_features = X.cols;
    classes_.clear();
    if (params.tree.task == Task::classification) {
        classes_ = sorted_labels(y);
        if (parts) {
            Reduction r;
            r.add_labels(std::move(classes_));
            reduce_parts(parts, r);
            classes_ = std::move(r.segments[0].reals);
        }
    }
    const ForestSample sample = resolve_sample(params, X, parts);
    n_samples = sample.n;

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
    GrownTrees grown =
        grow_trees(*this, X, y, sample_weight, sample, 0, count, control.stop, control.progress, parts);
    install_trees(*this, std::move(grown), X, y, sample, parts);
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

}  // namespace qmv
