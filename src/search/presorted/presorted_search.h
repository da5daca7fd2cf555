// The state of one fit's presorted level search (see level_scan.h), kept in
// its parts: the fit and its columns (column_store.h), the router of a
// depth's rows to its nodes (depth_router.h), the feature scanner's state
// (feature_scanner.h) and the keeper of the best split (search/best_split.h).
// Several files implement the search, each one part of it:
// - search_setup.cpp binds a fit: its targets and weights, its presorted
//   columns (shared, derived for a bootstrap, or sorted), its classes and
//   its targets' order;
// - depth_router.cpp routes a depth's rows to its nodes and sums and ranks
//   what their scans need (the router's own passes, no column read);
// - depth_nodes.cpp numbers the nodes' classes, divides the kept partitions
//   after a split, and reads every row's side off the chosen feature;
// - feature_pass.cpp passes over one feature for every node of the depth:
//   gathers, streamed scans and the scans of gathered entries;
// - level_scan.cpp searches a depth with them, feature by feature.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "parallel/thread_pool.h"
#include "search/best_split.h"
#include "search/presorted/column_store.h"
#include "search/presorted/depth_router.h"
#include "search/presorted/feature_scanner.h"
#include "search/presorted/node_scan.h"
#include "tree/criteria.h"
#include "tree/level_split.h"

namespace qmv {

class TrainingSet;

// The search state of one fit (rows numbered as BoundFit says).
class PresortedSearch {
public:
    PresortedSearch(const TrainingSet* shared, ThreadPool* pool, std::uint64_t helpers)
        : shared_(shared), pool_(pool), helpers_(pool ? helpers : 0) {}

    // The depth's split on `only` (ascending columns; null: every column).
    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y,
                    const VectorView* sample_weight, const std::vector<Node*>& expandable,
                    const IndexList* only);
    // Forgets the data of the last fit, keeping the buffers.
    void reset() {
        fit_.n = 0;
        router_.parts.clear();
    }
    // Keeps every feature's entries divided by node from depth to depth (see
    // NodePartitions) for the criteria that read targets and weights only.
    void keep_partitions() { keep_partitions_ = true; }

private:
    using Routing = DepthRouter::Routing;
    using Worker = ScanWorker;

    bool same_data(const QMVModel& model, const SampleView& X, const VectorView& y,
                   const VectorView* sample_weight) const;
    void bind(const QMVModel& model, const SampleView& X, const VectorView& y,
              const VectorView* sample_weight);
    std::uint64_t space_row(std::uint64_t r) const { return fit_.space_row(r); }
    void presort();
    void group_copies();
    void derive_column(std::uint64_t f);
    void sort_column(std::uint64_t f);
    void prepare_classes(const std::vector<double>& classes);
    void prepare_target_order();
    void local_classes(const std::vector<Node*>& expandable);
    template <class Fn>
    void for_row_chunks(std::uint64_t n, Fn&& fn);
    template <bool NeedY, bool NeedW, bool NeedAux, bool TwoClass = false, bool WriteX = true>
    void gather(std::uint64_t feature, Worker& wk, bool compact);
    template <bool NeedY, bool NeedW, class Visit>
    void walk_column(std::uint64_t feature, bool compact, Visit&& visit);
    void stream_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact);
    template <bool Entropy>
    void stream_two_class_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact,
                                  std::vector<StreamedTwoClassScan<Entropy>>& streams);
    template <bool WriteX>
    void gather_for(std::uint64_t feature, Worker& wk, bool compact, Criterion criterion);
    FeatureEntries feature_entries(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact, bool parts,
                                   bool gather_parts);
    void scan_nodes(const QMVModel& model, std::uint64_t f, const FeatureEntries& e, std::uint64_t s0,
                    std::uint64_t s1, Worker& wk, NodeFound* out);
    SplitLimits node_limits(const QMVModel& model, std::uint64_t f, std::uint64_t s, const NodeEntries& v,
                            Worker& wk) const;
    void scan_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact, bool parts,
                      bool gather_parts);
    void gather_into_parts(std::uint64_t feature, Worker& wk);
    void gather_root_into_parts(std::uint64_t n_features);
    bool follow_last_split();
    // The depth's only node holds every row left in the columns.
    bool whole_column() const { return router_.count.size() == 1 && router_.total == store_.m; }
    // Offers feature f's results at the depth's nodes to the keeper.
    void keep_if_best(std::uint64_t f, const NodeFound* nodes) { best_.offer(f, nodes, router_.off.size()); }
    static NodeEntries missing_first_entries(const NodeEntries& v, std::int64_t finite, Worker& wk);
    void sides(std::vector<std::uint8_t>& goes_left, bool parts);

    const TrainingSet* shared_;   // the shared presorted columns, if any
    ThreadPool* pool_;            // workers that may help, if any
    std::uint64_t helpers_;       // at most how many of them
    // The helpers of the current call: none for nodes too small to share out,
    // where handing work to other threads costs more than it saves.
    std::uint64_t active_helpers_ = 0;
    bool keep_partitions_ = false;  // keep the entries divided by node (see keep_partitions)
    // The tree's split constraints at this depth (split_limits.h): unweighted
    // fits narrow by the floor as a count, weighted ones by each node's
    // entries' weights.
    struct Rules {
        std::int32_t msl = 0;      // min_samples_leaf, raised to the floor without weights
        double weight_floor = 0.0;  // weighted fits: the least weight of either side
        bool monotone = false;     // some column has a direction that applies
    } rules_;

    BoundFit fit_;             // the fit bound to: rows, targets, weights, classes
    ColumnStore store_;        // its columns in presorted order
    DepthRouter router_;       // the depth's rows routed to its nodes
    FeatureScanner scanner_;   // what the feature scans leave beside the threads' workers
    BestSplitKeeper best_;     // the best feature of the depth so far, whichever thread scanned it

    static Worker& scratch() { return FeatureScanner::scratch(); }

public:
    static void release_scratch() noexcept { FeatureScanner::release_scratch(); }
};

// Whether the criterion reads the targets themselves (not classes of them).
inline bool reads_targets(Criterion c) { return c != Criterion::gini && c != Criterion::entropy; }

template <class Fn>
void PresortedSearch::for_row_chunks(std::uint64_t n, Fn&& fn) {
    qmv::for_row_chunks(pool_, active_helpers_, n, std::forward<Fn>(fn));
}

}  // namespace qmv
