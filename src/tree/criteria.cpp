/*
 * Measures how mixed a set of targets is and turns a node's rows into a leaf's prediction, counts
 * and cover. The absolute-error path sorts the targets, takes their weighted median and averages
 * the distances from it. Leaves are made either with plain running sums or, when scales are
 * passed, with ExactSum accumulators; both routes choose the label and place the class counts by
 * the same rules.
 */
#include "tree/criteria.h"

#include "tree/midpoint.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qmv {

// Groups are numbered in order of first appearance, and labels_ and weights_ stay parallel.
// Targets 5, 3, 5 with weights 1, 2, 1 return 0, 1, 0 and leave labels 5, 3 with weights 2, 2.
std::uint32_t ClassGroups::add(double target, double weight) {
    const auto next = static_cast<std::uint32_t>(labels_.size());
    const auto [it, inserted] = group_of_.try_emplace(target, next);
    if (inserted) {
        labels_.push_back(target);
        weights_.push_back(weight);
    } else {
        weights_[it->second] += weight;
    }
    return it->second;
}

double ClassGroups::total() const {
    double sum = 0.0;
    for (double c : weights_) sum += c;
    return sum;
}

double gini_impurity(const std::vector<double>& group_weights, double total) {
    return gini_of(group_weights.data(), group_weights.size(), total);
}

double entropy_impurity(const std::vector<double>& group_weights, double total) {
    return entropy_of(group_weights.data(), group_weights.size(), total);
}

// Expects targets in ascending order. For targets 1, 2, 3, 10 of weight 1 each, half is 2 and the
// running sum equals it at the second, so the result lies midway between 2 and 3. With weights 1,
// 1, 3 half is 2.5, passed at the third target, which is returned as it is.
double weighted_median(const WeightedTargets& sorted) {
    if (sorted.empty()) return 0.0;
    double total = 0.0;
    for (const WeightedTarget& p : sorted) total += p.w;
    const double half = total * 0.5;
    double running = 0.0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        running += sorted[i].w;
        if (running > half) return sorted[i].y;
        if (running == half)
            return i + 1 < sorted.size() ? midpoint(sorted[i].y, sorted[i + 1].y) : sorted[i].y;
    }
    // Only rounding can keep the running sum below half of the total.
    return sorted.back().y;
}

// Reorders the caller's pairs in place. A plain less-than would not be a valid sort order with NaN
// targets, and the stable sort keeps equal targets in their incoming order, so the sums add them
// in that order too.
double mae_impurity(WeightedTargets& pairs) {
    if (pairs.empty()) return 0.0;
    std::stable_sort(pairs.begin(), pairs.end(), [](const WeightedTarget& a, const WeightedTarget& b) {
        return nan_last_less(a.y, b.y);
    });
    return mae_of_sorted(pairs);
}

double mae_of_sorted(const WeightedTargets& sorted) {
    if (sorted.empty()) return 0.0;
    double total = 0.0;
    for (const WeightedTarget& p : sorted) total += p.w;
    // Without any weight there is nothing to average, and the division below would be by zero.
    if (total <= 0.0) return 0.0;
    const double median = weighted_median(sorted);
    double deviation = 0.0;
    // Targets 1, 2, 3, 10 of weight 1 have median 2.5 and distances 1.5, 0.5, 0.5, 7.5, giving 10
    // / 4 = 2.5.
    for (const WeightedTarget& p : sorted) deviation += std::abs(p.y - median) * p.w;
    return deviation / total;
}

namespace {

// A classification leaf's weight: its class counts summed in class order.
double class_weight(const Node& leaf) {
    double total = 0.0;
    for (double c : leaf.class_counts) total += c;
    return total;
}

// The exact counterpart of make_leaf's sums (see exact_sums.h).
void make_exact_leaf(const QMVModel& model, Node& node, const VectorView& y, const VectorView* sample_weight,
                     const LeafScales& scales) {
    if (model.params.task == Task::regression) {
        // The accumulators are constructed from the scales, so these must be known before the
        // first row is added.
        ExactSum w(scales.weight), wy(scales.target);
        for (std::uint32_t r : node.indices) {
            const double weight = weight_of(sample_weight, r);
            w.add(weight);
            wy.add(weight * y[r]);
        }
        const double total = w.value();
        node.value = total > 0.0 ? wy.value() / total : 0.0;
        node.weight = total;
        return;
    }
    // Groups numbered as make_leaf numbers them, their weights summed exactly.
    ClassGroups groups;
    std::vector<ExactSum> weights;
    for (std::uint32_t r : node.indices) {
        const double weight = weight_of(sample_weight, r);
        const std::uint32_t g = groups.add(y[r], weight);
        // A new group's number equals the current size, so this adds one accumulator exactly when
        // a label first appears and keeps weights parallel to the labels. The group's own running
        // weights go unread here.
        if (g == weights.size()) weights.emplace_back(scales.weight);
        weights[g].add(weight);
    }
    std::size_t best = 0;
    for (std::size_t g = 1; g < weights.size(); ++g)
        if (weights[g] > weights[best]) best = g;
    node.value = weights.empty() ? 0.0 : groups.labels()[best];
    const std::vector<double>& classes = model.classes_;
    node.class_counts.assign(classes.size(), 0.0);
    for (std::size_t g = 0; g < weights.size(); ++g) {
        const double label = groups.labels()[g];
        const auto pos = std::lower_bound(classes.begin(), classes.end(), label, nan_last_less);
        if (pos != classes.end() && *pos == label) node.class_counts[pos - classes.begin()] = weights[g].value();
    }
    node.weight = class_weight(node);
}

}  // namespace

// Covers rows[begin] up to but excluding rows[end]. An empty range gives zeros, and for
// classification the target and square scales stay 0.
LeafScales largest_leaf_terms(const VectorView& y, const VectorView* sample_weight, const IndexList& rows,
                              std::size_t begin, std::size_t end, bool regression) {
    double weight = 0.0, target = 0.0, square = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t r = rows[i];
        const double w = weight_of(sample_weight, r);
        raise_largest(weight, w);
        if (regression) {
            raise_largest(target, w * y[r]);
            raise_largest(square, w * (y[r] * y[r]));
        }
    }
    return LeafScales{weight, target, square};
}

void make_leaf(const QMVModel& model, Node& node, const VectorView& y, const VectorView* sample_weight,
               const LeafScales* exact) {
    node.is_terminal = true;
    // The node's indices must be final by now, since the row count and all sums come from them.
    // Setting the count before the branch gives both routes a known cover.
    node.row_count = static_cast<std::int64_t>(node.indices.size());
    if (exact) {
        make_exact_leaf(model, node, y, sample_weight, *exact);
        return;
    }
    if (model.params.task == Task::regression) {
        RegressionSums sums;
        for (std::uint32_t r : node.indices) sums.add(y[r], weight_of(sample_weight, r));
        node.value = sums.w > 0.0 ? sums.wy / sums.w : 0.0;
        node.weight = sums.w;
        return;
    }

    // Rows are visited in ascending order, so group 0 is the lowest row's label
    // and the strictly-greater scan below lets it win every tie.
    ClassGroups groups;
    for (std::uint32_t r : node.indices) groups.add(y[r], weight_of(sample_weight, r));
    const std::vector<double>& weights = groups.weights();
    std::size_t best = 0;
    for (std::size_t g = 1; g < weights.size(); ++g)
        if (weights[g] > weights[best]) best = g;
    node.value = weights.empty() ? 0.0 : groups.labels()[best];

    const std::vector<double>& classes = model.classes_;
    // Groups follow row order while counts follow classes_. With classes 0, 1, 2 and groups 2 and
    // 0 weighing 3 and 1, the counts become 1, 0, 3, the value 2 and the weight 4.
    node.class_counts.assign(classes.size(), 0.0);
    for (std::size_t g = 0; g < weights.size(); ++g) {
        const double label = groups.labels()[g];
        const auto pos = std::lower_bound(classes.begin(), classes.end(), label, nan_last_less);
        // A label outside classes_ (only possible when the caller's classes are
        // not this node's targets) is left out rather than written astray.
        if (pos != classes.end() && *pos == label) node.class_counts[pos - classes.begin()] = weights[g];
    }
    // Summing the stored counts, not the rows, keeps the weight consistent with them: a label left
    // out above is missing from both.
    node.weight = class_weight(node);
}

}  // namespace qmv
