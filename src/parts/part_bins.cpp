#include "parts/part_bins.h"

#include <utility>

#include "parts/part_exchange.h"
#include "search/binned/bin_sketch.h"

namespace qmv {

BinnedMatrix bin_part(const MatrixView& X, const PartLink& link, std::int32_t max_bins, std::uint64_t seed,
                      ThreadPool* pool, std::uint64_t helpers) {
    check_max_bins(max_bins);
    Reduction sketch;
    sketch.add_sketch(sketch_part(X, link.first_row, max_bins, seed));
    reduce_parts(&link, sketch);
    BinnedMatrix bins = code_matrix(X, sketch_bins(sketch.segments[0].sketch), pool, helpers);
    Reduction extremes;
    extremes.add_extremes(std::move(bins.features));
    reduce_parts(&link, extremes);
    bins.features = std::move(extremes.segments[0].bins);
    return bins;
}

}  // namespace qmv
