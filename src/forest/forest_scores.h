// Summaries of a grown forest: feature importances from the trees' per-depth
// improvements, the out-of-bag score, and the mapping of a tree's class
// columns onto the forest's classes (shared with the forest's predictions).
#pragma once

#include <cstdint>
#include <vector>

#include "tree/model.h"
#include "data/views.h"

namespace qmv {

struct PartLink;

class CompiledTrees;
class ThreadPool;

// For every column q of a tree's probability output, the position of the
// tree's label q among the forest's labels, or -1 when the forest has no such
// label. forest_classes must be ascending and distinct; labels match only
// when equal.
std::vector<std::int64_t> class_positions(const std::vector<double>& tree_classes,
                                          const std::vector<double>& forest_classes);

// One row of a tree's predict_proba output spread onto the forest's classes:
// value k is the tree's column whose label equals forest_classes[k], or 0.0
// when the tree never saw that label. Returns forest_classes.size() values.
std::vector<double> align_probabilities(const std::vector<double>& tree_classes,
                                        const std::vector<double>& tree_row,
                                        const std::vector<double>& forest_classes);

// Mean over the trees of each tree's own improvements, normalised to sum 1
// and mapped to training columns through its column list. A tree without
// splits, or whose improvements total 0 or less, adds nothing but still
// counts in the mean. No trees give all zeros. Throws std::invalid_argument
// when the lists do not match the trees and std::out_of_range when a tree
// names a column outside its list or d.
std::vector<double> mean_tree_importances(const std::vector<QMVModel>& trees,
                                          const std::vector<IndexList>& column_lists,
                                          std::uint64_t n_columns);

// d values: every tree that split with a positive total improvement adds its
// own improvements, normalised to sum 1 and mapped to training columns
// through its column list; the sum is divided by the tree count and then
// normalised to 1 when positive (mean_tree_importances, then that
// normalisation). No trees, or no tree that split, give all zeros.
std::vector<double> compute_feature_importances(const std::vector<QMVModel>& trees,
                                                const std::vector<IndexList>& column_lists,
                                                std::uint64_t n_columns);

// Each tree predicts the training rows its sample left out (oob_lists[i],
// ascending). Classification: accuracy of the arg-max of the summed aligned
// probabilities over the rows that received at least one prediction.
// Regression: 1 - SSE/SST over those rows, with the mean taken over all n
// targets. 0.0 when no row is covered (or SST is 0). Sample weights play no
// part. Throws std::invalid_argument when the lists do not match the trees or
// X/y hold fewer than n rows.
//
// With `compiled`, the forest's compiled form, the trees are evaluated
// through it and the rows are split among the pool's workers (each range of
// rows still takes the trees in order), for the same score bit for bit.
// Without it every tree's rows walk its nodes: a tree with rows left out
// must then be fitted (std::invalid_argument) on columns of X
// (std::out_of_range).
double compute_oob_score(Task task, const std::vector<double>& forest_classes,
                         const std::vector<QMVModel>& trees,
                         const std::vector<IndexList>& column_lists,
                         const std::vector<IndexList>& oob_lists, const MatrixView& X,
                         const VectorView& y, std::uint64_t n,
                         const CompiledTrees* compiled = nullptr, ThreadPool* pool = nullptr,
                         std::uint64_t helpers = 0);

// The out-of-bag predictions compute_oob_score scores, before scoring: per
// training row, the sum of its out-of-bag trees' outputs (`width` values:
// the aligned class probabilities, or one regression value) and how many
// trees those are. Same checks and same evaluation as compute_oob_score.
struct OobSums {
    std::size_t width = 0;              // values per row
    std::vector<double> sums;           // row r's are sums[r * width, (r + 1) * width)
    std::vector<std::int32_t> counts;   // trees that left row r out
};
OobSums compute_oob_sums(Task task, const std::vector<double>& forest_classes,
                         const std::vector<QMVModel>& trees,
                         const std::vector<IndexList>& column_lists,
                         const std::vector<IndexList>& oob_lists, const MatrixView& X,
                         std::uint64_t n, const CompiledTrees* compiled = nullptr,
                         ThreadPool* pool = nullptr, std::uint64_t helpers = 0);
// compute_oob_score's score of the sums.
double oob_score_from_sums(Task task, const std::vector<double>& forest_classes, const OobSums& sums,
                           const VectorView& y, std::uint64_t n);
// The score of a binned forest's sums, the same whatever the division of
// the rows into parts: with `parts`, the sums are one part's (its `n`
// rows) and the score is that of all the parts' rows. Regression sums
// exactly (data/wide_sum.h); classification counts.
double binned_oob_score(Task task, const std::vector<double>& forest_classes, const OobSums& sums,
                        const VectorView& y, std::uint64_t n, const PartLink* parts);
// Each row's sums divided by its count: the mean out-of-bag probabilities or
// prediction, the row's prediction in the score; NaN for a row no tree left out.
std::vector<double> oob_means(const OobSums& sums);

}  // namespace qmv
