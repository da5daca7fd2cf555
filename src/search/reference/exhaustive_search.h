// Exhaustive split search: the best threshold of one node on one feature, and
// the one feature a whole depth is split on.
//
// This is the straightforward search: every node's values are sorted afresh
// for every feature. It is kept deliberately plain because it also serves as
// the reference that any faster search must reproduce bit for bit. What such a
// search must match:
//   - a node's working list is its rows in ascending row order, stably sorted
//     by feature value under nan_last_less, so equal values keep row order;
//   - every running sum is accumulated in that sorted order, with the helpers
//     of criteria.h;
//   - boundaries are visited left to right and a candidate replaces the best
//     only when strictly greater (so the first candidate is always taken and
//     ties keep the lower threshold); features are visited in ascending order
//     with the same rule (ties keep the lower feature);
//   - a tree that learns where missing values go scans a node whose list ends
//     in NaN values a second time, on the list with that NaN block moved to
//     the front (so NaN goes left with the left side), with the same scan;
//     that candidate replaces the first only when strictly greater.
#pragma once

#include <cstdint>
#include <vector>

#include "data/views.h"
#include "search/level_search.h"
#include "search/split_candidate.h"
#include "tree/level_split.h"
#include "tree/model.h"

namespace qmv {

// What a node's split must keep to beyond min_samples_leaf, as the tree's
// constraints give it for one feature (search/split_limits.h).
struct NodeSplitRules {
    double weight_floor = 0.0;  // the least weight either side keeps
    std::int8_t direction = 0;  // the feature's monotonic direction
    // Classification: the label whose share of the weight the direction
    // orders (classes_[1]). Regression orders the targets themselves.
    double positive = 0.0;
    bool classes = false;
};

// Best threshold of the node holding `rows` on column `feature`. Not found when
// the node has no rows or fewer than min_samples_split, when the feature is
// constant over it, or when no boundary leaves min_samples_leaf rows (counted,
// not weighted) on both sides, and the rules' weight floor and direction (see
// split_limits.h, on the node's working list). A boundary after a NaN value
// is never a candidate: NaN sorts last and always goes right.
SplitCandidate find_node_split(const MatrixView& X, const VectorView& y, const IndexList& rows,
                               std::uint64_t feature, Criterion criterion,
                               std::int32_t min_samples_split, std::int32_t min_samples_leaf,
                               const VectorView* sample_weight, Missing missing = Missing::right,
                               const NodeSplitRules& rules = {});

// Runs find_node_split for every column 0 .. model.n_features-1 (or of
// `columns`, ascending, when given) over the expandable nodes of one depth,
// under the rules the model's constraints give each column (the weight floor
// of the rows 0 .. X.rows - 1), and keeps the column whose summed
// improvement (over the nodes that found a split on it) is largest.
LevelSplit find_level_split(const QMVModel& model, const MatrixView& X, const VectorView& y,
                            const VectorView* sample_weight, const std::vector<Node*>& expandable,
                            const IndexList* columns = nullptr);

// The same on a sample: one that is not the whole of its matrix is copied
// out first.
LevelSplit find_sample_level_split(const QMVModel& model, const SampleView& X, const VectorView& y,
                                   const VectorView* sample_weight, const std::vector<Node*>& expandable,
                                   const IndexList* columns);

// find_sample_level_split as growth's search: the oracle of every other.
class ReferenceSearch final : public LevelSearch {
public:
    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y,
                    const VectorView* sample_weight, const std::vector<Node*>& expandable,
                    const IndexList* columns) override {
        return find_sample_level_split(model, X, y, sample_weight, expandable, columns);
    }
};

}  // namespace qmv
