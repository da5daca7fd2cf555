// Growing a forest's trees [first, last) and turning grown trees into the
// forest's fitted state. A whole fit grows the range [0, n_estimators); a fit
// spread over processes grows ranges apart and assembles them
// (forest/forest_pieces.h). Tree i draws only from its own stream, so both
// give the same trees bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data/views.h"
#include "forest/random_forest.h"
#include "parallel/stop.h"
#include "parts/part_exchange.h"

namespace qmv {

// What a forest's settings resolve to on a training matrix.
struct ForestSample {
    std::uint32_t n = 0;          // training rows
    std::uint32_t d = 0;          // training columns
    std::uint32_t n_columns = 0;  // columns each tree is grown on
    std::uint32_t n_draw = 0;     // bootstrap draws per tree (n without bootstrap)
    // A fit in parts (FitControl::parts): this part's rows, and its first
    // row among the n of all parts. Otherwise n and 0.
    std::uint32_t own = 0;
    std::uint64_t first = 0;
};

// Throws std::length_error for rows, columns or draws beyond 32 bits. With
// `parts`, X is one part of the rows: n counts the rows of all the parts
// (a reduction over them).
ForestSample resolve_sample(const ForestParams& params, const MatrixView& X, const PartLink* parts = nullptr);

struct GrownTrees {
    std::shared_ptr<RandomForestModel::Trees> trees;  // tree first + j at position j
    std::vector<IndexList> subsets;                   // its ascending training columns
    std::vector<IndexList> oob_rows;                  // its left-out rows; empty without oob_score
};

// Grows trees [first, last) of a forest like `forest` (its settings but
// n_estimators, its keep_training_rows and weigh_importances, and its
// classes_, which must be those of y) on up to its n_jobs threads, each tree
// from its own stream, on X, y and the weights (already checked by the
// caller). first <= last is the caller's to ensure. A set stop flag ends it
// with FitStopped before its next tree or depth. With `progress`, each
// finished tree is counted there.
// With `parts` (binned forests only), X, y and the weights are one part of
// the rows, and tree i reduces on stream parts->stream + 1 + i: the trees
// are those of all the rows.
GrownTrees grow_trees(const RandomForestModel& forest, const MatrixView& X, const VectorView& y,
                      const VectorView* sample_weight, const ForestSample& sample, std::uint64_t first,
                      std::uint64_t last, const StopFlag* stop, FitProgress* progress = nullptr,
                      const PartLink* parts = nullptr);

// The rows tree i left out of its bootstrap sample, ascending, drawn again
// from its stream exactly as its fit drew them: in a binned forest
// (max_bins != 0) the rows of count 0. Empty without bootstrap.
IndexList out_of_bag_rows(const ForestParams& params, const ForestSample& sample, std::uint64_t i);

// Computes the importances, the compiled form and (with oob_score) the
// out-of-bag score and per-row predictions of the grown trees, all n_estimators of them in order,
// then publishes them in `model` with nothing left that can fail. The model's
// classes_, n_features and n_samples must already be those of X and y.
// With `parts`, the out-of-bag score is that of all the parts' rows, and
// the per-row predictions, one part's only, are left out.
void install_trees(RandomForestModel& model, GrownTrees&& grown, const MatrixView& X,
                   const VectorView& y, const ForestSample& sample, const PartLink* parts = nullptr);

}  // namespace qmv
