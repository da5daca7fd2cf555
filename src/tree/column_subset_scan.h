// The split search of one depth over some of a tree's columns: what one
// process of a fit spread over processes scans, when the columns are divided
// among them. Each process keeps the best of its own columns by the rule of
// find_level_split (the largest summed improvement, the lower column on
// ties), so the best of those bests, by the same rule, is the split
// find_level_split finds over all columns, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "data/views.h"
#include "tree/model.h"
#include "tree/split_search.h"

namespace qmv {

// find_level_split over the columns of `owned` only: its column j is the
// tree's column positions[j] (ascending), the rows are the tree's rows, and
// the split found names the tree's column.
LevelSplit find_level_split_on(const QMVModel& tree, const MatrixView& owned,
                               const std::vector<std::int32_t>& positions, const VectorView& y,
                               const VectorView* sample_weight, const std::vector<Node*>& expandable);

// One depth's split as processes exchange it: the nodes are those growth
// hands the search, in that order, the same in every process.
struct DepthSplit {
    std::int32_t feature = -1;                    // the tree's column; -1: no split
    double improvement = -std::numeric_limits<double>::infinity();
    std::vector<double> thresholds;               // one per node (0 where found is 0)
    std::vector<std::uint8_t> found;              // 1 where the node splits on feature
};

DepthSplit to_depth_split(const LevelSplit& split, const std::vector<Node*>& expandable);
// Throws std::invalid_argument when a split of a feature does not hold one
// entry per node.
LevelSplit to_level_split(const DepthSplit& split, const std::vector<Node*>& expandable);

// The best of bests scanned over disjoint column sets: the largest
// improvement, the lower feature on ties (find_level_split's rule); a split
// with feature -1 when none has a feature.
DepthSplit choose_depth_split(const std::vector<DepthSplit>& candidates);

}  // namespace qmv
