// The weighted-median structure of the mae scan: a Fenwick tree over a
// node's target ranks holding summed weights and summed weighted targets.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qmv {

// One Fenwick tree node: a range of target ranks' summed weight and summed
// weight * target.
struct FenwickCell {
    double w;
    double s;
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

// Sum of |y - m| w over the left side and the same over the right side.
// Each side has total weight w and total weighted target s; its Fenwick cell
// k is left[k] for the left side and full[k] - left[k] for the right one. m is
// the target of the first rank at which the side's running weight reaches
// half its total. When it lands exactly on half, every point up to the next
// target minimises the sum, so the reference's midpoint gives the same
// value. Ranks below m contribute m*w - w*y, those above w*y - m*w, m's own
// rank nothing. The two descents are independent and run in one loop, so
// that their latencies overlap. both_deviations is their sum.
struct SideDeviations {
    double left, right;
};
inline SideDeviations side_deviations(const FenwickCell* left, const FenwickCell* full, std::int64_t n,
                                      std::int64_t top, const double* rank_y, double lw, double ls,
                                      double rw, double rs) {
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
    return {ls - 2.0 * lbs + lm * (2.0 * lbw - lw), rs - 2.0 * rbs + rm * (2.0 * rbw - rw)};
}

inline double both_deviations(const FenwickCell* left, const FenwickCell* full, std::int64_t n,
                              std::int64_t top, const double* rank_y, double lw, double ls, double rw,
                              double rs) {
    const SideDeviations d = side_deviations(left, full, n, top, rank_y, lw, ls, rw, rs);
    return d.left + d.right;
}

}  // namespace qmv
