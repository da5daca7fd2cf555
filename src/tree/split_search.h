// Exhaustive split search: the best threshold of one node on one feature, and
// the one feature a whole depth is split on.
//
// This is the straightforward search: every node's values are sorted afresh
// for every feature. It is kept deliberately plain because it also serves as
// the reference that any faster search must reproduce bit for bit. What such a
// search must match:
//   - a node's working list is its rows in ascending row order, stably sorted
//     by feature value under nan_last_less, so equal values keep row order;
//   - every running sum is accumulated in that sorted order, with the helpers
//     of criteria.h;
//   - boundaries are visited left to right and a candidate replaces the best
//     only when strictly greater (so the first candidate is always taken and
//     ties keep the lower threshold); features are visited in ascending order
//     with the same rule (ties keep the lower feature);
//   - a tree that learns where missing values go scans a node whose list ends
//     in NaN values a second time, on the list with that NaN block moved to
//     the front (so NaN goes left with the left side), with the same scan;
//     that candidate replaces the first only when strictly greater.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "tree/midpoint.h"
#include "tree/model.h"
#include "data/views.h"

namespace qmv {

struct SplitCandidate {
    bool found = false;
    double threshold = 0.0;    // rows with value <= threshold go left
    double improvement = 0.0;  // node impurity minus the weighted impurities of the sides
    bool saw_missing = false;  // the node's rows have NaN values of the feature (learned mode only)
    bool missing_left = false; // and they go left
};

// The node's working list with its NaN block, if it ends in one, moved to the
// front. Returns the number of NaN entries moved (0: no second scan).
template <class Entry, class IsNan>
std::size_t missing_first(const std::vector<Entry>& sorted, std::vector<Entry>& out, IsNan&& is_nan) {
    std::size_t finite = sorted.size();
    while (finite > 0 && is_nan(sorted[finite - 1])) --finite;
    if (finite == sorted.size() || finite == 0) return 0;
    out.clear();
    out.insert(out.end(), sorted.begin() + static_cast<std::ptrdiff_t>(finite), sorted.end());
    out.insert(out.end(), sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(finite));
    return sorted.size() - finite;
}

struct LevelSplit {
    // Threshold of every node that found a split on the chosen feature.
    std::unordered_map<const Node*, double> thresholds;
    // Sum of the chosen feature's improvements over the nodes in thresholds.
    double improvement = -std::numeric_limits<double>::infinity();
    std::int32_t feature = -1;  // -1 when no feature split any node
    // Optional: for every row (of the tree's matrix) of a node in
    // thresholds, 1 when its value of `feature` is <= the node's threshold.
    // A finder that already holds the column in order can say so cheaper
    // than growth reading the matrix again; empty otherwise.
    std::vector<std::uint8_t> goes_left;
    // Trees that learn where missing values go: for the nodes in thresholds
    // whose rows have NaN values of `feature`, whether those go left. Growth
    // sends the missing values of the other nodes to their heavier child.
    std::unordered_map<const Node*, bool> missing_left;
};

// Threshold for the boundary between sorted neighbours lo < hi (lo a number):
// their midpoint, unless rounding puts it at or beyond hi (neighbouring
// doubles, hi infinite or NaN), in which case lo itself, so that every row
// keeps the side it was scored on.
inline double boundary_threshold(double lo, double hi) {
    const double mid = midpoint(lo, hi);
    return mid < hi ? mid : lo;
}

// Best threshold of the node holding `rows` on column `feature`. Not found when
// the node has no rows or fewer than min_samples_split, when the feature is
// constant over it, or when no boundary leaves min_samples_leaf rows (counted,
// not weighted) on both sides. A boundary after a NaN value is never a
// candidate: NaN sorts last and always goes right.
SplitCandidate find_node_split(const MatrixView& X, const VectorView& y, const IndexList& rows,
                               std::uint64_t feature, Criterion criterion,
                               std::int32_t min_samples_split, std::int32_t min_samples_leaf,
                               const VectorView* sample_weight, Missing missing = Missing::right);

// Runs find_node_split for every column 0 .. model.n_features-1 over the
// expandable nodes of one depth and keeps the column whose summed improvement
// (over the nodes that found a split on it) is largest.
LevelSplit find_level_split(const QMVModel& model, const MatrixView& X, const VectorView& y,
                            const VectorView* sample_weight, const std::vector<Node*>& expandable);

}  // namespace qmv
