// The level-wise walk: one depth-first pass per row over the nodes the row's
// polynomial does not vanish at, the path's state kept per depth, the
// point loops of a rule of up to 8 points unrolled at compile time.
#include "explain/level_shap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qmv {

void make_level_plan(const ShapTree& t, LevelPlan& plan) {
    if (!level_wise(t)) throw std::invalid_argument("the level-wise walk needs a level-wise tree");
    const std::uint32_t m = std::max<std::uint32_t>(1, (t.path_features + 1) / 2);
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
    for (std::uint32_t d = 0; d < H; ++d)
        for (std::uint32_t e = d; e-- > 0;)
            if (t.depth_feature[e] == t.depth_feature[d]) {
                plan.previous[d] = static_cast<std::int32_t>(e);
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

// M points, or plan.points when M is 0.
template <int M>
void walk(const LevelPlan& plan, const double* x, double* phi, std::uint64_t stride, LevelScratch& sc) {
    const ShapTree& t = *plan.tree;
    if (t.is_leaf(0)) return;
    const std::uint32_t m = M > 0 ? static_cast<std::uint32_t>(M) : plan.points;
    const std::uint32_t K = t.width, H = t.height;
    const std::uint64_t km = static_cast<std::uint64_t>(K) * m;
    sc.node.resize(H + 1);
    sc.side.resize(H + 1);
    sc.goes_left.resize(H + 1);
    sc.passed.resize(H + 1);
    sc.zero.resize(H + 1);
    sc.x.resize(H);
    sc.g.resize((H + 1) * m);
    sc.sums.resize((H + 1) * km);
    sc.taken.resize((H + 1) * km);
    // Every split at a depth reads the same column.
    double* xd = sc.x.data();
    for (std::uint32_t d = 0; d < H; ++d) xd[d] = x[t.depth_feature[d]];

    const std::int32_t* L = t.left.data();
    const std::int32_t* R = t.right.data();
    const double* threshold = t.threshold.data();
    const std::uint8_t* nan_left = t.nan_left.data();
    const double* fraction = t.fraction.data();
    const double* values = t.value.data();
    const double* zero = plan.zero.data();
    const double* factors = plan.factors.data();
    const double* cold_weight = plan.cold_weight.data();
    const std::int32_t* previous = plan.previous.data();
    std::int32_t* node = sc.node.data();
    std::uint8_t* side = sc.side.data();
    std::uint8_t* goes_left = sc.goes_left.data();
    std::uint8_t* passed = sc.passed.data();
    double* g = sc.g.data();
    double* sums = sc.sums.data();
    double* taken = sc.taken.data();
    double* out = phi + t.output;
    auto sends_left = [&](std::int32_t i, std::uint32_t d) {
        const double v = xd[d];
        return v <= threshold[i] || (nan_left[i] && std::isnan(v));
    };

    node[0] = 0;
    side[0] = 0;
    goes_left[0] = sends_left(0, 0);
    for (std::uint32_t p = 0; p < m; ++p) g[p] = 1.0;
    std::fill_n(sums, km, 0.0);
    std::uint32_t d = 0;
    for (;;) {
        if (side[d] < 2) {
            const bool to_left = side[d]++ == 0;
            const std::int32_t c = to_left ? L[node[d]] : R[node[d]];
            const auto ci = static_cast<std::size_t>(c);
            const std::int32_t pd = previous[d];
            // Whether the row passed every split of the feature so far, this one included.
            const bool passed_above = pd < 0 || passed[pd + 1];
            const bool o = passed_above && to_left == static_cast<bool>(goes_left[d]);
            const double z = zero[ci];
            if (!o && z == 0.0) continue;  // nothing below reaches the values
            const double* gu = g + d * m;
            double* gc = g + (d + 1) * m;
            const double* f = factors + ci * 3 * m;
            if (!passed_above) {
                const double share = fraction[ci];
                for (std::uint32_t p = 0; p < m; ++p) gc[p] = gu[p] * share;
            } else {
                const double* by = o ? f : f + m;
                for (std::uint32_t p = 0; p < m; ++p) gc[p] = gu[p] * by[p];
            }
            const double* q = o ? f + 2 * m : cold_weight;
            const bool adds = (o ? 1.0 : 0.0) != z;
            double* su = sums + d * km;
            if (L[c] < 0) {
                const double* v = values + ci * K;
                if (adds) {
                    double edge = 0.0;
                    for (std::uint32_t p = 0; p < m; ++p) edge += q[p] * gc[p];
                    double* target = out + static_cast<std::uint64_t>(t.depth_feature[d]) * stride;
                    for (std::uint32_t k = 0; k < K; ++k) target[k] += v[k] * edge;
                }
                for (std::uint32_t k = 0; k < K; ++k)
                    for (std::uint32_t p = 0; p < m; ++p) su[k * m + p] += v[k] * gc[p];
                continue;
            }
            ++d;
            node[d] = c;
            side[d] = 0;
            passed[d] = o;
            sc.zero[d] = z;
            goes_left[d] = sends_left(c, d);
            std::fill_n(sums + d * km, km, 0.0);
            std::fill_n(taken + d * km, km, 0.0);
            continue;
        }
        // Both children of the node at depth d are done.
        if (d == 0) break;
        const double* sd = sums + d * km;
        const std::int32_t pd = previous[d];
        if (pd >= 0) {
            // Its leaves' element of its feature is its own children's, not
            // that of the edge below the split at depth pd.
            double* t_above = taken + (static_cast<std::uint64_t>(pd) + 1) * km;
            for (std::uint64_t j = 0; j < km; ++j) t_above[j] += sd[j];
        }
        const bool o = passed[d];
        const double z = sc.zero[d];
        if ((o ? 1.0 : 0.0) != z) {
            const double* q = o ? factors + static_cast<std::size_t>(node[d]) * 3 * m + 2 * m : cold_weight;
            const double* td = taken + d * km;
            double* target = out + static_cast<std::uint64_t>(t.depth_feature[d - 1]) * stride;
            for (std::uint32_t k = 0; k < K; ++k) {
                double edge = 0.0;
                for (std::uint32_t p = 0; p < m; ++p) edge += q[p] * (sd[k * m + p] - td[k * m + p]);
                target[k] += edge;
            }
        }
        double* sp = sums + (d - 1) * km;
        for (std::uint64_t j = 0; j < km; ++j) sp[j] += sd[j];
        --d;
    }
}

}  // namespace

void level_shap_row(const LevelPlan& plan, const double* x, double* phi, std::uint64_t stride,
                    LevelScratch& scratch) {
    switch (plan.points) {
        case 1: return walk<1>(plan, x, phi, stride, scratch);
        case 2: return walk<2>(plan, x, phi, stride, scratch);
        case 3: return walk<3>(plan, x, phi, stride, scratch);
        case 4: return walk<4>(plan, x, phi, stride, scratch);
        case 5: return walk<5>(plan, x, phi, stride, scratch);
        case 6: return walk<6>(plan, x, phi, stride, scratch);
        case 7: return walk<7>(plan, x, phi, stride, scratch);
        case 8: return walk<8>(plan, x, phi, stride, scratch);
        default: return walk<0>(plan, x, phi, stride, scratch);
    }
}

}  // namespace qmv
