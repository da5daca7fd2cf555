// Class weights of one tree's own sample (ForestParams::balanced_subsample).
#pragma once

#include <cstdint>
#include <vector>

#include "data/views.h"

namespace qmv {

struct PartLink;

// One weight per draw of `rows` (rows of y): its sample weight (1 without
// weights) times n / (k n_c), where n is the number of draws, k the number
// of classes drawn at least once and n_c the draws of the row's class c.
// Labels are found among `classes` (sorted); a label outside them weighs 0.
std::vector<double> balanced_sample_weights(const std::vector<double>& classes, const VectorView& y,
                                            const VectorView* sample_weight, const IndexList& rows);

// The same for a sample given as distinct rows and their draw counts (the
// binned forests' bootstrap): rows[j] stands for counts[j] draws, so n and
// n_c count draws, and its weight is counts[j] times the weight each of its
// draws has above. `counts` holds one count per entry of `rows`. With
// `parts`, the rows are one part of the sample and n and n_c count the
// draws of all the parts (parts/part_exchange.h).
std::vector<double> balanced_count_weights(const std::vector<double>& classes, const VectorView& y,
                                           const VectorView* sample_weight, const IndexList& rows,
                                           const std::vector<std::uint32_t>& counts,
                                           const PartLink* parts = nullptr);

}  // namespace qmv
