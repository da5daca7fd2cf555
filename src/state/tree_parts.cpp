/*
 * Checks the parts of a tree payload against each other and fills the model's depth maps. The row
 * check lays the lists end to end, pins the root to the rows 0 to n-1, and then proves each split
 * against its children, going down from the root. A failed check ends in refuse.
 */
#include "state/tree_parts.h"

#include <cmath>
#include <string>

namespace qmv::state_detail {
namespace {

constexpr std::uint64_t kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Checks that `left` and `right` split the ascending list `parent` between
// them, each keeping the parent's order: then both are ascending subsets of
// the parent and nothing else.
bool is_partition(const BlobArray<std::uint32_t>& rows, std::size_t parent, std::size_t n_parent,
                  std::size_t left, std::size_t n_left, std::size_t right, std::size_t n_right) {
    // Two cursors walk the children while the parent is read once. Parent 0 1 2 3 with left 0 2
    // and right 1 3 advances left, right, left, right. A row present in both children is matched
    // on the left, and the right cursor then sticks on its copy because the parent's values keep
    // rising.
    std::size_t a = 0, b = 0;
    for (std::size_t k = 0; k < n_parent; ++k) {
        const std::uint32_t v = rows[parent + k];
        if (a < n_left && rows[left + a] == v)
            ++a;
        else if (b < n_right && rows[right + b] == v)
            ++b;
        else
            return false;
    }
    return a == n_left && b == n_right;
}

}  // namespace

void check_column_count(std::uint64_t n_features) {
    if (n_features > kMax32) refuse("the tree's training matrix exceeds 32-bit columns");
}

void check_classes(const std::vector<double>& classes, Task task, const char* owner) {
    if (task != Task::classification) {
        if (!classes.empty()) refuse(std::string(owner) + " is a regression model but has classes");
        return;
    }
    for (std::size_t i = 0; i < classes.size(); ++i) {
        // The order test below needs a predecessor, so without this line a NaN in first place
        // would pass.
        if (std::isnan(classes[i])) refuse(std::string(owner) + " has a NaN class label");
        if (i > 0 && !(classes[i - 1] < classes[i]))
            refuse(std::string(owner) + "'s class labels are not ascending and distinct");
    }
}

std::vector<std::uint64_t> check_rows(const Shape& shape, const BlobArray<std::uint32_t>& n_rows,
                                      const BlobArray<std::uint32_t>& rows) {
    const std::uint32_t n_nodes = shape.size();
    std::vector<std::uint64_t> row_at(n_nodes);
    // Running offsets: lengths 4, 2, 2 give starts 0, 4, 6.
    for (std::uint64_t i = 0, at = 0; i < n_nodes; ++i) {
        row_at[i] = at;
        at += n_rows[i];
    }
    if (n_nodes == 0) return row_at;
    const std::uint64_t root_rows = n_rows[0];
    if (root_rows > kMaxRows) refuse("a tree's root holds more rows than a fit supports");
    for (std::uint64_t k = 0; k < root_rows; ++k)
        if (rows[k] != k) refuse("a tree's root does not hold the rows 0 to n-1");
    // Parents precede their children in preorder, so a node's own list is already proved ascending
    // when it serves as the parent here.
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        if (shape.left[i] == kNone) continue;
        const std::uint32_t a = shape.left[i], b = shape.right[i];
        if (n_rows[a] == 0 || n_rows[b] == 0 ||
            static_cast<std::uint64_t>(n_rows[a]) + n_rows[b] != n_rows[i] ||
            !is_partition(rows, row_at[i], n_rows[i], row_at[a], n_rows[a], row_at[b], n_rows[b]))
            refuse("a split's children do not divide its rows between them");
    }
    return row_at;
}

void set_depth_maps(QMVModel& model, const BlobArray<std::int32_t>& features,
                    const BlobArray<double>& improvements) {
    for (std::size_t i = 0; i < features.n; ++i) {
        const auto depth = static_cast<std::int32_t>(i);
        // Depths arrive in rising order, so the end is the right hint. An existing key would keep
        // its old entry, so the maps should start empty.
        model.depth_features_.emplace_hint(model.depth_features_.end(), depth, features[i]);
        model.depth_improvements_.emplace_hint(model.depth_improvements_.end(), depth, improvements[i]);
    }
}

}  // namespace qmv::state_detail
