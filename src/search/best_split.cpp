/*
 * Keeps, under a mutex, the feature of largest summed improvement and its per-node results, and
 * turns them into a LevelSplit once the depth's last offer is in.
 */
#include "search/best_split.h"

#include <limits>

namespace qmv {

void BestSplitKeeper::start() {
    // The per-node vectors keep the last depth's contents; a feature_ of -1 is what makes
    // level_split ignore them.
    improvement_ = -std::numeric_limits<double>::infinity();
    feature_ = -1;
}

void BestSplitKeeper::offer(std::uint64_t f, const NodeFound* nodes, std::size_t k) {
    double sum = 0.0;
    bool any = false;
    for (std::size_t s = 0; s < k; ++s) {
        if (!nodes[s].found) continue;
        sum += nodes[s].improvement;
        any = true;
    }
    if (!any) return;
    const auto feature = static_cast<std::int32_t>(f);
    std::lock_guard<std::mutex> lock(mutex_);
    // A NaN sum fails both comparisons and is dropped. Sums of 0.5 from feature 7 and then 0.5
    // from feature 3 leave feature 3.
    if (!(sum > improvement_ || (sum == improvement_ && feature < feature_))) return;
    improvement_ = sum;
    feature_ = feature;
    thresholds_.resize(k);
    found_.resize(k);
    missing_.resize(k);
    for (std::size_t s = 0; s < k; ++s) {
        thresholds_[s] = nodes[s].threshold;
        found_[s] = nodes[s].found;
        missing_[s] = nodes[s].missing;
    }
}

LevelSplit BestSplitKeeper::level_split(const std::vector<Node*>& expandable) const {
    LevelSplit best;
    if (feature_ < 0) return best;
    best.improvement = improvement_;
    best.feature = feature_;
    for (std::size_t s = 0; s < found_.size(); ++s) {
        if (!found_[s]) continue;
        best.thresholds[expandable[s]] = thresholds_[s];
        if (missing_[s] != MissingSide::none) best.missing_left[expandable[s]] = missing_[s] == MissingSide::left;
    }
    return best;
}

}  // namespace qmv
