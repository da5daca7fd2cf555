// Impurity measures that score candidate splits, and the values a leaf holds.
//
// Every quantity is weighted; a row without a weight array weighs 1.0. The
// accumulation helpers below fix the order and form of every sum, so that any
// other search (a presorted scan, say) that uses them reproduces the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "data/views.h"
#include "tree/exact_sums.h"
#include "tree/model.h"

namespace qmv {

// Strict weak order on doubles with NaN after every number (all NaNs tie, and
// -0.0 ties with 0.0). Every sort in the tree learner uses it, so inputs with
// NaN never break a sort's preconditions.
inline bool nan_last_less(double a, double b) { return a < b || (a == a && b != b); }

inline double weight_of(const VectorView* sample_weight, std::uint64_t row) {
    return sample_weight ? (*sample_weight)[row] : 1.0;
}

// Class weights of a set of rows: rows are grouped by target value (== equality,
// so 0.0 and -0.0 share a group; each NaN target forms a group of its own), and
// groups are numbered in the order their first row is added.
class ClassGroups {
public:
    // Adds one row and returns its group number.
    std::uint32_t add(double target, double weight);

    const std::vector<double>& labels() const { return labels_; }    // target of each group
    const std::vector<double>& weights() const { return weights_; }  // summed weight of each group
    // Sum of the group weights, taken over the groups in group order.
    double total() const;

private:
    std::unordered_map<double, std::uint32_t> group_of_;
    std::vector<double> labels_;
    std::vector<double> weights_;
};

// Running sums of regression targets, accumulated in the order rows are added.
struct RegressionSums {
    double w = 0.0;    // sum of weights
    double wy = 0.0;   // sum of weight * y
    double wy2 = 0.0;  // sum of weight * (y * y)

    void add(double y, double weight) {
        w += weight;
        wy += weight * y;
        wy2 += weight * (y * y);
    }
};

// 1 - sum over groups of (c/total)^2; 0 when total <= 0.
inline double gini_of(const double* c, std::size_t groups, double total) {
    if (total <= 0.0) return 0.0;
    double sum_sq = 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
        const double p = c[g] / total;
        sum_sq += p * p;
    }
    return 1.0 - sum_sq;
}
double gini_impurity(const std::vector<double>& group_weights, double total);

// -sum over groups of p * log2(p + 1e-10), p = c/total; 0 when total <= 0. The
// offset makes a pure set score a tiny negative number rather than exactly 0.
inline double entropy_of(const double* c, std::size_t groups, double total) {
    if (total <= 0.0) return 0.0;
    double sum = 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
        const double p = c[g] / total;
        sum += p * std::log2(p + 1e-10);  // p = 0 adds -0.0, i.e. nothing
    }
    return -sum;
}
double entropy_impurity(const std::vector<double>& group_weights, double total);

// One-pass weighted variance wy2/w - (wy/w)^2; 0 when w <= 0.
inline double weighted_variance(double w, double wy, double wy2) {
    if (w <= 0.0) return 0.0;
    const double mean = wy / w;
    return wy2 / w - mean * mean;
}

struct WeightedTarget {
    double y;
    double w;
};
using WeightedTargets = std::vector<WeightedTarget>;

// Weighted median of pairs sorted by ascending target: the first target whose
// running weight passes half the total; the midpoint with the next target when
// the running weight lands exactly on half. 0.0 for an empty list.
double weighted_median(const WeightedTargets& sorted);
// Weighted mean absolute deviation from the weighted median; reorders `pairs`
// (stable sort by target, NaN last). 0 for an empty list or a total weight <= 0.
double mae_impurity(WeightedTargets& pairs);
// mae_impurity's steps after its sort, for pairs already in that order.
double mae_of_sorted(const WeightedTargets& sorted);

// Gives `node` its leaf values from its rows: the weighted mean target for
// regression; for classification the label of the heaviest group (the group
// met first among equals, i.e. the lowest row's label) and one weight per
// entry of the model's classes_. Records the leaf's weight (regression: the
// sum its mean is made from; classification: its class counts summed in
// class order) and its row count (Node::weight, Node::row_count). Marks the
// node terminal. With `exact` (the leaves of binned trees), every sum is an
// ExactSum at those scales, so the values do not depend on the order the
// rows are added in.
void make_leaf(const QMVModel& model, Node& node, const VectorView& y,
               const VectorView* sample_weight, const LeafScales* exact = nullptr);

// The largest terms of the exact leaf sums of a tree grown on rows[begin,
// end): its largest weight and, for regression, its largest
// |weight * target| and |weight * target^2| (LeafScales of those
// magnitudes, not yet scales).
LeafScales largest_leaf_terms(const VectorView& y, const VectorView* sample_weight, const IndexList& rows,
                              std::size_t begin, std::size_t end, bool regression);

}  // namespace qmv
