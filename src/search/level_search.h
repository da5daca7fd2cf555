// The split search of one depth, as growth calls it.
//
// A virtual call per depth rather than a template parameter of growth: one
// indirect call a depth is nothing beside the depth's search, which passes
// over every row of every column it scans, and growth stays one compiled
// function for every search instead of one copy per search in every caller.
// The hot loops live inside each implementation, where the compiler sees
// them whole.
//
// Implementations today: the exhaustive reference (search/reference), the
// presorted search (search/presorted/level_scan.h), the binned search
// (search/binned/binned_search.h) and the search of a fit spread over
// processes (boosting/stepwise_fit.cpp), which scans its own columns and
// takes the depth's split from the exchange.
//
// What another search must provide to take a place beside them:
//   - find(): the LevelSplit of the depth for the expandable nodes, scanning
//     the given columns only (every column 0 .. model.n_features - 1 when
//     columns is null), choosing as find_level_split chooses: the largest
//     summed improvement over the nodes that found a split, the lower
//     feature on ties (search/best_split.h keeps that rule for any search
//     that scores features one by one, from any thread);
//   - thresholds keyed by the nodes growth handed in, missing_left for the
//     nodes whose rows had NaN values of the feature (trees that learn
//     where they go), and goes_left only if it can say it cheaper than
//     growth reading the column;
//   - begin_tree(): forget anything bound to the previous tree's rows, for
//     a search kept from tree to tree (boosting's stages).
// It may route a depth's rows to its nodes as the presorted search does
// (DepthRouter, search/presorted/depth_router.h: node slots, node sums,
// target ranks), which needs only the rows bound in a BoundFit.
// A search that stands in for the presorted one must find the reference's
// splits bit for bit (the differential tests compare them); one that finds
// others by design (thresholds between bins) grows other trees, and must be
// asked for as such.
#pragma once

#include <memory>
#include <vector>

#include "data/views.h"
#include "tree/level_split.h"
#include "tree/model.h"

namespace qmv {

class LevelSearch {
public:
    virtual ~LevelSearch() = default;

    // Called by growth before the first depth of every tree.
    virtual void begin_tree() {}

    // The split of one depth: its expandable nodes (at least one), split on
    // one of `columns` (ascending columns of X; null: every column).
    virtual LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y,
                            const VectorView* sample_weight, const std::vector<Node*>& expandable,
                            const IndexList* columns) = 0;
};

// Gives every tree of an ensemble's fit a search of its own, asked from the
// thread that grows the tree, before its growth starts.
class LevelSearchSource {
public:
    virtual ~LevelSearchSource() = default;
    virtual std::unique_ptr<LevelSearch> tree_search() = 0;
};

}  // namespace qmv
