// The leaf values of boosting's stage trees under LeafValues::loss. A stage
// tree is grown on the pseudo-residuals by squared error, which places its
// splits well but leaves a leaf the mean of those residuals; for every loss
// but squared error that mean is not the step that lowers the loss most
// (under absolute_error it is a mean of signs). Once the tree is grown, each
// leaf instead gets, from the rows it holds:
//   log_loss, two classes: one Newton step, sum w g / sum w p (1 - p), with
//     g = y - p the pseudo-residual and p the current probability;
//   log_loss, K classes: the same per class column, times (K - 1) / K;
//   exponential: one Newton step, sum w g / sum w h with g = y exp(-y F)
//     and h = exp(-y F);
//   absolute_error: the weighted median of the residuals y - F;
//   quantile: their weighted alpha-quantile;
//   huber: their weighted median m plus the weighted mean of
//     sign(d - m) min(|d - m|, huber_delta) over d = y - F.
// A Newton step whose denominator vanishes is 0. learning_rate, reg_lambda
// and reg_alpha act on these values as on the means.
#pragma once

#include <functional>
#include <vector>

#include "boosting/loss.h"
#include "data/views.h"
#include "tree/model.h"

namespace qmv {

// What a stage tree of class column k reads, over all n training rows.
struct StageColumns {
    const std::vector<double>& targets;    // encoded targets (loss.h)
    const std::vector<double>& raw;        // raw scores before this stage
    const std::vector<double>& residuals;  // pseudo-residuals of this stage
};

// The rule for the leaves of one stage tree: `rows` maps the tree's rows to
// training rows (null: the same numbers), `sample_weight` is indexed by
// training row (null: all 1). Null under squared_error, whose mean is
// already the loss's step. Everything passed must outlive the rule. With
// `exact` (binned trees), the rule's sums do not depend on the order of a
// leaf's rows (tree/exact_sums.h).
std::function<double(const Node& leaf)> boosting_leaf_rule(const LossParams& lp, const StageColumns& columns,
                                                           const IndexList* rows,
                                                           const VectorView* sample_weight, bool exact = false);

// Weighted quantile of values sorted ascending (NaN last): the first value
// whose running weight reaches alpha times the total; 0.0 for none.
double weighted_quantile(const std::vector<double>& sorted_values, const std::vector<double>& sorted_weights,
                         double alpha);

}  // namespace qmv
