#include "boosting/loss.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qmv {

namespace {

// Lower bound first, then upper bound; a NaN fails both comparisons and
// passes through unchanged.
double clip(double p, double lo, double hi) {
    double v = lo > p ? lo : p;
    return hi < v ? hi : v;
}

// Ascending order with NaN after every number, so that sorting a column that
// holds NaN still sees a strict weak ordering.
bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

double mean_over(const std::vector<double>& column, const IndexList& rows) {
    double sum = 0.0;
    for (std::uint32_t r : rows) sum += column[r];
    return sum / static_cast<double>(rows.size());
}

// The element at `pos` of the column's values at `rows`, sorted ascending.
double order_statistic(const std::vector<double>& column, const IndexList& rows,
                       std::size_t pos) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (std::uint32_t r : rows) values.push_back(column[r]);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(pos),
                     values.end(), nan_last_less);
    return values[pos];
}

void check_rows(const std::vector<double>& column, const IndexList& rows, const char* what) {
    for (std::uint32_t r : rows)
        if (r >= column.size()) throw std::out_of_range(std::string(what) + ": row out of range");
}

// Number of class columns the formulas of this loss read.
std::uint64_t columns_read(const LossParams& lp) {
    return lp.loss == Loss::log_loss && lp.trees_per_stage > 1 ? lp.trees_per_stage : 1;
}

void check_columns(const ScoreColumns& targets, const ScoreColumns& raw, std::uint64_t needed,
                   const char* what) {
    if (targets.size() < needed || raw.size() < needed)
        throw std::out_of_range(std::string(what) + ": class column out of range");
}

// The largest raw score of row i over the K class columns and the sum of
// exp(score - largest), summed in column order.
struct Softmax {
    double max;
    double sum;
};
Softmax softmax_at(const ScoreColumns& raw, std::uint64_t K, std::uint64_t i) {
    double M = raw[0][i];
    for (std::uint64_t j = 1; j < K; ++j)
        if (raw[j][i] > M) M = raw[j][i];
    double S = 0.0;
    for (std::uint64_t j = 0; j < K; ++j) S += std::exp(raw[j][i] - M);
    return {M, S};
}

// Negative gradient at target y and raw score F of every loss but the
// K-class softmax.
double residual_of(const LossParams& lp, double y, double F) {
    const double d = y - F;
    switch (lp.loss) {
        case Loss::log_loss:
            return y - sigmoid(F);
        case Loss::exponential:
            return y * std::exp(-y * F);
        case Loss::squared_error:
            return d;
        case Loss::absolute_error:
            return d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0);
        case Loss::huber: {
            const double delta = lp.huber_delta;
            if (delta >= std::fabs(d)) return d;
            return delta * (d > 0.0 ? 1.0 : -1.0);
        }
        case Loss::quantile:
            return d > 0.0 ? lp.quantile_alpha : lp.quantile_alpha - 1.0;
    }
    throw std::invalid_argument("pseudo_residual: unknown loss value");
}

}  // namespace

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
        const double negative = lp.loss == Loss::exponential ? -1.0 : 0.0;
        ScoreColumns out(1, std::vector<double>(n));
        for (std::uint64_t i = 0; i < n; ++i) out[0][i] = y[i] == positive ? 1.0 : negative;
        return out;
    }
    if (classes.size() < K)
        throw std::invalid_argument("encode_targets: fewer classes than class columns");
    ScoreColumns out(K, std::vector<double>(n, 0.0));
    for (std::uint64_t k = 0; k < K; ++k)
        for (std::uint64_t i = 0; i < n; ++i)
            if (y[i] == classes[k]) out[k][i] = 1.0;
    return out;
}

double initial_raw_score(const LossParams& lp, const std::vector<double>& column,
                         const IndexList& rows) {
    if (rows.empty())
        throw std::invalid_argument("initial_raw_score needs at least one training row");
    check_rows(column, rows, "initial_raw_score");
    switch (lp.loss) {
        case Loss::log_loss: {
            if (lp.trees_per_stage > 1) return 0.0;
            const double p = clip(mean_over(column, rows), 1e-7, 0.9999999);
            return std::log(p / (1.0 - p));
        }
        case Loss::exponential: {
            const double b = clip((mean_over(column, rows) + 1.0) * 0.5, 1e-7, 0.9999999);
            return 0.5 * std::log(b / (1.0 - b));
        }
        case Loss::squared_error:
        case Loss::huber:
            return mean_over(column, rows);
        case Loss::absolute_error:
            // Upper middle value for an even count.
            return order_statistic(column, rows, rows.size() / 2);
        case Loss::quantile: {
            const double pos = static_cast<double>(rows.size() - 1) * lp.quantile_alpha;
            // Checked as a float before the conversion, which is undefined
            // for values outside the integer range (and for NaN).
            if (!(pos >= 0.0 && pos < static_cast<double>(rows.size())))
                throw std::invalid_argument(
                    "quantile_alpha must lie in [0, 1] for the quantile loss");
            return order_statistic(column, rows, static_cast<std::size_t>(pos));
        }
    }
    throw std::invalid_argument("initial_raw_score: unknown loss value");
}

double pseudo_residual(const LossParams& lp, std::uint32_t i, std::uint64_t k,
                       const ScoreColumns& targets, const ScoreColumns& raw) {
    const std::uint64_t K = lp.trees_per_stage;
    const bool softmax = lp.loss == Loss::log_loss && K > 1;
    check_columns(targets, raw, softmax ? std::max<std::uint64_t>(K, k + 1) : k + 1,
                  "pseudo_residual");
    if (softmax) {
        for (std::uint64_t j = 0; j < K; ++j)
            if (i >= raw[j].size())
                throw std::out_of_range("pseudo_residual: row out of range");
    }
    if (i >= targets[k].size() || i >= raw[k].size())
        throw std::out_of_range("pseudo_residual: row out of range");

    const double y = targets[k][i];
    const double F = raw[k][i];
    if (softmax) {
        const Softmax sm = softmax_at(raw, K, i);
        return y - std::exp(F - sm.max) / sm.sum;
    }
    return residual_of(lp, y, F);
}

void pseudo_residuals(const LossParams& lp, const ScoreColumns& targets, const ScoreColumns& raw,
                      std::uint64_t begin, std::uint64_t end, ScoreColumns& out) {
    const std::uint64_t K = lp.trees_per_stage;
    const bool softmax = lp.loss == Loss::log_loss && K > 1;
    check_columns(targets, raw, K, "pseudo_residuals");
    if (out.size() < K) throw std::out_of_range("pseudo_residuals: too few output columns");
    for (std::uint64_t k = 0; k < K; ++k)
        if (targets[k].size() < end || raw[k].size() < end || out[k].size() < end)
            throw std::out_of_range("pseudo_residuals: row out of range");
    if (softmax) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const Softmax sm = softmax_at(raw, K, i);
            for (std::uint64_t k = 0; k < K; ++k)
                out[k][i] = targets[k][i] - std::exp(raw[k][i] - sm.max) / sm.sum;
        }
        return;
    }
    for (std::uint64_t k = 0; k < K; ++k) {
        const double* t = targets[k].data();
        const double* f = raw[k].data();
        double* o = out[k].data();
        for (std::uint64_t i = begin; i < end; ++i) o[i] = residual_of(lp, t[i], f[i]);
    }
}


double mean_loss(const LossParams& lp, const ScoreColumns& targets, const ScoreColumns& raw,
                 const IndexList& rows) {
    if (rows.empty()) return 0.0;
    const std::uint64_t used = columns_read(lp);
    check_columns(targets, raw, used, "mean_loss");
    for (std::uint64_t j = 0; j < used; ++j) {
        check_rows(targets[j], rows, "mean_loss");
        check_rows(raw[j], rows, "mean_loss");
    }

    const std::vector<double>& t0 = targets[0];
    const std::vector<double>& f0 = raw[0];
    const double alpha = lp.quantile_alpha;
    const double delta = lp.huber_delta;
    double sum = 0.0;
    for (std::uint32_t i : rows) {
        const double y = t0[i];
        const double F = f0[i];
        const double d = y - F;
        double term = 0.0;
        switch (lp.loss) {
            case Loss::log_loss:
                if (used > 1) {
                    double M = raw[0][i];
                    for (std::uint64_t j = 1; j < used; ++j)
                        if (raw[j][i] > M) M = raw[j][i];
                    double S = 0.0;
                    for (std::uint64_t j = 0; j < used; ++j) S += std::exp(raw[j][i] - M);
                    const double lnS = std::log(S);
                    for (std::uint64_t j = 0; j < used; ++j)
                        if (targets[j][i] > 0.5) term += -(raw[j][i] - M - lnS);
                } else {
                    const double p = clip(sigmoid(F), 1e-12, 0.999999999999);
                    term = -(y * std::log(p) + (1.0 - y) * std::log(1.0 - p));
                }
                break;
            case Loss::exponential:
                term = std::exp(-y * F);
                break;
            case Loss::squared_error:
                term = d * d;
                break;
            case Loss::absolute_error:
                term = std::fabs(d);
                break;
            case Loss::huber: {
                const double a = std::fabs(d);
                term = a <= delta ? 0.5 * d * d : delta * (a - 0.5 * delta);
                break;
            }
            case Loss::quantile:
                term = d >= 0.0 ? alpha * d : (alpha - 1.0) * d;  // NaN takes the second form
                break;
        }
        sum += term;
    }
    return sum / static_cast<double>(rows.size());
}

}  // namespace qmv
