// Predictions written into buffers the caller owns, with the rows cut into
// blocks that are spread over up to n_jobs threads (joblib's meaning: -1 for
// every core). A model with a compiled form is evaluated through it, a
// block of rows at a time through each tree (see predict/compiled.h); any other
// model, or a run that asks for it, walks the nodes row by row. Rows never
// depend on each other and every row adds its trees in tree order, so each
// value equals the model's own predict, predict_proba or raw_scores bit for
// bit, whatever the path, thread count and block size. The checks are the
// models' own: an unfitted model or an X with too few columns throws
// std::invalid_argument before anything is written.
//
// Matrices are row-major: X.rows rows of n_classes (probabilities), of
// trees_per_stage (boosting's raw scores) or of the tree count (leaf ids).
#pragma once

#include <cstdint>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "data/default_init.h"
#include "data/views.h"
#include "forest/random_forest.h"
#include "parallel/stop.h"
#include "tree/model.h"

namespace qmv {

// The smallest block by default (larger inputs take up to 8 times as many
// rows per block): enough to make handing a block to a thread worth it, few
// enough that a block's rows stay in cache while its trees are walked.
inline constexpr std::uint64_t kDefaultBlockRows = 512;

// How a prediction runs; none of it changes a value. Once `stop` is set
// (from another thread), no further block of rows starts and the prediction
// ends with FitStopped, its output partly written.
struct PredictRun {
    std::int32_t n_jobs = 1;
    std::uint64_t block_rows = 0;  // rows per block; 0 for a size chosen by the rows and threads
    bool walk_nodes = false;       // ignore the compiled form
    const StopFlag* stop = nullptr;

    PredictRun(std::int32_t jobs = 1) : n_jobs(jobs) {}  // NOLINT: a thread count is a run
    PredictRun(std::int32_t jobs, const StopFlag* stop_flag) : n_jobs(jobs), stop(stop_flag) {}
};

void predict_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, double* out);
void predict_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                  double* out);
void predict_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                  double* out);

// Classification models only (std::invalid_argument otherwise).
void predict_proba_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, double* out);
void predict_proba_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                        double* out);
void predict_proba_into(const GradientBoostingModel& model, const MatrixView& X,
                        const PredictRun& run, double* out);

void raw_scores_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                     double* out);

// Staged predictions: the stages of the model (trees_per_stage trees each),
// stages [first_stage, end_stage) added to `scores` (X.rows x
// trees_per_stage), which the caller starts from the initial scores. Stage
// by stage this gives, after each stage, the raw scores of the model cut
// after it, bit for bit. Then labels and probabilities of such scores.
std::uint64_t stage_count(const GradientBoostingModel& model);
void add_stage_scores(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                      std::uint64_t first_stage, std::uint64_t end_stage, double* scores);
void labels_from_scores(const GradientBoostingModel& model, const double* scores, std::uint64_t rows,
                        double* out);
void proba_from_scores(const GradientBoostingModel& model, const double* scores, std::uint64_t rows,
                       double* out);

// Trees numbered as a forest or boosting model holds them (boosting: stage
// by stage, class columns within a stage); nodes numbered in preorder (a
// node, its left subtree, its right subtree), root 0, as in the saved state.
std::uint64_t tree_count(const QMVModel& model);
std::uint64_t tree_count(const RandomForestModel& model);
std::uint64_t tree_count(const GradientBoostingModel& model);
// Nodes of each tree, in tree order.
std::vector<std::uint64_t> node_counts(const QMVModel& model);
std::vector<std::uint64_t> node_counts(const RandomForestModel& model);
std::vector<std::uint64_t> node_counts(const GradientBoostingModel& model);
// Per node of every tree, tree after tree in preorder: 1 where NaN values
// go left at the node's split, else 0.
std::vector<std::uint8_t> nan_left_nodes(const QMVModel& model);
std::vector<std::uint8_t> nan_left_nodes(const RandomForestModel& model);
std::vector<std::uint8_t> nan_left_nodes(const GradientBoostingModel& model);
// What the split nodes of every tree recorded in training, tree after tree
// in preorder, for the views of a tree: missing_seen is 1 where the node's
// rows had NaN values of its feature, 0 where they had none and at leaves,
// -1 where the tree does not know (see Node::missing_seen); mean is a
// regression split node's weighted mean target, NaN where not recorded and
// at leaves.
struct SplitRecords {
    std::vector<std::int8_t> missing_seen;
    std::vector<double> mean;
};
SplitRecords split_records(const QMVModel& model);
SplitRecords split_records(const RandomForestModel& model);
SplitRecords split_records(const GradientBoostingModel& model);
// The same for the subtree below one node, in preorder.
SplitRecords split_records(const Node& root);
// Levels of each tree below its root: 0 for a single leaf.
std::vector<std::uint64_t> tree_heights(const QMVModel& model);
std::vector<std::uint64_t> tree_heights(const RandomForestModel& model);
std::vector<std::uint64_t> tree_heights(const GradientBoostingModel& model);

// The leaf each row reaches in each tree: X.rows x tree_count values.
void apply_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, std::int64_t* out);
void apply_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                std::int64_t* out);
void apply_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                std::int64_t* out);

// Every node each row passes through, as a compressed sparse row indicator
// over all trees' nodes side by side (tree t's node i is column
// offsets[t] + i): row r holds columns indices[indptr[r]:indptr[r+1]],
// ascending. The indices, which the second pass over the rows writes in
// full, are not zeroed first: on many rows and trees that would be seconds
// of a single thread's work, and work a stop cannot cut short.
struct DecisionPaths {
    std::vector<std::int64_t> indptr;  // X.rows + 1 entries
    std::vector<std::int64_t, DefaultInitAllocator<std::int64_t>> indices;
    std::vector<std::int64_t> offsets;  // tree_count + 1 entries
};

DecisionPaths decision_paths(const QMVModel& model, const MatrixView& X, const PredictRun& run);
DecisionPaths decision_paths(const RandomForestModel& model, const MatrixView& X, const PredictRun& run);
DecisionPaths decision_paths(const GradientBoostingModel& model, const MatrixView& X,
                             const PredictRun& run);

}  // namespace qmv
