/*
 * Builds the weighted median rule for leaves of mae regression trees set to loss values; other
 * settings get an empty function, which callers can test for.
 */
#include "tree/leaf_rules.h"

#include <algorithm>

#include "tree/criteria.h"

namespace qmv {

std::function<double(const Node& leaf)> tree_leaf_rule(const TreeParams& params, const VectorView& y,
                                                       const VectorView* sample_weight) {
    if (params.leaf_values != LeafValues::loss || params.task != Task::regression ||
        params.criterion != Criterion::mae)
        return {};
    return [&y, sample_weight](const Node& leaf) {
        WeightedTargets pairs;
        pairs.reserve(leaf.indices.size());
        for (std::uint32_t r : leaf.indices) pairs.push_back({y[r], weight_of(sample_weight, r)});
        // The median is read off cumulative order, so pairs must ascend by target, NaN last.
        std::stable_sort(pairs.begin(), pairs.end(), [](const WeightedTarget& a, const WeightedTarget& b) {
            return nan_last_less(a.y, b.y);
        });
        return weighted_median(pairs);
    };
}

}  // namespace qmv
