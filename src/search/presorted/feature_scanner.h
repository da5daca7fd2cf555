// The feature scanner's state: what one thread needs to gather a feature's
// entries by node and run the scan kernels over them (see node_scan.h), and
// what the scans of a depth leave for the keeper of the best split.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "search/best_split.h"
#include "search/presorted/node_scan.h"

namespace qmv {

// One feature's entries of every node of the depth, laid out node by node:
// in the kept partitions, or where the gather put them.
struct FeatureEntries {
    const double* xs = nullptr;            // values
    const double* ys = nullptr;            // targets; null for the class criteria
    const double* ws = nullptr;            // weights; null for unit weights
    const std::uint32_t* auxs = nullptr;   // class ids or target ranks, when read
    bool parts = false;                    // laid out as the kept partitions are
};

// Scratch of one call, kept by each thread (see FeatureScanner::scratch()).
struct ScanWorker {
    std::vector<std::uint64_t> cursor;  // per node, where its next gathered entry goes
    // The entries of the feature being scanned, grouped by node: value,
    // target, weight, class id or target rank.
    std::vector<double> ex, ey, ew;
    std::vector<std::uint32_t> eaux;
    std::vector<std::uint32_t> first_class;  // class of each node's first entry
    std::vector<double> two_class_totals;    // both group weights of each node
    ScanScratch scratch;                     // the scan kernels' own
    // Scans fed from the whole column (see stream_feature), per node
    std::vector<StreamedMseScan> streams;
    std::vector<StreamedTwoClassScan<false>> gini_streams;
    std::vector<StreamedTwoClassScan<true>> entropy_streams;
    std::vector<std::vector<KeptBoundary>> kept;  // per node, the boundaries its stream kept
    std::vector<std::uint8_t> again;              // the nodes that take a second pass
    std::vector<std::uint32_t> stamp, local;      // node-local class numbering
    std::uint32_t epoch = 0;                      // the stamp of the node being numbered
    std::vector<NodeFound> nodes;                 // per node, of the feature being scanned
    std::vector<std::int32_t> slots;              // per row, its slot (see sides())
    // A node's entries with its NaN block moved to the front.
    std::vector<double> nx, ny, nw;
    std::vector<std::uint32_t> naux;
    // A monotonic column's targets of a node's entries (class criteria: 1 for
    // classes_[1]) and the boundaries its direction allows.
    std::vector<double> monotone_t;
    std::vector<std::uint8_t> allowed;

    // Moves this (empty) worker's buffers into `other`, freeing its own.
    void swap_into(ScanWorker& other) noexcept {
        ScanWorker old = std::move(other);
        other = std::move(*this);
    }
};

struct FeatureScanner {
    std::vector<NodeFound> found;  // per feature and node, when nodes are scanned in groups
    std::vector<double> root_y;    // the targets by row, for gather_root_into_parts

    // The calling thread's worker. Every search on a thread shares it, so
    // that a forest whose trees run side by side holds one set of buffers
    // per thread, not one per tree and thread that ever helped it; it is
    // only used within one job, which never waits for another search.
    static ScanWorker& scratch() {
        thread_local ScanWorker worker;
        return worker;
    }
    static void release_scratch() noexcept { ScanWorker().swap_into(scratch()); }
};

}  // namespace qmv
