// What a tree's splits must keep to beyond its growth limits: a share of the
// training weight on either side, the direction the prediction takes along
// some columns, and which columns may act together on one branch.
//
// They are settings of the fit, not of the fitted tree: a fitted tree needs
// none of them to predict, so a saved model does not hold them, and the
// estimators give them to every fit that grows trees (a warm start's too).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "data/views.h"

namespace qmv {

struct SplitConstraints {
    // Each side of a split keeps at least this share of the tree's training
    // weight: the weights of the rows it is grown on, a row drawn twice by a
    // bootstrap counted twice (1 a row without weights). 0: no floor.
    double min_weight_fraction_leaf = 0.0;
    // Per column of the tree's matrix: 1, the tree's prediction does not fall
    // where the column rises; -1, it does not rise; 0, either. Empty: all 0.
    // The prediction is a regression leaf's value, and a classification
    // leaf's share of the weight of classes_[1] (two classes only).
    std::vector<std::int8_t> monotonic;
    // Groups of columns of the tree's matrix that may act together: every
    // column a tree splits on lies in one group with all the others it splits
    // on. Every column must be in some group. Empty: any columns together.
    std::vector<IndexList> interaction_groups;

    std::int8_t direction(std::uint64_t column) const { return column < monotonic.size() ? monotonic[column] : 0; }
    bool any_monotonic() const;
};

// The constraints of a tree grown on `columns` (ascending) of the matrix the
// constraints are given for: the columns' directions, and each group's
// columns among them (groups left with none dropped), renumbered as the
// tree's own.
SplitConstraints constraints_on_columns(const SplitConstraints& constraints, const IndexList& columns);

// The columns (ascending) that depth `depth` of a tree of n_cols columns may
// split on under the interaction groups, the features of the depths above
// given in `depth_features` (by depth): the union of the groups holding every
// one of them. None when that is every column (no groups, or depth 0).
std::optional<IndexList> interaction_columns(const SplitConstraints& constraints,
                                             const std::map<std::int32_t, std::int32_t>& depth_features,
                                             std::int32_t depth, std::uint64_t n_cols);

// The interval a node's value (and so every value below it) is held to
// under monotonic constraints.
struct ValueBounds {
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
};

// The bounds of the children of a node of bounds `parent` split on a column
// of direction `direction`, whose children's values (as their leaves would
// hold them) are `left` and `right`: a column without direction passes the
// parent's on; otherwise the values, clipped to the parent's, meet at their
// midpoint, the left child's below it for direction 1 and above it for -1.
void child_bounds(const ValueBounds& parent, std::int8_t direction, double left, double right, ValueBounds& left_out,
                  ValueBounds& right_out);

// v held to [b.lo, b.hi]; NaN stays NaN.
inline double clip_value(double v, const ValueBounds& b) { return v < b.lo ? b.lo : (v > b.hi ? b.hi : v); }

}  // namespace qmv
