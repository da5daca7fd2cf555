// Algorithm 2 without recursion: a frame per depth of the current path, and
// each depth's copy of the path's elements in a row of its own (depth d's
// at d * (P + 1) for paths of at most P distinct features), so that a
// node's two children both start from its own path.
#include "explain/tree_shap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qmv {

namespace {

using Element = TreeShapScratch::Element;

// EXTEND: appends an element to the path of unique_depth elements before it
// and updates the subsets' weights.
void extend(Element* path, std::uint32_t unique_depth, double zero_fraction, double one_fraction,
            std::int32_t feature) {
    path[unique_depth] = {feature, zero_fraction, one_fraction, unique_depth == 0 ? 1.0 : 0.0};
    const double n = unique_depth + 1.0;
    for (std::int64_t i = static_cast<std::int64_t>(unique_depth) - 1; i >= 0; --i) {
        path[i + 1].weight += one_fraction * path[i].weight * static_cast<double>(i + 1) / n;
        path[i].weight = zero_fraction * path[i].weight * static_cast<double>(unique_depth - i) / n;
    }
}

// UNWIND: takes element `index` back out of a path whose last element is at
// unique_depth.
void unwind(Element* path, std::uint32_t unique_depth, std::uint32_t index) {
    const double one = path[index].one_fraction, zero = path[index].zero_fraction;
    const double n = unique_depth + 1.0;
    double next_one = path[unique_depth].weight;
    for (std::int64_t i = static_cast<std::int64_t>(unique_depth) - 1; i >= 0; --i) {
        if (one != 0.0) {
            const double kept = path[i].weight;
            path[i].weight = next_one * n / (static_cast<double>(i + 1) * one);
            next_one = kept - path[i].weight * zero * static_cast<double>(unique_depth - i) / n;
        } else {
            path[i].weight = path[i].weight * n / (zero * static_cast<double>(unique_depth - i));
        }
    }
    for (std::uint32_t i = index; i < unique_depth; ++i) {
        path[i].feature = path[i + 1].feature;
        path[i].zero_fraction = path[i + 1].zero_fraction;
        path[i].one_fraction = path[i + 1].one_fraction;
    }
}

// The total weight of the path's subsets with element `index` taken out,
// without changing the path.
double unwound_sum(const Element* path, std::uint32_t unique_depth, std::uint32_t index) {
    const double one = path[index].one_fraction, zero = path[index].zero_fraction;
    double next_one = path[unique_depth].weight, total = 0.0;
    if (one != 0.0) {
        for (std::int64_t i = static_cast<std::int64_t>(unique_depth) - 1; i >= 0; --i) {
            const double part = next_one / (static_cast<double>(i + 1) * one);
            total += part;
            next_one = path[i].weight - part * zero * static_cast<double>(unique_depth - i);
        }
    } else {
        for (std::int64_t i = static_cast<std::int64_t>(unique_depth) - 1; i >= 0; --i)
            total += path[i].weight / (zero * static_cast<double>(unique_depth - i));
    }
    return total * (unique_depth + 1.0);
}

}  // namespace

void tree_shap_row(const ShapTree& t, const double* x, double* phi, std::uint64_t stride,
                   TreeShapScratch& s) {
    if (t.is_leaf(0)) return;
    const std::uint64_t H = t.height, row = t.path_features + 1;  // the root's element and the features
    s.elements.resize((H + 1) * row);
    s.frames.resize(H + 1);
    Element* const elements = s.elements.data();
    const double* const values = t.value.data();
    double* const out = phi + t.output;

    // Enters node i at `depth` from its parent's path; true when it is a
    // split node, whose frame is then set.
    auto enter = [&](std::int32_t i, std::uint32_t depth, const Element* parent, std::uint32_t unique_depth,
                     double zero_fraction, double one_fraction, std::int32_t feature) {
        const std::uint64_t at = depth * row;
        Element* path = elements + at;
        std::copy(parent, parent + unique_depth, path);
        extend(path, unique_depth, zero_fraction, one_fraction, feature);
        const auto u = static_cast<std::size_t>(i);
        if (t.is_leaf(i)) {
            const double* v = values + u * t.width;
            for (std::uint32_t e = 1; e <= unique_depth; ++e) {
                const Element& el = path[e];
                const double w = unwound_sum(path, unique_depth, e) * (el.one_fraction - el.zero_fraction);
                double* target = out + static_cast<std::uint64_t>(el.feature) * stride;
                for (std::uint32_t k = 0; k < t.width; ++k) target[k] += w * v[k];
            }
            return false;
        }
        const std::int32_t f = t.feature[u];
        const double value = x[f];
        const bool left = value <= t.threshold[u] || (t.nan_left[u] && std::isnan(value));
        TreeShapScratch::Frame& frame = s.frames[depth];
        frame.node = i;
        frame.hot = left ? t.left[u] : t.right[u];
        frame.cold = left ? t.right[u] : t.left[u];
        frame.hot_zero = t.fraction[static_cast<std::size_t>(frame.hot)];
        frame.cold_zero = t.fraction[static_cast<std::size_t>(frame.cold)];
        frame.incoming_zero = frame.incoming_one = 1.0;
        frame.children_done = 0;
        frame.path = at;
        // A feature already on the path is taken out, to come back with both splits.
        std::uint32_t index = 0;
        while (index <= unique_depth && path[index].feature != f) ++index;
        if (index <= unique_depth) {
            frame.incoming_zero = path[index].zero_fraction;
            frame.incoming_one = path[index].one_fraction;
            unwind(path, unique_depth, index);
            --unique_depth;
        }
        frame.unique_depth = unique_depth;
        return true;
    };

    enter(0, 0, elements, 0, 1.0, 1.0, -1);
    std::int64_t depth = 0;
    while (depth >= 0) {
        TreeShapScratch::Frame& frame = s.frames[static_cast<std::size_t>(depth)];
        if (frame.children_done == 2) {
            --depth;
            continue;
        }
        const bool hot = frame.children_done++ == 0;
        const double zero = (hot ? frame.hot_zero : frame.cold_zero) * frame.incoming_zero;
        const double one = hot ? frame.incoming_one : 0.0;
        if (zero == 0.0 && one == 0.0) continue;
        const std::int32_t child = hot ? frame.hot : frame.cold;
        const auto d = static_cast<std::uint32_t>(depth);
        if (enter(child, d + 1, elements + frame.path, frame.unique_depth + 1, zero, one,
                  t.feature[static_cast<std::size_t>(frame.node)]))
            ++depth;
    }
}

}  // namespace qmv
