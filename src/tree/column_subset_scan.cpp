/*
 * Finds the best split of one depth over a subset of the columns and turns it into a form that can
 * leave the process. A scan's result is keyed by node pointers; to_depth_split replaces them with
 * positions in the expandable list, choose_depth_split picks among the candidates, and
 * to_level_split restores the pointers. Both conversions therefore depend on the same node order.
 */
#include "tree/column_subset_scan.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace qmv {

LevelSplit find_level_split_on(const QMVModel& tree, const MatrixView& owned,
                               const std::vector<std::int32_t>& positions, const VectorView& y,
                               const VectorView* sample_weight, const std::vector<Node*>& expandable) {
    const TreeParams& p = tree.params;
    LevelSplit best;
    // The loop of find_level_split, on the owned columns in ascending order.
    for (std::uint64_t j = 0; j < positions.size(); ++j) {
        double sum = 0.0;
        bool any = false;
        std::unordered_map<const Node*, double> thresholds;
        for (const Node* node : expandable) {
            const SplitCandidate c = find_node_split(owned, y, node->indices, j, p.criterion, p.min_samples_split,
                                                     p.min_samples_leaf, sample_weight);
            // A node with no split on this column adds nothing to the sum and gets no threshold,
            // but does not rule the column out for the others.
            if (!c.found) continue;
            sum += c.improvement;
            thresholds[node] = c.threshold;
            any = true;
        }
        // The strict comparison keeps the earlier column on a tie: if positions 2 and 5 both sum
        // to 0.4, column 2 stays. Without the flag, the 0.0 of a column that splits no node could
        // pass for a result.
        if (any && sum > best.improvement) {
            best.improvement = sum;
            best.feature = positions[j];
            best.thresholds = std::move(thresholds);
        }
    }
    return best;
}

DepthSplit to_depth_split(const LevelSplit& split, const std::vector<Node*>& expandable) {
    DepthSplit out;
    out.feature = split.feature;
    out.improvement = split.improvement;
    if (split.feature < 0) return out;
    out.thresholds.assign(expandable.size(), 0.0);
    out.found.assign(expandable.size(), 0);
    for (std::size_t i = 0; i < expandable.size(); ++i) {
        const auto it = split.thresholds.find(expandable[i]);
        if (it == split.thresholds.end()) continue;
        out.thresholds[i] = it->second;
        // The separate mark is needed because 0.0 is also a valid threshold.
        out.found[i] = 1;
    }
    return out;
}

LevelSplit to_level_split(const DepthSplit& split, const std::vector<Node*>& expandable) {
    LevelSplit out;
    out.feature = split.feature;
    out.improvement = split.improvement;
    if (split.feature < 0) return out;
    if (split.thresholds.size() != expandable.size() || split.found.size() != expandable.size())
        throw std::invalid_argument("a depth's split must hold one threshold per node");
    for (std::size_t i = 0; i < expandable.size(); ++i)
        if (split.found[i]) out.thresholds[expandable[i]] = split.thresholds[i];
    return out;
}

DepthSplit choose_depth_split(const std::vector<DepthSplit>& candidates) {
    std::vector<const DepthSplit*> order;
    for (const DepthSplit& c : candidates)
        if (c.feature >= 0) order.push_back(&c);
    // Sorting by feature makes the result independent of the candidates' order: features 7 and 2,
    // both at 0.3, yield 2 whichever came first.
    std::sort(order.begin(), order.end(),
              [](const DepthSplit* a, const DepthSplit* b) { return a->feature < b->feature; });
    const DepthSplit* best = nullptr;
    double best_improvement = -std::numeric_limits<double>::infinity();
    for (const DepthSplit* c : order)
        if (c->improvement > best_improvement) {
            best = c;
            best_improvement = c->improvement;
        }
    return best ? *best : DepthSplit{};
}

}  // namespace qmv
