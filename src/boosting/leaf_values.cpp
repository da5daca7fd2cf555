#include "boosting/leaf_values.h"

#include <algorithm>
#include <cmath>

#include "tree/criteria.h"

namespace qmv {
namespace {

double newton_step(double numerator, double denominator) {
    return std::fabs(denominator) < 1e-150 ? 0.0 : numerator / denominator;
}

}  // namespace

double weighted_quantile(const std::vector<double>& sorted_values, const std::vector<double>& sorted_weights,
                         double alpha) {
    if (sorted_values.empty()) return 0.0;
    double total = 0.0;
    for (double w : sorted_weights) total += w;
    const double target = alpha * total;
    double running = 0.0;
    for (std::size_t i = 0; i < sorted_values.size(); ++i) {
        running += sorted_weights[i];
        if (running >= target) return sorted_values[i];
    }
    return sorted_values.back();  // only rounding keeps the running sum below the target
}

std::function<double(const Node& leaf)> boosting_leaf_rule(const LossParams& lp, const StageColumns& columns,
                                                           const IndexList* rows,
                                                           const VectorView* sample_weight) {
    if (lp.loss == Loss::squared_error) return {};
    const StageColumns c = columns;
    const auto row_of = [rows](std::uint32_t i) -> std::uint32_t { return rows ? (*rows)[i] : i; };
    const auto weight = [sample_weight](std::uint32_t r) { return sample_weight ? (*sample_weight)[r] : 1.0; };

    // The residuals d = y - F of the leaf's rows with their weights, ascending.
    const auto sorted_residuals = [c, row_of, weight](const Node& leaf) {
        WeightedTargets pairs;
        pairs.reserve(leaf.indices.size());
        for (std::uint32_t i : leaf.indices) {
            const std::uint32_t r = row_of(i);
            pairs.push_back({c.targets[r] - c.raw[r], weight(r)});
        }
        std::stable_sort(pairs.begin(), pairs.end(), [](const WeightedTarget& a, const WeightedTarget& b) {
            return nan_last_less(a.y, b.y);
        });
        return pairs;
    };

    switch (lp.loss) {
        case Loss::log_loss: {
            const double K = static_cast<double>(lp.trees_per_stage);
            const double factor = lp.trees_per_stage > 1 ? (K - 1.0) / K : 1.0;
            return [c, row_of, weight, factor](const Node& leaf) {
                double numerator = 0.0, denominator = 0.0;
                for (std::uint32_t i : leaf.indices) {
                    const std::uint32_t r = row_of(i);
                    const double w = weight(r), g = c.residuals[r];
                    const double p = c.targets[r] - g;  // the residual is y - p
                    numerator += w * g;
                    denominator += w * p * (1.0 - p);
                }
                return factor * newton_step(numerator, denominator);
            };
        }
        case Loss::exponential:
            return [c, row_of, weight](const Node& leaf) {
                double numerator = 0.0, denominator = 0.0;
                for (std::uint32_t i : leaf.indices) {
                    const std::uint32_t r = row_of(i);
                    const double w = weight(r), g = c.residuals[r];
                    numerator += w * g;
                    denominator += w * g * c.targets[r];  // y g = exp(-y F), as y is -1 or 1
                }
                return newton_step(numerator, denominator);
            };
        case Loss::absolute_error:
            return [sorted_residuals](const Node& leaf) { return weighted_median(sorted_residuals(leaf)); };
        case Loss::quantile: {
            const double alpha = lp.quantile_alpha;
            return [sorted_residuals, alpha](const Node& leaf) {
                const WeightedTargets pairs = sorted_residuals(leaf);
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
        case Loss::huber: {
            const double delta = lp.huber_delta;
            return [sorted_residuals, delta](const Node& leaf) {
                const WeightedTargets pairs = sorted_residuals(leaf);
                const double median = weighted_median(pairs);
                double total = 0.0, sum = 0.0;
                for (const WeightedTarget& p : pairs) {
                    const double d = p.y - median;
                    const double clipped = std::min(std::fabs(d), delta);
                    sum += p.w * (d > 0.0 ? clipped : (d < 0.0 ? -clipped : 0.0));
                    total += p.w;
                }
                return total > 0.0 ? median + sum / total : median;
            };
        }
        case Loss::squared_error: break;
    }
    return {};
}

}  // namespace qmv
