#include "boosting/loss_table.h"

#include "parts/part_exchange.h"

#include "parallel/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "parts/part_exchange.h"
#include "tree/criteria.h"

namespace qmv {

namespace {

// Lower bound first, then upper bound; a NaN fails both comparisons and
// passes through unchanged.
double clip(double p, double lo, double hi) {
    double v = lo > p ? lo : p;
    return hi < v ? hi : v;
}

double mean_over(const std::vector<double>& column, const IndexList& rows) {
    double sum = 0.0;
    for (std::uint32_t r : rows) sum += column[r];
    return sum / static_cast<double>(rows.size());
}

// The element at `pos` of the column's values at `rows`, sorted ascending
// (NaN last).
double order_statistic(const std::vector<double>& column, const IndexList& rows, std::size_t pos) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (std::uint32_t r : rows) values.push_back(column[r]);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(pos), values.end(),
                     nan_last_less);
    return values[pos];
}

// The value at `position` of the rows' values, each repeated by its weight
// and sorted ascending (NaN last): the first whose running weight exceeds
// the position; for integer weights, order_statistic of the repeated rows.
double weighted_order_statistic(const std::vector<double>& column, const IndexList& rows, const VectorView& w,
                                double position) {
    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(rows.size());
    for (std::uint32_t r : rows) pairs.emplace_back(column[r], w[r]);
    // Ties in value are ordered by weight, so the running sums do not
    // depend on the order of the rows.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (nan_last_less(a.first, b.first)) return true;
        if (nan_last_less(b.first, a.first)) return false;
        return a.second < b.second;
    });
    double running = 0.0;
    for (const auto& [value, weight] : pairs) {
        running += weight;
        if (running > position) return value;
    }
    return pairs.back().first;  // only rounding keeps the running sum at or below the position
}

double total_weight(const IndexList& rows, const VectorView& w) {
    double total = 0.0;
    for (std::uint32_t r : rows) total += w[r];
    return total;
}

void check_rows(const std::vector<double>& column, const IndexList& rows, const char* what) {
    for (std::uint32_t r : rows)
        if (r >= column.size()) throw std::out_of_range(std::string(what) + ": row out of range");
}

void check_columns(const ScoreColumns& targets, const ScoreColumns& raw, std::uint64_t needed, const char* what) {
    if (targets.size() < needed || raw.size() < needed)
        throw std::out_of_range(std::string(what) + ": class column out of range");
}

double newton_step(double numerator, double denominator) {
    return std::fabs(denominator) < 1e-150 ? 0.0 : numerator / denominator;
}

// How a leaf's rows map to training rows and weigh.
struct LeafRows {
    const IndexList* rows;             // null: the same numbers
    const VectorView* sample_weight;   // null: all 1
    std::uint32_t row(std::uint32_t i) const { return rows ? (*rows)[i] : i; }
    double weight(std::uint32_t r) const { return sample_weight ? (*sample_weight)[r] : 1.0; }
};

// The residuals d = y - F of the leaf's rows with their weights, ascending.
WeightedTargets sorted_residuals(const StageColumns& c, const LeafRows& at, const Node& leaf) {
    WeightedTargets pairs;
    pairs.reserve(leaf.indices.size());
    for (std::uint32_t i : leaf.indices) {
        const std::uint32_t r = at.row(i);
        pairs.push_back({c.targets[r] - c.raw[r], at.weight(r)});
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const WeightedTarget& a, const WeightedTarget& b) { return nan_last_less(a.y, b.y); });
    return pairs;
}

// The largest |term(r)| over the training rows of a tree's rows (a NaN
// term makes it NaN), for the scale of its exact sums.
template <class Term>
double largest_term(const LeafRows& at, std::size_t tree_rows, Term&& term) {
    double largest = 0.0;
    for (std::uint32_t i = 0; i < tree_rows; ++i) raise_largest(largest, term(at.row(i)));
    return largest;
}

// The rows of a stage tree: `rows`, or every row of the columns.
std::size_t tree_rows(const StageColumns& c, const IndexList* rows) { return rows ? rows->size() : c.residuals.size(); }

// A loss whose formulas read one target and one raw score: the negative
// gradient Loss::gradient(y, F) and the loss Loss::term(y, F), both inlined
// into the loops over rows.
template <class Loss>
class PointwiseLoss : public BoostingLoss {
protected:
    explicit PointwiseLoss(const LossParams& lp) : BoostingLoss(lp, 1) {}

private:
    const Loss& self() const { return static_cast<const Loss&>(*this); }
    double residual_of(std::uint32_t i, std::uint64_t k, const ScoreColumns& targets,
                       const ScoreColumns& raw) const override {
        return self().gradient(targets[k][i], raw[k][i]);
    }
    void residuals_of(const ScoreColumns& targets, const ScoreColumns& raw, std::uint64_t begin, std::uint64_t end,
                      ScoreColumns& out) const override {
        for (std::uint64_t k = 0; k < lp_.trees_per_stage; ++k) {
            const double* t = targets[k].data();
            const double* f = raw[k].data();
            double* o = out[k].data();
            for (std::uint64_t i = begin; i < end; ++i) o[i] = self().gradient(t[i], f[i]);
        }
    }
    void terms_of(const ScoreColumns& targets, const ScoreColumns& raw, const std::uint32_t* rows, std::size_t count,
                  double* out) const override {
        const std::vector<double>& t0 = targets[0];
        const std::vector<double>& f0 = raw[0];
        for (std::size_t j = 0; j < count; ++j) out[j] = self().term(t0[rows[j]], f0[rows[j]]);
    }
};

class SquaredError final : public PointwiseLoss<SquaredError> {
public:
    explicit SquaredError(const LossParams& lp) : PointwiseLoss(lp) {}
    double gradient(double y, double F) const { return y - F; }
    double term(double y, double F) const { return (y - F) * (y - F); }
    double initial_of(const std::vector<double>& column, const IndexList& rows) const override {
        return initial_from_mean(mean_over(column, rows));
    }
    double initial_from_mean(double mean) const override { return mean; }
    // The mean the tree gives is already this loss's step.
    std::function<double(const Node&)> leaf_rule(const StageColumns&, const IndexList*, const VectorView*,
                                                 bool) const override {
        return {};
    }
};

class AbsoluteError final : public PointwiseLoss<AbsoluteError> {
public:
    explicit AbsoluteError(const LossParams& lp) : PointwiseLoss(lp) {}
    double gradient(double y, double F) const {
        const double d = y - F;
        return d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0);
    }
    double term(double y, double F) const { return std::fabs(y - F); }
    double initial_of(const std::vector<double>& column, const IndexList& rows) const override {
        return order_statistic(column, rows, rows.size() / 2);  // upper middle value for an even count
    }
    // Position floor(n / 2) of n rows is the first whose running count
    // exceeds n / 2.
    double weighted_initial_of(const std::vector<double>& column, const IndexList& rows,
                               const VectorView& w) const override {
        return weighted_order_statistic(column, rows, w, 0.5 * total_weight(rows, w));
    }
    bool starts_from_mean() const override { return false; }
    double initial_from_mean(double) const override { throw std::logic_error("absolute_error starts from a median"); }
    std::function<double(const Node&)> leaf_rule(const StageColumns& c, const IndexList* rows, const VectorView* w,
                                                 bool) const override {
        const LeafRows at{rows, w};
        return [c, at](const Node& leaf) { return weighted_median(sorted_residuals(c, at, leaf)); };
    }
};

class Huber final : public PointwiseLoss<Huber> {
public:
    explicit Huber(const LossParams& lp) : PointwiseLoss(lp) {}
    double gradient(double y, double F) const {
        const double d = y - F;
        const double delta = lp_.huber_delta;
        if (delta >= std::fabs(d)) return d;
        return delta * (d > 0.0 ? 1.0 : -1.0);
    }
    double term(double y, double F) const {
        const double d = y - F;
        const double a = std::fabs(d);
        const double delta = lp_.huber_delta;
        return a <= delta ? 0.5 * d * d : delta * (a - 0.5 * delta);
    }
    double initial_of(const std::vector<double>& column, const IndexList& rows) const override {
        return initial_from_mean(mean_over(column, rows));
    }
    double initial_from_mean(double mean) const override { return mean; }
    std::function<double(const Node&)> leaf_rule(const StageColumns& c, const IndexList* rows, const VectorView* w,
                                                 bool exact) const override {
        const LeafRows at{rows, w};
        const double delta = lp_.huber_delta;
        return [c, at, delta, exact](const Node& leaf) {
            const WeightedTargets pairs = sorted_residuals(c, at, leaf);
            const double median = weighted_median(pairs);
            const auto step = [&](const WeightedTarget& p) {
                const double d = p.y - median;
                const double clipped = std::min(std::fabs(d), delta);
                return p.w * (d > 0.0 ? clipped : (d < 0.0 ? -clipped : 0.0));
            };
            if (exact) {
                // The scales from the leaf's own largest terms, which its
                // median fixes.
                double largest_w = 0.0, largest_step = 0.0;
                for (const WeightedTarget& p : pairs) {
                    raise_largest(largest_w, p.w);
                    raise_largest(largest_step, step(p));
                }
                ExactSum total(exact_sum_scale(largest_w)), sum(exact_sum_scale(largest_step));
                for (const WeightedTarget& p : pairs) {
                    sum.add(step(p));
                    total.add(p.w);
                }
                return total.value() > 0.0 ? median + sum.value() / total.value() : median;
            }
            double total = 0.0, sum = 0.0;
            for (const WeightedTarget& p : pairs) {
                sum += step(p);
                total += p.w;
            }
            return total > 0.0 ? median + sum / total : median;
        };
    }
};

class Quantile final : public PointwiseLoss<Quantile> {
public:
    explicit Quantile(const LossParams& lp) : PointwiseLoss(lp) {}
    double gradient(double y, double F) const {
        return y - F > 0.0 ? lp_.quantile_alpha : lp_.quantile_alpha - 1.0;
    }
    double term(double y, double F) const {
        const double d = y - F;
        const double alpha = lp_.quantile_alpha;
        return d >= 0.0 ? alpha * d : (alpha - 1.0) * d;  // NaN takes the second form
    }
    double initial_of(const std::vector<double>& column, const IndexList& rows) const override {
        const double pos = static_cast<double>(rows.size() - 1) * lp_.quantile_alpha;
        // Checked as a float before the conversion, which is undefined for
        // values outside the integer range (and for NaN).
        if (!(pos >= 0.0 && pos < static_cast<double>(rows.size())))
            throw std::invalid_argument("quantile_alpha must lie in [0, 1] for the quantile loss");
        return order_statistic(column, rows, static_cast<std::size_t>(pos));
    }
    double weighted_initial_of(const std::vector<double>& column, const IndexList& rows,
                               const VectorView& w) const override {
        const double pos = (total_weight(rows, w) - 1.0) * lp_.quantile_alpha;
        if (!(lp_.quantile_alpha >= 0.0 && lp_.quantile_alpha <= 1.0))
            throw std::invalid_argument("quantile_alpha must lie in [0, 1] for the quantile loss");
        return weighted_order_statistic(column, rows, w, std::floor(pos));
    }
    bool starts_from_mean() const override { return false; }
    double initial_from_mean(double) const override { throw std::logic_error("quantile starts from a quantile"); }
    std::function<double(const Node&)> leaf_rule(const StageColumns& c, const IndexList* rows, const VectorView* w,
                                                 bool) const override {
        const LeafRows at{rows, w};
        const double alpha = lp_.quantile_alpha;
        return [c, at, alpha](const Node& leaf) {
            const WeightedTargets pairs = sorted_residuals(c, at, leaf);
            std::vector<double> values, weights;
            values.reserve(pairs.size());
            weights.reserve(pairs.size());
            for (const WeightedTarget& p : pairs) {
                values.push_back(p.y);
                weights.push_back(p.w);
            }
            return weighted_quantile(values, weights, alpha);
        };
    }
};

// One Newton step per leaf, the sum of terms(r).first over the sum of
// terms(r).second, times `factor`. With `exact` (binned trees), both are
// exact sums (tree/exact_sums.h) at scales from the tree's largest terms.
// `largest`, when given, bounds the terms' magnitudes (numerator, then
// denominator) in place of a pass over the tree's rows.
template <class Terms>
std::function<double(const Node&)> newton_rule(const LeafRows& at, std::size_t tree_rows, double factor, bool exact,
                                               Terms terms, const std::pair<double, double>* largest = nullptr) {
    if (!exact)
        return [at, factor, terms](const Node& leaf) {
            double numerator = 0.0, denominator = 0.0;
            for (std::uint32_t i : leaf.indices) {
                const auto [num, den] = terms(at.row(i));
                numerator += num;
                denominator += den;
            }
            return factor * newton_step(numerator, denominator);
        };
    const double num_scale = exact_sum_scale(
        largest ? largest->first : largest_term(at, tree_rows, [&](std::uint32_t r) { return terms(r).first; }));
    const double den_scale = exact_sum_scale(
        largest ? largest->second : largest_term(at, tree_rows, [&](std::uint32_t r) { return terms(r).second; }));
    return [at, factor, terms, num_scale, den_scale](const Node& leaf) {
        ExactSum numerator(num_scale), denominator(den_scale);
        for (std::uint32_t i : leaf.indices) {
            const auto [num, den] = terms(at.row(i));
            numerator.add(num);
            denominator.add(den);
        }
        return factor * newton_step(numerator.value(), denominator.value());
    };
}

// sum w g / sum w p (1 - p): the residual is y - p, so p is read back from
// it. As |g| <= 1 and p (1 - p) <= 1/4, the largest weight bounds the terms.
std::function<double(const Node&)> newton_leaves(const StageColumns& c, const IndexList* rows, const VectorView* w,
                                                 double factor, bool exact) {
    const LeafRows at{rows, w};
    const std::size_t n = tree_rows(c, rows);
    double weight = 1.0;
    if (exact && w) weight = largest_term(at, n, [&](std::uint32_t r) { return at.weight(r); });
    const std::pair<double, double> largest{weight, 0.25 * weight};
    return newton_rule(
        at, n, factor, exact,
        [c, at](std::uint32_t r) {
            const double wr = at.weight(r), g = c.residuals[r];
            const double p = c.targets[r] - g;
            return std::pair<double, double>{wr * g, wr * p * (1.0 - p)};
        },
        &largest);
}

// The largest magnitudes over every part of a fit in parts (unchanged
// without parts).
void reduce_largest(const PartLink* parts, double& a, double& b) {
    if (!parts) return;
    Reduction r;
    r.add_largest({a, b});
    reduce_parts(parts, r);
    a = r.segments[0].reals[0];
    b = r.segments[0].reals[1];
}

// newton_rule's exact sums in two halves (tree/leaf_terms.h), the terms'
// magnitudes bounded by `num` and `den`.
template <class Terms>
LeafTerms newton_terms(const LeafRows& at, double factor, Terms terms, double num, double den) {
    LeafTerms t;
    t.count = 2;
    t.scales[0] = exact_sum_scale(num);
    t.scales[1] = exact_sum_scale(den);
    t.partial = [at, terms](const Node& leaf, ExactSum* out) {
        for (std::uint32_t i : leaf.indices) {
            const auto [n, d] = terms(at.row(i));
            out[0].add(n);
            out[1].add(d);
        }
    };
    t.finish = [factor](const ExactSum* sums) { return factor * newton_step(sums[0].value(), sums[1].value()); };
    return t;
}

// newton_leaves' exact rule in two halves: the terms bounded by the
// largest weight of the tree's rows (of all the parts).
LeafTerms newton_leaf_terms(const StageColumns& c, const IndexList* rows, const VectorView* w, double factor,
                            const PartLink* parts) {
    const LeafRows at{rows, w};
    double weight = 1.0, unused = 0.0;
    if (w) {
        weight = largest_term(at, tree_rows(c, rows), [&](std::uint32_t r) { return at.weight(r); });
        reduce_largest(parts, weight, unused);
    }
    return newton_terms(
        at, factor,
        [c, at](std::uint32_t r) {
            const double wr = at.weight(r), g = c.residuals[r];
            const double p = c.targets[r] - g;
            return std::pair<double, double>{wr * g, wr * p * (1.0 - p)};
        },
        weight, 0.25 * weight);
}

// log_loss on one class column: targets 0 and 1, the logistic function.
class LogLoss final : public PointwiseLoss<LogLoss> {
public:
    explicit LogLoss(const LossParams& lp) : PointwiseLoss(lp) {}
    double gradient(double y, double F) const { return y - sigmoid(F); }
    double term(double y, double F) const {
        const double p = clip(sigmoid(F), 1e-12, 0.999999999999);
        return -(y * std::log(p) + (1.0 - y) * std::log(1.0 - p));
    }
    double initial_of(const std::vector<double>& column, const IndexList& rows) const override {
        return initial_from_mean(mean_over(column, rows));
    }
    double initial_from_mean(double mean) const override {
        const double p = clip(mean, 1e-7, 0.9999999);
        return std::log(p / (1.0 - p));
    }
    std::function<double(const Node&)> leaf_rule(const StageColumns& c, const IndexList* rows, const VectorView* w,
                                                 bool exact) const override {
        return newton_leaves(c, rows, w, 1.0, exact);
    }
    LeafTerms leaf_terms(const StageColumns& c, const IndexList* rows, const VectorView* w,
                         const PartLink* parts) const override {
        return newton_leaf_terms(c, rows, w, 1.0, parts);
    }
};

class Exponential final : public PointwiseLoss<Exponential> {
public:
    explicit Exponential(const LossParams& lp) : PointwiseLoss(lp) {}
    double gradient(double y, double F) const { return y * std::exp(-y * F); }
    double term(double y, double F) const { return std::exp(-y * F); }
    double initial_of(const std::vector<double>& column, const IndexList& rows) const override {
        return initial_from_mean(mean_over(column, rows));
    }
    double initial_from_mean(double mean) const override {
        const double b = clip((mean + 1.0) * 0.5, 1e-7, 0.9999999);
        return 0.5 * std::log(b / (1.0 - b));
    }
    LeafTerms leaf_terms(const StageColumns& c, const IndexList* rows, const VectorView* w,
                         const PartLink* parts) const override {
        const LeafRows at{rows, w};
        const auto terms = [c, at](std::uint32_t r) {
            const double wr = at.weight(r), g = c.residuals[r];
            return std::pair<double, double>{wr * g, wr * g * c.targets[r]};
        };
        const std::size_t n = tree_rows(c, rows);
        double num = largest_term(at, n, [&](std::uint32_t r) { return terms(r).first; });
        double den = largest_term(at, n, [&](std::uint32_t r) { return terms(r).second; });
        reduce_largest(parts, num, den);
        return newton_terms(at, 1.0, terms, num, den);
    }
    // One Newton step, sum w g / sum w h, with g = y exp(-y F) and h = exp(-y F).
    std::function<double(const Node&)> leaf_rule(const StageColumns& c, const IndexList* rows, const VectorView* w,
                                                 bool exact) const override {
        const LeafRows at{rows, w};
        return newton_rule(at, tree_rows(c, rows), 1.0, exact, [c, at](std::uint32_t r) {
            const double wr = at.weight(r), g = c.residuals[r];
            return std::pair<double, double>{wr * g, wr * g * c.targets[r]};  // y g = exp(-y F), as y is -1 or 1
        });
    }
};

// log_loss over K > 1 one-hot class columns: the softmax.
class SoftmaxLoss final : public BoostingLoss {
public:
    explicit SoftmaxLoss(const LossParams& lp) : BoostingLoss(lp, lp.trees_per_stage) {}

    double initial_of(const std::vector<double>&, const IndexList&) const override { return 0.0; }
    double initial_from_mean(double) const override { return 0.0; }
    LeafTerms leaf_terms(const StageColumns& c, const IndexList* rows, const VectorView* w,
                         const PartLink* parts) const override {
        const double K = static_cast<double>(lp_.trees_per_stage);
        return newton_leaf_terms(c, rows, w, (K - 1.0) / K, parts);
    }
    double residual_of(std::uint32_t i, std::uint64_t k, const ScoreColumns& targets,
                       const ScoreColumns& raw) const override {
        const Softmax sm = softmax_at(raw, i);
        return targets[k][i] - std::exp(raw[k][i] - sm.max) / sm.sum;
    }
    // Each class's exp(score - largest) is taken once, for the sum and for
    // its own probability: the same value either way, half the exponentials.
    void residuals_of(const ScoreColumns& targets, const ScoreColumns& raw, std::uint64_t begin, std::uint64_t end,
                      ScoreColumns& out) const override {
        std::vector<double> terms(read_);
        for (std::uint64_t i = begin; i < end; ++i) {
            const Softmax sm = softmax_at(raw, i, terms.data());
            for (std::uint64_t k = 0; k < read_; ++k) out[k][i] = targets[k][i] - terms[k] / sm.sum;
        }
    }
    void terms_of(const ScoreColumns& targets, const ScoreColumns& raw, const std::uint32_t* rows, std::size_t count,
                  double* out) const override {
        for (std::size_t r = 0; r < count; ++r) {
            const std::uint32_t i = rows[r];
            const Softmax sm = softmax_at(raw, i);
            const double lnS = std::log(sm.sum);
            double term = 0.0;
            for (std::uint64_t j = 0; j < read_; ++j)
                if (targets[j][i] > 0.5) term += -(raw[j][i] - sm.max - lnS);
            out[r] = term;
        }
    }
    // The two-class Newton step per class column, times (K - 1) / K.
    std::function<double(const Node&)> leaf_rule(const StageColumns& c, const IndexList* rows, const VectorView* w,
                                                 bool exact) const override {
        const double K = static_cast<double>(read_);
        return newton_leaves(c, rows, w, (K - 1.0) / K, exact);
    }

private:
    // The largest raw score of row i over the K class columns and the sum of
    // exp(score - largest), summed in column order; with `terms`, each
    // column's exp(score - largest) is left there too.
    struct Softmax {
        double max;
        double sum;
    };
    Softmax softmax_at(const ScoreColumns& raw, std::uint64_t i, double* terms = nullptr) const {
        double M = raw[0][i];
        for (std::uint64_t j = 1; j < read_; ++j)
            if (raw[j][i] > M) M = raw[j][i];
        double S = 0.0;
        for (std::uint64_t j = 0; j < read_; ++j) {
            const double e = std::exp(raw[j][i] - M);
            if (terms) terms[j] = e;
            S += e;
        }
        return {M, S};
    }
};

}  // namespace

double BoostingLoss::initial_score(const std::vector<double>& column, const IndexList& rows) const {
    if (rows.empty()) throw std::invalid_argument("initial_raw_score needs at least one training row");
    check_rows(column, rows, "initial_raw_score");
    return initial_of(column, rows);
}

double BoostingLoss::weighted_initial_score(const std::vector<double>& column, const IndexList& rows,
                                            const VectorView& weights) const {
    if (rows.empty()) throw std::invalid_argument("initial_raw_score needs at least one training row");
    check_rows(column, rows, "initial_raw_score");
    for (std::uint32_t r : rows)
        if (r >= weights.size) throw std::out_of_range("initial_raw_score: row out of range of the weights");
    return weighted_initial_of(column, rows, weights);
}

double BoostingLoss::weighted_initial_of(const std::vector<double>& column, const IndexList& rows,
                                         const VectorView& w) const {
    double sum = 0.0, total = 0.0;
    for (std::uint32_t r : rows) {
        sum += w[r] * column[r];
        total += w[r];
    }
    return initial_from_mean(sum / total);
}

double BoostingLoss::residual(std::uint32_t i, std::uint64_t k, const ScoreColumns& targets,
                              const ScoreColumns& raw) const {
    check_columns(targets, raw, read_ > 1 ? std::max<std::uint64_t>(read_, k + 1) : k + 1, "pseudo_residual");
    if (read_ > 1) {
        for (std::uint64_t j = 0; j < read_; ++j)
            if (i >= raw[j].size()) throw std::out_of_range("pseudo_residual: row out of range");
    }
    if (i >= targets[k].size() || i >= raw[k].size()) throw std::out_of_range("pseudo_residual: row out of range");
    return residual_of(i, k, targets, raw);
}

void BoostingLoss::residuals(const ScoreColumns& targets, const ScoreColumns& raw, std::uint64_t begin,
                             std::uint64_t end, ScoreColumns& out) const {
    const std::uint64_t K = lp_.trees_per_stage;
    check_columns(targets, raw, K, "pseudo_residuals");
    if (out.size() < K) throw std::out_of_range("pseudo_residuals: too few output columns");
    for (std::uint64_t k = 0; k < K; ++k)
        if (targets[k].size() < end || raw[k].size() < end || out[k].size() < end)
            throw std::out_of_range("pseudo_residuals: row out of range");
    residuals_of(targets, raw, begin, end, out);
}

double BoostingLoss::mean_loss(const ScoreColumns& targets, const ScoreColumns& raw, const IndexList& rows) const {
    std::vector<double> terms;
    return mean_loss(targets, raw, rows, nullptr, 0, terms);
}

double BoostingLoss::mean_loss(const ScoreColumns& targets, const ScoreColumns& raw, const IndexList& rows,
                               ThreadPool* pool, std::uint64_t helpers, std::vector<double>& terms) const {
    if (rows.empty()) return 0.0;
    check_columns(targets, raw, read_, "mean_loss");
    for (std::uint64_t j = 0; j < read_; ++j) {
        check_rows(targets[j], rows, "mean_loss");
        check_rows(raw[j], rows, "mean_loss");
    }
    // The terms may be computed anywhere; their sum keeps the rows' order.
    // A block of rows at a time, so that the terms take a few megabytes
    // whatever the rows.
    constexpr std::size_t kChunk = std::size_t{1} << 14;
    constexpr std::size_t kBlock = kChunk << 4;
    terms.resize(std::min(kBlock, rows.size()));
    double sum = 0.0;
    for (std::size_t first = 0; first < rows.size(); first += kBlock) {
        const std::size_t size = std::min(kBlock, rows.size() - first);
        const std::size_t chunks = (size + kChunk - 1) / kChunk;
        parallel_for_helped(pool, chunks, pool ? helpers : 0, [&](std::uint64_t c) {
            const std::size_t begin = c * kChunk, count = std::min(kChunk, size - begin);
            terms_of(targets, raw, rows.data() + first + begin, count, terms.data() + begin);
        });
        for (std::size_t i = 0; i < size; ++i) sum += terms[i];
    }
    return sum / static_cast<double>(rows.size());
}

WideSum BoostingLoss::loss_total(const ScoreColumns& targets, const ScoreColumns& raw, const IndexList& rows,
                                 ThreadPool* pool, std::uint64_t helpers) const {
    WideSum total;
    if (rows.empty()) return total;
    check_columns(targets, raw, read_, "mean_loss");
    for (std::uint64_t j = 0; j < read_; ++j) {
        check_rows(targets[j], rows, "mean_loss");
        check_rows(raw[j], rows, "mean_loss");
    }
    // Chunks of rows on the pool, each its own sum: an exact sum has no
    // order, so the chunks add up to the same whatever their count.
    constexpr std::size_t kChunk = std::size_t{1} << 14;
    const std::size_t chunks = (rows.size() + kChunk - 1) / kChunk;
    std::vector<WideSum> sums(chunks);
    parallel_for_helped(pool, chunks, pool ? helpers : 0, [&](std::uint64_t c) {
        const std::size_t begin = c * kChunk, count = std::min(kChunk, rows.size() - begin);
        std::vector<double> terms(count);
        terms_of(targets, raw, rows.data() + begin, count, terms.data());
        for (std::size_t i = 0; i < count; ++i) sums[c].add(terms[i]);
    });
    for (const WideSum& s : sums) total.add(s);
    return total;
}

std::unique_ptr<const BoostingLoss> make_boosting_loss(const LossParams& lp) {
    switch (lp.loss) {
        case Loss::log_loss:
            if (lp.trees_per_stage > 1) return std::make_unique<SoftmaxLoss>(lp);
            return std::make_unique<LogLoss>(lp);
        case Loss::exponential: return std::make_unique<Exponential>(lp);
        case Loss::squared_error: return std::make_unique<SquaredError>(lp);
        case Loss::absolute_error: return std::make_unique<AbsoluteError>(lp);
        case Loss::huber: return std::make_unique<Huber>(lp);
        case Loss::quantile: return std::make_unique<Quantile>(lp);
    }
    throw std::invalid_argument("unknown loss value");
}

}  // namespace qmv
