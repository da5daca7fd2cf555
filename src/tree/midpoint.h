#pragma once

// The midpoint of two numbers, as thresholds and medians take it.

#include <cmath>

namespace qmv {

// (a + b) / 2 rounded once. Two finite values whose sum overflows (both
// beyond half the largest double, of one sign) are halved first: halving is
// exact there and the sum of two halves cannot overflow, so the result is
// the midpoint the exact sum would give. Infinite or NaN operands give what
// the plain formula gives.
inline double midpoint(double a, double b) {
    const double mid = (a + b) * 0.5;
    if (std::isinf(mid) && std::isfinite(a) && std::isfinite(b)) return a * 0.5 + b * 0.5;
    return mid;
}

}  // namespace qmv
