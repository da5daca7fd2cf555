// One depth's split as the processes of a fit spread by columns exchange it,
// and the rule that picks the depth's split from each process's best. Each
// process keeps the best of its own columns by the rule of find_level_split
// (the largest summed improvement, the lower column on ties), so the best of
// those bests, by the same rule, is the split a search over all columns
// finds, bit for bit.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "data/views.h"
#include "tree/model.h"
#include "tree/level_split.h"

namespace qmv {

// One depth's split as processes exchange it: the nodes are those growth
// hands the search, in that order, the same in every process.
struct DepthSplit {
    std::int32_t feature = -1;                    // the tree's column; -1: no split
    double improvement = -std::numeric_limits<double>::infinity();
    std::vector<double> thresholds;               // one per node (0 where found is 0)
    std::vector<std::uint8_t> found;              // 1 where the node splits on feature
    // Where a found node's missing values go, when its rows have any (trees
    // that learn it): 0 no missing values seen, 1 right, 2 left.
    std::vector<std::uint8_t> missing;
};

DepthSplit to_depth_split(const LevelSplit& split, const std::vector<Node*>& expandable);
// Throws std::invalid_argument when a split of a feature does not hold one
// entry per node.
LevelSplit to_level_split(const DepthSplit& split, const std::vector<Node*>& expandable);

// A round of splits as processes send it: one string of bytes, in the
// machine's byte order, cheap to copy and to send whatever the number of
// trees and nodes. decode_depth_splits throws std::invalid_argument for bytes
// that encode_depth_splits did not make.
std::string encode_depth_splits(const std::vector<DepthSplit>& splits);
std::vector<DepthSplit> decode_depth_splits(std::string_view bytes);

// The best of bests scanned over disjoint column sets: the largest
// improvement, the lower feature on ties (find_level_split's rule); a split
// with feature -1 when none has a feature.
DepthSplit choose_depth_split(const std::vector<DepthSplit>& candidates);

}  // namespace qmv
