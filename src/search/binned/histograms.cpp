/*
 * Sums a node's rows into integer histograms and finds the best split of one column from them.
 * HistogramLayout places each column's slots in a node's block, RowValues::add fills such slots
 * from the bin codes, and best_bin_split reads one column's slots, trying the boundaries in bin
 * order and scoring them with BinScorer. These steps share one cell format: the criterion's sums
 * first, the row count last, and the NaN bin as a column's last slot. Sums stay integers until a
 * score is computed, so a right side is the exact difference of total and left.
 */
#include "search/binned/histograms.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "search/binned/bins.h"
#include "tree/criteria.h"

namespace qmv {

// Adds the exponents of the largest value and of the row count, then takes what is left of 61
// bits. With max_abs 1.0 and n 1000, e is 1 and rows is 10, so the scale is 2^50 and the sum is at
// most 1000 x 2^50, just under 2^60.
double fixed_point_scale(double max_abs, std::uint64_t n) {
    if (!std::isfinite(max_abs)) throw std::invalid_argument("the binned search needs finite weights and targets");
    // With a largest magnitude of zero there is nothing to scale; NaN was refused above.
    if (!(max_abs > 0.0)) return 1.0;
    int e = 0;
    std::frexp(max_abs, &e);  // max_abs < 2^e
    const int rows = static_cast<int>(std::bit_width(n == 0 ? std::uint64_t{1} : n));  // n < 2^rows
    // 2^1024 overflows a double to infinity, so without the cap a very small max_abs would give an
    // unusable scale.
    return std::ldexp(1.0, std::min(61 - e - rows, 1023));
}

// Columns are laid end to end. With 2 channels and columns of 3 and 5 value bins, slots are 4 and
// 6, offsets 0 and 8, size 20 and widest 12.
HistogramLayout::HistogramLayout(const BinnedMatrix& bins, const std::uint32_t* cols, std::uint64_t n_cols,
                                 std::uint32_t channels_)
    : channels(channels_), offset(n_cols), slots(n_cols) {
    for (std::uint64_t f = 0; f < n_cols; ++f) {
        offset[f] = size;
        slots[f] = bins.features[cols ? cols[f] : f].size() + 1;
        size += std::uint64_t{slots[f]} * channels;
        widest = std::max<std::uint64_t>(widest, std::uint64_t{slots[f]} * channels);
    }
}

namespace {

// The pass of RowValues::add, compiled apart for each case so that the row
// loop tests nothing but the rows' own values.
template <bool Classes, bool Weighted, bool Sourced>
void add_pass(const RowValues& v, const std::uint32_t* rows, std::size_t count, const RowValues::Column* columns,
              std::size_t n_columns) {
    // The arrays below hold one pass's columns, so n_columns must not exceed kMost; RowValues::add
    // cuts the columns to fit.
    constexpr std::size_t kMost = RowValues::kColumnsPerPass;
    const std::uint8_t* codes[kMost];
    std::int64_t* out[kMost];
    std::uint32_t nan_slot[kMost];
    for (std::size_t j = 0; j < n_columns; ++j) {
        codes[j] = columns[j].codes;
        out[j] = columns[j].out;
        // The last slot is the column's NaN bin. Clamping a code to it turns kMissingBin (255)
        // into that slot and leaves the value bins' codes, which are smaller, as they are: with 4
        // slots, 255 becomes 3 and 0 to 2 stay.
        nan_slot[j] = columns[j].slots - 1;
    }
    const std::uint32_t channels = v.channels();
    // A node's rows lie ever further apart as the tree grows: each row's
    // codes and values are fetched ahead, a few rows before they are added.
    constexpr std::size_t kAhead = 16;
    const std::uint8_t* first = codes[0];
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) {
            const std::uint32_t ahead = rows[i + kAhead];
            __builtin_prefetch(first + std::uint64_t{Sourced ? v.source[ahead] : ahead} * v.stride);
            if constexpr (Classes)
                __builtin_prefetch(v.label.data() + ahead);
            else
                __builtin_prefetch(v.target.data() + ahead);
            if constexpr (Weighted) __builtin_prefetch(v.weight.data() + ahead);
        }
        const std::uint32_t r = rows[i];
        // Only the codes go through source; label, weight and target are indexed by the tree's own
        // row.
        const std::uint64_t at = (Sourced ? v.source[r] : r) * v.stride;
        const std::int64_t w = Weighted ? v.weight[r] : v.unit_weight;
        if constexpr (Classes) {
            const std::uint32_t label = v.label[r];
            for (std::size_t j = 0; j < n_columns; ++j) {
                const std::uint32_t b = std::min<std::uint32_t>(codes[j][at], nan_slot[j]);
                std::int64_t* cell = out[j] + std::uint64_t{b} * channels;
                cell[label] += w;
                cell[v.classes] += 1;
            }
        } else if constexpr (Weighted) {
            const std::int64_t t = v.target[r];
            for (std::size_t j = 0; j < n_columns; ++j) {
                const std::uint32_t b = std::min<std::uint32_t>(codes[j][at], nan_slot[j]);
                std::int64_t* cell = out[j] + std::uint64_t{b} * 3;
                cell[0] += w;
                cell[1] += t;
                cell[2] += 1;
            }
        } else {
            const std::int64_t t = v.target[r];
            for (std::size_t j = 0; j < n_columns; ++j) {
                const std::uint32_t b = std::min<std::uint32_t>(codes[j][at], nan_slot[j]);
                std::int64_t* cell = out[j] + std::uint64_t{b} * 2;
                cell[0] += t;
                cell[1] += 1;
            }
        }
    }
}

template <bool Classes, bool Weighted>
void add_sourced(const RowValues& v, const std::uint32_t* rows, std::size_t count, const RowValues::Column* columns,
                 std::size_t n_columns) {
    if (v.source)
        add_pass<Classes, Weighted, true>(v, rows, count, columns, n_columns);
    else
        add_pass<Classes, Weighted, false>(v, rows, count, columns, n_columns);
}

}  // namespace

void RowValues::add(const std::uint32_t* rows, std::size_t count, const Column* columns, std::size_t n_columns) const {
    constexpr std::size_t kMost = kColumnsPerPass;
    // 12 columns take passes of 5, 5 and 2, each reading all the given rows again.
    for (std::size_t j0 = 0; j0 < n_columns; j0 += kMost) {
        const std::size_t n = std::min(kMost, n_columns - j0);
        const bool weighted = this->weighted;
        if (classes != 0)
            weighted ? add_sourced<true, true>(*this, rows, count, columns + j0, n)
                     : add_sourced<true, false>(*this, rows, count, columns + j0, n);
        else
            weighted ? add_sourced<false, true>(*this, rows, count, columns + j0, n)
                     : add_sourced<false, false>(*this, rows, count, columns + j0, n);
    }
}

BinScorer::BinScorer(Criterion criterion, std::uint32_t classes, double weight_scale, double target_scale,
                     bool weighted)
    : criterion_(criterion),
      classes_(classes),
      weight_scale_(weight_scale),
      target_scale_(target_scale),
      weighted_(weighted) {}

// Mse needs only the sums of weight and target: for unit weights and targets 1, 1 on the left and
// 3, 3 on the right, it is (4 / 2 + 36 / 2 - 64 / 4) / 4 = 1, the variance removed. The other
// criteria build per-class weights and compare impurities.
double BinScorer::improvement(const std::int64_t* left, const std::int64_t* total) const {
    if (criterion_ == Criterion::mse) {
        // Weighted: (weight, weight x target, count); else (target, count).
        const std::size_t t = weighted_ ? 1 : 0, c = weighted_ ? 0 : 1;
        const double scale = weighted_ ? weight_scale_ : 1.0;
        const double w = static_cast<double>(total[c]) / scale;
        const double g = static_cast<double>(total[t]) / target_scale_;
        const double wl = static_cast<double>(left[c]) / scale;
        const double gl = static_cast<double>(left[t]) / target_scale_;
        const double wr = static_cast<double>(total[c] - left[c]) / scale;
        const double gr = static_cast<double>(total[t] - left[t]) / target_scale_;
        const double l = wl > 0.0 ? gl * gl / wl : 0.0;
        const double r = wr > 0.0 ? gr * gr / wr : 0.0;
        return (l + r - g * g / w) / w;  // NaN for a node of no weight, which never wins
    }
    // Up to a few classes on the stack; more on the heap.
    constexpr std::uint32_t kOnStack = 16;
    double stack[3 * kOnStack];
    std::vector<double> heap;
    double* c = stack;
    if (classes_ > kOnStack) {
        heap.resize(3 * std::size_t{classes_});
        c = heap.data();
    }
    double* l = c;
    double* r = c + classes_;
    double* a = c + 2 * std::size_t{classes_};
    std::int64_t lt = 0, at = 0;
    for (std::uint32_t k = 0; k < classes_; ++k) {
        lt += left[k];
        at += total[k];
        l[k] = static_cast<double>(left[k]) / weight_scale_;
        r[k] = static_cast<double>(total[k] - left[k]) / weight_scale_;
        a[k] = static_cast<double>(total[k]) / weight_scale_;
    }
    const double lw = static_cast<double>(lt) / weight_scale_;
    const double aw = static_cast<double>(at) / weight_scale_;
    const double rw = static_cast<double>(at - lt) / weight_scale_;
    const auto impurity = criterion_ == Criterion::entropy ? entropy_of : gini_of;
    const double parent = impurity(a, classes_, aw);
    // When all the node's weights are zero, rw / aw is 0 / 0 and the result is NaN, which fails
    // scan_pass's comparison.
    return parent - (rw / aw * impurity(r, classes_, rw) + lw / aw * impurity(l, classes_, lw));
}

// Unweighted regression returns the counts themselves, since its counts carry no weight scale;
// classification adds up the class channels and leaves out the count after them.
void BinScorer::side_weights(const std::int64_t* left, const std::int64_t* total, double& left_weight,
                             double& right_weight) const {
    std::int64_t l = 0, t = 0;
    double scale = weight_scale_;
    if (criterion_ == Criterion::mse) {
        // Weighted: (weight, weight x target, count); else (target, count).
        const std::size_t c = weighted_ ? 0 : 1;
        l = left[c];
        t = total[c];
        if (!weighted_) scale = 1.0;
    } else {
        for (std::uint32_t k = 0; k < classes_; ++k) {
            l += left[k];
            t += total[k];
        }
    }
    left_weight = static_cast<double>(l) / scale;
    right_weight = static_cast<double>(t - l) / scale;
}

// direction must be 1 or -1: a 0 would be taken as -1, so scan_pass calls this only for a nonzero
// direction.
bool BinScorer::ordered(const std::int64_t* left, const std::int64_t* total, std::int8_t direction) const {
    // Each side's weighted target over its weight, in the sums' own units: a
    // factor the same for both sides, which keeps their order.
    std::int64_t lw = 0, tw = 0, lt = 0, tt = 0;
    if (criterion_ == Criterion::mse) {
        const std::size_t t = weighted_ ? 1 : 0, c = weighted_ ? 0 : 1;
        lw = left[c];
        tw = total[c];
        lt = left[t];
        tt = total[t];
    } else {
        for (std::uint32_t k = 0; k < classes_; ++k) {
            lw += left[k];
            tw += total[k];
        }
        if (classes_ > 1) {
            lt = left[1];
            tt = total[1];
        }
    }
    // A side with neither weight nor target gives 0 / 0, a NaN, and both comparisons below are
    // then false.
    const double l = static_cast<double>(lt) / static_cast<double>(lw);
    const double r = static_cast<double>(tt - lt) / static_cast<double>(tw - lw);
    return direction > 0 ? l <= r : l >= r;
}

namespace {

struct Boundary {
    bool found = false;
    double improvement = -std::numeric_limits<double>::infinity();
    std::uint32_t lo = 0, hi = 0;
};

// One pass over the value bins; `left` starts as the sums already on the
// left (the NaN rows, or nothing). With nan_last, the boundary before the
// NaN bin is a candidate too.
Boundary scan_pass(const std::int64_t* hist, std::uint32_t slots, std::uint32_t channels, const BinScorer& scorer,
                   const BinRules& rules, const std::int64_t* total, std::int64_t* left, bool nan_last) {
    const std::uint32_t count = channels - 1;
    const std::uint32_t values = slots - 1;
    Boundary best;
    const auto consider = [&](std::uint32_t lo, std::uint32_t hi) {
        // total includes the NaN slot, so the NaN rows count on the right unless left started with
        // them.
        const std::int64_t n_left = left[count], n_right = total[count] - left[count];
        if (n_left < rules.min_samples_leaf || n_right < rules.min_samples_leaf) return;
        if (rules.weight_floor > 0.0) {
            double lw = 0.0, rw = 0.0;
            scorer.side_weights(left, total, lw, rw);
            if (!(lw >= rules.weight_floor) || !(rw >= rules.weight_floor)) return;
        }
        if (rules.direction != 0 && !scorer.ordered(left, total, rules.direction)) return;
        const double improvement = scorer.improvement(left, total);
        // Strictly greater keeps the first of equal boundaries and turns down NaN.
        if (improvement > best.improvement) best = {true, improvement, lo, hi};
    };
    std::int64_t previous = -1;
    for (std::uint32_t b = 0; b < values; ++b) {
        const std::int64_t* cell = hist + std::uint64_t{b} * channels;
        // An empty bin would only repeat the partition before it. With counts 3, 0, 2 the one
        // boundary tried between value bins is that of bins 0 and 2.
        if (cell[count] == 0) continue;
        // Scored before bin b is added, while the only value bins in left are those up to
        // previous.
        if (previous >= 0) consider(static_cast<std::uint32_t>(previous), b);
        for (std::uint32_t ch = 0; ch < channels; ++ch) left[ch] += cell[ch];
        previous = b;
    }
    const std::int64_t* nan = hist + std::uint64_t{values} * channels;
    // By now left holds all the numbers, so this splits them from the NaN rows; without numbers
    // (previous is -1) there is nothing to divide.
    if (nan_last && nan[count] > 0 && previous >= 0) consider(static_cast<std::uint32_t>(previous), kMissingBin);
    return best;
}

}  // namespace

// Runs scan_pass once with NaN on the right and, if the tree learns the side and the node has NaN,
// once more with NaN on the left. hist must point at this column's first slot, and channels must
// match the layout that filled it.
NodeFound best_bin_split(const std::int64_t* hist, std::uint32_t slots, std::uint32_t channels,
                         const BinScorer& scorer, const BinRules& rules, bool learn_missing,
                         const BinnedMatrix& bins, std::uint64_t column) {
    constexpr std::uint32_t kOnStack = 34;
    std::int64_t stack[2 * kOnStack];
    std::vector<std::int64_t> heap;
    std::int64_t* total = stack;
    if (channels > kOnStack) {
        heap.resize(2 * std::size_t{channels});
        total = heap.data();
    }
    std::int64_t* left = total + channels;
    for (std::uint32_t ch = 0; ch < channels; ++ch) total[ch] = 0;
    for (std::uint32_t s = 0; s < slots; ++s)
        for (std::uint32_t ch = 0; ch < channels; ++ch) total[ch] += hist[std::uint64_t{s} * channels + ch];
    const std::int64_t* nan = hist + std::uint64_t{slots - 1} * channels;
    const bool has_nan = nan[channels - 1] > 0;

    for (std::uint32_t ch = 0; ch < channels; ++ch) left[ch] = 0;
    Boundary best = scan_pass(hist, slots, channels, scorer, rules, total, left, true);
    NodeFound out;
    MissingSide side = learn_missing && has_nan ? MissingSide::right : MissingSide::none;
    if (learn_missing && has_nan) {
        // The first pass has filled left, so it must be reset: here to the NaN rows, which then
        // count as left at each boundary.
        for (std::uint32_t ch = 0; ch < channels; ++ch) left[ch] = nan[ch];
        // The boundary before the NaN bin is not tried here, as it would leave no rows on the
        // right.
        const Boundary nan_left = scan_pass(hist, slots, channels, scorer, rules, total, left, false);
        if (nan_left.found && (!best.found || nan_left.improvement > best.improvement)) {
            best = nan_left;
            side = MissingSide::left;
        }
    }
    if (!best.found) return out;
    out.found = 1;
    out.improvement = best.improvement;
    out.threshold = bins.threshold(column, best.lo, best.hi);
    out.missing = side;
    return out;
}

}  // namespace qmv
