// Every feature's entries of one depth's nodes, kept from depth to depth.
//
// For each feature the entries (value, target, weight and row) of the nodes
// being searched lie node by node, each node's in the column's sorted order:
// exactly what one gather over the presorted column hands the nodes. Once a
// depth has split, every node's entries are divided between its two children
// by a stable pass that keeps that order, so the next depth reads its nodes'
// entries in place instead of gathering them again from the whole column by
// row: one sequential pass per feature and depth in place of one random
// access per entry. A tree fitted one at a time on many rows (a boosting
// stage) is where this pays; it holds 20 bytes per entry of every column
// (28 with weights), beside the shared presorted columns' 12.
#pragma once

#include <cstdint>
#include <vector>

#include "data/default_init.h"
#include "data/huge_pages.h"

namespace qmv {

class ThreadPool;

class NodePartitions {
public:
    // The most memory the partitions of `rows` rows by `features` columns
    // take on `threads` threads: the entries, and each thread's room for the
    // right side of the node it divides.
    static std::uint64_t bytes_needed(std::uint64_t rows, std::uint64_t features, bool weighted,
                                      std::uint64_t threads);

    // Written in full by whoever fills or divides them before any read.
    template <class T>
    using Buffer = std::vector<T, DefaultInitAllocator<T, HugePageAllocator<T>>>;

    struct Feature {
        Buffer<double> x, y, w;  // w only for weighted fits
        Buffer<std::uint32_t> row;
        // Until the first split, the values and rows may be read where they
        // already lie in this order (a presorted column, for a root) rather
        // than copied into x and row; that split then writes them there.
        const double* source_x = nullptr;
        const std::uint32_t* source_row = nullptr;

        const double* values() const { return source_x ? source_x : x.data(); }
        const std::uint32_t* rows() const { return source_row ? source_row : row.data(); }
    };

    // Lays out `counts[s]` entries for every slot s, node after node, for
    // `n_features` features. The caller fills them (see feature()).
    void lay_out(std::uint64_t n_features, const std::vector<std::uint64_t>& counts, bool weighted);
    // Forgets the entries; the buffers are kept for the next tree.
    void clear() { ready_ = false; }
    bool ready() const { return ready_; }
    void set_ready() { ready_ = true; }

    Feature& feature(std::uint64_t f) { return features_[f]; }
    // Feature f's values and rows are read from x and row, which stay valid
    // and unchanged until the next split (see Feature).
    void refer(std::uint64_t f, const double* x, const std::uint32_t* row) {
        features_[f].source_x = x;
        features_[f].source_row = row;
    }
    const Feature& feature(std::uint64_t f) const { return features_[f]; }
    std::uint64_t offset(std::uint64_t slot) const { return off_[slot]; }
    std::uint64_t count(std::uint64_t slot) const { return count_[slot]; }
    std::uint64_t slots() const { return off_.size(); }

    // Divides every slot's entries between its children: an entry of row r
    // goes left when left[r] is 1. child_slot[2 * s] and child_slot[2 * s + 1]
    // are the slots that slot s's left and right entries take at the next
    // depth (-1: dropped), each of child_count entries; the next depth has
    // `next_slots` slots. The children take their parent's place (a dropped
    // side leaves a gap), so nodes are divided independently: features, and
    // groups of nodes when the features are few, run on the pool's idle
    // workers.
    void split(const std::uint8_t* left, const std::vector<std::int32_t>& child_slot,
               const std::vector<std::uint64_t>& child_count, std::uint64_t next_slots, ThreadPool* pool,
               std::uint64_t helpers);

private:
    std::vector<Feature> features_;
    std::vector<std::uint64_t> off_, count_;
    // Per thread of split(): each entry's side in the node being divided, and
    // the right entries of one array while its left ones are written.
    struct Waiting {
        template <class T>
        using Scratch = std::vector<T, DefaultInitAllocator<T>>;
        Scratch<std::uint8_t> go;
        Scratch<double> values;
        Scratch<std::uint32_t> rows;
    };
    std::vector<Waiting> waiting_;
    bool weighted_ = false;
    bool ready_ = false;
};

// Whether such partitions take at most half of `available` bytes (0:
// unknown, taken as enough): a fit whose partitions would crowd the memory
// scans the columns as they pass instead, for the same tree.
bool partitions_affordable(std::uint64_t rows, std::uint64_t features, bool weighted, std::uint64_t threads,
                           std::uint64_t available);

}  // namespace qmv
