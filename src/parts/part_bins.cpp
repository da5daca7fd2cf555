#include "parts/part_bins.h"

#include <utility>

#include "parts/part_exchange.h"
#include "search/binned/bin_sketch.h"

namespace qmv {

BinnedMatrix bin_part(const MatrixView& X, const PartLink& link, std::uint64_t total_rows, std::int32_t max_bins,
                      std::uint64_t seed, ThreadPool* pool, std::uint64_t helpers) {
    check_max_bins(max_bins);
    // The keys are uniform 64-bit hashes: below twice the share the sample
    // takes of all the rows there are enough of them, nearly always; else
    // the bound is raised until there are.
    std::uint64_t below = UINT64_MAX;
    if (total_rows > kEdgeSampleRows) {
        for (double share = 2.0 * static_cast<double>(kEdgeSampleRows) / static_cast<double>(total_rows);;
             share *= 4.0) {
            below = share >= 1.0 ? UINT64_MAX : static_cast<std::uint64_t>(share * 0x1p64);
            if (below == UINT64_MAX) break;
            Reduction count;
            count.add_sums({static_cast<std::int64_t>(keys_below(X, link.first_row, seed, below))});
            reduce_parts(&link, count);
            if (static_cast<std::uint64_t>(count.segments[0].ints[0]) >= kEdgeSampleRows) break;
        }
    }
    Reduction sketch;
    sketch.add_sketch(sketch_part(X, link.first_row, max_bins, seed, below));
    reduce_parts(&link, sketch);
    Segment& merged = sketch.segments[0];
    BinnedMatrix bins = code_matrix(
        X, merged.kind == SegmentKind::edges ? std::move(merged.bins) : sketch_bins(merged.sketch), pool, helpers);
    Reduction extremes;
    extremes.add_extremes(std::move(bins.features));
    reduce_parts(&link, extremes);
    bins.features = std::move(extremes.segments[0].bins);
    return bins;
}

}  // namespace qmv
