// Scans of one node's entries of one feature, in presorted order, for its
// best split. Each runs a cheap screen over every boundary and scores the
// survivors with the reference search's own arithmetic (see level_scan.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tree/criteria.h"
#include "search/presorted/fenwick.h"
#include "search/split_candidate.h"
#include "search/split_limits.h"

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

// Every scan takes the boundaries its limits allow (split_limits.h); those
// that pick boundaries out one by one (a monotonic column) score each one
// exactly, without a screen.
//
// Class criteria: entries' aux is the node-local class id, n_local the node's
// class count; two_class_totals (both group weights, when the node holds two
// classes and the gather summed them) may be null.
template <bool Entropy>
SplitCandidate scan_class(const NodeEntries& v, std::uint32_t n_local, const double* two_class_totals,
                          const SplitLimits& limits, bool screen, ScanScratch& s);
extern template SplitCandidate scan_class<false>(const NodeEntries&, std::uint32_t, const double*,
                                                 const SplitLimits&, bool, ScanScratch&);
extern template SplitCandidate scan_class<true>(const NodeEntries&, std::uint32_t, const double*,
                                                const SplitLimits&, bool, ScanScratch&);

// The screen needs the node's `sums`: it then runs in the same pass as the
// running sums, with neither a first pass for the totals nor a screen value
// per entry. Without them (null), every boundary is scored exactly.
SplitCandidate scan_mse(const NodeEntries& v, const NodeSums* sums, const SplitLimits& limits, bool screen,
                        ScanScratch& s);

// A boundary an mse screen kept, with the left side's sums at it (the sums
// of entries 0 .. j, added in order) and the values on both sides of it.
struct KeptBoundary {
    std::int64_t j;
    double q;
    RegressionSums left;
    double lo, hi;
};

// scan_mse's screened pass over one node fed its entries one at a time, in
// the node's presorted order, for a pass over a whole column that hands
// every entry to its node as it meets it: the same screen, the same exact
// scores and the same split. The exact scores need the node's totals,
// which only the last entry completes, so every kept boundary holds its left
// sums instead of having them rebuilt from the node's entries. Where the
// screen keeps too many (a feature that tells little), the node takes its
// entries a second time, in the same order, and scores the boundaries that
// pass the final cutoff as it meets them. A node without a screen asks for
// scan_mse on its entries instead (see needs_entries()).
class StreamedMseScan {
public:
    // A node of n entries whose sums are `sums` (null: none to screen with).
    void start(const NodeSums* sums, std::int64_t n, std::int32_t msl, bool screen,
               std::vector<KeptBoundary>& kept);
    // The node's next entry, in the first pass or (Second) in the second.
    template <bool Second = false>
    void add(double x, double y, double w) {
        if (count_ > 0) {
            const std::int64_t j = count_ - 1;
            if (j >= lo_ && j <= hi_ && !std::isnan(last_) && last_ != x) offer<Second>(j, x);
        } else {
            first_ = x;
        }
        left_.add(y, w);
        last_ = x;
        ++count_;
    }
    // The node's split once the first pass has added every entry; none when
    // needs_entries() or needs_second_pass().
    SplitCandidate finish();
    bool needs_entries() const { return needs_entries_; }
    bool needs_second_pass() const { return overflowed_; }
    // Starts the second pass, at whose end result() is the node's split.
    void restart();
    SplitCandidate result() const { return result_; }
    // Some entry's value is NaN (they come last).
    bool saw_missing() const { return count_ > 0 && std::isnan(last_); }

private:
    template <bool Second>
    void offer(std::int64_t j, double hi);
    void prune();
    void score(const RegressionSums& side, double lo, double hi);

    std::vector<KeptBoundary>* kept_ = nullptr;
    RegressionSums left_, all_;
    std::int64_t count_ = 0, lo_ = 0, hi_ = -1;
    double first_ = 0.0, last_ = 0.0;
    double sums_w_ = 0.0, sums_wy_ = 0.0, light_ = 0.0, tolerance_ = 0.0;
    double qmax_ = 0.0, parent_ = 0.0, cutoff_ = 0.0, best_ = 0.0;
    SplitCandidate result_;
    std::size_t prune_at_ = 0;
    bool active_ = false;  // some boundary may split the node
    bool needs_entries_ = false;
    bool overflowed_ = false;  // the kept list outgrew its bound
};

// scan_class's pass over one node of two classes and unit weights, fed its
// entries one at a time in presorted order (see StreamedMseScan). Every sum
// the scan forms is then a count, exact in any order, so the node's totals
// are known before its first entry and every boundary the screen keeps is
// scored exactly as it passes. Scoring some that a later best puts out of
// reach changes nothing: the screen passes every boundary that can be the
// best, and no other can.
template <bool Entropy>
class StreamedTwoClassScan {
public:
    // A node of n entries holding count[c] of node-local class c (c = 0, 1).
    void start(std::int64_t n, const double* count, std::int32_t msl, bool screen);
    // The node's next entry, of node-local class c.
    void add(double x, std::uint32_t c) {
        if (count_ > 0) {
            const std::int64_t j = count_ - 1;
            if (j >= lo_ && j <= hi_ && !std::isnan(last_) && last_ != x) offer(x);
        } else {
            begin(c);  // group 0 is the class of the first entry
        }
        const bool one = c != group0_;
        l_[one] += 1.0;
        r_[one] -= 1.0;
        lt_ += 1.0;
        rt_ -= 1.0;
        last_ = x;
        ++count_;
    }
    SplitCandidate result() const { return result_; }
    // Some entry's value is NaN (they come last).
    bool saw_missing() const { return count_ > 0 && std::isnan(last_); }

private:
    void begin(std::uint32_t c);
    void offer(double hi);

    const double* count_of_ = nullptr;  // per node-local class
    double l_[2] = {0.0, 0.0}, r_[2] = {0.0, 0.0}, lt_ = 0.0, rt_ = 0.0, total_ = 0.0, parent_ = 0.0;
    std::int64_t count_ = 0, lo_ = 0, hi_ = -1;
    std::uint32_t group0_ = 0;
    double last_ = 0.0, light_ = 0.0, tolerance_ = 0.0, qmax_ = 0.0, best_ = 0.0;
    bool screening_ = false;
    SplitCandidate result_;
};
extern template class StreamedTwoClassScan<false>;
extern template class StreamedTwoClassScan<true>;

// The screen of scan_mse's one pass, and its ScreenKeeper with the left sums
// kept beside each boundary; in the second pass, the exact score of every
// boundary that passes the final cutoff. Inline: it runs at nearly every
// entry of the column.
template <bool Second>
inline void StreamedMseScan::offer(std::int64_t j, double hi) {
    const double rw = sums_w_ - left_.w;
    double q = std::numeric_limits<double>::quiet_NaN();
    if (left_.w >= light_ && rw >= light_) {
        const double ra = sums_wy_ - left_.wy;
        q = (left_.wy * left_.wy * rw + ra * ra * left_.w) / (left_.w * rw);
    }
    if constexpr (Second) {
        if (!(q < cutoff_)) score(left_, last_, hi);
    } else {
        qmax_ = q > qmax_ ? q : qmax_;
        if (overflowed_ || q < qmax_ - tolerance_) return;
        kept_->push_back({j, q, left_, last_, hi});
        if (kept_->size() >= prune_at_) prune();
    }
}

// mae: entries' aux is the entry's target rank within the node.
SplitCandidate scan_mae(const NodeEntries& v, const NodeRanks& ranks, const SplitLimits& limits, bool screen,
                        ScanScratch& s);

}  // namespace qmv
