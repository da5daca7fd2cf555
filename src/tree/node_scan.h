// Scans of one node's entries of one feature, in presorted order, for its
// best split. Each runs a cheap screen over every boundary and scores the
// survivors with the reference search's own arithmetic (see level_scan.h).
#pragma once

#include <cstdint>
#include <vector>

#include "tree/criteria.h"
#include "tree/fenwick.h"
#include "tree/split_search.h"

namespace qmv {

// A node's entries for one feature, contiguous and in presorted order.
struct NodeEntries {
    const double* x;
    const double* y;
    const double* w;
    const std::uint32_t* aux;  // local class id (class criteria) or target rank (mae)
    std::int64_t n;
    bool unit_weights = false;  // every w is 1.0, which the mse scan need not read
};

// A node's weight and weighted target summed in any order, and its largest
// |target|: what the mse scan needs to screen each boundary as it passes it.
struct NodeSums {
    double w = 0.0;
    double wy = 0.0;
    double ymax = 0.0;
};

// A boundary a screen keeps for exact scoring: the boundary after
// entry j, and its screen value (NaN: scored whatever the best turns out).
struct ScreenedBoundary {
    std::int64_t j;
    double q;
};

// Buffers a scan reuses from node to node; one per thread.
struct ScanScratch {
    std::vector<ScreenedBoundary> kept;
    std::vector<double> checkpoint;  // running state every kCheckpointStep entries
    // class criteria
    std::vector<std::uint32_t> gmap, grp;
    std::vector<double> left, right, screen_left, screen_right;
    // mae
    std::vector<FenwickCell> fenwick;  // the left side's tree
    std::vector<std::uint32_t> pos_of_rank;
    WeightedTargets all, side_l, side_r;
};

// Ranks of one node's targets for mae: rank k's target and weight, the
// Fenwick tree of the whole node, whether no two targets of the node tie
// (then every stable sort by target of any subset of the node lists it in
// rank order), and whether every sum the reference forms over the node is
// exact (see exact_mae_sums).
struct NodeRanks {
    const double* y;
    const double* w;
    const FenwickCell* full;
    bool distinct;
    bool exact_sums = false;
};

// Whether, for these targets and weights, every sum and product that the
// reference's mae_impurity forms over any subset of them is exact in double
// arithmetic: positive weights, finite targets, both on a binary grid
// (integers, halves, ...) fine and small enough that no sum leaves the
// 53-bit range. Then the order of the terms does not matter, and the sides'
// deviations from the Fenwick trees have the reference's bits.
bool exact_mae_sums(const double* y, const double* w, std::int64_t n);

// Weights of these sizes keep the screens' products far from overflow and
// their tolerances far above the subnormal range (see node_scan.cpp); with
// any other weight the scans score every boundary exactly.
inline bool weight_scale_ok(double w) { return w == 0.0 || (w >= 1e-30 && w <= 1e30); }

// Class criteria: entries' aux is the node-local class id, n_local the node's
// class count; two_class_totals (both group weights, when the node holds two
// classes and the gather summed them) may be null.
template <bool Entropy>
SplitCandidate scan_class(const NodeEntries& v, std::uint32_t n_local, const double* two_class_totals,
                          std::int32_t msl, bool screen, ScanScratch& s);
extern template SplitCandidate scan_class<false>(const NodeEntries&, std::uint32_t, const double*,
                                                 std::int32_t, bool, ScanScratch&);
extern template SplitCandidate scan_class<true>(const NodeEntries&, std::uint32_t, const double*,
                                                std::int32_t, bool, ScanScratch&);

// The screen needs the node's `sums`: it then runs in the same pass as the
// running sums, with neither a first pass for the totals nor a screen value
// per entry. Without them (null), every boundary is scored exactly.
SplitCandidate scan_mse(const NodeEntries& v, const NodeSums* sums, std::int32_t msl, bool screen,
                        ScanScratch& s);

// mae: entries' aux is the entry's target rank within the node.
SplitCandidate scan_mae(const NodeEntries& v, const NodeRanks& ranks, std::int32_t msl, bool screen,
                        ScanScratch& s);

}  // namespace qmv
