// The router of a depth's rows to its nodes: every row's node slot, what the
// nodes' scans need of their rows (sums, class numbers, target ranks), the
// entries kept divided by node, and the side every row takes at the split.
// A search over binned columns routes its rows the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "data/huge_pages.h"
#include "parallel/thread_pool.h"
#include "search/presorted/column_store.h"
#include "search/presorted/fenwick.h"
#include "search/presorted/node_partitions.h"
#include "search/presorted/node_scan.h"

namespace qmv {

struct Node;

inline constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;  // rows per job of a per-row pass

// fn(begin, end) over the rows 0 .. n-1 in chunks of kChunk, up to `helpers`
// of the pool's workers helping.
template <class Fn>
void for_row_chunks(ThreadPool* pool, std::uint64_t helpers, std::uint64_t n, Fn&& fn) {
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    parallel_for_helped(pool, chunks, helpers, [&](std::uint64_t c) { fn(c * kChunk, std::min(n, (c + 1) * kChunk)); });
}

// A row's node at this depth and its node-local class id or target rank,
// side by side because the gather reads them together at random.
struct Place {
    std::int32_t slot;  // the node's slot at this depth; -1: none
    std::uint32_t aux;  // node-local class id (class criteria) or target rank (mae)
};

// For the criteria that read targets: the row's target alongside its place,
// one random access per entry instead of two.
struct TargetPlace {
    Place p;   // the row's place
    double y;  // its target
};

// Row r's place, in whichever of the two arrays holds them.
struct Places {
    char* base = nullptr;                // the array's first place
    std::size_t stride = sizeof(Place);  // bytes from one row's place to the next
    Place& operator[](std::uint64_t r) const { return *std::launder(reinterpret_cast<Place*>(base + r * stride)); }
};

// The passes below run on up to `helpers` of the pool's workers beside the
// calling thread; what they compute is the same whoever runs what.
struct DepthRouter {
    // How a depth's rows were routed: ready; asking for rows an earlier
    // depth dropped from the columns; or not for a presorted order at all
    // (rows out of order or shared between nodes), which the reference
    // search takes.
    enum class Routing {
        ok,
        stale,
        reference
    };

    // Gives every row of the nodes that are searched (not empty, at least
    // min_samples_split rows) its node's slot and lays the nodes out in slot
    // order (off, count, total); every other row of the space gets none.
    // in_play: per row of the space, 1 while the columns hold it (null: all
    // rows). Throws std::out_of_range for a row outside the fit.
    Routing route(const std::vector<Node*>& expandable, std::int32_t min_samples_split, const BoundFit& fit,
                  const std::uint8_t* in_play, ThreadPool* pool, std::uint64_t helpers);
    // mse: node_sums, for the scans' screens (targets in target_place).
    void sum_nodes(const std::vector<Node*>& expandable, const BoundFit& fit, ThreadPool* pool,
                   std::uint64_t helpers);
    // mae: the nodes' target ranks and Fenwick trees (fit.target_order ready).
    void target_ranks(const BoundFit& fit);

    // Per row of the space.
    std::vector<Place, HugePageAllocator<Place>> place;  // places, for the class criteria
    std::vector<TargetPlace, HugePageAllocator<TargetPlace>> target_place;  // or with targets
    bool with_targets = false;  // the rows' places are in target_place
    Places places;              // whichever of the two holds them

    // Per node of the current depth.
    std::vector<std::uint64_t> off;     // where its entries start, nodes laid out in slot order
    std::vector<std::uint64_t> count;   // its entries (0: not searched)
    std::vector<std::uint64_t> cursor;  // where its next entry goes, while ranks are numbered
    std::vector<std::uint32_t> n_local;  // class criteria: its distinct classes
    std::vector<double> local_count;     // rows of its first two local classes
    std::vector<std::uint32_t> positive_local;  // the local id of classes_[1] (max: none in the node)
    bool two_class = false;              // every searched node holds two classes
    std::vector<std::uint8_t> distinct;    // mae: its targets are distinct (see NodeRanks)
    std::vector<std::uint8_t> exact_sums;  // mae: its sums are exact (see NodeRanks)
    std::uint64_t total = 0;    // entries of every node
    std::uint64_t largest = 0;  // rows of the largest node of the depth
    std::vector<NodeSums> node_sums;  // mse: every node's sums, for the scans' screens

    // mae: every node's targets in rank order and its Fenwick tree.
    std::vector<double> rank_y, rank_w;    // targets and weights, node by node in rank order
    std::vector<FenwickCell> full;         // every node's tree, fenwick_cells(count) cells
    std::vector<std::uint64_t> full_off;   // where node s's tree starts in full

    std::vector<std::uint8_t> side;  // per row of the space: 1 if it goes left at this split

    // Entries divided by node, when kept: per row of the space the node side
    // it took at the last split (2 * slot + 1 for right; -1: none), and per
    // such side the slot it holds at this depth and its rows.
    NodePartitions parts;                   // the kept entries
    std::vector<std::int32_t> side_of;      // per row, its node side at the last split
    std::uint64_t split_slots = 0;          // nodes of the last split
    bool split_noted = false;               // side_of holds the split find() returned last
    std::vector<std::int32_t> child_slot;   // per node side, its slot at this depth
    std::vector<std::uint64_t> child_count; // per node side, its rows
};

}  // namespace qmv
