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
constexpr std::uint32_t kLanes = 16;
constexpr std::uint64_t R = kLanes;

std::uint32_t rule_points(const ShapTree& t) { return std::max<std::uint32_t>(1, (t.path_features + 1) / 2); }

// Where each lane array of a batch's walk begins, in doubles.
struct LaneLayout {
    std::uint64_t left, passed, g, sums, taken, edges, q, e, end;

    LaneLayout(std::uint64_t H, std::uint64_t m, std::uint64_t K) {
        const std::uint64_t km = K * m;
        left = H * R;
        passed = left + H * R;
        g = passed + (H + 1) * R;
        sums = g + (H + 1) * m * R;
        taken = sums + (H + 1) * km * R;
        edges = taken + (H + 1) * km * R;
        q = edges + H * K * R;
        e = q + m * R;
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
    for (std::uint32_t d = 0; d < H; ++d)
        for (std::uint32_t e = d; e-- > 0;)
            if (t.depth_feature[e] == t.depth_feature[d]) {
                plan.previous[d] = static_cast<std::int32_t>(e);
                plan.takes_back[e + 1] = 1;
                break;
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

// Rows [0, n) of at most kLanes rows; the lanes past n repeat the last row
// and are not written out. M points, or plan.points when M is 0.
template <int M>
void walk_batch(const LevelPlan& plan, const double* rows, std::uint64_t n, std::uint64_t row_stride,
                double* phi, std::uint64_t phi_stride, std::uint64_t stride, LevelScratch& sc) {
    const ShapTree& t = *plan.tree;
    const std::uint64_t m = M > 0 ? static_cast<std::uint64_t>(M) : plan.points;
    const std::uint64_t K = t.width, H = t.height, km = K * m;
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
    double* const q = lanes + at.q;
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
    // The side every lane takes at node i of depth d: 1.0 left, 0.0 right.
    auto decide = [&](std::int32_t i, std::uint64_t d) {
        const double cut = threshold[i];
        const double* x = xd + d * R;
        double* out = left + d * R;
        for (std::uint64_t r = 0; r < R; ++r) out[r] = x[r] <= cut ? 1.0 : 0.0;
        if (nan_left[i])
            for (std::uint64_t r = 0; r < R; ++r) out[r] = x[r] != x[r] ? 1.0 : out[r];
    };
    // The lanes choose between factors by weights of 0 and 1, a product and
    // sum that give the chosen factor exactly: o * a + (1 - o) * b is a
    // when o is 1 and b when o is 0, whatever finite a and b are.
    // The edge weights per point and lane into node i, whose lanes' o is `o`.
    auto edge_weights = [&](std::int32_t i, const double* o) {
        const double* hot = factors + static_cast<std::uint64_t>(i) * 3 * m + 2 * m;
        for (std::uint64_t p = 0; p < m; ++p)
            for (std::uint64_t r = 0; r < R; ++r) q[p * R + r] = o[r] * hot[p] + (1.0 - o[r]) * cold_weight[p];
    };

    for (std::uint64_t p = 0; p < m; ++p) std::fill_n(g + p * R, R, 1.0);
    node[0] = 0;
    side[0] = 0;
    decide(0, 0);
    std::uint64_t d = 0;
    for (;;) {
        if (side[d] < 2) {
            const bool to_left = side[d]++ == 0;
            const std::int32_t c = to_left ? L[node[d]] : Rt[node[d]];
            const auto ci = static_cast<std::uint64_t>(c);
            const std::int32_t pd = previous[d];
            const double* above = pd >= 0 ? passed + (static_cast<std::uint64_t>(pd) + 1) * R : nullptr;
            const double* went = left + d * R;
            double* o = passed + (d + 1) * R;
            const double* f = factors + ci * 3 * m;
            const double* gu = g + d * m * R;
            double* gc = g + (d + 1) * m * R;
            // A lane passes the edge when it takes the edge's side, and its
            // element stays passed while it also passed the feature's splits above.
            for (std::uint64_t r = 0; r < R; ++r) o[r] = to_left ? went[r] : 1.0 - went[r];
            if (above) {
                for (std::uint64_t r = 0; r < R; ++r) o[r] *= above[r];
                // Lanes that failed a split of the feature above keep its
                // factor (1 - s) z, now times the edge's share.
                const double share = fraction[ci];
                for (std::uint64_t p = 0; p < m; ++p)
                    for (std::uint64_t r = 0; r < R; ++r)
                        gc[p * R + r] = gu[p * R + r] * (o[r] * f[p] + (above[r] - o[r]) * f[m + p] +
                                                         (1.0 - above[r]) * share);
            } else {
                for (std::uint64_t p = 0; p < m; ++p)
                    for (std::uint64_t r = 0; r < R; ++r)
                        gc[p * R + r] = gu[p * R + r] * (o[r] * f[p] + (1.0 - o[r]) * f[m + p]);
            }
            if (L[c] < 0) {
                edge_weights(c, o);
                std::fill_n(e, R, 0.0);
                for (std::uint64_t p = 0; p < m; ++p)
                    for (std::uint64_t r = 0; r < R; ++r) e[r] += q[p * R + r] * gc[p * R + r];
                const double* v = values + ci * K;
                double* su = sums + d * km * R;
                for (std::uint64_t k = 0; k < K; ++k) {
                    double* edge = edges + (d * K + k) * R;
                    for (std::uint64_t r = 0; r < R; ++r) edge[r] += v[k] * e[r];
                    double* sk = su + k * m * R;
                    if (to_left)
                        for (std::uint64_t j = 0; j < m * R; ++j) sk[j] = v[k] * gc[j];
                    else
                        for (std::uint64_t j = 0; j < m * R; ++j) sk[j] += v[k] * gc[j];
                }
                continue;
            }
            ++d;
            node[d] = c;
            side[d] = 0;
            decide(c, d);
            if (takes_back[d]) std::fill_n(taken + d * km * R, km * R, 0.0);
            continue;
        }
        // Both children of the node at depth d are done.
        if (d == 0) break;
        const double* sd = sums + d * km * R;
        const std::int32_t pd = previous[d];
        if (pd >= 0) {
            // Its leaves' element of its feature is its children's, not that
            // of the edge below the split at depth pd.
            double* back = taken + (static_cast<std::uint64_t>(pd) + 1) * km * R;
            for (std::uint64_t j = 0; j < km * R; ++j) back[j] += sd[j];
        }
        edge_weights(node[d], passed + d * R);
        const double* td = taken + d * km * R;
        for (std::uint64_t k = 0; k < K; ++k) {
            std::fill_n(e, R, 0.0);
            const double* sk = sd + k * m * R;
            if (takes_back[d]) {
                const double* tk = td + k * m * R;
                for (std::uint64_t p = 0; p < m; ++p)
                    for (std::uint64_t r = 0; r < R; ++r) e[r] += q[p * R + r] * (sk[p * R + r] - tk[p * R + r]);
            } else {
                for (std::uint64_t p = 0; p < m; ++p)
                    for (std::uint64_t r = 0; r < R; ++r) e[r] += q[p * R + r] * sk[p * R + r];
            }
            double* edge = edges + ((d - 1) * K + k) * R;
            for (std::uint64_t r = 0; r < R; ++r) edge[r] += e[r];
        }
        double* sp = sums + (d - 1) * km * R;
        if (side[d - 1] == 1)  // the left child, the first to give its parent's sums
            std::copy_n(sd, km * R, sp);
        else
            for (std::uint64_t j = 0; j < km * R; ++j) sp[j] += sd[j];
        --d;
    }
    for (std::uint64_t depth = 0; depth < H; ++depth) {
        const std::uint64_t at = static_cast<std::uint64_t>(t.depth_feature[depth]) * stride + t.output;
        for (std::uint64_t k = 0; k < K; ++k) {
            const double* edge = edges + (depth * K + k) * R;
            for (std::uint64_t r = 0; r < n; ++r) phi[r * phi_stride + at + k] += edge[r];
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
