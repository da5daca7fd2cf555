// Monotonic constraints in growth. The search refuses the splits of a
// constrained column whose sides' mean targets break its order; growth
// bounds the values below every split, as scikit-learn's
// HistGradientBoosting does: the children of a node split on a constrained
// column take the values their leaves would hold (the tree's leaf rule, or
// the share of classes_[1]), clipped to the node's bounds, and meet at their
// midpoint, the side the order puts lower bounded above by it and the other
// below; the children of any other split keep the node's bounds. Every leaf
// value is held to its bounds, so that the leaves of a node's left subtree
// never pass those of its right one in the wrong order, and the tree's
// prediction keeps the order wherever only the constrained column changes.
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "parallel/thread_pool.h"
#include "parts/part_exchange.h"
#include "search/split_limits.h"
#include "tree/criteria.h"
#include "tree/growth.h"

namespace qmv {

void TreeGrower::bound_children(const std::vector<Node*>& split, std::int32_t feature) {
    const std::int8_t direction = monotone_direction(model_, static_cast<std::uint64_t>(feature));
    if (direction == 0) {
        for (Node* node : split) set_child_bounds(node, 0, 0.0, 0.0);
        return;
    }
    if (binned_) {
        exact_child_values(split, direction);
        return;
    }
    std::vector<double> values(2 * split.size());
    parallel_for_helped(level_.pool, split.size(), level_.helpers, [&](std::uint64_t i) {
        values[2 * i] = child_value(*split[i]->left);
        values[2 * i + 1] = child_value(*split[i]->right);
    });
    for (std::size_t i = 0; i < split.size(); ++i) set_child_bounds(split[i], direction, values[2 * i], values[2 * i + 1]);
}

void TreeGrower::set_child_bounds(Node* node, std::int8_t direction, double left, double right) {
    ValueBounds parent;
    const auto it = bounds_.find(node);
    if (it != bounds_.end()) {
        parent = it->second;
        bounds_.erase(it);
    } else if (direction == 0) {
        return;  // unbounded, and so are its children
    }
    ValueBounds l, r;
    child_bounds(parent, direction, left, right, l, r);
    bounds_[node->left.get()] = l;
    bounds_[node->right.get()] = r;
}

// An exact tree's child's value as its leaf would hold it, from its rows in
// order; NaN for a child of no weight.
double TreeGrower::child_value(const Node& child) const {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (model_.params.task == Task::classification) {
        const double positive = model_.classes_[1];
        double others = 0.0, ones = 0.0;
        for (std::uint32_t r : child.indices) (y_[r] == positive ? ones : others) += weight_of(weights_, r);
        const double total = others + ones;
        return total > 0.0 ? ones / total : kNaN;
    }
    if (options_.leaf_value) return options_.leaf_value(child);
    RegressionSums sums;
    for (std::uint32_t r : child.indices) sums.add(y_[r], weight_of(weights_, r));
    return sums.w > 0.0 ? sums.wy / sums.w : kNaN;
}

// A binned tree's children's values from exact sums of their rows, as its
// leaves are made (growth.cpp): in parts, added over the parts with the
// tree's next reduction, the bounds set once they come back merged (before
// any leaf below them is made, which rides later).
void TreeGrower::exact_child_values(const std::vector<Node*>& split, std::int8_t direction) {
    if (split.empty()) return;
    const LeafScales& s = options_.parts ? scales() : *exact_;
    const bool regression = model_.params.task == Task::regression;
    const LeafTerms& terms = options_.leaf_terms;
    const bool by_terms = regression && static_cast<bool>(terms);
    const bool by_rule = regression && !by_terms && options_.leaf_value && !options_.parts;
    // Per child: the terms of the leaf rule; or weight and weight times
    // target; or the weight of the other classes and of classes_[1].
    const std::size_t per_child = by_terms ? terms.count : 2;
    const auto scale_of = [&](std::size_t j) {
        if (by_terms) return terms.scales[j];
        return regression && j == 1 ? s.target : s.weight;
    };
    const std::size_t children = 2 * split.size();
    auto sums = std::make_shared<std::vector<ExactSum>>();
    for (std::size_t c = 0; c < children; ++c)
        for (std::size_t j = 0; j < per_child; ++j) sums->emplace_back(scale_of(j));
    std::vector<double> ruled(by_rule ? children : 0);
    const double positive = regression ? 0.0 : model_.classes_[1];
    parallel_for_helped(level_.pool, children, level_.helpers, [&](std::uint64_t c) {
        const Node& child = c % 2 == 0 ? *split[c / 2]->left : *split[c / 2]->right;
        ExactSum* out = sums->data() + c * per_child;
        if (by_terms) {
            terms.partial(child, out);
        } else if (by_rule) {
            ruled[c] = options_.leaf_value(child);
        } else {
            for (std::uint32_t r : child.indices) {
                const double w = weight_of(weights_, r);
                if (regression) {
                    out[0].add(w);
                    out[1].add(w * y_[r]);
                } else {
                    out[y_[r] == positive ? 1 : 0].add(w);
                }
            }
        }
    });
    auto finish = [this, split, direction, sums, ruled = std::move(ruled), per_child, by_terms, by_rule,
                   regression]() {
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        const auto value = [&](std::size_t c) {
            if (by_rule) return ruled[c];
            const ExactSum* v = sums->data() + c * per_child;
            if (by_terms) return options_.leaf_terms.finish(v);
            const double a = v[0].value(), b = v[1].value();
            if (regression) return a > 0.0 ? b / a : kNaN;
            return a + b > 0.0 ? b / (a + b) : kNaN;
        };
        for (std::size_t i = 0; i < split.size(); ++i) set_child_bounds(split[i], direction, value(2 * i), value(2 * i + 1));
    };
    if (!options_.parts) {
        finish();
        return;
    }
    Reduction r;
    std::vector<ExactSum> column;
    for (std::size_t j = 0; j < per_child; ++j) {
        column.clear();
        for (std::size_t c = 0; c < children; ++c) column.push_back((*sums)[c * per_child + j]);
        r.add_exact(column, scale_of(j));
    }
    options_.parts->exchange->defer(options_.parts->stream, std::move(r),
                                    [sums, per_child, children, finish = std::move(finish)](Reduction& merged) {
                                        for (std::size_t j = 0; j < per_child; ++j) {
                                            const std::vector<ExactSum> whole = merged.exact(j);
                                            for (std::size_t c = 0; c < children; ++c)
                                                (*sums)[c * per_child + j] = whole[c];
                                        }
                                        finish();
                                    });
}

// A leaf's values held to its bounds. A classification leaf's counts keep
// their total: the share of classes_[1] becomes the bound it passed, with
// the counts set so that the share a prediction computes from them
// (leaf_probabilities) lies within the bounds whatever its rounding, and
// the label follows the heavier class. Where no counts of that total give a
// share within the bounds (bounds that meet in one value), the total is the
// largest power of two not above it, whose counts give the bound exactly.
void TreeGrower::clip_leaf(Node& leaf) const {
    const auto it = bounds_.find(&leaf);
    if (it == bounds_.end()) return;
    const ValueBounds& b = it->second;
    if (model_.params.task == Task::regression) {
        leaf.value = clip_value(leaf.value, b);
        return;
    }
    std::vector<double>& counts = leaf.class_counts;
    if (counts.size() != 2) return;
    const double total = 0.0 + counts[0] + counts[1];
    if (!(total > 0.0)) return;
    const double share = counts[1] / total;
    if (!(share < b.lo || share > b.hi)) return;
    const double target = clip_value(share, b);
    double one = total * target;
    double zero = std::fmax(total - one, 0.0);
    const auto predicted = [&] { return one / (0.0 + zero + one); };
    while (predicted() > b.hi && one > 0.0) one = std::nextafter(one, 0.0);
    while (predicted() < b.lo && one < total) one = std::nextafter(one, total);
    if (predicted() < b.lo || predicted() > b.hi) {
        // 2^k (1 - t) + 2^k t is 2^k exactly for t in [0, 1]: the share is t.
        int e = 0;
        std::frexp(total, &e);  // total in [2^(e-1), 2^e)
        const double power = std::ldexp(1.0, e - 1);
        one = power * target;
        zero = power * (1.0 - target);
    }
    counts[0] = zero;
    counts[1] = one;
    if (one != zero) leaf.value = model_.classes_[one > zero ? 1 : 0];
}

void TreeGrower::forget_bounds(const std::vector<Node*>& leaves) {
    if (bounds_.empty()) return;
    for (const Node* leaf : leaves) bounds_.erase(leaf);
}

}  // namespace qmv
