// The state of one fit's presorted level search (see level_scan.h), which
// several files implement, each one part of it:
// - search_setup.cpp binds a fit: its targets and weights, its presorted
//   columns (shared, derived for a bootstrap, or sorted), its classes and
//   its targets' order;
// - depth_nodes.cpp prepares a depth's nodes: routes the rows to them, sums
//   and numbers what their scans need, divides the kept partitions after a
//   split, and reads every row's side off the chosen feature;
// - feature_pass.cpp passes over one feature for every node of the depth:
//   gathers, streamed scans and the scans of gathered entries;
// - level_scan.cpp searches a depth with them, feature by feature.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "data/huge_pages.h"
#include "data/radix_sort.h"
#include "parallel/thread_pool.h"
#include "tree/criteria.h"
#include "tree/level_split.h"
#include "search/presorted/node_partitions.h"
#include "search/presorted/node_scan.h"

namespace qmv {

class TrainingSet;

inline constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;  // rows per job of a per-row pass

// The search state of one fit.
//
// Rows are numbered in the search's row space: the training set's rows when
// the tree's rows are all of them or an ascending selection of them, so that
// the shared presorted columns serve as they are (rows outside the tree are
// simply never routed to a node); the tree's own rows otherwise (a bootstrap
// sample, whose columns are derived from the shared ones, or a fit without a
// training set, which sorts its own).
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
        n_ = 0;
        parts_.clear();
    }
    // Keeps every feature's entries divided by node from depth to depth (see
    // NodePartitions) for the criteria that read targets and weights only.
    void keep_partitions() { keep_partitions_ = true; }

private:
    enum class Routing {
        ok,
        stale,
        reference
    };

    // One column of the tree in presorted order: its first m_ entries hold
    // the rows still in play. Points into the training set until the column
    // is first compacted, then into its own buffers.
    struct Column {
        const std::uint32_t* order = nullptr;
        const double* vals = nullptr;
        // A bootstrap column gives its values by position instead: entry p's
        // value is base[at[p]], base being the shared column it comes from.
        // Four bytes an entry instead of eight, and `at` only ever grows, so
        // base is still read in order.
        const std::uint32_t* at = nullptr;
        const double* base = nullptr;
        std::vector<std::uint32_t> own_order;
        std::vector<double> own_vals;
        std::vector<std::uint32_t> own_at;
        // Entries left once compacted at this depth (0: not yet); the
        // search's m_ follows when the depth's search ends.
        std::uint64_t compacted = 0;

        double value(std::uint64_t p) const { return vals ? vals[p] : base[at[p]]; }
    };

    // What the scan of one feature found at one node of the depth.
    struct NodeFound {
        double improvement = 0.0;
        double threshold = 0.0;
        std::uint8_t found = 0;
        std::uint8_t missing = 0;  // a MissingSide
    };

    // One feature's entries of every node of the depth, laid out node by
    // node: in the kept partitions, or where the gather put them.
    struct FeatureEntries {
        const double* xs = nullptr;
        const double* ys = nullptr;
        const double* ws = nullptr;
        const std::uint32_t* auxs = nullptr;
        bool parts = false;
    };

    // What one thread needs to gather and scan a feature: scratch of one
    // call, kept by each thread (see scratch()).
    struct Worker {
        std::vector<std::uint64_t> cursor;
        // The entries of the feature being scanned, grouped by node: value,
        // target, weight, class id or target rank.
        std::vector<double> ex, ey, ew;
        std::vector<std::uint32_t> eaux;
        std::vector<std::uint32_t> first_class;  // class of each node's first entry
        std::vector<double> two_class_totals;    // both group weights of each node
        ScanScratch scratch;
        // Scans fed from the whole column (see stream_feature), per node
        std::vector<StreamedMseScan> streams;
        std::vector<StreamedTwoClassScan<false>> gini_streams;
        std::vector<StreamedTwoClassScan<true>> entropy_streams;
        std::vector<std::vector<KeptBoundary>> kept;
        std::vector<std::uint8_t> again;  // the nodes that take a second pass
        std::vector<std::uint32_t> stamp, local;  // node-local class numbering
        std::uint32_t epoch = 0;
        std::vector<NodeFound> nodes;  // per node, of the feature being scanned
        std::vector<std::int32_t> slots;  // per row, its slot (see sides())
        // A node's entries with its NaN block moved to the front.
        std::vector<double> nx, ny, nw;
        std::vector<std::uint32_t> naux;

        // Moves this (empty) worker's buffers into `other`, freeing its own.
        void swap_into(Worker& other) noexcept {
            Worker old = std::move(other);
            other = std::move(*this);
        }
    };

    // Where a node's NaN values of the scanned feature go, in trees that
    // learn it: none at the node, or those values go right or left.
    enum MissingSide : std::uint8_t {
        no_missing = 0,
        missing_right = 1,
        missing_left = 2
    };

    // The best feature of the depth so far, whichever thread scanned it. The
    // rows' sides are read off its column once the depth's search is over.
    struct Best {
        double improvement = 0.0;
        std::int32_t feature = -1;
        std::vector<double> thresholds;
        std::vector<std::uint8_t> found;
        std::vector<std::uint8_t> missing;
    };

    bool same_data(const QMVModel& model, const SampleView& X, const VectorView& y,
                   const VectorView* sample_weight) const;
    void bind(const QMVModel& model, const SampleView& X, const VectorView& y,
              const VectorView* sample_weight);
    std::uint64_t space_row(std::uint64_t r) const { return in_source_space_ ? X_.source_row(r) : r; }
    void presort();
    void group_copies();
    void derive_column(std::uint64_t f);
    void sort_column(std::uint64_t f);
    void prepare_classes(const std::vector<double>& classes);
    void prepare_target_order();
    Routing route(const std::vector<Node*>& expandable, std::int32_t min_samples_split);
    void local_classes(const std::vector<Node*>& expandable);
    void target_ranks();
    void sum_nodes(const std::vector<Node*>& expandable);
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
    void scan_nodes(const QMVModel& model, const FeatureEntries& e, std::uint64_t s0, std::uint64_t s1,
                    Worker& wk, NodeFound* out);
    void scan_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact, bool parts,
                      bool gather_parts);
    void gather_into_parts(std::uint64_t feature, Worker& wk);
    void gather_root_into_parts(std::uint64_t n_features);
    bool follow_last_split();
    // The depth's only node holds every row left in the columns.
    bool whole_column() const { return count_.size() == 1 && total_ == m_; }
    void keep_if_best(std::uint64_t f, const NodeFound* nodes);
    static NodeEntries missing_first_entries(const NodeEntries& v, std::int64_t finite, Worker& wk);
    void sides(std::vector<std::uint8_t>& goes_left, bool parts);

    const TrainingSet* shared_;
    ThreadPool* pool_;
    std::uint64_t helpers_;
    // The helpers of the current call: none for nodes too small to share out,
    // where handing work to other threads costs more than it saves.
    std::uint64_t active_helpers_ = 0;

    // Identity of the data this state was built for.
    SampleView X_{};
    const double* y_data_ = nullptr;
    const double* w_data_ = nullptr;
    const std::uint32_t* y_index_ = nullptr;
    const std::uint32_t* w_index_ = nullptr;
    bool has_weights_ = false;
    std::uint64_t n_ = 0, d_ = 0;  // the tree's rows and columns
    bool from_shared_ = false;     // columns come from shared_
    bool in_source_space_ = false;
    std::uint64_t space_ = 0;      // rows in the row space

    // Per row of the space: the slot of its node at this depth (-1: none)
    // and the node-local class id or target rank, side by side because the
    // gather reads them together at random; for the criteria that read
    // targets, the row's target alongside (one random access per entry
    // instead of two), else the targets apart in y_ (class criteria only read
    // them to number the classes); and weights (only when given; unit_ stands
    // in for them otherwise).
    struct Place {
        std::int32_t slot;
        std::uint32_t aux;
    };
    struct TargetPlace {
        Place p;
        double y;
    };
    std::vector<Place, HugePageAllocator<Place>> place_;
    std::vector<TargetPlace, HugePageAllocator<TargetPlace>> target_place_;
    bool with_targets_ = false;  // the rows' places are in target_place_
    // Row r's place, in whichever of the two arrays holds them.
    struct Places {
        char* base = nullptr;
        std::size_t stride = sizeof(Place);
        Place& operator[](std::uint64_t r) const {
            return *std::launder(reinterpret_cast<Place*>(base + r * stride));
        }
    };
    Places places_;
    std::vector<double> y_, ones_;
    std::vector<double> root_y_;  // the targets by row, for gather_root_into_parts
    const double* unit_ = nullptr;  // unit weights of at least total_ entries
    std::vector<double, HugePageAllocator<double>> w_;
    bool screen_ok_ = false;  // every weight passes weight_scale_ok

    bool presorted_ = false;
    bool own_columns_ = false;  // every column is in its own buffers
    bool positions_ = false;    // every column gives its values by position (see Column)
    std::vector<Column> columns_;
    std::uint64_t m_ = 0;
    std::vector<std::uint8_t> in_play_;
    // Bootstrap rows grouped by source row while the columns are derived:
    // copies_[copy_start_[r] .. copy_start_[r + 1]) are the tree rows drawn as
    // row r, ascending.
    std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> copy_start_;
    std::vector<std::uint32_t> copies_;

    // Dense class ids (class criteria) and the rows in target order (mae).
    bool classes_ready_ = false, nan_target_ = false;
    std::vector<std::uint32_t> class_of_;
    std::uint32_t n_classes_ = 0;
    bool target_order_ready_ = false;
    std::vector<std::uint32_t> target_order_;

    // Per node of the current depth.
    std::vector<std::uint64_t> off_, count_, cursor_;
    std::vector<std::uint32_t> n_local_;
    std::vector<double> local_count_;  // rows of each node's first two local classes
    bool two_class_ = false;  // every searched node holds two classes
    std::vector<std::uint8_t> distinct_, exact_sums_;  // mae: see NodeRanks
    std::uint64_t total_ = 0;

    // mse: every node's sums, for the scans' screens.
    std::vector<NodeSums> node_sums_;

    // mae: every node's targets in rank order and its Fenwick tree.
    std::vector<double> rank_y_, rank_w_;
    std::vector<FenwickCell> full_;        // every node's tree, fenwick_cells(count) cells
    std::vector<std::uint64_t> full_off_;  // where node s's tree starts in full_

    // The calling thread's Worker. Every search on a thread shares it, so
    // that a forest whose trees run side by side holds one set of buffers
    // per thread, not one per tree and thread that ever helped it; it is
    // only used within one job, which never waits for another search.
    static Worker& scratch() {
        thread_local Worker worker;
        return worker;
    }

public:
    static void release_scratch() noexcept { Worker().swap_into(scratch()); }

private:
    std::uint64_t largest_ = 0;  // rows of the largest node of the depth
    std::vector<NodeFound> found_;  // per feature and node, when nodes are scanned in groups
    Best best_;
    std::mutex best_mutex_;
    std::vector<std::uint8_t> side_;  // per row of the space: 1 if it goes left at this split

    // Entries divided by node, when kept: per row of the space the node side
    // it took at the last split (2 * slot + 1 for right; -1: none), and per
    // such side the slot it holds at this depth and its rows.
    bool keep_partitions_ = false;
    NodePartitions parts_;
    std::vector<std::int32_t> side_of_;
    std::uint64_t split_slots_ = 0;
    bool split_noted_ = false;  // side_of_ holds the split find() returned last
    std::vector<std::int32_t> child_slot_;
    std::vector<std::uint64_t> child_count_;
    RadixSorter sorter_;
};

// Whether the criterion reads the targets themselves (not classes of them).
inline bool reads_targets(Criterion c) { return c != Criterion::gini && c != Criterion::entropy; }

template <class Fn>
void PresortedSearch::for_row_chunks(std::uint64_t n, Fn&& fn) {
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    parallel_for_helped(pool_, chunks, active_helpers_, [&](std::uint64_t c) {
        fn(c * kChunk, std::min(n, (c + 1) * kChunk));
    });
}

}  // namespace qmv
