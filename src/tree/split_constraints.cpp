/*
 * Carries split constraints from the full matrix down to one tree, one depth and one node. The
 * constraints are first renumbered to a tree's own columns; the interaction check then narrows
 * what a depth may split on, and so needs its groups and the features already used in that same
 * numbering. Value bounds travel from a node to its children, each step only narrowing them. No
 * state is kept between calls.
 */
#include "tree/split_constraints.h"

#include <algorithm>

#include "tree/midpoint.h"

namespace qmv {

bool SplitConstraints::any_monotonic() const {
    return std::any_of(monotonic.begin(), monotonic.end(), [](std::int8_t d) { return d != 0; });
}

SplitConstraints constraints_on_columns(const SplitConstraints& constraints, const IndexList& columns) {
    SplitConstraints out;
    out.min_weight_fraction_leaf = constraints.min_weight_fraction_leaf;
    // Without any direction the list stays empty, which direction() reads as 0 for every column.
    if (constraints.any_monotonic()) {
        out.monotonic.resize(columns.size(), 0);
        for (std::size_t j = 0; j < columns.size(); ++j) out.monotonic[j] = constraints.direction(columns[j]);
    }
    for (const IndexList& group : constraints.interaction_groups) {
        IndexList own;
        // The position j is stored, not the matrix column: with columns {2, 5, 7}, the group {5,
        // 7, 9} becomes {1, 2}.
        for (std::size_t j = 0; j < columns.size(); ++j)
            if (std::find(group.begin(), group.end(), columns[j]) != group.end())
                own.push_back(static_cast<std::uint32_t>(j));
        if (!own.empty()) out.interaction_groups.push_back(std::move(own));
    }
    return out;
}

std::optional<IndexList> interaction_columns(const SplitConstraints& constraints,
                                             const std::map<std::int32_t, std::int32_t>& depth_features,
                                             std::int32_t depth, std::uint64_t n_cols) {
    if (constraints.interaction_groups.empty()) return std::nullopt;
    std::vector<std::uint8_t> allowed(n_cols, 0);
    for (const IndexList& group : constraints.interaction_groups) {
        bool holds_all = true;
        // The map is ordered by depth, so the first entry at or below this depth ends the check.
        // At depth 0 nothing is checked and every group qualifies.
        for (const auto& [d, feature] : depth_features) {
            if (d >= depth) break;
            holds_all = holds_all && std::find(group.begin(), group.end(), static_cast<std::uint32_t>(feature)) !=
                                         group.end();
        }
        if (!holds_all) continue;
        for (std::uint32_t c : group)
            if (c < n_cols) allowed[c] = 1;
    }
    IndexList columns;
    for (std::uint64_t c = 0; c < n_cols; ++c)
        if (allowed[c]) columns.push_back(static_cast<std::uint32_t>(c));
    // No value means no restriction, whereas an empty list means that no column may be split on.
    if (columns.size() == n_cols) return std::nullopt;
    return columns;
}

void child_bounds(const ValueBounds& parent, std::int8_t direction, double left, double right, ValueBounds& left_out,
                  ValueBounds& right_out) {
    left_out = right_out = parent;
    if (direction == 0) return;
    // A child without a value (no weight) leaves the midpoint to the other.
    const double l = clip_value(left, parent), r = clip_value(right, parent);
    // Only NaN differs from itself. With parent bounds [0, 10], values 4 and 12 clip to 4 and 10
    // and meet at 7; direction 1 then gives [0, 7] and [7, 10].
    double mid = l != l ? r : (r != r ? l : midpoint(l, r));
    // With neither value known, zero is used, moved into the parent's interval: [2, 5] gives 2.
    if (mid != mid) mid = clip_value(0.0, parent);
    if (direction > 0) {
        left_out.hi = mid;
        right_out.lo = mid;
    } else {
        left_out.lo = mid;
        right_out.hi = mid;
    }
}

}  // namespace qmv
