// The tree's own leaf rules beyond make_leaf's mean, for trees whose
// leaf_values setting asks for the value their criterion is smallest at.
#pragma once

#include <functional>

#include "data/views.h"
#include "tree/model.h"

namespace qmv {

// The weighted median of the leaf's targets (criteria.h's weighted_median,
// on the targets ordered as the mae criterion orders them) for a regression
// tree with the mae criterion and LeafValues::loss; null for every other
// tree, whose leaves keep make_leaf's value (the mean is what mse is
// smallest at). y and the weights must outlive the rule.
std::function<double(const Node& leaf)> tree_leaf_rule(const TreeParams& params, const VectorView& y,
                                                       const VectorView* sample_weight);

}  // namespace qmv
