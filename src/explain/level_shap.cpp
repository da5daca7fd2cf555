// The level-wise walk: one depth-first pass over the nodes per batch of rows,
// the path's state kept per depth in a lane per row, the loops over the
// points of a rule of up to 8 points fixed at compile time.
#include "explain/level_shap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qmv {

namespace {

// Rows walked together, one lane each.
constexpr std::uint64_t R = kLevelLanes;

std::uint32_t rule_points(const ShapTree& t) { return std::max<std::uint32_t>(1, (t.path_features + 1) / 2); }

// Where each lane array of a batch's walk begins, in doubles.
struct LaneLayout {
    std::uint64_t left, passed, g, sums, taken, edges, kept, e, end;

    LaneLayout(std::uint64_t H, std::uint64_t m, std::uint64_t K) {
        const std::uint64_t km = K * m;
        left = H * R;
        passed = left + H * R;
        g = passed + (H + 1) * R;
        sums = g + (H + 1) * m * R;
        taken = sums + (H + 1) * km * R;
        edges = taken + (H + 1) * km * R;
        kept = edges + H * K * R;
        e = kept + m * R;
        end = e + R;
    }
};

}  // namespace

std::uint64_t level_walk_bytes(const ShapTree& t) {
    return LaneLayout(t.height, rule_points(t), t.width).end * sizeof(double);
}

void make_level_plan(const ShapTree& t, LevelPlan& plan) {
    if (!level_wise(t)) throw std::invalid_argument("the level-wise walk needs a level-wise tree");
    const std::uint32_t m = rule_points(t);
    plan.tree = &t;
    if (plan.points != m) {
        const QuadratureRule rule = gauss_legendre(m);
        plan.points = m;
        plan.s = rule.t;
        plan.one_minus_s.resize(m);
        plan.cold_weight.resize(m);
        for (std::uint32_t p = 0; p < m; ++p) {
            plan.one_minus_s[p] = 1.0 - rule.t[p];
            plan.cold_weight[p] = -rule.w[p] / plan.one_minus_s[p];
        }
        plan.weights = rule.w;
    }
    const std::uint32_t H = t.height;
    plan.previous.assign(H, -1);
    plan.takes_back.assign(H + 1, 0);
    std::int32_t widest = 0;
    for (const std::int32_t f : t.depth_feature) widest = std::max(widest, f + 1);
    std::vector<std::int32_t> last(static_cast<std::size_t>(widest), -1);  // by feature, its last depth so far
    for (std::uint32_t d = 0; d < H; ++d) {
        std::int32_t& before = last[static_cast<std::size_t>(t.depth_feature[d])];
        plan.previous[d] = before;
        if (before >= 0) plan.takes_back[static_cast<std::size_t>(before) + 1] = 1;
        before = static_cast<std::int32_t>(d);
    }
    const std::uint64_t n = t.node_count();
    plan.zero.assign(n, 1.0);
    plan.factors.assign(n * 3 * m, 0.0);
    const double* s = plan.s.data();
    const double* u = plan.one_minus_s.data();
    const double* w = plan.weights.data();
    std::vector<std::int32_t> above(H + 1, 0);  // the current path's node at each depth
    std::vector<double> ancestor(m);
    std::vector<std::pair<std::int32_t, std::uint32_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [i, depth] = stack.back();
        stack.pop_back();
        above[depth] = i;
        if (t.is_leaf(i)) continue;
        const auto node = static_cast<std::size_t>(i);
        const std::int32_t pd = plan.previous[depth];
        // The factor of the feature's element above, which entering a child replaces.
        double zero_above = 1.0;
        if (pd < 0) {
            std::fill(ancestor.begin(), ancestor.end(), 1.0);
        } else {
            zero_above = plan.zero[static_cast<std::size_t>(above[static_cast<std::size_t>(pd) + 1])];
            for (std::uint32_t p = 0; p < m; ++p) ancestor[p] = s[p] + u[p] * zero_above;
        }
        for (const std::int32_t child : {t.left[node], t.right[node]}) {
            const auto c = static_cast<std::size_t>(child);
            const double z = zero_above * t.fraction[c];
            plan.zero[c] = z;
            double* f = plan.factors.data() + c * 3 * m;
            for (std::uint32_t p = 0; p < m; ++p) {
                const double hot = s[p] + u[p] * z;
                f[p] = hot / ancestor[p];
                f[m + p] = u[p] * z / ancestor[p];
                f[2 * m + p] = w[p] * (1.0 - z) / hot;
            }
        }
        stack.push_back({t.right[node], depth + 1});
        stack.push_back({t.left[node], depth + 1});
    }
}

namespace {

// The lane loops, on arrays that never overlap. The lanes choose between
// factors by weights of 0 and 1, a product and sum that give the chosen
// factor exactly: o * a + (1 - o) * b is a when o is 1 and b when o is 0,
// whatever finite a and b are. M points, or m when M is 0.

// The path polynomial of a child: the parent's times, per lane, the factor
// of the side taken (o = 1) or of the other.
template <int M>
inline void enter(std::uint64_t m, double* __restrict gc, const double* __restrict gu, const double* __restrict o,
                  const double* __restrict on_side, const double* __restrict off_side) {
    if constexpr (M > 0) m = M;
    for (std::uint64_t p = 0; p < m; ++p)
        for (std::uint64_t r = 0; r < R; ++r)
            gc[p * R + r] = gu[p * R + r] * (o[r] * on_side[p] + (1.0 - o[r]) * off_side[p]);
}

// The same below a split of the feature above, which the lanes of `above`
// 0 failed: they keep that split's factor (1 - s) z, now times the share.
template <int M>
inline void enter_again(std::uint64_t m, double* __restrict gc, const double* __restrict gu,
                        const double* __restrict o, const double* __restrict above, const double* __restrict on_side,
                        const double* __restrict off_side, double share) {
    if constexpr (M > 0) m = M;
    for (std::uint64_t p = 0; p < m; ++p)
        for (std::uint64_t r = 0; r < R; ++r)
            gc[p * R + r] =
                gu[p * R + r] * (o[r] * on_side[p] + (above[r] - o[r]) * off_side[p] + (1.0 - above[r]) * share);
}

// An edge's contribution per lane: the sum over the points of its weights
// times `values` (m rows of lanes), the hot weights on the lanes that passed
// it (o = 1), the cold ones on the others.
template <int M>
inline void edge_sum(std::uint64_t m, double* __restrict e, const double* __restrict o,
                     const double* __restrict values, const double* __restrict hot, const double* __restrict cold) {
    if constexpr (M > 0) m = M;
    double passed[R] = {}, failed[R] = {};
    for (std::uint64_t p = 0; p < m; ++p)
        for (std::uint64_t r = 0; r < R; ++r) {
            passed[r] += hot[p] * values[p * R + r];
            failed[r] += cold[p] * values[p * R + r];
        }
    for (std::uint64_t r = 0; r < R; ++r) e[r] = o[r] * passed[r] + (1.0 - o[r]) * failed[r];
}

inline void add(std::uint64_t n, double* __restrict y, const double* __restrict x) {
    for (std::uint64_t j = 0; j < n; ++j) y[j] += x[j];
}

inline void add_scaled(std::uint64_t n, double* __restrict y, double a, const double* __restrict x) {
    for (std::uint64_t j = 0; j < n; ++j) y[j] += a * x[j];
}

inline void set_scaled(std::uint64_t n, double* __restrict y, double a, const double* __restrict x) {
    for (std::uint64_t j = 0; j < n; ++j) y[j] = a * x[j];
}

inline void difference(std::uint64_t n, double* __restrict y, const double* __restrict a, const double* __restrict b) {
    for (std::uint64_t j = 0; j < n; ++j) y[j] = a[j] - b[j];
}

// The side every lane takes at a split of threshold `cut`: 1.0 left, 0.0 right.
inline void decide(double* __restrict out, const double* __restrict x, double cut, bool nan_goes_left) {
    for (std::uint64_t r = 0; r < R; ++r) out[r] = x[r] <= cut ? 1.0 : 0.0;
    if (nan_goes_left)
        for (std::uint64_t r = 0; r < R; ++r) out[r] = x[r] != x[r] ? 1.0 : out[r];
}

// Rows [0, n) of at most R rows; the lanes past n repeat the last row
// and are not written out. M points, or plan.points when M is 0.
template <int M>
void walk_batch(const LevelPlan& plan, const double* rows, std::uint64_t n, std::uint64_t row_stride,
                double* phi, std::uint64_t phi_stride, std::uint64_t stride, LevelScratch& sc) {
    const ShapTree& t = *plan.tree;
    const std::uint64_t m = M > 0 ? static_cast<std::uint64_t>(M) : plan.points;
    const std::uint64_t K = t.width, H = t.height, km = K * m, mR = m * R, kmR = km * R;
    // Per depth, a lane per row: the depth's column, the side taken (1 for
    // left), whether the row passed every split of the node's feature
    // element (1) or not (0), the path polynomial at each point, the sums
    // of leaves' values times their polynomials below the node and those
    // taken back out, and the edges' contributions to the depth's feature.
    const LaneLayout at(H, m, K);
    sc.lanes.resize(at.end);
    sc.node.resize(H + 1);
    sc.side.resize(H + 1);
    double* const lanes = sc.lanes.data();
    double* const xd = lanes;
    double* const left = lanes + at.left;
    double* const passed = lanes + at.passed;
    double* const g = lanes + at.g;
    double* const sums = lanes + at.sums;
    double* const taken = lanes + at.taken;
    double* const edges = lanes + at.edges;
    double* const kept = lanes + at.kept;
    double* const e = lanes + at.e;
    std::int32_t* const node = sc.node.data();
    std::uint8_t* const side = sc.side.data();

    const std::int32_t* const L = t.left.data();
    const std::int32_t* const Rt = t.right.data();
    const double* const threshold = t.threshold.data();
    const std::uint8_t* const nan_left = t.nan_left.data();
    const double* const fraction = t.fraction.data();
    const double* const values = t.value.data();
    const double* const factors = plan.factors.data();
    const double* const cold_weight = plan.cold_weight.data();
    const std::int32_t* const previous = plan.previous.data();
    const std::uint8_t* const takes_back = plan.takes_back.data();

    for (std::uint64_t d = 0; d < H; ++d) {
        const auto column = static_cast<std::uint64_t>(t.depth_feature[d]);
        for (std::uint64_t r = 0; r < R; ++r) xd[d * R + r] = rows[std::min(r, n - 1) * row_stride + column];
    }
    std::fill_n(edges, H * K * R, 0.0);
    std::fill_n(g, mR, 1.0);
    node[0] = 0;
    side[0] = 0;
    decide(left, xd, threshold[0], nan_left[0] != 0);
    std::uint64_t d = 0;
    for (;;) {
        if (side[d] < 2) {
            const bool to_left = side[d]++ == 0;
            const std::int32_t c = to_left ? L[node[d]] : Rt[node[d]];
            const auto ci = static_cast<std::uint64_t>(c);
            const std::int32_t pd = previous[d];
            const double* went = left + d * R;
            double* o = passed + (d + 1) * R;
            const double* f = factors + ci * 3 * m;
            const double* gu = g + d * mR;
            double* gc = g + (d + 1) * mR;
            // A lane passes the edge when it takes the edge's side, and its
            // element stays passed while it also passed the feature's splits above.
            if (to_left)
                std::copy_n(went, R, o);
            else
                for (std::uint64_t r = 0; r < R; ++r) o[r] = 1.0 - went[r];
            if (pd >= 0) {
                const double* above = passed + (static_cast<std::uint64_t>(pd) + 1) * R;
                for (std::uint64_t r = 0; r < R; ++r) o[r] *= above[r];
                enter_again<M>(m, gc, gu, o, above, f, f + m, fraction[ci]);
            } else {
                enter<M>(m, gc, gu, o, f, f + m);
            }
            if (L[c] < 0) {
                edge_sum<M>(m, e, o, gc, f + 2 * m, cold_weight);
                const double* v = values + ci * K;
                double* su = sums + d * kmR;
                for (std::uint64_t k = 0; k < K; ++k) {
                    add_scaled(R, edges + (d * K + k) * R, v[k], e);
                    if (to_left)
                        set_scaled(mR, su + k * mR, v[k], gc);
                    else
                        add_scaled(mR, su + k * mR, v[k], gc);
                }
                continue;
            }
            ++d;
            node[d] = c;
            side[d] = 0;
            decide(left + d * R, xd + d * R, threshold[c], nan_left[c] != 0);
            if (takes_back[d]) std::fill_n(taken + d * kmR, kmR, 0.0);
            continue;
        }
        // Both children of the node at depth d are done.
        if (d == 0) break;
        const double* sd = sums + d * kmR;
        const std::int32_t pd = previous[d];
        // Its leaves' element of its feature is its children's, not that of
        // the edge below the split at depth pd.
        if (pd >= 0) add(kmR, taken + (static_cast<std::uint64_t>(pd) + 1) * kmR, sd);
        const double* hot = factors + static_cast<std::uint64_t>(node[d]) * 3 * m + 2 * m;
        for (std::uint64_t k = 0; k < K; ++k) {
            const double* sk = sd + k * mR;
            if (takes_back[d]) {
                // The sums of the leaves whose element of the feature is this edge's.
                difference(mR, kept, sk, taken + d * kmR + k * mR);
                sk = kept;
            }
            edge_sum<M>(m, e, passed + d * R, sk, hot, cold_weight);
            add(R, edges + ((d - 1) * K + k) * R, e);
        }
        double* sp = sums + (d - 1) * kmR;
        if (side[d - 1] == 1)  // the left child, the first to give its parent's sums
            std::copy_n(sd, kmR, sp);
        else
            add(kmR, sp, sd);
        --d;
    }
    for (std::uint64_t depth = 0; depth < H; ++depth) {
        const std::uint64_t out = static_cast<std::uint64_t>(t.depth_feature[depth]) * stride + t.output;
        for (std::uint64_t k = 0; k < K; ++k) {
            const double* edge = edges + (depth * K + k) * R;
            for (std::uint64_t r = 0; r < n; ++r) phi[r * phi_stride + out + k] += edge[r];
        }
    }
}

template <int M>
void walk_rows(const LevelPlan& plan, const double* rows, std::uint64_t n, std::uint64_t row_stride,
               double* phi, std::uint64_t phi_stride, std::uint64_t stride, LevelScratch& sc) {
    for (std::uint64_t begin = 0; begin < n; begin += R)
        walk_batch<M>(plan, rows + begin * row_stride, std::min(R, n - begin), row_stride, phi + begin * phi_stride,
                      phi_stride, stride, sc);
}

}  // namespace

void level_shap_rows(const LevelPlan& plan, const double* rows, std::uint64_t n, std::uint64_t row_stride,
                     double* phi, std::uint64_t phi_stride, std::uint64_t stride, LevelScratch& scratch) {
    if (n == 0 || plan.tree->is_leaf(0)) return;
    switch (plan.points) {
        case 1: return walk_rows<1>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        case 2: return walk_rows<2>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        case 3: return walk_rows<3>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        case 4: return walk_rows<4>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        case 5: return walk_rows<5>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        case 6: return walk_rows<6>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        case 7: return walk_rows<7>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        case 8: return walk_rows<8>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
        default: return walk_rows<0>(plan, rows, n, row_stride, phi, phi_stride, stride, scratch);
    }
}

}  // namespace qmv
