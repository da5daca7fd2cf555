// The six boosting losses: parsing of their names, the target encoding every
// formula assumes, and the three per-loss operations the stage loop calls
// (initial raw score, pseudo-residual, mean loss).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data/views.h"

namespace qmv {

enum class Loss : std::int32_t {
    log_loss = 0,
    exponential = 1,
    squared_error = 2,
    absolute_error = 3,
    huber = 4,
    quantile = 5,
};

// The logistic function, as the losses and the predictions share it.
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Exact, case-sensitive match of the whole name; anything else throws
// std::invalid_argument("Unknown loss: " + name).
Loss parse_loss(const std::string& name);

// The model values the loss formulas read. The losses keep no state of their own.
struct LossParams {
    Loss loss = Loss::squared_error;
    double huber_delta = 1.0;             // residual size where huber turns linear
    double quantile_alpha = 0.5;          // target quantile of `quantile`
    std::uint64_t trees_per_stage = 1;    // K, the number of class columns
};

// K columns of n values, one per class column (targets or raw scores).
using ScoreColumns = std::vector<std::vector<double>>;

// Regression: one column, a copy of y. Classification with K = 1: 1.0 where
// the label equals classes[1], else 0.0 (-1.0 under exponential); this needs
// two classes and throws std::invalid_argument otherwise. Classification with
// K > 1: one-hot columns over classes[0..K-1].
ScoreColumns encode_targets(const VectorView& y, bool classification,
                            const std::vector<double>& classes, const LossParams& lp);

// Constant starting score of one class column over the training rows.
// Throws std::invalid_argument for an empty row list (there is no mean,
// median or quantile of nothing), for a quantile position outside the list
// (alpha outside [0, 1] or NaN), and std::out_of_range for a row beyond the column.
double initial_raw_score(const LossParams& lp, const std::vector<double>& column,
                         const IndexList& rows);

// Negative gradient of the loss at row i of class column k. Throws
// std::out_of_range when k or i lie outside the columns.
double pseudo_residual(const LossParams& lp, std::uint32_t i, std::uint64_t k,
                       const ScoreColumns& targets, const ScoreColumns& raw);

// The pseudo-residuals of every class column at rows begin .. end-1, written
// to out[k][i]: the same values pseudo_residual gives one at a time, with a
// softmax computed once per row. The columns must hold at least `end` rows.
void pseudo_residuals(const LossParams& lp, const ScoreColumns& targets, const ScoreColumns& raw,
                      std::uint64_t begin, std::uint64_t end, ScoreColumns& out);

// Unweighted average loss over the rows; 0.0 for an empty list. Throws
// std::out_of_range for a row or class column outside the columns.
double mean_loss(const LossParams& lp, const ScoreColumns& targets, const ScoreColumns& raw,
                 const IndexList& rows);

}  // namespace qmv
