// What the split search of one depth hands growth: the depth's feature and
// each splitting node's threshold (and, for trees that learn it, where its
// missing values go).
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tree/model.h"

namespace qmv {

struct LevelSplit {
    // Threshold of every node that found a split on the chosen feature.
    std::unordered_map<const Node*, double> thresholds;
    // Sum of the chosen feature's improvements over the nodes in thresholds.
    double improvement = -std::numeric_limits<double>::infinity();
    std::int32_t feature = -1;  // -1 when no feature split any node
    // Optional: for every row (of the tree's matrix) of a node in
    // thresholds, 1 when its value of `feature` is <= the node's threshold.
    // A search that already holds the column in order can say so cheaper
    // than growth reading the matrix again; empty otherwise.
    std::vector<std::uint8_t> goes_left;
    // Optional, and read before goes_left: the same sides by position, for
    // the nodes in thresholds in the order the search was handed them, each
    // node's rows in their order. A search that reads the rows node by node
    // writes these without sharing a cache line between two nodes' writers.
    std::vector<std::uint8_t> sides;
    // Trees that learn where missing values go: for the nodes in thresholds
    // whose rows have NaN values of `feature`, whether those go left. Growth
    // sends the missing values of the other nodes to their heavier child.
    std::unordered_map<const Node*, bool> missing_left;
    // A search over parts of the rows: each node in thresholds's left and
    // right sizes over all the parts (as the search routes them).
    std::unordered_map<const Node*, std::pair<std::int64_t, std::int64_t>> sizes;
};

}  // namespace qmv
