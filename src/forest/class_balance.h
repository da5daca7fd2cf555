// Class weights of one tree's own sample (ForestParams::balanced_subsample).
#pragma once

#include <vector>

#include "data/views.h"

namespace qmv {

// One weight per draw of `rows` (rows of y): its sample weight (1 without
// weights) times n / (k n_c), where n is the number of draws, k the number
// of classes drawn at least once and n_c the draws of the row's class c.
// Labels are found among `classes` (sorted); a label outside them weighs 0.
std::vector<double> balanced_sample_weights(const std::vector<double>& classes, const VectorView& y,
                                            const VectorView* sample_weight, const IndexList& rows);

}  // namespace qmv
