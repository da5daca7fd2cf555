/*
 * Turns loss names and labels into the forms the loss formulas expect, then offers each per-loss
 * operation as a single call. Encoding and formulas must be given the same LossParams, because the
 * formulas rely on the target values chosen here. Each wrapper builds a loss object, uses it and
 * discards it, so nothing carries over between calls.
 */
#include "boosting/loss.h"

#include "boosting/loss_table.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qmv {

Loss parse_loss(const std::string& name) {
    if (name == "log_loss") return Loss::log_loss;
    if (name == "exponential") return Loss::exponential;
    if (name == "squared_error") return Loss::squared_error;
    if (name == "absolute_error") return Loss::absolute_error;
    if (name == "huber") return Loss::huber;
    if (name == "quantile") return Loss::quantile;
    throw std::invalid_argument("Unknown loss: " + name);
}

ScoreColumns encode_targets(const VectorView& y, bool classification,
                            const std::vector<double>& classes, const LossParams& lp) {
    const std::uint64_t n = y.size;
    if (!classification) {
        ScoreColumns column(1, std::vector<double>(n));
        for (std::uint64_t i = 0; i < n; ++i) column[0][i] = y[i];
        return column;
    }

    const std::uint64_t K = lp.trees_per_stage;
    if (K <= 1) {
        if (classes.size() < 2)
            throw std::invalid_argument(
                "classification needs two distinct labels: there is no second class to boost "
                "against");
        const double positive = classes[1];
        // Exponential needs targets of -1 and 1: its Newton step relies on y * y = 1 to get exp(-y
        // F) back from the residual y exp(-y F).
        const double negative = lp.loss == Loss::exponential ? -1.0 : 0.0;
        ScoreColumns out(1, std::vector<double>(n));
        for (std::uint64_t i = 0; i < n; ++i) out[0][i] = y[i] == positive ? 1.0 : negative;
        return out;
    }
    if (classes.size() < K)
        throw std::invalid_argument("encode_targets: fewer classes than class columns");
    ScoreColumns out(K, std::vector<double>(n, 0.0));
    // With classes {2, 5, 9}, label 5 gives the row 0, 1, 0. A label equal to none of the first K
    // classes leaves its row 0 in every column.
    for (std::uint64_t k = 0; k < K; ++k)
        for (std::uint64_t i = 0; i < n; ++i)
            if (y[i] == classes[k]) out[k][i] = 1.0;
    return out;
}

// One call each, for callers outside a fit; a fit chooses its loss once
// (loss_table.h).
double initial_raw_score(const LossParams& lp, const std::vector<double>& column, const IndexList& rows) {
    return make_boosting_loss(lp)->initial_score(column, rows);
}

double pseudo_residual(const LossParams& lp, std::uint32_t i, std::uint64_t k, const ScoreColumns& targets,
                       const ScoreColumns& raw) {
    return make_boosting_loss(lp)->residual(i, k, targets, raw);
}

void pseudo_residuals(const LossParams& lp, const ScoreColumns& targets, const ScoreColumns& raw,
                      std::uint64_t begin, std::uint64_t end, ScoreColumns& out) {
    // Writes out[k][begin .. end-1] and leaves the other rows alone, so separate calls can fill
    // disjoint ranges.
    make_boosting_loss(lp)->residuals(targets, raw, begin, end, out);
}

double mean_loss(const LossParams& lp, const ScoreColumns& targets, const ScoreColumns& raw,
                 const IndexList& rows) {
    return make_boosting_loss(lp)->mean_loss(targets, raw, rows);
}

}  // namespace qmv
