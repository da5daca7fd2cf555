#include "search/depth_split.h"

#include <algorithm>
#include <stdexcept>

namespace qmv {

DepthSplit to_depth_split(const LevelSplit& split, const std::vector<Node*>& expandable) {
    DepthSplit out;
    out.feature = split.feature;
    out.improvement = split.improvement;
    if (split.feature < 0) return out;
    out.thresholds.assign(expandable.size(), 0.0);
    out.found.assign(expandable.size(), 0);
    out.missing.assign(expandable.size(), 0);
    for (std::size_t i = 0; i < expandable.size(); ++i) {
        const auto it = split.thresholds.find(expandable[i]);
        if (it == split.thresholds.end()) continue;
        out.thresholds[i] = it->second;
        out.found[i] = 1;
        const auto missing = split.missing_left.find(expandable[i]);
        if (missing != split.missing_left.end()) out.missing[i] = missing->second ? 2 : 1;
    }
    return out;
}

LevelSplit to_level_split(const DepthSplit& split, const std::vector<Node*>& expandable) {
    LevelSplit out;
    out.feature = split.feature;
    out.improvement = split.improvement;
    if (split.feature < 0) return out;
    if (split.thresholds.size() != expandable.size() || split.found.size() != expandable.size() ||
        split.missing.size() != expandable.size())
        throw std::invalid_argument("a depth's split must hold one threshold per node");
    for (std::size_t i = 0; i < expandable.size(); ++i) {
        if (!split.found[i]) continue;
        out.thresholds[expandable[i]] = split.thresholds[i];
        if (split.missing[i]) out.missing_left[expandable[i]] = split.missing[i] == 2;
    }
    return out;
}

DepthSplit choose_depth_split(const std::vector<DepthSplit>& candidates) {
    std::vector<const DepthSplit*> order;
    for (const DepthSplit& c : candidates)
        if (c.feature >= 0) order.push_back(&c);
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
