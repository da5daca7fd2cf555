// The keeper of a depth's best split, for any search that scores the
// depth's features one by one, on any thread, in any order: each feature's
// per-node results are offered as its scan ends, and the keeper ends up
// with the split a scan of the features in ascending order keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tree/level_split.h"
#include "tree/model.h"

namespace qmv {

// Where a node's NaN values of the scanned feature go, in trees that learn
// it: none at the node, or those values go right or left.
enum class MissingSide : std::uint8_t {
    none = 0,
    right = 1,
    left = 2
};

// What the scan of one feature found at one node of the depth.
struct NodeFound {
    double improvement = 0.0;  // the node's improvement at its best boundary
    double threshold = 0.0;    // that boundary's threshold
    std::uint8_t found = 0;    // 1 when the node has a boundary to split at
    MissingSide missing = MissingSide::none;  // where its NaN values go
};

class BestSplitKeeper {
public:
    // Forgets the last depth's best, before a depth's first offer.
    void start();
    // Feature f's results at the depth's k nodes. The features' order
    // decides ties, whichever thread offers them: a larger sum wins, an equal
    // one only from a lower feature, so the result is the first feature of
    // largest sum, as a scan in feature order finds it. The nodes'
    // improvements are summed in node order, however their scans were shared
    // out. Safe to call from several threads at once.
    void offer(std::uint64_t f, const NodeFound* nodes, std::size_t k);

    // Once every feature is offered: -1 when none split any node.
    std::int32_t feature() const { return feature_; }
    // Whether node s splits on the best feature.
    bool splits(std::size_t s) const { return found_[s] != 0; }
    // Whether a row of node s with value x of the best feature goes left.
    bool goes_left(std::size_t s, double x) const {
        return x <= thresholds_[s] || (missing_[s] == MissingSide::left && x != x);
    }
    // The best split for growth, the nodes in the order the results were
    // offered in; goes_left left empty.
    LevelSplit level_split(const std::vector<Node*>& expandable) const;

private:
    double improvement_ = 0.0;         // summed over the nodes that split on feature_
    std::int32_t feature_ = -1;        // the best feature so far; -1: none yet
    std::vector<double> thresholds_;   // per node, its threshold on feature_
    std::vector<std::uint8_t> found_;  // per node, 1 when it splits on feature_
    std::vector<MissingSide> missing_; // per node, where its NaN values go
    std::mutex mutex_;                 // held while an offer is weighed and taken
};

}  // namespace qmv
