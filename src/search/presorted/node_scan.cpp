#include "search/presorted/node_scan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace qmv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A boundary between sorted neighbours lo, hi can be a threshold: lo is a
// number (a NaN sorts last, so everything after it is NaN too) and differs
// from hi (a NaN hi counts as different).
inline bool boundary_ok(double lo, double hi) { return !std::isnan(lo) && lo != hi; }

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

// The scans below run a cheap screening pass over all boundaries and then
// score only the survivors exactly. The exact running state at a survivor is
// rebuilt from the last checkpoint of the screening pass (taken every
// kCheckpointStep entries, from the very same additions) by replaying the
// entries since, so it has the bits a full left-to-right pass would have.
constexpr std::int64_t kCheckpointStep = 64;
constexpr std::size_t kMaxCheckpointGroups = 64;  // beyond, replay from the start

// A keeper's list is pruned first at kFirstPrune boundaries, and held to
// kMaxKept.
constexpr std::size_t kFirstPrune = 256;
constexpr std::size_t kMaxKept = std::size_t{1} << 14;

// The boundaries a screen keeps as it goes: every one whose screen value is
// within `tolerance` of the best value so far, or has no value (NaN), which
// is a superset of those within it of the final best. Those are the ones
// that pass cutoff() once every boundary has been offered.
//
// Where the screen values are flat (a feature that tells little), most
// boundaries stay within reach for long stretches. The list is bounded: once
// it would outgrow kMaxKept, the keeper keeps only the best value, and the
// scan runs its screen a second time, scoring the boundaries that pass the
// cutoff as it meets them (see run_screen).
class ScreenKeeper {
public:
    ScreenKeeper(std::vector<ScreenedBoundary>& kept, double tolerance) : kept_(kept), tolerance_(tolerance) {
        kept_.clear();
    }
    void offer(std::int64_t j, double q) {
        qmax_ = q > qmax_ ? q : qmax_;
        if (overflowed_ || q < qmax_ - tolerance_) return;
        kept_.push_back({j, q});
        if (kept_.size() >= prune_at_) {
            // Drop those already out of reach, so that the list stays short.
            const double c = cutoff();
            kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const ScreenedBoundary& b) { return b.q < c; }),
                        kept_.end());
            if (2 * kept_.size() > kMaxKept) {
                overflowed_ = true;
                kept_.clear();
                return;
            }
            prune_at_ = std::max(kFirstPrune, 2 * kept_.size());
        }
    }
    double cutoff() const { return qmax_ - tolerance_; }
    bool overflowed() const { return overflowed_; }
    const std::vector<ScreenedBoundary>& kept() const { return kept_; }

private:
    std::vector<ScreenedBoundary>& kept_;
    double tolerance_;
    double qmax_ = -kInf;
    std::size_t prune_at_ = kFirstPrune;
    bool overflowed_ = false;
};

// Runs `screen(visit)`, a pass that calls visit(j, q) for every screened
// boundary j with its value q, and then `score(j)` for every boundary that
// passes the final cutoff, in ascending j: from the keeper's list, or, when
// that overflowed, by running the same pass again (the same additions give
// the same values).
template <class Screen, class Score>
void run_screen(ScreenKeeper& keeper, Screen&& screen, Score&& score) {
    screen([&](std::int64_t j, double q) { keeper.offer(j, q); });
    const double cutoff = keeper.cutoff();
    if (!keeper.overflowed()) {
        for (const ScreenedBoundary& b : keeper.kept())
            if (!(b.q < cutoff)) score(b.j);
        return;
    }
    screen([&](std::int64_t j, double q) {
        if (!(q < cutoff)) score(j);
    });
}
}  // namespace

template <bool Entropy>
SplitCandidate scan_class(const NodeEntries& v, std::uint32_t n_local, const double* two_class_totals,
                          const SplitLimits& limits, bool screen, ScanScratch& s) {
    const std::int64_t n = v.n;
    if (v.x[0] == v.x[n - 1]) return {};
    const BoundaryRange range{limits.lo, limits.hi};
    if (range.lo > range.hi) return {};
    const double* __restrict x = v.x;
    const double* __restrict wt = v.w;

    // Groups numbered in the order their first entry is met in sorted order.
    if (n_local != 2) s.gmap.assign(n_local, kNone);
    if (!two_class_totals) s.grp.resize(static_cast<std::size_t>(n));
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
    // Boundaries picked out one by one (a monotonic column) are scored as
    // they come.
    const bool screening = screen && !Entropy && total > 0.0 && !limits.allowed;
    const bool checkpoints = screening && groups <= kMaxCheckpointGroups;
    const std::size_t stride = 2 * groups + 2;
    if (checkpoints) s.checkpoint.resize(static_cast<std::size_t>(range.hi / kCheckpointStep + 1) * stride);
    const auto screen_pass = [&](auto&& visit) {
        const double light = light_side(n, total);
        double* __restrict ck = s.checkpoint.data();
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
                if (!boundary_ok(x[j], x[j + 1])) continue;
                double qj = kNaN;
                if (lt >= light && rt >= light) {
                    qj = ((l0 * l0 + l1 * l1) * rt + (r0 * r0 + r1 * r1) * lt) / (lt * rt);
                }
                visit(j, qj);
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
                if (!boundary_ok(x[j], x[j + 1])) continue;
                double qj = kNaN;
                if (lt >= light && rt >= light) {
                    double sl = 0.0, sr = 0.0;
                    for (std::size_t k = 0; k < groups; ++k) {
                        sl += l[k] * l[k];
                        sr += r[k] * r[k];
                    }
                    qj = (sl * rt + sr * lt) / (lt * rt);
                }
                visit(j, qj);
            }
        }
    };

    // Exact scoring, as the reference does it, of every boundary the screen
    // keeps (all of them without a screen).
    s.left.assign(groups, 0.0);
    double* left = s.left.data();
    double* right = s.right.data();
    double left_total = 0.0, right_total = total;
    std::int64_t done = 0;  // entries 0 .. done-1 are on the left
    double best = -kInf;
    SplitCandidate result;
    const auto score = [&](std::int64_t j) {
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
    };
    if (screening) {
        ScreenKeeper keeper(s.kept, screen_tolerance(n, 1.0, total));
        run_screen(keeper, screen_pass, score);
    } else {
        for (std::int64_t j = range.lo; j <= range.hi; ++j)
            if (boundary_ok(x[j], x[j + 1]) && limits.allows(j)) score(j);
    }
    return result;
}

namespace {

// The mse scan in one pass: the running sums, the checkpoints and the screen
// of each boundary against the node's sums (see ScreenKeeper); then the
// boundaries that survive the final cutoff are scored exactly. The node's
// sums come from another order of addition than this
// scan's: each differs from this scan's totals by at most about n * eps of
// W * max|y| (the weights are non-negative, as screening requires), which
// moves a screen value by a few n * eps * max|y|^2 * W. Doubling the light
// side and the tolerance covers that on top of the screen's own rounding.
// With Unit every weight is 1.0 and is not read: w * y is y and w * (y * y)
// is y * y exactly, so the sums have the same bits.
template <bool Unit>
SplitCandidate scan_mse_one_pass(const NodeEntries& v, const NodeSums& sums, BoundaryRange range,
                                 ScanScratch& s) {
    const std::int64_t n = v.n;
    const double* __restrict x = v.x;
    const double* __restrict yv = v.y;
    const double* __restrict wt = v.w;
    const double light = 2.0 * light_side(n, sums.w);
    const double tolerance = 2.0 * screen_tolerance(n, sums.ymax * sums.ymax, sums.w);
    s.checkpoint.resize(static_cast<std::size_t>(range.hi / kCheckpointStep + 1) * 3);
    double* __restrict ck = s.checkpoint.data();
    RegressionSums all;
    double parent = 0.0;
    const auto screen_pass = [&](auto&& visit) {
        RegressionSums left;
        for (std::int64_t j = 0; j < n; ++j) {
            if (j % kCheckpointStep == 0 && j <= range.hi) {
                double* c = ck + static_cast<std::size_t>(j / kCheckpointStep) * 3;
                c[0] = left.w, c[1] = left.wy, c[2] = left.wy2;
            }
            left.add(yv[j], Unit ? 1.0 : wt[j]);
            if (j < range.lo || j > range.hi || !boundary_ok(x[j], x[j + 1])) continue;
            const double rw = sums.w - left.w;
            double qj = kNaN;
            if (left.w >= light && rw >= light) {
                const double ra = sums.wy - left.wy;
                qj = (left.wy * left.wy * rw + ra * ra * left.w) / (left.w * rw);
            }
            visit(j, qj);
        }
        // Every entry added in order: the node's totals as the exhaustive
        // scan forms them.
        all = left;
        parent = weighted_variance(all.w, all.wy, all.wy2);
    };
    RegressionSums side;
    std::int64_t done = 0;  // entries 0 .. done-1 are on the left
    double best = -kInf;
    SplitCandidate result;
    const auto score = [&](std::int64_t j) {
        if ((j / kCheckpointStep) * kCheckpointStep > done) {
            const std::int64_t c = j / kCheckpointStep;
            const double* cp = s.checkpoint.data() + static_cast<std::size_t>(c) * 3;
            side.w = cp[0], side.wy = cp[1], side.wy2 = cp[2];
            done = c * kCheckpointStep;
        }
        for (; done <= j; ++done) side.add(yv[done], Unit ? 1.0 : wt[done]);
        const double l = weighted_variance(side.w, side.wy, side.wy2);
        const double rw = all.w - side.w;
        const double r = weighted_variance(rw, all.wy - side.wy, all.wy2 - side.wy2);
        const double improvement = parent - (side.w / all.w * l + rw / all.w * r);
        if (improvement > best) {
            best = improvement;
            result = {true, boundary_threshold(x[j], x[j + 1]), improvement};
        }
    };
    ScreenKeeper keeper(s.kept, tolerance);
    run_screen(keeper, screen_pass, score);
    return result;
}

}  // namespace

SplitCandidate scan_mse(const NodeEntries& v, const NodeSums* sums, const SplitLimits& limits, bool screen,
                        ScanScratch& s) {
    const std::int64_t n = v.n;
    if (v.x[0] == v.x[n - 1]) return {};
    const BoundaryRange range{limits.lo, limits.hi};
    if (range.lo > range.hi) return {};
    // Screens need the node's sums, targets and weights of moderate size;
    // the weights are then non-negative, so the sums' weight is positive
    // exactly when the scan's own is.
    if (screen && sums && sums->w > 0.0 && target_scale_ok(sums->ymax) && !limits.allowed)
        return v.unit_weights ? scan_mse_one_pass<true>(v, *sums, range, s)
                              : scan_mse_one_pass<false>(v, *sums, range, s);

    // Every boundary scored exactly.
    const double* __restrict x = v.x;
    const double* __restrict yv = v.y;
    const double* __restrict wt = v.w;
    RegressionSums all;
    for (std::int64_t j = 0; j < n; ++j) all.add(yv[j], wt[j]);
    const double parent = weighted_variance(all.w, all.wy, all.wy2);
    RegressionSums left;
    std::int64_t done = 0;  // entries 0 .. done-1 are on the left
    double best = -kInf;
    SplitCandidate result;
    for (std::int64_t j = range.lo; j <= range.hi; ++j) {
        if (!boundary_ok(x[j], x[j + 1]) || !limits.allows(j)) continue;
        for (; done <= j; ++done) left.add(yv[done], wt[done]);
        const double l = weighted_variance(left.w, left.wy, left.wy2);
        const double rw = all.w - left.w;
        const double r = weighted_variance(rw, all.wy - left.wy, all.wy2 - left.wy2);
        const double improvement = parent - (left.w / all.w * l + rw / all.w * r);
        if (improvement > best) {
            best = improvement;
            result = {true, boundary_threshold(x[j], x[j + 1]), improvement};
        }
    }
    return result;
}

void StreamedMseScan::start(const NodeSums* sums, std::int64_t n, std::int32_t msl, bool screen,
                            std::vector<KeptBoundary>& kept) {
    kept_ = &kept;
    kept.clear();
    left_ = RegressionSums{};
    count_ = 0;
    active_ = false;
    needs_entries_ = false;
    overflowed_ = false;
    const BoundaryRange range = boundary_range(n, msl);
    lo_ = range.lo;
    hi_ = -1;  // no boundary offered
    if (range.lo > range.hi) return;
    // The conditions of scan_mse's screened pass; without them it scores
    // every boundary exactly against totals the stream has only at its end.
    if (!(screen && sums && sums->w > 0.0 && target_scale_ok(sums->ymax))) {
        needs_entries_ = true;
        return;
    }
    hi_ = range.hi;
    active_ = true;
    sums_w_ = sums->w;
    sums_wy_ = sums->wy;
    light_ = 2.0 * light_side(n, sums->w);
    tolerance_ = 2.0 * screen_tolerance(n, sums->ymax * sums->ymax, sums->w);
    qmax_ = -kInf;
    prune_at_ = kFirstPrune;
}

void StreamedMseScan::prune() {
    const double c = qmax_ - tolerance_;
    std::vector<KeptBoundary>& kept = *kept_;
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const KeptBoundary& b) { return b.q < c; }),
               kept.end());
    if (2 * kept.size() > kMaxKept) {
        overflowed_ = true;
        kept.clear();
        return;
    }
    prune_at_ = std::max(kFirstPrune, 2 * kept.size());
}

// The reference's exact score of a boundary, from the left side's sums.
void StreamedMseScan::score(const RegressionSums& side, double lo, double hi) {
    const double l = weighted_variance(side.w, side.wy, side.wy2);
    const double rw = all_.w - side.w;
    const double r = weighted_variance(rw, all_.wy - side.wy, all_.wy2 - side.wy2);
    const double improvement = parent_ - (side.w / all_.w * l + rw / all_.w * r);
    if (improvement > best_) {
        best_ = improvement;
        result_ = {true, boundary_threshold(lo, hi), improvement};
    }
}

SplitCandidate StreamedMseScan::finish() {
    result_ = {};
    if (!active_ || needs_entries_ || first_ == last_) {
        overflowed_ = false;
        return {};
    }
    // Every entry added in order: the node's totals as the exhaustive scan
    // forms them.
    all_ = left_;
    parent_ = weighted_variance(all_.w, all_.wy, all_.wy2);
    cutoff_ = qmax_ - tolerance_;
    best_ = -kInf;
    if (overflowed_) return {};
    for (const KeptBoundary& b : *kept_)
        if (!(b.q < cutoff_)) score(b.left, b.lo, b.hi);
    return result_;
}

void StreamedMseScan::restart() {
    left_ = RegressionSums{};
    count_ = 0;
}

template <bool Entropy>
void StreamedTwoClassScan<Entropy>::start(std::int64_t n, const double* count, std::int32_t msl, bool screen) {
    count_of_ = count;
    count_ = 0;
    result_ = {};
    best_ = -kInf;
    qmax_ = -kInf;
    const BoundaryRange range = boundary_range(n, msl);
    lo_ = range.lo;
    hi_ = range.hi;  // empty when lo_ > hi_
    l_[0] = l_[1] = lt_ = 0.0;
    total_ = 0.0 + count[0] + count[1];
    screening_ = screen && !Entropy && total_ > 0.0;
    light_ = light_side(n, total_);
    tolerance_ = screen_tolerance(n, 1.0, total_);
}

// The node's totals, once its first entry has told which class is group 0.
template <bool Entropy>
void StreamedTwoClassScan<Entropy>::begin(std::uint32_t c) {
    group0_ = c;
    r_[0] = count_of_[c];
    r_[1] = count_of_[1 - c];
    rt_ = total_;
    parent_ = Entropy ? entropy_of(r_, 2, total_) : gini_of(r_, 2, total_);
}

template <bool Entropy>
void StreamedTwoClassScan<Entropy>::offer(double hi) {
    if (screening_) {
        double q = kNaN;
        if (lt_ >= light_ && rt_ >= light_)
            q = ((l_[0] * l_[0] + l_[1] * l_[1]) * rt_ + (r_[0] * r_[0] + r_[1] * r_[1]) * lt_) / (lt_ * rt_);
        qmax_ = q > qmax_ ? q : qmax_;
        if (q < qmax_ - tolerance_) return;
    }
    const auto impurity = [](const double* c, double t) { return Entropy ? entropy_of(c, 2, t) : gini_of(c, 2, t); };
    const double lq = impurity(l_, lt_);
    const double rq = impurity(r_, rt_);
    const double improvement = parent_ - (rt_ / total_ * rq + lt_ / total_ * lq);
    if (improvement > best_) {
        best_ = improvement;
        result_ = {true, boundary_threshold(last_, hi), improvement};
    }
}

template class StreamedTwoClassScan<false>;
template class StreamedTwoClassScan<true>;

// The reference's improvement of the boundary after entry j, with its exact
// arithmetic: the sides in x order give lw and rw, and each side is scored by
// mae_impurity (or, when the node's targets are distinct, by the same steps
// on the side listed in rank order, which is what that sort produces).
static double exact_mae_improvement(const NodeEntries& v, const NodeRanks& ranks, std::int64_t j,
                                    double parent, ScanScratch& s) {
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

namespace {

// Bits after the binary point of a finite v: v * 2^bits is an integer.
int fractional_bits(double v) {
    if (v == 0.0) return 0;
    int e = 0;
    const double f = std::frexp(std::fabs(v), &e);  // |v| = f * 2^e, f in [0.5, 1)
    auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    int bits = 53 - e;  // |v| = m * 2^-bits
    while (bits > 0 && (m & 1) == 0) {
        m >>= 1;
        --bits;
    }
    return bits > 0 ? bits : 0;
}

}  // namespace

bool exact_mae_sums(const double* y, const double* w, std::int64_t n) {
    int a = 0, b = 0;
    double ymax = 0.0, total = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!(w[i] > 0.0) || !std::isfinite(w[i]) || !std::isfinite(y[i])) return false;
        a = std::max(a, fractional_bits(y[i]));
        b = std::max(b, fractional_bits(w[i]));
        ymax = std::max(ymax, std::fabs(y[i]));
        total += w[i];
    }
    if (a + b > 900) return false;
    // Every term is a multiple of 2^-(a+b+1): targets, medians halfway
    // between two targets, differences, weights and their products. No sum
    // is larger than (2 max|y| + 1) times the total weight.
    return std::ldexp((2.0 * ymax + 1.0) * total, a + b + 1) < 0x1p52;
}

SplitCandidate scan_mae(const NodeEntries& v, const NodeRanks& ranks, const SplitLimits& limits, bool screen,
                        ScanScratch& s) {
    const std::int64_t n = v.n;
    if (v.x[0] == v.x[n - 1]) return {};
    const BoundaryRange range{limits.lo, limits.hi};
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
    if (ranks.exact_sums) {
        // The sides' deviations from the Fenwick trees are exact, and so are
        // the reference's: every boundary is scored with its final
        // expression on the very same numbers, in O(log n).
        const std::int64_t cells = fenwick_cells(n);
        s.fenwick.assign(static_cast<std::size_t>(cells), FenwickCell{0.0, 0.0});
        FenwickCell* left = s.fenwick.data();
        const std::int64_t top = fenwick_top(n);
        double lw = 0.0, ls = 0.0, best = -kInf;
        SplitCandidate result;
        for (std::int64_t j = 0; j <= range.hi; ++j) {
            const double w = v.w[j], ws = v.w[j] * v.y[j];
            fenwick_add(left, cells, v.aux[j], w, ws);
            lw += w;
            ls += ws;
            if (j < range.lo || !boundary_ok(v.x[j], v.x[j + 1]) || !limits.allows(j)) continue;
            const double rw = total_w - lw;
            const SideDeviations dev =
                side_deviations(left, ranks.full, n, top, ranks.y, lw, ls, rw, total_s - ls);
            const double improvement = parent - (rw / (rw + lw) * (dev.right / rw) + lw / (rw + lw) * (dev.left / lw));
            if (improvement > best) {
                best = improvement;
                result = {true, boundary_threshold(v.x[j], v.x[j + 1]), improvement};
            }
        }
        return result;
    }

    const bool screening = screen && total_w > 0.0 && target_scale_ok(ymax) && !limits.allowed;
    const auto screen_pass = [&](auto&& visit) {
        const std::int64_t cells = fenwick_cells(n);
        s.fenwick.assign(static_cast<std::size_t>(cells), FenwickCell{0.0, 0.0});
        FenwickCell* left = s.fenwick.data();
        const std::int64_t top = fenwick_top(n);
        const double light = light_side(n, total_w);
        double lw = 0.0, ls = 0.0;
        for (std::int64_t j = 0; j <= range.hi; ++j) {
            const double w = v.w[j], ws = v.w[j] * v.y[j];
            const std::uint32_t k = v.aux[j];
            fenwick_add(left, cells, k, w, ws);
            lw += w;
            ls += ws;
            if (j < range.lo || !boundary_ok(v.x[j], v.x[j + 1])) continue;
            const double rw = total_w - lw;
            double q = kNaN;
            if (lw >= light && rw >= light)
                q = -both_deviations(left, ranks.full, n, top, ranks.y, lw, ls, rw, total_s - ls);
            visit(j, q);
        }
    };

    double best = -kInf;
    SplitCandidate result;
    const auto score = [&](std::int64_t j) {
        const double improvement = exact_mae_improvement(v, ranks, j, parent, s);
        if (improvement > best) {
            best = improvement;
            result = {true, boundary_threshold(v.x[j], v.x[j + 1]), improvement};
        }
    };
    if (screening) {
        ScreenKeeper keeper(s.kept, screen_tolerance(n, ymax, total_w));
        run_screen(keeper, screen_pass, score);
    } else {
        for (std::int64_t j = range.lo; j <= range.hi; ++j)
            if (boundary_ok(v.x[j], v.x[j + 1]) && limits.allows(j)) score(j);
    }
    return result;
}

template SplitCandidate scan_class<false>(const NodeEntries&, std::uint32_t, const double*, const SplitLimits&,
                                          bool, ScanScratch&);
template SplitCandidate scan_class<true>(const NodeEntries&, std::uint32_t, const double*, const SplitLimits&,
                                         bool, ScanScratch&);

}  // namespace qmv
