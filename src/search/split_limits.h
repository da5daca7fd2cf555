// Which boundaries of a node's entries, sorted by a feature, a split may
// take: those min_samples_leaf allows, narrowed by the weight each side must
// keep (min_weight_fraction_leaf) and, on a column of monotonic direction,
// kept only where the sides' mean targets are in that direction's order.
// The exact searches share this arithmetic, so that the reference and the
// presorted search refuse the same boundaries bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "data/views.h"
#include "tree/model.h"

namespace qmv {

// The monotonic direction of the model's column (split_constraints.h) as the
// searches and growth apply it: on regression trees, and on classification
// trees of two classes (the share of classes_[1]); 0 on any other tree.
std::int8_t monotone_direction(const QMVModel& model, std::uint64_t column);
// Whether any column of the model has a direction that applies.
bool monotone_applies(const QMVModel& model);

struct SplitLimits {
    std::int64_t lo = 0, hi = -1;           // the boundaries after entries lo .. hi; none when lo > hi
    const std::uint8_t* allowed = nullptr;  // per boundary, 1 where a split may be made; null: all of them

    bool empty() const { return lo > hi; }
    bool allows(std::int64_t j) const { return allowed == nullptr || allowed[j] != 0; }
};

// min_samples_leaf's: after entry j for j + 1 >= msl, n - (j + 1) >= msl
// and j <= n - 2.
SplitLimits count_limits(std::int64_t n, std::int32_t min_samples_leaf);

// The weight each side of a tree's splits must keep: `fraction` of its rows'
// weights (1 each without weights) summed in row order; 0 when fraction is.
double side_weight_floor(double fraction, const VectorView* sample_weight, std::uint64_t n_rows);

// For rows of weight 1: min_samples_leaf raised to the least weight as a count (a
// side of j rows weighs j exactly), which gives the limits narrow_to_weight
// gives.
std::int32_t count_floor(std::int32_t min_samples_leaf, double least);

// Narrows `limits` to the boundaries of a node's entries of weights
// w[0 .. n) in sorted order that leave at least `least` on both sides: the
// left side's weight is the sum of w[0 .. j] in order, the right side's the
// sum of all n in order minus it. A least weight of 0 narrows nothing.
void narrow_to_weight(SplitLimits& limits, const double* w, std::int64_t n, double least);

// Per boundary j < n - 1 of entries of weights w and targets t in sorted
// order, whether the sides' weighted mean targets keep the order of
// `direction` (1: left <= right; -1: left >= right): the left side's sums of
// w and w * t run over entries 0 .. j in order, the right side's are the
// sums of all n in order minus them. A side of no weight keeps no order.
void monotone_boundaries(const double* w, const double* t, std::int64_t n, std::int8_t direction,
                         std::vector<std::uint8_t>& allowed);

}  // namespace qmv
