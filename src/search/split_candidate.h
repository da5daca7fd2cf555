// What both split searches share: one node's best split on one feature,
// the threshold between two sorted neighbours, and the working list of a
// tree that learns where missing values go.
#pragma once

#include <cstddef>
#include <vector>

#include "tree/midpoint.h"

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

// Threshold for the boundary between sorted neighbours lo < hi (lo a number):
// their midpoint, unless rounding puts it at or beyond hi (neighbouring
// doubles, hi infinite or NaN), in which case lo itself, so that every row
// keeps the side it was scored on.
inline double boundary_threshold(double lo, double hi) {
    const double mid = midpoint(lo, hi);
    return mid < hi ? mid : lo;
}

}  // namespace qmv
