// The bins of a fit spread over parts of its rows: the bins bin_matrix
// makes of all the parts' rows, bit for bit (search/binned/bin_sketch.h),
// each part's codes made where its rows are.
#pragma once

#include <cstdint>

#include "data/views.h"
#include "search/binned/bins.h"

namespace qmv {

struct PartLink;
class ThreadPool;

// X is this part's rows, rows link.first_row ... of all `total_rows`;
// max_bins and seed as bin_matrix takes them. Reduces through the link: a
// bound on the sample's keys (so that each part sends its share of the
// sample, not a whole sample's worth), the sketches (which come back as
// their bins), then the bins' extremes.
BinnedMatrix bin_part(const MatrixView& X, const PartLink& link, std::uint64_t total_rows, std::int32_t max_bins,
                      std::uint64_t seed, ThreadPool* pool, std::uint64_t helpers);

}  // namespace qmv
