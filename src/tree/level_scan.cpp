#include "tree/level_scan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "tree/criteria.h"
#include "tree/split_search.h"

namespace qmv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------------------
// The reference's arithmetic (criteria.cpp) over plain arrays. Same operations
// in the same order, so the same bits.

inline double gini_of(const double* c, std::size_t groups, double total) {
    if (total <= 0.0) return 0.0;
    double sum_sq = 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
        const double p = c[g] / total;
        sum_sq += p * p;
    }
    return 1.0 - sum_sq;
}

inline double entropy_of(const double* c, std::size_t groups, double total) {
    if (total <= 0.0) return 0.0;
    double sum = 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
        const double p = c[g] / total;
        sum += p * std::log2(p + 1e-10);
    }
    return -sum;
}

inline double variance_of(double w, double wy, double wy2) {
    if (w <= 0.0) return 0.0;
    const double mean = wy / w;
    return wy2 / w - mean * mean;
}

// mae_impurity's steps after its sort, for pairs already in the order that
// sort would give them.
double mae_of_sorted(const WeightedTargets& sorted) {
    if (sorted.empty()) return 0.0;
    double total = 0.0;
    for (const WeightedTarget& p : sorted) total += p.w;
    if (total <= 0.0) return 0.0;
    const double median = weighted_median(sorted);
    double deviation = 0.0;
    for (const WeightedTarget& p : sorted) deviation += std::abs(p.y - median) * p.w;
    return deviation / total;
}

// A boundary between sorted neighbours lo, hi can be a threshold: lo is a
// number (a NaN sorts last, so everything after it is NaN too) and differs
// from hi (a NaN hi counts as different).
inline bool boundary_ok(double lo, double hi) { return !std::isnan(lo) && lo != hi; }

// Whether the boundary after entry j is scored exactly. With a screen, q[j] is
// -inf where there is no boundary, NaN where the screen has no value (always
// scored) and the screen value otherwise, kept unless below the cutoff.
inline bool survives(bool screening, const double* q, double cutoff, const double* x, std::int64_t j) {
    if (!screening) return boundary_ok(x[j], x[j + 1]);
    const double qj = q[j];
    return !(qj < cutoff) && qj != -kInf;
}

// ---------------------------------------------------------------------------
// Presort: a stable LSD radix sort of rows by an order-preserving key.

// Unsigned key whose order is nan_last_less's: -0.0 and 0.0 tie, every NaN
// ties with every other NaN after +inf.
inline std::uint64_t order_key(double v) {
    if (std::isnan(v)) return ~std::uint64_t{0};
    if (v == 0.0) v = 0.0;
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

class RadixSorter {
public:
    // Writes into `order` the rows 0 .. n-1 sorted by keys[row], equal keys in
    // ascending row order.
    void sort(const std::uint64_t* keys, std::size_t n, std::uint32_t* order) {
        constexpr int kBits = 11, kPasses = 6;
        constexpr std::size_t kBuckets = std::size_t{1} << kBits;
        a_.resize(n);
        b_.resize(n);
        hist_.assign(kPasses * kBuckets, 0);
        for (std::size_t i = 0; i < n; ++i) {
            a_[i] = {keys[i], static_cast<std::uint32_t>(i)};
            for (int p = 0; p < kPasses; ++p) ++hist_[p * kBuckets + ((keys[i] >> (p * kBits)) & (kBuckets - 1))];
        }
        for (int p = 0; p < kPasses && n > 0; ++p) {
            std::uint32_t* h = &hist_[p * kBuckets];
            const int shift = p * kBits;
            if (h[(a_[0].key >> shift) & (kBuckets - 1)] == n) continue;  // one digit value: order kept
            std::uint32_t sum = 0;
            for (std::size_t d = 0; d < kBuckets; ++d) {
                const std::uint32_t c = h[d];
                h[d] = sum;
                sum += c;
            }
            for (std::size_t i = 0; i < n; ++i) b_[h[(a_[i].key >> shift) & (kBuckets - 1)]++] = a_[i];
            a_.swap(b_);
        }
        for (std::size_t i = 0; i < n; ++i) order[i] = a_[i].row;
    }

private:
    struct Item {
        std::uint64_t key;
        std::uint32_t row;
    };
    std::vector<Item> a_, b_;
    std::vector<std::uint32_t> hist_;
};

// ---------------------------------------------------------------------------
// Per-node scans over a node's entries in sorted order.

// A node's entries for one feature, contiguous and in presorted order.
struct NodeEntries {
    const double* x;
    const double* y;
    const double* w;
    const std::uint32_t* aux;  // local class id (class criteria) or target rank (mae)
    std::int64_t n;
};

// Boundaries j (after entry j) allowed by min_samples_leaf: j + 1 >= msl and
// n - (j + 1) >= msl, with j <= n - 2.
struct BoundaryRange {
    std::int64_t lo, hi;  // empty when lo > hi
};
inline BoundaryRange boundary_range(std::int64_t n, std::int32_t min_samples_leaf) {
    const std::int64_t msl = min_samples_leaf;
    return {std::max<std::int64_t>(0, msl - 1), std::min<std::int64_t>(n - 2, n - 1 - msl)};
}

// Screening tolerances. Every cheap score q below equals, in exact arithmetic,
// the node's total weight W times (improvement - constant). Its rounding error,
// and that of the reference's improvement, grow at most linearly with the
// number of summands n, relative to the scale of the terms (1 for the class
// weights, max|y| for mae, max|y|^2 for mse), as long as neither side is
// almost weightless; sides lighter than light_side(n, W) are therefore always
// scored exactly, and q is trusted to within screen_tolerance.
inline double screen_tolerance(std::int64_t n, double scale, double total) {
    return (256.0 * static_cast<double>(n) + 256.0) * kEps * scale * total;
}
inline double light_side(std::int64_t n, double total) {
    return 1024.0 * static_cast<double>(n) * kEps * total;
}
// Weights (see screen_ok_) and targets of these sizes keep every product the
// screens form (up to about W^2 * max|y|^2 * W with W below 2^31 * 1e30) far
// from overflow, and their tolerances far above the subnormal range.
inline bool target_scale_ok(double ymax) { return ymax >= 1e-30 && ymax <= 1e30; }
inline bool weight_scale_ok(double w) { return w == 0.0 || (w >= 1e-30 && w <= 1e30); }

// One Fenwick tree node: a range of target ranks' summed weight and summed
// weight * target.
struct FenwickCell {
    double w;
    double s;
};

struct Scratch {
    std::vector<double> q;           // screen value of each boundary
    std::vector<double> checkpoint;  // running state every kCheckpointStep entries
    // class criteria
    std::vector<std::uint32_t> gmap, grp;
    std::vector<double> left, right, screen_left, screen_right;
    // mae
    std::vector<FenwickCell> fenwick;  // the left side's tree
    std::vector<std::uint32_t> pos_of_rank;
    WeightedTargets all, side_l, side_r;
};

// The scans below run a cheap screening pass over all boundaries and then
// score only the survivors exactly. The exact running state at a survivor is
// rebuilt from the last checkpoint of the screening pass (taken every
// kCheckpointStep entries, from the very same additions) by replaying the
// entries since, so it has the bits a full left-to-right pass would have.
constexpr std::int64_t kCheckpointStep = 64;
constexpr std::size_t kMaxCheckpointGroups = 64;  // beyond, replay from the start

template <bool Entropy>
SplitCandidate scan_class(const NodeEntries& v, std::uint32_t n_local, const double* two_class_totals,
                          std::int32_t msl, bool screen, Scratch& s) {
    const std::int64_t n = v.n;
    if (v.x[0] == v.x[n - 1]) return {};
    const BoundaryRange range = boundary_range(n, msl);
    if (range.lo > range.hi) return {};
    const double* __restrict x = v.x;
    const double* __restrict wt = v.w;

    // Groups numbered in the order their first entry is met in sorted order.
    if (n_local != 2) s.gmap.assign(n_local, kNone);
    s.grp.resize(static_cast<std::size_t>(n));
    s.right.resize(n_local);
    const std::uint32_t* __restrict grp = s.grp.data();
    std::size_t groups = 0;
    if (two_class_totals) {
        // The gather numbered the groups and summed them already.
        grp = v.aux;
        groups = 2;
        s.right[0] = two_class_totals[0];
        s.right[1] = two_class_totals[1];
    } else if (n_local == 2) {
        // Two classes: group 0 is the first entry's. A group's weight is its
        // first weight plus the others; starting from -0.0 and adding -0.0
        // for the other group's entries gives exactly that (x + -0.0 is x).
        const std::uint32_t first = v.aux[0];
        std::uint32_t* __restrict g = s.grp.data();
        double r0 = -0.0, r1 = -0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            const bool other = v.aux[j] != first;
            r0 += other ? -0.0 : wt[j];
            r1 += other ? wt[j] : -0.0;
            g[j] = other;
        }
        groups = 2;
        s.right[0] = r0;
        s.right[1] = r1;
    } else {
        for (std::int64_t j = 0; j < n; ++j) {
            const std::uint32_t c = v.aux[j];
            std::uint32_t g = s.gmap[c];
            if (g == kNone) {
                g = static_cast<std::uint32_t>(groups++);
                s.gmap[c] = g;
                s.right[g] = wt[j];
            } else {
                s.right[g] += wt[j];
            }
            s.grp[j] = g;
        }
    }
    double total = 0.0;
    for (std::size_t g = 0; g < groups; ++g) total += s.right[g];
    const auto impurity = [](const double* c, std::size_t g, double t) {
        return Entropy ? entropy_of(c, g, t) : gini_of(c, g, t);
    };
    const double parent = impurity(s.right.data(), groups, total);

    // Gini screen: W * (improvement - constant) = sum l^2/lw + sum r^2/rw.
    const bool screening = screen && !Entropy && total > 0.0;
    const bool checkpoints = screening && groups <= kMaxCheckpointGroups;
    const std::size_t stride = 2 * groups + 2;
    double cutoff = -kInf;
    if (screening) {
        const double light = light_side(n, total);
        if (checkpoints) s.checkpoint.resize(static_cast<std::size_t>(range.hi / kCheckpointStep + 1) * stride);
        double* __restrict ck = s.checkpoint.data();
        double* __restrict q = s.q.data();
        double qmax = -kInf;
        if (groups == 2) {
            // Two classes: the running state in registers.
            double l0 = 0.0, l1 = 0.0, r0 = s.right[0], r1 = s.right[1], lt = 0.0, rt = total;
            for (std::int64_t j = 0; j <= range.hi; ++j) {
                if (j % kCheckpointStep == 0) {
                    double* c = ck + static_cast<std::size_t>(j / kCheckpointStep) * stride;
                    c[0] = lt, c[1] = rt, c[2] = l0, c[3] = l1, c[4] = r0, c[5] = r1;
                }
                // Branch-free: adding or subtracting +0.0 changes neither
                // side (the left sums start at +0.0 and so never become -0.0,
                // and x - +0.0 is x for every x), so these are the bits of
                // updating only the entry's own group.
                const double w = wt[j];
                const double w1 = grp[j] ? w : 0.0;
                const double w0 = grp[j] ? 0.0 : w;
                l0 += w0;
                l1 += w1;
                r0 -= w0;
                r1 -= w1;
                lt += w;
                rt -= w;
                if (j < range.lo) continue;
                if (!boundary_ok(x[j], x[j + 1])) {
                    q[j] = -kInf;  // no boundary here
                    continue;
                }
                double qj = kNaN;
                if (lt >= light && rt >= light) {
                    qj = ((l0 * l0 + l1 * l1) * rt + (r0 * r0 + r1 * r1) * lt) / (lt * rt);
                    qmax = qj > qmax ? qj : qmax;
                }
                q[j] = qj;
            }
        } else {
            s.screen_left.assign(groups, 0.0);
            s.screen_right.assign(s.right.begin(), s.right.begin() + static_cast<std::ptrdiff_t>(groups));
            double* __restrict l = s.screen_left.data();
            double* __restrict r = s.screen_right.data();
            double lt = 0.0, rt = total;
            for (std::int64_t j = 0; j <= range.hi; ++j) {
                if (checkpoints && j % kCheckpointStep == 0) {
                    double* c = ck + static_cast<std::size_t>(j / kCheckpointStep) * stride;
                    c[0] = lt;
                    c[1] = rt;
                    std::copy(l, l + groups, c + 2);
                    std::copy(r, r + groups, c + 2 + groups);
                }
                const std::uint32_t g = grp[j];
                const double w = wt[j];
                l[g] += w;
                lt += w;
                r[g] -= w;
                rt -= w;
                if (j < range.lo) continue;
                if (!boundary_ok(x[j], x[j + 1])) {
                    q[j] = -kInf;  // no boundary here
                    continue;
                }
                double qj = kNaN;
                if (lt >= light && rt >= light) {
                    double sl = 0.0, sr = 0.0;
                    for (std::size_t k = 0; k < groups; ++k) {
                        sl += l[k] * l[k];
                        sr += r[k] * r[k];
                    }
                    qj = (sl * rt + sr * lt) / (lt * rt);
                    qmax = qj > qmax ? qj : qmax;
                }
                q[j] = qj;
            }
        }
        cutoff = qmax - screen_tolerance(n, 1.0, total);
    }

    // Exact scoring, as the reference does it, of every boundary the screen
    // keeps (all of them without a screen).
    s.left.assign(groups, 0.0);
    double* left = s.left.data();
    double* right = s.right.data();
    double left_total = 0.0, right_total = total;
    std::int64_t done = 0;  // entries 0 .. done-1 are on the left
    double best = -kInf;
    SplitCandidate result;
    for (std::int64_t j = range.lo; j <= range.hi; ++j) {
        if (!survives(screening, s.q.data(), cutoff, x, j)) continue;
        if (checkpoints && (j / kCheckpointStep) * kCheckpointStep > done) {
            const std::int64_t c = j / kCheckpointStep;
            const double* ck = s.checkpoint.data() + static_cast<std::size_t>(c) * stride;
            left_total = ck[0];
            right_total = ck[1];
            std::copy(ck + 2, ck + 2 + groups, left);
            std::copy(ck + 2 + groups, ck + 2 + 2 * groups, right);
            done = c * kCheckpointStep;
        }
        for (; done <= j; ++done) {
            const std::uint32_t g = grp[done];
            const double w = wt[done];
            left[g] += w;
            left_total += w;
            right[g] -= w;
            right_total -= w;
        }
        const double lq = impurity(left, groups, left_total);
        const double rq = impurity(right, groups, right_total);
        const double improvement = parent - (right_total / total * rq + left_total / total * lq);
        if (improvement > best) {
            best = improvement;
            result = {true, boundary_threshold(x[j], x[j + 1]), improvement};
        }
    }
    return result;
}

SplitCandidate scan_mse(const NodeEntries& v, std::int32_t msl, bool screen, Scratch& s) {
    const std::int64_t n = v.n;
    if (v.x[0] == v.x[n - 1]) return {};
    const BoundaryRange range = boundary_range(n, msl);
    if (range.lo > range.hi) return {};
    const double* __restrict x = v.x;
    const double* __restrict yv = v.y;
    const double* __restrict wt = v.w;

    RegressionSums all;
    double ymax = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        all.add(yv[j], wt[j]);
        ymax = std::max(ymax, std::abs(yv[j]));
    }
    const double parent = variance_of(all.w, all.wy, all.wy2);

    // Screen: W * (improvement - constant) = la^2/lw + ra^2/rw.
    const bool screening = screen && all.w > 0.0 && target_scale_ok(ymax);
    double cutoff = -kInf;
    if (screening) {
        const double light = light_side(n, all.w);
        s.checkpoint.resize(static_cast<std::size_t>(range.hi / kCheckpointStep + 1) * 3);
        double* __restrict ck = s.checkpoint.data();
        double* __restrict q = s.q.data();
        RegressionSums left;
        double qmax = -kInf;
        for (std::int64_t j = 0; j <= range.hi; ++j) {
            if (j % kCheckpointStep == 0) {
                double* c = ck + static_cast<std::size_t>(j / kCheckpointStep) * 3;
                c[0] = left.w, c[1] = left.wy, c[2] = left.wy2;
            }
            left.add(yv[j], wt[j]);
            if (j < range.lo) continue;
                if (!boundary_ok(x[j], x[j + 1])) {
                    q[j] = -kInf;  // no boundary here
                    continue;
                }
            const double rw = all.w - left.w;
            double qj = kNaN;
            if (left.w >= light && rw >= light) {
                const double ra = all.wy - left.wy;
                qj = (left.wy * left.wy * rw + ra * ra * left.w) / (left.w * rw);
                qmax = qj > qmax ? qj : qmax;
            }
            q[j] = qj;
        }
        cutoff = qmax - screen_tolerance(n, ymax * ymax, all.w);
    }

    RegressionSums left;
    std::int64_t done = 0;  // entries 0 .. done-1 are on the left
    double best = -kInf;
    SplitCandidate result;
    for (std::int64_t j = range.lo; j <= range.hi; ++j) {
        if (!survives(screening, s.q.data(), cutoff, x, j)) continue;
        if (screening && (j / kCheckpointStep) * kCheckpointStep > done) {
            const std::int64_t c = j / kCheckpointStep;
            const double* ck = s.checkpoint.data() + static_cast<std::size_t>(c) * 3;
            left.w = ck[0], left.wy = ck[1], left.wy2 = ck[2];
            done = c * kCheckpointStep;
        }
        for (; done <= j; ++done) left.add(yv[done], wt[done]);
        const double l = variance_of(left.w, left.wy, left.wy2);
        const double rw = all.w - left.w;
        const double r = variance_of(rw, all.wy - left.wy, all.wy2 - left.wy2);
        const double improvement = parent - (left.w / all.w * l + rw / all.w * r);
        if (improvement > best) {
            best = improvement;
            result = {true, boundary_threshold(x[j], x[j + 1]), improvement};
        }
    }
    return result;
}

// Ranks of one node's targets for mae: rank k's target and weight, the
// Fenwick tree of the whole node, and whether no two
// targets of the node tie (then every stable sort by target of any subset of
// the node lists it in rank order).
struct NodeRanks {
    const double* y;
    const double* w;
    const FenwickCell* full;
    bool distinct;
};

// The trees span ranks 1 .. cells-1, cells being twice the highest power of
// two not above n (ranks past n weigh nothing), so that a descent never has
// to test the bound and can run without branches.
inline std::int64_t fenwick_top(std::int64_t n) {
    std::int64_t top = 1;
    while (top * 2 <= n) top *= 2;
    return top;
}
inline std::int64_t fenwick_cells(std::int64_t n) { return 2 * fenwick_top(n); }

inline void fenwick_add(FenwickCell* tree, std::int64_t cells, std::uint32_t rank, double w, double ws) {
    for (std::int64_t k = static_cast<std::int64_t>(rank) + 1; k < cells; k += k & -k) {
        tree[k].w += w;
        tree[k].s += ws;
    }
}

inline void fenwick_build(const double* rank_y, const double* rank_w, std::int64_t n, FenwickCell* tree) {
    const std::int64_t cells = fenwick_cells(n);
    tree[0] = {0.0, 0.0};
    for (std::int64_t k = 1; k < cells; ++k)
        tree[k] = k <= n ? FenwickCell{rank_w[k - 1], rank_w[k - 1] * rank_y[k - 1]} : FenwickCell{0.0, 0.0};
    for (std::int64_t k = 1; k < cells; ++k) {
        const std::int64_t parent = k + (k & -k);
        if (parent < cells) {
            tree[parent].w += tree[k].w;
            tree[parent].s += tree[k].s;
        }
    }
}

// Sum of |y - m| w over the left side plus the same over the right side.
// Each side has total weight w and total weighted target s; its Fenwick cell
// k is left[k] for the left side and full[k] - left[k] for the right one. m is
// the target of the first rank at which the side's running weight reaches
// half its total. When it lands exactly on half, every point up to the next
// target minimises the sum, so the reference's midpoint gives the same
// value. Ranks below m contribute m*w - w*y, those above w*y - m*w, m's own
// rank nothing. The two descents are independent and run in one loop, so
// that their latencies overlap.
inline double both_deviations(const FenwickCell* left, const FenwickCell* full, std::int64_t n,
                              std::int64_t top, const double* rank_y, double lw, double ls, double rw,
                              double rs) {
    const double lhalf = lw * 0.5, rhalf = rw * 0.5;
    std::int64_t lpos = 0, rpos = 0;
    double lbw = 0.0, lbs = 0.0, rbw = 0.0, rbs = 0.0;
    for (std::int64_t step = top; step > 0; step >>= 1) {
        const std::int64_t ln = lpos + step, rn = rpos + step;
        const double lcw = left[ln].w, lcs = left[ln].s;
        const double rcw = full[rn].w - left[rn].w, rcs = full[rn].s - left[rn].s;
        const bool lt = lbw + lcw < lhalf;
        const bool rt = rbw + rcw < rhalf;
        lpos = lt ? ln : lpos;
        lbw = lt ? lbw + lcw : lbw;
        lbs = lt ? lbs + lcs : lbs;
        rpos = rt ? rn : rpos;
        rbw = rt ? rbw + rcw : rbw;
        rbs = rt ? rbs + rcs : rbs;
    }
    const double lm = rank_y[std::min(lpos, n - 1)], rm = rank_y[std::min(rpos, n - 1)];
    return (ls - 2.0 * lbs + lm * (2.0 * lbw - lw)) + (rs - 2.0 * rbs + rm * (2.0 * rbw - rw));
}

// The reference's improvement of the boundary after entry j, with its exact
// arithmetic: the sides in x order give lw and rw, and each side is scored by
// mae_impurity (or, when the node's targets are distinct, by the same steps
// on the side listed in rank order, which is what that sort produces).
double exact_mae_improvement(const NodeEntries& v, const NodeRanks& ranks, std::int64_t j,
                             double parent, Scratch& s) {
    const std::int64_t n = v.n;
    double lw = 0.0, rw = 0.0;
    for (std::int64_t i = 0; i <= j; ++i) lw += v.w[i];
    for (std::int64_t i = j + 1; i < n; ++i) rw += v.w[i];
    double l, r;
    s.side_l.clear();
    s.side_r.clear();
    if (ranks.distinct) {
        for (std::int64_t k = 0; k < n; ++k)
            (s.pos_of_rank[k] <= j ? s.side_l : s.side_r).push_back({ranks.y[k], ranks.w[k]});
        l = mae_of_sorted(s.side_l);
        r = mae_of_sorted(s.side_r);
    } else {
        for (std::int64_t i = 0; i < n; ++i) (i <= j ? s.side_l : s.side_r).push_back({v.y[i], v.w[i]});
        l = mae_impurity(s.side_l);
        r = mae_impurity(s.side_r);
    }
    return parent - (rw / (rw + lw) * r + lw / (rw + lw) * l);
}

SplitCandidate scan_mae(const NodeEntries& v, const NodeRanks& ranks, std::int32_t msl, bool screen,
                        Scratch& s) {
    const std::int64_t n = v.n;
    if (v.x[0] == v.x[n - 1]) return {};
    const BoundaryRange range = boundary_range(n, msl);
    if (range.lo > range.hi) return {};

    double parent;
    if (ranks.distinct) {
        s.pos_of_rank.resize(static_cast<std::size_t>(n));
        for (std::int64_t j = 0; j < n; ++j) s.pos_of_rank[v.aux[j]] = static_cast<std::uint32_t>(j);
        s.all.clear();
        for (std::int64_t k = 0; k < n; ++k) s.all.push_back({ranks.y[k], ranks.w[k]});
        parent = mae_of_sorted(s.all);
    } else {
        s.all.clear();
        for (std::int64_t j = 0; j < n; ++j) s.all.push_back({v.y[j], v.w[j]});
        parent = mae_impurity(s.all);
    }

    double total_w = 0.0, total_s = 0.0, ymax = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        total_w += v.w[j];
        total_s += v.w[j] * v.y[j];
        ymax = std::max(ymax, std::abs(v.y[j]));
    }
    const bool screening = screen && total_w > 0.0 && target_scale_ok(ymax);
    double cutoff = -kInf;
    if (screening) {
        const std::int64_t cells = fenwick_cells(n);
        s.fenwick.assign(static_cast<std::size_t>(cells), FenwickCell{0.0, 0.0});
        FenwickCell* left = s.fenwick.data();
        const std::int64_t top = fenwick_top(n);
        const double light = light_side(n, total_w);
        double lw = 0.0, ls = 0.0, qmax = -kInf;
        for (std::int64_t j = 0; j <= range.hi; ++j) {
            const double w = v.w[j], ws = v.w[j] * v.y[j];
            const std::uint32_t k = v.aux[j];
            fenwick_add(left, cells, k, w, ws);
            lw += w;
            ls += ws;
            if (j < range.lo) continue;
            if (!boundary_ok(v.x[j], v.x[j + 1])) {
                s.q[j] = -kInf;  // no boundary here
                continue;
            }
            const double rw = total_w - lw;
            double q = kNaN;
            if (lw >= light && rw >= light) {
                q = -both_deviations(left, ranks.full, n, top, ranks.y, lw, ls, rw, total_s - ls);
                if (q > qmax) qmax = q;
            }
            s.q[j] = q;
        }
        cutoff = qmax - screen_tolerance(n, ymax, total_w);
    }

    double best = -kInf;
    SplitCandidate result;
    for (std::int64_t j = range.lo; j <= range.hi; ++j) {
        if (!survives(screening, s.q.data(), cutoff, v.x, j)) continue;
        const double improvement = exact_mae_improvement(v, ranks, j, parent, s);
        if (improvement > best) {
            best = improvement;
            result = {true, boundary_threshold(v.x[j], v.x[j + 1]), improvement};
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// The search state of one fit.

class PresortedSearch {
public:
    LevelSplit find(const QMVModel& model, const MatrixView& X, const VectorView& y,
                    const VectorView* sample_weight, const std::vector<Node*>& expandable);

private:
    enum class Routing { ok, stale, reference };

    bool same_data(const QMVModel& model, const MatrixView& X, const VectorView& y,
                   const VectorView* sample_weight) const;
    void bind(const QMVModel& model, const MatrixView& X, const VectorView& y,
              const VectorView* sample_weight);
    void presort();
    void prepare_classes(const std::vector<double>& classes);
    void prepare_target_order();
    Routing route(const std::vector<Node*>& expandable, std::int32_t min_samples_split);
    void local_classes(const std::vector<Node*>& expandable);
    void target_ranks();
    template <bool NeedY, bool NeedW, bool NeedAux, bool TwoClass = false>
    void gather(std::uint64_t feature);

    // Identity of the data this state was built for.
    MatrixView X_{};
    const double* y_data_ = nullptr;
    const double* w_data_ = nullptr;
    bool has_weights_ = false;
    std::uint64_t n_ = 0, d_ = 0;

    // Per row: the slot of its node at this depth (-1: none) and the
    // node-local class id or target rank, side by side because the gather
    // reads them together at random; target and weight (weights only when
    // given; ones_ stands in for them otherwise).
    struct Place {
        std::int32_t slot;
        std::uint32_t aux;
    };
    std::vector<Place> place_;
    // The same with the target alongside, rebuilt at every depth for the
    // criteria that read targets: one random access per entry instead of two.
    struct TargetPlace {
        double y;
        std::int32_t slot;
        std::uint32_t aux;
    };
    std::vector<TargetPlace> target_place_;
    std::vector<double> y_, w_, ones_;
    bool screen_ok_ = false;  // every weight passes weight_scale_ok

    // Presorted columns: column f at offset f*n_, its first m_ entries hold the
    // rows still in play (those of the last depth's searched nodes).
    bool presorted_ = false;
    std::vector<double> values_;
    std::vector<std::uint32_t> order_;
    std::uint64_t m_ = 0;
    std::vector<std::uint8_t> in_play_;

    // Dense class ids (class criteria) and the rows in target order (mae).
    bool classes_ready_ = false, nan_target_ = false;
    std::vector<std::uint32_t> class_of_;
    std::uint32_t n_classes_ = 0;
    std::vector<std::uint32_t> stamp_, local_;
    std::uint32_t epoch_ = 0;
    bool target_order_ready_ = false;
    std::vector<std::uint32_t> target_order_;

    // Per node of the current depth.
    std::vector<std::uint64_t> off_, count_, cursor_;
    std::vector<std::uint32_t> n_local_;
    bool two_class_ = false;                 // every searched node holds two classes
    std::vector<std::uint32_t> first_class_;  // class of each node's first entry
    std::vector<double> two_class_totals_;   // both group weights of each node
    std::vector<std::uint8_t> distinct_;
    std::uint64_t total_ = 0;

    // Entries of the current feature, grouped by node.
    std::vector<double> ex_, ey_, ew_;
    std::vector<std::uint32_t> eaux_;
    std::vector<double> rank_y_, rank_w_;
    std::vector<FenwickCell> full_;        // every node's tree, fenwick_cells(count) cells
    std::vector<std::uint64_t> full_off_;  // where node s's tree starts in full_
    Scratch scratch_;
    RadixSorter sorter_;
};

bool PresortedSearch::same_data(const QMVModel& model, const MatrixView& X, const VectorView& y,
                                const VectorView* sample_weight) const {
    return n_ > 0 && X.data == X_.data && X.rows == X_.rows && X.cols == X_.cols &&
           X.row_major == X_.row_major && y.data == y_data_ && model.n_features == d_ &&
           (sample_weight != nullptr) == has_weights_ && (!sample_weight || sample_weight->data == w_data_);
}

void PresortedSearch::bind(const QMVModel& model, const MatrixView& X, const VectorView& y,
                           const VectorView* sample_weight) {
    X_ = X;
    y_data_ = y.data;
    has_weights_ = sample_weight != nullptr;
    w_data_ = sample_weight ? sample_weight->data : nullptr;
    n_ = X.rows;
    d_ = model.n_features;
    place_.assign(n_, Place{-1, 0});
    y_.assign(y.data, y.data + n_);
    screen_ok_ = true;
    w_.clear();
    if (sample_weight) {
        w_.assign(sample_weight->data, sample_weight->data + n_);
        for (double w : w_)
            if (!weight_scale_ok(w)) screen_ok_ = false;
    }
    presorted_ = classes_ready_ = target_order_ready_ = false;
}

void PresortedSearch::presort() {
    values_.resize(n_ * d_);
    order_.resize(n_ * d_);
    // Column-wise copy first, so each column's keys are read contiguously.
    for (std::uint64_t r = 0; r < n_; ++r)
        for (std::uint64_t f = 0; f < d_; ++f) values_[f * n_ + r] = X_(r, f);
    std::vector<std::uint64_t> keys(n_);
    std::vector<double> column(n_);
    for (std::uint64_t f = 0; f < d_; ++f) {
        double* vals = values_.data() + f * n_;
        std::uint32_t* order = order_.data() + f * n_;
        for (std::uint64_t r = 0; r < n_; ++r) keys[r] = order_key(vals[r]);
        sorter_.sort(keys.data(), n_, order);
        std::copy(vals, vals + n_, column.begin());
        for (std::uint64_t p = 0; p < n_; ++p) vals[p] = column[order[p]];
    }
    m_ = n_;
    in_play_.assign(n_, 1);
    presorted_ = true;
}

void PresortedSearch::prepare_classes(const std::vector<double>& classes) {
    classes_ready_ = true;
    nan_target_ = false;
    for (std::uint64_t r = 0; r < n_; ++r)
        if (std::isnan(y_[r])) nan_target_ = true;
    if (nan_target_) return;
    stamp_.assign(std::max<std::size_t>(classes.size(), n_), 0);
    epoch_ = 0;

    // A classification model already knows its sorted distinct labels.
    class_of_.resize(n_);
    bool all_found = !classes.empty();
    for (std::uint64_t r = 0; r < n_ && all_found; ++r) {
        const auto it = std::lower_bound(classes.begin(), classes.end(), y_[r], nan_last_less);
        all_found = it != classes.end() && *it == y_[r];
        if (all_found) class_of_[r] = static_cast<std::uint32_t>(it - classes.begin());
    }
    if (all_found) {
        n_classes_ = static_cast<std::uint32_t>(classes.size());
        local_.assign(n_classes_, 0);
        return;
    }

    std::vector<std::uint64_t> keys(n_);
    for (std::uint64_t r = 0; r < n_; ++r) keys[r] = order_key(y_[r]);
    std::vector<std::uint32_t> order(n_);
    sorter_.sort(keys.data(), n_, order.data());
    class_of_.resize(n_);
    n_classes_ = 0;
    for (std::uint64_t p = 0; p < n_; ++p) {
        if (p > 0 && keys[order[p]] != keys[order[p - 1]]) ++n_classes_;
        class_of_[order[p]] = n_classes_;
    }
    if (n_ > 0) ++n_classes_;
    local_.assign(n_classes_, 0);
}

void PresortedSearch::prepare_target_order() {
    target_order_ready_ = true;
    std::vector<std::uint64_t> keys(n_);
    for (std::uint64_t r = 0; r < n_; ++r) keys[r] = order_key(y_[r]);
    target_order_.resize(n_);
    sorter_.sort(keys.data(), n_, target_order_.data());
}

PresortedSearch::Routing PresortedSearch::route(const std::vector<Node*>& expandable,
                                                std::int32_t min_samples_split) {
    for (Place& pl : place_) pl.slot = -1;
    const std::size_t k = expandable.size();
    off_.assign(k, 0);
    count_.assign(k, 0);
    total_ = 0;
    bool stale = false;
    for (std::size_t s = 0; s < k; ++s) {
        const IndexList& rows = expandable[s]->indices;
        off_[s] = total_;
        if (rows.empty() || static_cast<std::int64_t>(rows.size()) < min_samples_split) continue;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::uint32_t r = rows[i];
            if (r >= n_) throw std::out_of_range("a node holds a row outside the training matrix");
            // Row lists out of order, or shared between nodes: the presorted
            // order would not be the reference's working list.
            if (i > 0 && r <= rows[i - 1]) return Routing::reference;
            if (place_[r].slot != -1) return Routing::reference;
            place_[r].slot = static_cast<std::int32_t>(s);
            if (!in_play_[r]) stale = true;
        }
        count_[s] = rows.size();
        total_ += rows.size();
    }
    return stale ? Routing::stale : Routing::ok;
}

void PresortedSearch::local_classes(const std::vector<Node*>& expandable) {
    n_local_.assign(expandable.size(), 0);
    for (std::size_t s = 0; s < expandable.size(); ++s) {
        if (count_[s] == 0) continue;
        if (++epoch_ == 0) {  // wrapped: forget every stamp
            std::fill(stamp_.begin(), stamp_.end(), 0);
            epoch_ = 1;
        }
        std::uint32_t next = 0;
        for (std::uint32_t r : expandable[s]->indices) {
            const std::uint32_t c = class_of_[r];
            if (stamp_[c] != epoch_) {
                stamp_[c] = epoch_;
                local_[c] = next++;
            }
            place_[r].aux = local_[c];
        }
        n_local_[s] = next;
    }
}

void PresortedSearch::target_ranks() {
    rank_y_.resize(total_);
    rank_w_.resize(total_);
    cursor_ = off_;
    for (std::uint32_t r : target_order_) {
        Place& pl = place_[r];
        if (pl.slot < 0) continue;
        const std::uint64_t pos = cursor_[pl.slot]++;
        pl.aux = static_cast<std::uint32_t>(pos - off_[pl.slot]);
        rank_y_[pos] = y_[r];
        rank_w_[pos] = w_.empty() ? 1.0 : w_[r];
    }
    full_off_.assign(off_.size(), 0);
    std::uint64_t cells = 0;
    for (std::size_t s = 0; s < off_.size(); ++s) {
        full_off_[s] = cells;
        cells += static_cast<std::uint64_t>(fenwick_cells(static_cast<std::int64_t>(count_[s])));
    }
    full_.resize(cells);
    for (std::size_t s = 0; s < off_.size(); ++s)
        fenwick_build(rank_y_.data() + off_[s], rank_w_.data() + off_[s],
                      static_cast<std::int64_t>(count_[s]), full_.data() + full_off_[s]);
    distinct_.assign(off_.size(), 1);
    for (std::size_t s = 0; s < off_.size(); ++s)
        for (std::uint64_t p = off_[s] + 1; p < off_[s] + count_[s]; ++p)
            if (!(rank_y_[p - 1] < rank_y_[p])) {  // a tie, or a NaN
                distinct_[s] = 0;
                break;
            }
}

// Hands every node its entries of `feature` in sorted order (only the fields
// the criterion reads) and, when rows left play at this depth, drops them from
// the column.
// With TwoClass (every node holds exactly two classes) the entries get their
// group number instead of their class, group 0 being the class of the node's
// first entry, and the group weights are summed on the way, each in sorted
// order from -0.0 (x + -0.0 is x, so the first addition gives the first
// weight's own bits, as the reference's assignment does).
template <bool NeedY, bool NeedW, bool NeedAux, bool TwoClass>
void PresortedSearch::gather(std::uint64_t feature) {
    // Local restrict-qualified pointers: the stores below cannot alias the
    // inputs, and the compiler need not reload the members after each one.
    std::uint32_t* __restrict order = order_.data() + feature * n_;
    double* __restrict vals = values_.data() + feature * n_;
    const Place* __restrict place = place_.data();
    const TargetPlace* __restrict target_place = target_place_.data();
    const double* __restrict w = w_.data();
    cursor_ = off_;
    std::uint64_t* __restrict cursor = cursor_.data();
    double* __restrict ex = ex_.data();
    double* __restrict ey = ey_.data();
    double* __restrict ew = ew_.data();
    std::uint32_t* __restrict eaux = eaux_.data();
    const std::uint64_t* __restrict off = off_.data();
    std::uint32_t* __restrict first_class = first_class_.data();
    double* __restrict totals = two_class_totals_.data();
    if constexpr (TwoClass) std::fill(two_class_totals_.begin(), two_class_totals_.end(), -0.0);
    const std::uint64_t m = m_;
    const bool compact = total_ != m;
    // The rows are visited in value order, i.e. at random: fetch ahead.
    constexpr std::uint64_t kAhead = 16;
    std::uint64_t kept = 0;
    for (std::uint64_t p = 0; p < m; ++p) {
        if (p + kAhead < m) {
            const std::uint32_t ahead = order[p + kAhead];
            if constexpr (NeedY)
                __builtin_prefetch(&target_place[ahead]);
            else
                __builtin_prefetch(&place[ahead]);
            if constexpr (NeedW) __builtin_prefetch(&w[ahead]);
        }
        const std::uint32_t r = order[p];
        double yr = 0.0;
        Place pl;
        if constexpr (NeedY) {
            const TargetPlace tp = target_place[r];
            yr = tp.y;
            pl = {tp.slot, tp.aux};
        } else {
            pl = place[r];
        }
        if (pl.slot < 0) continue;
        const double x = vals[p];
        if (compact) {
            order[kept] = r;
            vals[kept] = x;
            ++kept;
        }
        const std::uint64_t pos = cursor[pl.slot]++;
        ex[pos] = x;
        if constexpr (NeedY) ey[pos] = yr;
        if constexpr (NeedW) ew[pos] = w[r];
        if constexpr (TwoClass) {
            if (pos == off[pl.slot]) first_class[pl.slot] = pl.aux;
            const std::uint32_t g = pl.aux != first_class[pl.slot];
            eaux[pos] = g;
            totals[2 * static_cast<std::uint64_t>(pl.slot) + g] += NeedW ? ew[pos] : 1.0;
        } else if constexpr (NeedAux) {
            eaux[pos] = pl.aux;
        }
    }
}

LevelSplit PresortedSearch::find(const QMVModel& model, const MatrixView& X, const VectorView& y,
                                 const VectorView* sample_weight, const std::vector<Node*>& expandable) {
    const TreeParams& p = model.params;
    if (expandable.empty() || model.n_features == 0) return {};
    if (model.n_features > X.cols)
        throw std::invalid_argument("the model has more features than the training matrix has columns");
    if (y.size < X.rows || (sample_weight && sample_weight->size < X.rows))
        throw std::invalid_argument("targets or weights are shorter than the training matrix");

    const bool class_based = p.criterion == Criterion::gini || p.criterion == Criterion::entropy;
    const bool mae = !class_based && p.criterion != Criterion::mse;
    if (!same_data(model, X, y, sample_weight)) bind(model, X, y, sample_weight);
    if (class_based) {
        if (!classes_ready_) prepare_classes(model.classes_);
        // Every NaN target is a class of its own there; dense ids cannot say so.
        if (nan_target_) return find_level_split(model, X, y, sample_weight, expandable);
    }
    if (mae && !target_order_ready_) prepare_target_order();
    if (!presorted_) presort();

    const Routing routing = route(expandable, p.min_samples_split);
    if (routing == Routing::reference) return find_level_split(model, X, y, sample_weight, expandable);
    if (routing == Routing::stale) presort();  // rows dropped at an earlier depth are asked for again

    two_class_ = false;
    if (class_based) {
        local_classes(expandable);
        two_class_ = true;
        for (std::size_t s = 0; s < expandable.size(); ++s)
            if (count_[s] > 0 && n_local_[s] != 2) two_class_ = false;
        first_class_.assign(expandable.size(), 0);
        two_class_totals_.assign(2 * expandable.size(), -0.0);
    }
    if (mae) target_ranks();
    if (!class_based) {
        target_place_.resize(n_);
        for (std::uint64_t r = 0; r < n_; ++r) target_place_[r] = {y_[r], place_[r].slot, place_[r].aux};
    }

    const std::size_t k = expandable.size();
    const bool weighted = !w_.empty();
    ex_.resize(total_);
    if (!class_based) ey_.resize(total_);
    if (weighted) ew_.resize(total_);
    if (class_based || mae) eaux_.resize(total_);
    if (!weighted && ones_.size() < total_) ones_.assign(total_, 1.0);
    std::uint64_t largest = 0;
    for (std::size_t s = 0; s < k; ++s) largest = std::max(largest, count_[s]);
    scratch_.q.resize(largest);

    LevelSplit best;
    std::vector<double> thresholds(k), best_thresholds;
    std::vector<std::uint8_t> found(k), best_found;
    for (std::uint64_t f = 0; f < model.n_features; ++f) {
        if (class_based && two_class_)
            weighted ? gather<false, true, true, true>(f) : gather<false, false, true, true>(f);
        else if (class_based)
            weighted ? gather<false, true, true>(f) : gather<false, false, true>(f);
        else if (!mae)
            weighted ? gather<true, true, false>(f) : gather<true, false, false>(f);
        else
            weighted ? gather<true, true, true>(f) : gather<true, false, true>(f);
        double sum = 0.0;
        bool any = false;
        for (std::size_t s = 0; s < k; ++s) {
            found[s] = 0;
            if (count_[s] == 0) continue;
            const std::uint64_t o = off_[s];
            const NodeEntries v{ex_.data() + o, class_based ? nullptr : ey_.data() + o,
                                weighted ? ew_.data() + o : ones_.data(),
                                class_based || mae ? eaux_.data() + o : nullptr,
                                static_cast<std::int64_t>(count_[s])};
            SplitCandidate c;
            const double* totals = two_class_ ? two_class_totals_.data() + 2 * s : nullptr;
            if (class_based) {
                c = p.criterion == Criterion::entropy
                        ? scan_class<true>(v, n_local_[s], totals, p.min_samples_leaf, screen_ok_, scratch_)
                        : scan_class<false>(v, n_local_[s], totals, p.min_samples_leaf, screen_ok_, scratch_);
            } else if (!mae) {
                c = scan_mse(v, p.min_samples_leaf, screen_ok_, scratch_);
            } else {
                const NodeRanks ranks{rank_y_.data() + o, rank_w_.data() + o, full_.data() + full_off_[s],
                                      distinct_[s] != 0};
                c = scan_mae(v, ranks, p.min_samples_leaf, screen_ok_, scratch_);
            }
            if (!c.found) continue;
            sum += c.improvement;
            thresholds[s] = c.threshold;
            found[s] = 1;
            any = true;
        }
        if (any && sum > best.improvement) {
            best.improvement = sum;
            best.feature = static_cast<std::int32_t>(f);
            best_thresholds = thresholds;
            best_found = found;
        }
    }
    m_ = total_;
    for (std::uint64_t r = 0; r < n_; ++r) in_play_[r] = place_[r].slot >= 0;

    for (std::size_t s = 0; s < best_found.size(); ++s)
        if (best_found[s]) best.thresholds[expandable[s]] = best_thresholds[s];
    return best;
}

}  // namespace

LevelSplitFinder presorted_level_split_finder() {
    auto search = std::make_shared<PresortedSearch>();
    return [search](const QMVModel& model, const MatrixView& X, const VectorView& y,
                    const VectorView* sample_weight, const std::vector<Node*>& expandable) {
        return search->find(model, X, y, sample_weight, expandable);
    };
}

}  // namespace qmv
