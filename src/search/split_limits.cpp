/*
 * Works out where a node's sorted entries may be cut. count_limits gives a first run of
 * boundaries, narrow_to_weight shrinks that run in place, and monotone_boundaries fills a separate
 * mask that can reject boundaries inside it. The least weight a side must keep comes from
 * side_weight_floor and reaches the limits either through narrow_to_weight or, for rows of weight
 * 1, as a raised min_samples_leaf from count_floor.
 */
#include "search/split_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qmv {

namespace {

bool directions_apply(const QMVModel& model) {
    return model.params.task == Task::regression || model.n_classes() == 2;
}

}  // namespace

std::int8_t monotone_direction(const QMVModel& model, std::uint64_t column) {
    return directions_apply(model) ? model.params.constraints.direction(column) : 0;
}

bool monotone_applies(const QMVModel& model) {
    return directions_apply(model) && model.params.constraints.any_monotonic();
}

SplitLimits count_limits(std::int64_t n, std::int32_t min_samples_leaf) {
    const std::int64_t msl = min_samples_leaf;
    SplitLimits l;
    // With n = 10 and msl = 3 the run is 2 .. 6, leaving 3 to 7 entries on the left; with msl = 6
    // it is 5 .. 3, which is empty.
    l.lo = std::max<std::int64_t>(0, msl - 1);
    l.hi = std::min<std::int64_t>(n - 2, n - 1 - msl);
    return l;
}

double side_weight_floor(double fraction, const VectorView* sample_weight, std::uint64_t n_rows) {
    if (!(fraction > 0.0)) return 0.0;
    double total = 0.0;
    if (!sample_weight) {
        total = static_cast<double>(n_rows);
    } else {
        for (std::uint64_t r = 0; r < n_rows; ++r) total += (*sample_weight)[r];
    }
    return fraction * total;
}

std::int32_t count_floor(std::int32_t min_samples_leaf, double least) {
    if (!(least > 0.0)) return min_samples_leaf;
    const double rows = std::ceil(least);
    // Tested before the cast, because converting a double beyond the int32 range is undefined; a
    // huge or infinite least weight saturates instead.
    if (!(rows < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return std::numeric_limits<std::int32_t>::max();
    return std::max(min_samples_leaf, static_cast<std::int32_t>(rows));
}

void narrow_to_weight(SplitLimits& limits, const double* w, std::int64_t n, double least) {
    if (!(least > 0.0) || limits.empty()) return;
    double total = 0.0;
    for (std::int64_t j = 0; j < n; ++j) total += w[j];
    // Weights are not negative: the left side only gains and the right only
    // loses, so the boundaries kept are one run.
    std::int64_t lo = -1, hi = -2;
    double left = 0.0;
    for (std::int64_t j = 0; j <= limits.hi; ++j) {
        left += w[j];
        // Weights 1, 2, 3, 4 with least 3 give left sums 1, 3, 6 and right sums 9, 7, 4, so
        // boundaries 1 .. 2 stay. The negated comparisons also reject a NaN sum.
        if (j < limits.lo || !(left >= least) || !(total - left >= least)) continue;
        if (lo < 0) lo = j;
        hi = j;
    }
    if (lo < 0) {
        limits.lo = 0;
        limits.hi = -1;
        return;
    }
    limits.lo = lo;
    limits.hi = hi;
}

void monotone_boundaries(const double* w, const double* t, std::int64_t n, std::int8_t direction,
                         std::vector<std::uint8_t>& allowed) {
    allowed.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0);
    double total_w = 0.0, total_t = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        total_w += w[j];
        total_t += w[j] * t[j];
    }
    double left_w = 0.0, left_t = 0.0;
    for (std::int64_t j = 0; j + 1 < n; ++j) {
        left_w += w[j];
        left_t += w[j] * t[j];
        const double left = left_t / left_w;
        const double right = (total_t - left_t) / (total_w - left_w);
        // A side whose sums are both 0 has the mean 0 / 0, a NaN, and either comparison with it is
        // false, so the boundary stays refused.
        allowed[static_cast<std::size_t>(j)] = direction > 0 ? left <= right : left >= right;
    }
}

}  // namespace qmv
