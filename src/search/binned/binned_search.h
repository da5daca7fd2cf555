// The binned split search: each depth sums, for every column it may split
// on, the histogram of every node of the depth (histograms.h) over the bins
// of the fit (bins.h), and scores every node's boundaries between bins. The
// smaller child of each split is summed from its rows and its sibling is
// its parent's histogram minus it; a node's rows are read one byte a cell,
// never sorted. The depth's feature is chosen by the level-wise rule, as the
// exact searches choose it (search/best_split.h).
//
// A binned tree is a model of its own: its thresholds lie between bins, so
// it equals the exact tree only on columns of at most max_bins distinct
// values (up to the rounding of the integer sums). Leaf values are made by
// growth from the leaves' rows, as for the exact searches.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/binned/histograms.h"
#include "search/level_search.h"

namespace qmv {

class BinnedMatrix;
class ThreadPool;
struct PartLink;

class BinnedSearch final : public LevelSearch {
public:
    // The trees' matrices are samples of the matrix `bins` was made from.
    // With a pool, up to `helpers` of its workers sum and scan columns
    // beside the calling thread; the split is the same whoever does what.
    explicit BinnedSearch(const BinnedMatrix& bins, ThreadPool* pool = nullptr, std::uint64_t helpers = 0);

    void begin_tree() override;
    // The next trees' rows are one part of a fit spread over parts (null:
    // all the rows): the scales of their sums and every depth's histograms
    // are reduced over the parts, and every part finds the split the rows
    // of all of them give.
    // In parts, growth hands every node of a depth to the search (only the
    // merged counts and facts tell which settle): the nodes of fewer rows
    // than min_samples_split, and those in `pure`, are passed over.
    void set_parts(const PartLink* link, const std::unordered_set<const Node*>* pure) {
        parts_ = link;
        pure_ = pure;
    }
    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y,
                    const VectorView* sample_weight, const std::vector<Node*>& expandable,
                    const IndexList* columns) override;

private:
    struct NodeHistogram {
        std::vector<std::int64_t> sums;  // layout_.size integers
        std::vector<std::uint8_t> has;   // per column of the tree: 1 once summed
    };
    // One summing of a column's rows and what it serves: the node summed
    // (a node of the depth, or the smaller sibling of one), and the node of
    // the depth, if any, whose histogram is the parent's minus it.
    struct Group {
        const Node* summed = nullptr;
        std::int64_t summed_at = -1;                   // its index among the depth's nodes; -1: not one of them
        const NodeHistogram* parent = nullptr;         // kept histogram of the pair's parent, if any
        std::int64_t derived_at = -1;                  // index of the sibling derived from it; -1: none
        std::int64_t presummed = -1;                   // its histograms' place in presummed_; -1: summed in its job
    };

    void bind(const QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* sample_weight);
    // What a node's split on the tree's column f must keep to.
    BinRules rules(const QMVModel& model, std::uint64_t f) const;
    std::vector<Group> plan_depth(const std::vector<Node*>& expandable) const;
    // The columns summed in one pass over a node's rows (see RowValues).
    static constexpr std::size_t kColumnsPerPass = RowValues::kColumnsPerPass;

    void sum_rows(const Node& node, const std::uint64_t* fs, std::size_t n, std::int64_t* const* out) const;
    void route(LevelSplit& split, const std::vector<Node*>& expandable, std::uint64_t helpers) const;
    LevelSplit find_in_parts(const QMVModel& model, const std::vector<Node*>& expandable, const IndexList* columns);
    void side_sizes(LevelSplit& split, const std::vector<Node*>& expandable, const IndexList* columns);
    void presum(std::vector<Group>& groups, const IndexList* columns, std::uint64_t helpers);
    // Each histogram of the groups' nodes on columns i0 .. i1 - 1 of the
    // depth is handed to use(node's index among the depth's, column's
    // index, sums) as it is made.
    template <class Use>
    void search_groups(const std::vector<Node*>& expandable, const std::vector<Group>& groups, std::size_t first,
                       std::size_t last, const IndexList* columns, std::uint64_t i0, std::uint64_t i1, Use&& use);

    const BinnedMatrix& bins_;
    ThreadPool* pool_;
    std::uint64_t helpers_;
    const PartLink* parts_ = nullptr;
    const std::unordered_set<const Node*>* pure_ = nullptr;

    // The tree bound to, from its first depth on.
    bool bound_ = false;
    const std::uint32_t* source_rows_ = nullptr;  // per row of the tree, its row of the binned matrix (null: the same)
    IndexList source_cols_;               // per column of the tree, its column of the binned matrix
    RowValues rows_;                      // what each row adds to its bins
    HistogramLayout layout_;
    BinScorer scorer_{Criterion::gini, 0, 1.0, 1.0, false};
    double weight_floor_ = 0.0;  // the least weight of either side of a split (min_weight_fraction_leaf)
    // The histograms of the last depth's nodes worth keeping for their
    // children (see find).
    std::unordered_map<const Node*, NodeHistogram> kept_;
    std::unordered_map<const Node*, NodeHistogram> keeping_;  // the depth's, filled by its column jobs
    std::int32_t depth_ = 0;  // of the tree's next search
    std::uint64_t n_search_ = 0;  // columns the depth searches
    // The depth's histograms of the nodes summed in parts (see presum): per
    // such node and searched column, layout_.widest integers.
    std::vector<std::int64_t> presummed_;
    // In parts: the depth's histograms added over the parts, per node and
    // searched column, layout_.widest integers each.
    std::vector<std::int64_t> merged_;
    // In parts: each split node's sides' sizes over all the parts.
    std::unordered_map<const Node*, std::pair<std::int64_t, std::int64_t>> sides_;
    BestSplitKeeper best_;
};

}  // namespace qmv
