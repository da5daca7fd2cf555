// The fit a presorted search is bound to, as the search holds it: the rows'
// numbering, their targets, weights and classes (BoundFit), and every column
// of the tree in presorted order (ColumnStore).
#pragma once

#include <cstdint>
#include <vector>

#include "data/huge_pages.h"
#include "data/radix_sort.h"
#include "data/views.h"

namespace qmv {

// Rows are numbered in the search's row space: the training set's rows when
// the tree's rows are all of them or an ascending selection of them, so that
// the shared presorted columns serve as they are (rows outside the tree are
// simply never routed to a node); the tree's own rows otherwise (a bootstrap
// sample, whose columns are derived from the shared ones, or a fit without a
// training set, which sorts its own).
struct BoundFit {
    // Identity of the data the search was bound to.
    SampleView X{};                         // the tree's sample of its matrix
    const double* y_data = nullptr;         // its targets' storage
    const double* w_data = nullptr;         // its weights' storage, if any
    const std::uint32_t* y_index = nullptr; // how its targets are read by row
    const std::uint32_t* w_index = nullptr; // how its weights are read by row
    bool has_weights = false;               // the fit is weighted
    std::uint64_t n = 0;                    // the tree's rows
    std::uint64_t d = 0;                    // the tree's columns
    bool from_shared = false;               // the columns come from the shared training set
    bool in_source_space = false;           // the row space is the training set's
    std::uint64_t space = 0;                // rows in the row space

    // The rows' targets and weights, by row of the space.
    std::vector<double> y;  // targets apart (class criteria only read them to number the classes)
    std::vector<double, HugePageAllocator<double>> w;  // weights, only when given
    std::vector<double> ones;        // unit weights of the search's own, when the training set's are too few
    const double* unit = nullptr;    // unit weights of at least the depth's entries (unweighted fits)
    bool screen_ok = false;          // every weight passes weight_scale_ok

    // Dense class ids (class criteria) and the rows in target order (mae).
    bool classes_ready = false;             // class_of holds this fit's classes
    bool model_classes = false;             // class_of numbers the model's classes_ (ids index them)
    bool nan_target = false;                // a NaN target, which dense ids cannot number
    std::vector<std::uint32_t> class_of;    // per row of the space, its class id
    std::uint32_t n_classes = 0;            // distinct class ids
    bool target_order_ready = false;        // target_order holds this fit's order
    std::vector<std::uint32_t> target_order;  // the rows of the space by ascending target
    RadixSorter sorter;                     // sorts the columns, classes and targets of a fit

    // Row i of the tree in the row space.
    std::uint64_t space_row(std::uint64_t i) const { return in_source_space ? X.source_row(i) : i; }
};

// One column of the tree in presorted order: its first `m` entries (see
// ColumnStore) hold the rows still in play. Points into the training set
// until the column is first compacted, then into its own buffers.
struct Column {
    const std::uint32_t* order = nullptr;  // rows of the space, by ascending value
    const double* vals = nullptr;          // their values; null when given by position
    // A bootstrap column gives its values by position instead: entry p's
    // value is base[at[p]], base being the shared column it comes from.
    // Four bytes an entry instead of eight, and `at` only ever grows, so
    // base is still read in order.
    const std::uint32_t* at = nullptr;  // per entry, its position in base
    const double* base = nullptr;       // the shared column's sorted values
    std::vector<std::uint32_t> own_order;  // the column's own rows, once it has them
    std::vector<double> own_vals;          // and values
    std::vector<std::uint32_t> own_at;     // or positions
    // Entries left once compacted at this depth (0: not yet); the store's m
    // follows when the depth's search ends.
    std::uint64_t compacted = 0;

    double value(std::uint64_t p) const { return vals ? vals[p] : base[at[p]]; }
};

// Every column of the tree in presorted order: shared, derived for a
// bootstrap, or sorted by the search itself.
struct ColumnStore {
    bool presorted = false;    // the columns are this fit's
    bool own_columns = false;  // every column is in its own buffers
    bool positions = false;    // every column gives its values by position (see Column)
    std::vector<Column> columns;  // one a column of the tree
    std::uint64_t m = 0;          // entries of every column: the rows in play
    std::vector<std::uint8_t> in_play;  // per row of the space: still in the columns
    // Bootstrap rows grouped by source row while the columns are derived:
    // copies[copy_start[r] .. copy_start[r + 1]) are the tree rows drawn as
    // row r, ascending.
    std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> copy_start;  // per source row, its first copy
    std::vector<std::uint32_t> copies;  // the tree rows, grouped by source row
};

}  // namespace qmv
