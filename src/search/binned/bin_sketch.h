// The bins of a matrix made from parts of its rows, for fits whose rows are
// spread over several places: each part is summarized where it lives, the
// summaries are merged, and the bins they give are those bin_matrix makes
// of the whole matrix (bins.h), bit for bit, whatever the parts and
// whatever the order and grouping of the merges.
//
//   sketch_part  each part: its columns' distinct values (while few) and its
//                rows of the smallest edge-sample keys, with their values;
//   merge_sketch any two summaries into one;
//   sketch_bins  the edges of every column from the merged summary;
//   code_matrix  (bins.h) each part's codes and its bins' extremes with those
//                edges, merged by merge_extremes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "search/binned/bins.h"

namespace qmv {

struct BinSketch {
    std::int32_t max_bins = 0;
    std::uint64_t cols = 0;
    // Per column: its distinct numbers ascending while there are at most
    // max_bins of them (many[c] == 0), else nothing (many[c] == 1).
    std::vector<std::vector<double>> distinct;
    std::vector<std::uint8_t> many;
    // The rows of the smallest (key, global row), at most kEdgeSampleRows,
    // ascending, and their values row by row: cols values each.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sample;
    std::vector<double> values;
};

// The summary of X, rows first_row .. first_row + X.rows - 1 of the whole
// matrix (the global row numbers choose the edge sample). max_bins and seed
// as bin_matrix takes them.
// Only rows of keys below `key_below` are sampled: parts that agree on a
// bound below which the whole holds kEdgeSampleRows keys or more send
// their share of the sample, not kEdgeSampleRows rows each.
BinSketch sketch_part(const MatrixView& X, std::uint64_t first_row, std::int32_t max_bins, std::uint64_t seed,
                      std::uint64_t key_below = UINT64_MAX);
// How many of X's rows (rows first_row ... of the whole) have keys below
// `key_below`.
std::uint64_t keys_below(const MatrixView& X, std::uint64_t first_row, std::uint64_t seed, std::uint64_t key_below);

// Adds `part` to `into` (the same max_bins and columns, else
// std::invalid_argument). Rows must not be summarized twice.
void merge_sketch(BinSketch& into, const BinSketch& part);

// Every column's bins from the summary of all the rows; their extremes are
// left empty for code_matrix to fill.
std::vector<FeatureBins> sketch_bins(const BinSketch& sketch);

// Widens each bin's extremes in `into` to include those of `part` (bins of
// the same edges).
void merge_extremes(std::vector<FeatureBins>& into, const std::vector<FeatureBins>& part);

}  // namespace qmv
