/*
 * Finds a node's split by sorting its rows on a feature, moving them one by one from the right
 * side to the left, and scoring each boundary the limits allow. The criterion selects one of three
 * scan classes sharing one interface: move(i) takes entry i across and improvement(i) scores the
 * boundary after it, so scan_boundaries must move the entries in order, once each. find_node_split
 * prepares the list and limits, and find_level_split adds up its results over a depth's nodes to
 * choose the feature. The class and variance scans refer to the sorted list without copying it, so
 * it must outlive them unchanged.
 */
#include "search/reference/exhaustive_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "search/split_limits.h"
#include "tree/criteria.h"

namespace qmv {
namespace {

// One row of the node being searched.
struct Entry {
    double x;  // feature value
    double y;  // target
    double w;  // weight
};
using Entries = std::vector<Entry>;

// Running state of the class-based criteria (gini, entropy). The left side
// starts empty and the right side holds every group; moving an entry adds its
// weight on the left and subtracts it on the right.
class ClassScan {
public:
    using Impurity = double (*)(const std::vector<double>&, double);

    // All weight is first gathered into groups and handed to the right side, so the parent's
    // impurity is that of the right side before a move.
    ClassScan(const Entries& sorted, Impurity impurity) : sorted_(sorted), impurity_(impurity) {
        ClassGroups groups;
        group_of_.reserve(sorted.size());
        for (const Entry& e : sorted) group_of_.push_back(groups.add(e.y, e.w));
        right_ = groups.weights();
        left_.assign(right_.size(), 0.0);
        total_ = groups.total();
        right_total_ = total_;
        parent_ = impurity_(right_, total_);
    }

    void move(std::size_t i) {
        const double w = sorted_[i].w;
        left_[group_of_[i]] += w;
        left_total_ += w;
        right_[group_of_[i]] -= w;
        right_total_ -= w;
    }

    // For labels A, A, B, B of weight 1 under gini the parent is 0.5. After entry 0 the right side
    // scores 4/9, giving 0.5 - 3/4 * 4/9, about 0.167; after entry 1 both sides are pure, giving
    // 0.5.
    double improvement(std::size_t) const {
        const double l = impurity_(left_, left_total_);
        const double r = impurity_(right_, right_total_);
        return parent_ - (right_total_ / total_ * r + left_total_ / total_ * l);
    }

private:
    const Entries& sorted_;
    Impurity impurity_;
    std::vector<std::uint32_t> group_of_;  // group number of each sorted entry
    std::vector<double> left_, right_;     // group weights of either side
    double total_ = 0.0, left_total_ = 0.0, right_total_ = 0.0;
    double parent_ = 0.0;
};

// Running state of mse: sums of the whole node and of the left side; the
// right side is their difference.
class VarianceScan {
public:
    explicit VarianceScan(const Entries& sorted) : sorted_(sorted) {
        for (const Entry& e : sorted) all_.add(e.y, e.w);
        parent_ = weighted_variance(all_.w, all_.wy, all_.wy2);
    }

    void move(std::size_t i) { left_.add(sorted_[i].y, sorted_[i].w); }

    // Targets 1, 1, 3, 3 of weight 1 sum to w = 4, wy = 8, wy2 = 20, a variance of 1. After entry
    // 1 the left sums are 2, 2, 2 and the differences 2, 6, 18; both variances are 0, so the
    // improvement is 1.
    double improvement(std::size_t) const {
        const double l = weighted_variance(left_.w, left_.wy, left_.wy2);
        const double rw = all_.w - left_.w;
        const double r = weighted_variance(rw, all_.wy - left_.wy, all_.wy2 - left_.wy2);
        return parent_ - (left_.w / all_.w * l + rw / all_.w * r);
    }

private:
    const Entries& sorted_;
    RegressionSums all_, left_;
    double parent_ = 0.0;
};

// mae keeps no running state: both sides are copied out and scored afresh at
// every candidate.
class MaeScan {
public:
    explicit MaeScan(const Entries& sorted) {
        pairs_.reserve(sorted.size());
        for (const Entry& e : sorted) pairs_.push_back({e.y, e.w});
        // mae_impurity is handed a copy, so pairs_ keeps the sorted order that improvement cuts by
        // position.
        WeightedTargets all = pairs_;
        parent_ = mae_impurity(all);
    }

    // Present only because scan_boundaries calls it on every scan.
    void move(std::size_t) {}

    double improvement(std::size_t i) const {
        // The left side takes i + 1 entries. Since i stops at n - 2, neither side is empty.
        WeightedTargets left(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(i + 1));
        WeightedTargets right(pairs_.begin() + static_cast<std::ptrdiff_t>(i + 1), pairs_.end());
        double lw = 0.0, rw = 0.0;
        for (const WeightedTarget& p : left) lw += p.w;
        for (const WeightedTarget& p : right) rw += p.w;
        const double l = mae_impurity(left);
        const double r = mae_impurity(right);
        return parent_ - (rw / (rw + lw) * r + lw / (rw + lw) * l);
    }

private:
    WeightedTargets pairs_;  // (y, w) in sorted-x order
    double parent_ = 0.0;
};

// Visits the boundaries after entries 0 .. n-2 of the sorted list and keeps the
// first strictly best candidate among those the limits allow.
template <class Scan>
SplitCandidate scan_boundaries(const Entries& sorted, const SplitLimits& limits, Scan& scan) {
    const std::int64_t n = static_cast<std::int64_t>(sorted.size());
    double best = -std::numeric_limits<double>::infinity();
    SplitCandidate result;
    // Being signed, i + 1 < n simply fails for a list of zero or one entry.
    for (std::int64_t i = 0; i + 1 < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        // The move comes before the tests: a boundary that is skipped still passes its entry to
        // the left, and the running sums would miss it otherwise.
        scan.move(at);
        const double lo = sorted[at].x, hi = sorted[at + 1].x;
        // Equal values cannot be separated by a threshold. Only a NaN on the lower side is
        // refused, so in 1, 2, NaN the boundary between 2 and NaN remains a candidate.
        if (std::isnan(lo) || lo == hi) continue;
        if (i < limits.lo || i > limits.hi || !limits.allows(i)) continue;
        // A NaN improvement (all weights 0) never beats the best.
        const double improvement = scan.improvement(at);
        // Starting from minus infinity lets a zero or negative improvement be taken when nothing
        // better exists.
        if (improvement > best) {
            best = improvement;
            result = {true, boundary_threshold(lo, hi), improvement};
        }
    }
    return result;
}

}  // namespace

SplitCandidate find_node_split(const MatrixView& X, const VectorView& y, const IndexList& rows,
                               std::uint64_t feature, Criterion criterion,
                               std::int32_t min_samples_split, std::int32_t min_samples_leaf,
                               const VectorView* sample_weight, Missing missing, const NodeSplitRules& rules) {
    // Emptiness is tested on its own because a min_samples_split of 0 or less would let an empty
    // node through to front() and back().
    if (rows.empty() || static_cast<std::int64_t>(rows.size()) < min_samples_split) return {};

    Entries sorted;
    sorted.reserve(rows.size());
    for (std::uint32_t r : rows) sorted.push_back({X(r, feature), y[r], weight_of(sample_weight, r)});
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return nan_last_less(a.x, b.x); });
    // In a sorted list equal ends mean equal values throughout. NaN equals nothing, so a list
    // ending in NaN goes on; if it is all NaN, no boundary qualifies later.
    if (sorted.front().x == sorted.back().x) return {};  // constant feature in this node

    // Shared by both scans of the node to reuse their memory. limits.allowed points into the last
    // of them, so it holds good only until the next scan_list call.
    std::vector<double> w, t;
    std::vector<std::uint8_t> allowed;
    // Works out the limits for the list as ordered, then scans it. Both depend on the order, so
    // the list with NaN in front needs its own limits.
    const auto scan_list = [&](const Entries& list) -> SplitCandidate {
        const auto n = static_cast<std::int64_t>(list.size());
        // Boundary i leaves i + 1 rows on the left, so 10 rows with min_samples_leaf 3 allow i
        // from 2 to 6.
        SplitLimits limits = count_limits(n, min_samples_leaf);
        if (rules.weight_floor > 0.0 || rules.direction != 0) {
            w.clear();
            t.clear();
            for (const Entry& e : list) {
                w.push_back(e.w);
                // For classes the direction orders a share of weight, so the positive label counts
                // as 1 and others as 0; their weighted mean is that share.
                t.push_back(rules.classes ? (e.y == rules.positive ? 1.0 : 0.0) : e.y);
            }
            narrow_to_weight(limits, w.data(), n, rules.weight_floor);
            if (rules.direction != 0) {
                monotone_boundaries(w.data(), t.data(), n, rules.direction, allowed);
                limits.allowed = allowed.data();
            }
        }
        if (limits.empty()) return {};
        switch (criterion) {
            case Criterion::gini: {
                ClassScan scan(list, gini_impurity);
                return scan_boundaries(list, limits, scan);
            }
            case Criterion::entropy: {
                ClassScan scan(list, entropy_impurity);
                return scan_boundaries(list, limits, scan);
            }
            case Criterion::mse: {
                VarianceScan scan(list);
                return scan_boundaries(list, limits, scan);
            }
            default: {  // mae, and any value outside the enumeration
                MaeScan scan(list);
                return scan_boundaries(list, limits, scan);
            }
        }
    };
    SplitCandidate best = scan_list(sorted);
    if (missing != Missing::learned) return best;
    // NaN sorts last, so the last entry alone tells whether the node has missing values.
    best.saw_missing = std::isnan(sorted.back().x);
    Entries nan_first;
    if (missing_first(sorted, nan_first, [](const Entry& e) { return std::isnan(e.x); }) == 0) return best;
    // Values 1, 2, NaN become NaN, 1, 2. The boundary after NaN is refused, and the one after 1
    // sends NaN and 1 left against 2 alone.
    SplitCandidate left = scan_list(nan_first);
    // On a tie the first scan wins, and missing values stay on the right.
    if (left.found && (!best.found || left.improvement > best.improvement)) {
        left.saw_missing = left.missing_left = true;
        return left;
    }
    return best;
}

LevelSplit find_level_split(const QMVModel& model, const MatrixView& X, const VectorView& y,
                            const VectorView* sample_weight, const std::vector<Node*>& expandable,
                            const IndexList* only) {
    const TreeParams& p = model.params;
    LevelSplit best;
    NodeSplitRules rules;
    // The floor is worked out once from all rows of X, not per node, so every node of the depth
    // answers to the same weight.
    rules.weight_floor = side_weight_floor(p.constraints.min_weight_fraction_leaf, sample_weight, X.rows);
    rules.classes = p.task == Task::classification;
    if (rules.classes && model.n_classes() >= 2) rules.positive = model.classes_[1];
    const std::uint64_t n_scan = only ? only->size() : model.n_features;
    for (std::uint64_t i = 0; i < n_scan; ++i) {
        const std::uint64_t f = only ? (*only)[i] : i;
        rules.direction = monotone_direction(model, f);
        double sum = 0.0;
        bool any = false;
        // Fresh maps for each feature, so a feature that loses leaves no thresholds behind and the
        // winner's can be moved out whole.
        std::unordered_map<const Node*, double> thresholds;
        std::unordered_map<const Node*, bool> missing_left;
        for (const Node* node : expandable) {
            const SplitCandidate c = find_node_split(X, y, node->indices, f, p.criterion,
                                                     p.min_samples_split, p.min_samples_leaf,
                                                     sample_weight, p.missing, rules);
            // A node without a split adds nothing and gets no threshold, but does not rule the
            // feature out: improvements of 0.2, none and 0.1 sum to 0.3 over two nodes.
            if (!c.found) continue;
            sum += c.improvement;
            thresholds[node] = c.threshold;
            // A node missing from this map saw no NaN in the feature or was not learning a side
            // for them.
            if (c.saw_missing) missing_left[node] = c.missing_left;
            any = true;
        }
        // The comparison is strict, so of equal sums the feature visited first stays.
        if (any && sum > best.improvement) {
            best.improvement = sum;
            best.feature = static_cast<std::int32_t>(f);
            best.thresholds = std::move(thresholds);
            best.missing_left = std::move(missing_left);
        }
    }
    return best;
}

LevelSplit find_sample_level_split(const QMVModel& model, const SampleView& X, const VectorView& y,
                                   const VectorView* sample_weight, const std::vector<Node*>& expandable,
                                   const IndexList* columns) {
    if (X.whole()) return find_level_split(model, X.X, y, sample_weight, expandable, columns);
    IndexList rows(X.n_rows), cols(X.n_cols);
    for (std::uint64_t r = 0; r < X.n_rows; ++r) rows[r] = static_cast<std::uint32_t>(X.source_row(r));
    for (std::uint64_t c = 0; c < X.n_cols; ++c) cols[c] = static_cast<std::uint32_t>(X.source_col(c));
    // Row r and column c of the copy are the sample's own r and c. The targets, weights, node
    // indices and columns are thus passed on unchanged, and the feature returned is numbered as in
    // the sample.
    const OwnedMatrix copy = select_submatrix(X.X, &rows, cols);
    return find_level_split(model, copy.view, y, sample_weight, expandable, columns);
}

}  // namespace qmv
