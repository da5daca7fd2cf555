#include "tree/growth.h"

#include <utility>

#include "tree/criteria.h"
#include "tree/split_search.h"

namespace qmv {
namespace {

// A node is not worth searching when it is too small, empty, or pure (all
// targets equal to the first one; weights do not matter).
bool settles_as_leaf(const Node& node, const VectorView& y, std::int32_t min_samples_split) {
    const IndexList& rows = node.indices;
    if (static_cast<std::int64_t>(rows.size()) < min_samples_split || rows.empty()) return true;
    const double first = y[rows.front()];
    for (std::uint32_t r : rows)
        if (!(y[r] == first)) return false;
    return true;
}

}  // namespace

LevelSplitFinder reference_level_split_finder() {
    return [](const QMVModel& model, const SampleView& X, const VectorView& y,
              const VectorView* sample_weight, const std::vector<Node*>& expandable) {
        if (X.whole()) return find_level_split(model, X.X, y, sample_weight, expandable);
        IndexList rows(X.n_rows), cols(X.n_cols);
        for (std::uint64_t r = 0; r < X.n_rows; ++r) rows[r] = static_cast<std::uint32_t>(X.source_row(r));
        for (std::uint64_t c = 0; c < X.n_cols; ++c) cols[c] = static_cast<std::uint32_t>(X.source_col(c));
        const OwnedMatrix copy = select_submatrix(X.X, &rows, cols);
        return find_level_split(model, copy.view, y, sample_weight, expandable);
    };
}

RowPartition partition_rows(const SampleView& X, const Node& node, std::int32_t feature,
                            double threshold) {
    RowPartition out;
    const auto column = static_cast<std::uint64_t>(feature);
    for (std::uint32_t r : node.indices)
        (X(r, column) <= threshold ? out.left : out.right).push_back(r);
    return out;
}

std::unique_ptr<Node> grow_tree(QMVModel& model, const SampleView& X, const VectorView& y,
                                const VectorView* sample_weight, IndexList rows,
                                const LevelSplitFinder& find_split, const LeafVisitor& on_leaf) {
    const TreeParams& p = model.params;
    auto root = std::make_unique<Node>();
    root->indices = std::move(rows);

    // Nodes of the current depth, owned by the tree.
    std::vector<Node*> frontier{root.get()};
    const bool keep_rows = model.keep_training_rows;
    auto leaf = [&](Node* node) {
        make_leaf(model, *node, y, sample_weight);
        if (on_leaf) on_leaf(*node);
        if (!keep_rows) IndexList().swap(node->indices);
    };

    for (std::int32_t depth = 0; depth < p.max_depth && !frontier.empty(); ++depth) {
        std::vector<Node*> expandable;
        for (Node* node : frontier) {
            if (settles_as_leaf(*node, y, p.min_samples_split))
                leaf(node);
            else
                expandable.push_back(node);
        }
        if (expandable.empty()) break;

        const LevelSplit split = find_split(model, X, y, sample_weight, expandable);
        if (split.feature < 0 || p.min_impurity_decrease > split.improvement) {
            // No depth below is examined either: growth of the whole tree ends.
            for (Node* node : expandable) leaf(node);
            break;
        }
        // Recorded before partitioning, so the keys stay 0, 1, ... without gaps
        // even if every node of this depth ends up with an empty side.
        model.depth_features_[depth] = split.feature;
        model.depth_improvements_[depth] = split.improvement;

        std::vector<Node*> next;
        for (Node* node : expandable) {
            const auto found = split.thresholds.find(node);
            if (found == split.thresholds.end()) {
                leaf(node);  // no split on this depth's feature, whatever others offered
                continue;
            }
            const double threshold = found->second;
            RowPartition parts = partition_rows(X, *node, split.feature, threshold);
            if (parts.left.empty() || parts.right.empty()) {
                leaf(node);
                continue;
            }
            node->has_split = true;
            node->split_feature = split.feature;
            node->split_threshold = threshold;
            node->left = std::make_unique<Node>();
            node->left->indices = std::move(parts.left);
            node->right = std::make_unique<Node>();
            node->right->indices = std::move(parts.right);
            if (!keep_rows) IndexList().swap(node->indices);
            next.push_back(node->left.get());
            next.push_back(node->right.get());
        }
        frontier = std::move(next);
    }

    // Children made at the last allowed depth still need their values; after
    // every other exit the frontier is already all leaves.
    for (Node* node : frontier)
        if (!node->is_terminal) leaf(node);
    return root;
}

}  // namespace qmv
