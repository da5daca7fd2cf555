// Presorted level-wise split search: the fast replacement for find_level_split.
//
// Every column of the tree's matrix is sorted once per fit (NaN last, equal
// values in ascending row order), so a node's rows taken in presorted order
// are exactly the working list find_node_split builds by sorting. At each
// depth the rows of the expandable nodes are routed to their node, and one
// pass over a column's presorted rows hands every node its entries in sorted
// order; each node is then scanned left to right with the same running sums,
// in the same order and with the same expressions as the reference, so gini,
// entropy and mse give bit-identical thresholds, improvements and choices.
//
// mse scans, and class scans of two classes and unit weights, need no node's
// entries laid out at all: one pass over a column hands each entry to its
// node's streamed scan (StreamedMseScan, StreamedTwoClassScan), which
// screens the boundaries as they pass; only a tree fitted alone keeps its
// entries divided by node instead (see PresortedLevelSearch::keep_node_partitions),
// which reads less at random.
//
// Scoring every boundary exactly is what costs: a cheap score (gini, mse:
// the sides' sum-of-squares form; mae: a Fenwick tree over the node's target
// ranks giving the weighted medians) first discards only the boundaries that
// provably lose, by a margin above any rounding either computation can make,
// and every remaining one is scored with the reference's exact arithmetic
// (for mae, the reference's mae_impurity), so even ties decided by the last
// bit come out as the reference decides them. Entropy is scored exactly at
// every boundary; so is everything when weights or targets are of extreme
// size (see target_scale_ok and weight_scale_ok).
//
// Inputs on which the shortcuts would not be sound (NaN targets for the class
// criteria, node lists that share rows or are not ascending) are passed to
// the reference search itself.
//
// The search's state, and the files that implement its parts, are in
// presorted_search.h.
#pragma once

#include <cstdint>
#include <memory>

#include "search/level_search.h"

namespace qmv {

class ThreadPool;
class TrainingSet;
class PresortedSearch;

// The presorted search as growth's search. Kept from one tree's fit to the
// next, it lets a sequence of fits (the stages of boosting) reuse its
// buffers; each tree still starts afresh (begin_tree). Use one for one fit
// at a time.
class PresortedLevelSearch final : public LevelSearch {
public:
    // The search takes the trees' columns from `data` when it holds the
    // presorted columns of their sample's source matrix, rather than sorting
    // them again. With a pool, up to `helpers` of its idle workers scan
    // features alongside the calling thread; the split found is the same
    // whoever scans what.
    explicit PresortedLevelSearch(const TrainingSet* data = nullptr, ThreadPool* pool = nullptr,
                                  std::uint64_t helpers = 0);
    ~PresortedLevelSearch() override;
    PresortedLevelSearch(const PresortedLevelSearch&) = delete;
    PresortedLevelSearch& operator=(const PresortedLevelSearch&) = delete;

    void begin_tree() override;
    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y,
                    const VectorView* sample_weight, const std::vector<Node*>& expandable,
                    const IndexList* columns) override;
    // Keeps every feature's entries divided by node between the depths of a
    // tree (mse only), rather than gathering them from the whole column at
    // every depth: faster for a tree fitted alone on many rows, at the memory
    // of 20 bytes per entry of every column. The trees are the same either way.
    void keep_node_partitions();

private:
    std::unique_ptr<PresortedSearch> search_;
};

// Frees the calling thread's split-search scratch when it goes out of
// scope. A model's fit holds one, so that a thread that fitted a large model
// once keeps no buffers of that size; pool threads free theirs when they end.
struct SearchScratchRelease {
    SearchScratchRelease() = default;
    SearchScratchRelease(const SearchScratchRelease&) = delete;
    SearchScratchRelease& operator=(const SearchScratchRelease&) = delete;
    ~SearchScratchRelease();
};

}  // namespace qmv
