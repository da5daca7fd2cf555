// Sums whose value does not depend on the order of their terms, for the
// leaves of binned trees: a fit on any division of the rows into parts
// (threads, or the partitions of a cluster) then gives the same leaf
// values bit for bit.
//
// Each term is rounded once to a 64-bit integer at a scale 2^k fixed for
// all the terms of a tree beforehand (the largest that keeps the largest
// magnitude below 2^62), and the integers are added in 128 bits, which no
// count of terms below 2^64 can overflow. A term is kept to within
// 2^-k / 2 <= max_abs 2^-62 (a relative 2e-19 of the tree's largest term),
// and a sum of n terms is within n times that of the float sum of the
// exact terms.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qmv {

// Raises `largest` to |term| when that is larger; a NaN term makes it NaN,
// and it stays so.
inline void raise_largest(double& largest, double term) {
    const double a = std::fabs(term);
    if (largest == largest && !(a <= largest)) largest = a;
}

// The scale of terms of magnitude at most max_abs; 0 when max_abs is not
// finite (NaN or infinite terms), which makes every sum NaN.
inline double exact_sum_scale(double max_abs) {
    if (!std::isfinite(max_abs)) return 0.0;
    if (!(max_abs > 0.0)) return 1.0;
    int e = 0;
    std::frexp(max_abs, &e);  // max_abs < 2^e
    return std::ldexp(1.0, std::min(62 - e, 1023));
}

class ExactSum {
public:
    explicit ExactSum(double scale) : scale_(scale) {}

    void add(double term) {
        const double v = term * scale_;
        if (!(std::fabs(v) < 0x1p62)) {
            // NaN, infinite, or beyond the terms the scale was made for:
            // the sum is NaN.
            scale_ = 0.0;
            return;
        }
        total_ += static_cast<std::int64_t>(v + std::copysign(0.5, v));  // to the nearest, halves away from zero
    }
    void add(const ExactSum& other) {
        if (other.scale_ == 0.0) scale_ = 0.0;
        total_ += other.total_;
    }
    double value() const {
        if (scale_ == 0.0) return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(total_) / scale_;
    }
    bool operator>(const ExactSum& other) const { return total_ > other.total_; }

    // The integer total and whether the sum is NaN, for a sum carried to
    // another place and merged there (at the same scale).
    __int128 total() const { return total_; }
    bool is_nan() const { return scale_ == 0.0; }
    static ExactSum from_total(double scale, __int128 total, bool nan) {
        ExactSum s(nan ? 0.0 : scale);
        s.total_ = total;
        return s;
    }

private:
    double scale_;
    __int128 total_ = 0;
};

// The scales of a tree's leaf sums, from the largest terms over its rows.
struct LeafScales {
    double weight = 1.0;  // of the rows' weights
    double target = 1.0;  // of weight times target (regression)
    double square = 1.0;  // of weight times target squared (regression)
};

}  // namespace qmv
