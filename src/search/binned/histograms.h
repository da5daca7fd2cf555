// What the binned search sums per node: for every bin of every column, the
// rows' weights per class (classification) or their weight and weight times
// target (regression), and their count, all as integers. Weights and
// targets enter as fixed-point values (fixed_point below), so that a sum is
// the same whatever order and whatever parts its rows are added in: a fit is
// the same bit for bit for every thread count and every division of the
// rows, and a sibling's histogram is its parent's minus the other child's,
// exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "search/best_split.h"
#include "tree/model.h"

namespace qmv {

class BinnedMatrix;

// The scale 2^k of a fit's fixed-point values: n values of magnitude at most
// max_abs sum to less than 2^61 (and the largest such sum exceeds 2^59), so
// no sum of a fit's rows, nor any difference of two, leaves a signed 64-bit
// integer. A value is then kept to within 2^-k / 2, at most 4 n max_abs
// 2^-62: for a million rows, 1e-12 of the largest value. The scale depends
// on max_abs and n alone, which parts of the rows can agree on exactly.
// Throws std::invalid_argument when max_abs is not finite.
double fixed_point_scale(double max_abs, std::uint64_t n);
// value * scale to the nearest integer, halves away from zero.
inline std::int64_t to_fixed(double value, double scale) {
    const double v = value * scale;
    return static_cast<std::int64_t>(v + std::copysign(0.5, v));  // no branch on the sign
}

// Where each column's bins sit in a node's histogram: slots(f) = its value
// bins and, last, its NaN bin, `channels` integers each; the count is the
// last channel.
struct HistogramLayout {
    std::uint32_t channels = 0;
    std::vector<std::uint64_t> offset;  // per column of the tree, its first integer
    std::vector<std::uint32_t> slots;   // per column of the tree
    std::uint64_t size = 0;             // integers per node
    std::uint64_t widest = 0;           // integers of the widest column

    HistogramLayout() = default;
    // The tree's columns are cols[f] of the binned matrix (f itself when null).
    HistogramLayout(const BinnedMatrix& bins, const std::uint32_t* cols, std::uint64_t n_cols, std::uint32_t channels);
};

// What each row of a tree adds to the bin it falls in.
struct RowValues {
    std::uint32_t classes = 0;         // classification: the number of classes; 0: regression
    std::vector<std::uint32_t> label;  // classification: per row, its class
    std::vector<std::int64_t> weight;  // per row, fixed-point weight (unweighted: empty)
    bool weighted = false;             // weighted rows (even where there are none, in one part of a fit)
    std::vector<std::int64_t> target;  // regression: per row, fixed-point weight times target
    std::int64_t unit_weight = 0;
    const std::uint32_t* source = nullptr;  // per row of the tree, its row of the binned matrix (null: the same)
    std::uint64_t stride = 1;               // cells between a column's codes of two rows in a row

    // One column's part of a pass: its first code (the others `stride`
    // apart), its slot count (NaN in the last slot) and the histogram its
    // rows are added to.
    struct Column {
        const std::uint8_t* codes;
        std::uint32_t slots;
        std::int64_t* out;
    };

    // At most this many columns share a pass over the rows; more take
    // several. A few columns' histograms stay in the first-level cache while
    // the rows' codes and values are fetched once per pass: measured on 1M
    // rows x 20 columns, 5 a pass beat 10 and 32 (each row read once).
    static constexpr std::size_t kColumnsPerPass = 5;

    // Regression: weight (weighted rows only: otherwise it is the count),
    // weight times target, count; classification: weight per class, count.
    std::uint32_t channels() const { return classes == 0 ? (weighted ? 3 : 2) : classes + 1; }
    // Adds rows[0 .. count) to each of the columns' histograms, in one pass
    // over the rows, so that each row's values are read once for all of
    // them. Integer sums: any division of the rows into parts, added in any
    // order, gives the same histograms.
    void add(const std::uint32_t* rows, std::size_t count, const Column* columns, std::size_t n_columns) const;
    void add(const std::uint32_t* rows, std::size_t count, const std::uint8_t* codes, std::uint32_t slots,
             std::int64_t* out) const {
        const Column one{codes, slots, out};
        add(rows, count, &one, 1);
    }
};

// Scores splits of one node from its integer sums, in the criterion's terms:
// the node's impurity minus the weighted impurities of the sides, as the
// exact search scores them (mse in its cancelled form, which needs no sum of
// squares).
class BinScorer {
public:
    // Unweighted regression sums have no weight channel: a side's weight is
    // its count.
    BinScorer(Criterion criterion, std::uint32_t classes, double weight_scale, double target_scale, bool weighted);
    // left and total hold `channels` integers each (the count last).
    double improvement(const std::int64_t* left, const std::int64_t* total) const;
    // The weights of the left side and of the right (total minus left).
    void side_weights(const std::int64_t* left, const std::int64_t* total, double& left_weight,
                      double& right_weight) const;
    // Whether the sides' mean targets (classification: the share of class
    // 1's weight) keep the order of `direction`: 1, left <= right; -1,
    // left >= right. A side of no weight keeps no order.
    bool ordered(const std::int64_t* left, const std::int64_t* total, std::int8_t direction) const;

private:
    Criterion criterion_;
    std::uint32_t classes_;
    double weight_scale_, target_scale_;
    bool weighted_;
};

// Which boundaries of a column a node may split at, beside those between
// its nonempty bins: each side needs min_samples_leaf rows and weight_floor
// of weight, and on a column of monotonic direction the sides' means in its
// order (BinScorer::ordered), the NaN rows counted on the side they go to.
struct BinRules {
    std::int32_t min_samples_leaf = 0;
    double weight_floor = 0.0;
    std::int8_t direction = 0;
};

// The best boundary of one node on one column, from its slots' sums: the
// boundaries between the node's nonempty bins in bin order, then (when the
// node has NaN and numbers) all numbers left of the NaN; in trees that learn
// where NaN goes, the boundaries again with the NaN rows on the left, which
// win only when strictly better. The first strictly best boundary of a pass
// is kept, as the exact search keeps the lowest of equal thresholds.
// Thresholds come from bins.threshold(column, ...).
NodeFound best_bin_split(const std::int64_t* hist, std::uint32_t slots, std::uint32_t channels,
                         const BinScorer& scorer, const BinRules& rules, bool learn_missing,
                         const BinnedMatrix& bins, std::uint64_t column);

}  // namespace qmv
