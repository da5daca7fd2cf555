// The columns of a training matrix cut into bins, one byte a cell, for the
// binned split search (binned_search.h). Made once per fit and shared by
// every tree of a forest and every stage of boosting.
//
// Each feature has at most max_bins value bins and one bin for NaN:
//   - a column of at most max_bins distinct values gets one bin per value,
//     so the binned search has the exact search's candidate thresholds;
//   - any other column gets edges at quantiles of a sample of at most
//     kEdgeSampleRows rows, chosen by a hash of the row number and the seed
//     alone, so that any part of the rows can tell which of its rows belong
//     to the sample.
// A split between two bins is put at the midpoint of the largest training
// value on its left and the smallest on its right (threshold()), so the
// fitted tree takes raw values like any other.
#pragma once

#include <cstdint>
#include <vector>

#include "data/views.h"

namespace qmv {

class ThreadPool;

inline constexpr std::uint8_t kMissingBin = 255;   // every NaN, whatever the feature
inline constexpr std::int32_t kLargestMaxBins = 255;
inline constexpr std::uint64_t kEdgeSampleRows = 200000;

struct FeatureBins {
    // Value x (a number) falls in the first bin b with x <= upper[b]; the
    // last upper is +inf, so every number has a bin.
    std::vector<double> upper;
    // The smallest and largest training value in each bin (NaN: none).
    std::vector<double> low, high;

    std::uint32_t size() const { return static_cast<std::uint32_t>(upper.size()); }
    std::uint8_t bin_of(double x) const;
    // bin_of of each of x[0 .. count).
    void bins_of(const double* x, std::size_t count, std::uint8_t* out) const;
};

// The sample's key of row `row`: rows of smaller keys are taken first.
std::uint64_t edge_sample_key(std::uint64_t seed, std::uint64_t row);
// The rows of the min(n, kEdgeSampleRows) smallest keys, ascending.
IndexList edge_sample_rows(std::uint64_t n, std::uint64_t seed);

// The distinct numbers of X's column c, ascending (-0.0 as 0.0), into
// `out` when there are at most `largest` of them; otherwise false (the scan
// ends at the first one over).
bool few_distinct(const MatrixView& X, std::uint64_t c, std::int32_t largest, std::vector<double>& out);

// A feature's value bins from its sampled values (NaN among them are
// ignored) and, when the whole column holds at most max_bins distinct
// numbers, those numbers ascending (`distinct`, else null). low and high are
// left empty: the column's own pass fills them.
FeatureBins feature_bins(std::vector<double> sample, const std::vector<double>* distinct, std::int32_t max_bins);

// The codes are kept row by row: a node's rows are read for all the columns
// a depth searches at once, and a row's codes share a cache line whichever
// rows a node holds (below the first depths, a node's rows lie far apart).
class BinnedMatrix {
public:
    std::uint64_t rows = 0, cols = 0;
    std::vector<FeatureBins> features;  // one per column
    std::vector<std::uint8_t> codes;    // row by row: cell (r, c) at codes[r * cols + c]

    std::uint8_t code(std::uint64_t r, std::uint64_t c) const { return codes[r * cols + c]; }
    // Column c's first cell, its cells stride() apart.
    const std::uint8_t* column(std::uint64_t c) const { return codes.data() + c; }
    std::uint64_t stride() const { return cols; }
    // The threshold of a split of column c with bins up to `lo` on the left
    // and bins from `hi` (kMissingBin: only NaN) on the right, lo < hi.
    double threshold(std::uint64_t c, std::uint32_t lo, std::uint32_t hi) const;
};

// Bins every column of X, float64 or float32 (max_bins from 2 to
// kLargestMaxBins, else std::invalid_argument naming the setting), on the
// pool's helpers too.
BinnedMatrix bin_matrix(const MatrixView& X, std::int32_t max_bins, std::uint64_t seed, ThreadPool* pool,
                        std::uint64_t helpers);
// X's codes in the bins of `features` (their upper edges, from feature_bins:
// one per column of X), and each bin's extremes among X's rows.
BinnedMatrix code_matrix(const MatrixView& X, std::vector<FeatureBins> features, ThreadPool* pool,
                         std::uint64_t helpers);
// Checks max_bins as bin_matrix does.
void check_max_bins(std::int32_t max_bins);

}  // namespace qmv
