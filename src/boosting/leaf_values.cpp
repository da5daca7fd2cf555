/*
 * Finds the weighted quantile of sorted values and leaves the choice of a tree's leaf rule to the
 * loss object.
 */
#include "boosting/leaf_values.h"

#include <algorithm>
#include <cmath>

#include "boosting/loss_table.h"

namespace qmv {
double weighted_quantile(const std::vector<double>& sorted_values, const std::vector<double>& sorted_weights,
                         double alpha) {
    if (sorted_values.empty()) return 0.0;
    double total = 0.0;
    for (double w : sorted_weights) total += w;
    const double target = alpha * total;
    double running = 0.0;
    // Weights 1, 1, 2 at alpha 0.5 give a target of 2, which the second value reaches.
    for (std::size_t i = 0; i < sorted_values.size(); ++i) {
        running += sorted_weights[i];
        if (running >= target) return sorted_values[i];
    }
    return sorted_values.back();  // only rounding keeps the running sum below the target
}

std::function<double(const Node& leaf)> boosting_leaf_rule(const LossParams& lp, const StageColumns& columns,
                                                           const IndexList* rows,
                                                           const VectorView* sample_weight, bool exact) {
    // The loss object is destroyed when this returns, so the rules hold copies of the settings
    // they need, not the loss.
    return make_boosting_loss(lp)->leaf_rule(columns, rows, sample_weight, exact);
}

}  // namespace qmv
