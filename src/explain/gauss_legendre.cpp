// The roots of the Legendre polynomial P_m by Newton's method from the
// usual cosine guesses, the weights from its derivative there, mapped from
// [-1, 1] to [0, 1].
#include "explain/gauss_legendre.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qmv {

namespace {

// P_m(x) / P_m'(x), and P_m'(x) in `derivative`, by the three-term recurrence.
double newton_step(std::uint32_t m, double x, double& derivative) {
    double p0 = 1.0, p1 = x;
    for (std::uint32_t k = 2; k <= m; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
    }
    derivative = m * (x * p1 - p0) / (x * x - 1.0);
    return p1 / derivative;
}

}  // namespace

QuadratureRule gauss_legendre(std::uint32_t points) {
    if (points == 0) throw std::invalid_argument("a quadrature rule needs at least one point");
    const std::uint32_t m = points;
    QuadratureRule rule;
    rule.t.assign(m, 0.0);
    rule.w.assign(m, 0.0);
    // The roots are symmetric about 0: the positive half is found, the rest mirrored.
    for (std::uint32_t i = 0; i < (m + 1) / 2; ++i) {
        double x = std::cos(std::numbers::pi * (i + 0.75) / (m + 0.5));
        double derivative = 0.0;
        for (int step = 0; step < 100; ++step) {
            const double dx = newton_step(m, x, derivative);
            x -= dx;
            if (std::fabs(dx) <= 1e-16 * std::fabs(x) + 1e-300) break;
        }
        newton_step(m, x, derivative);  // the derivative at the root itself
        const double weight = 2.0 / ((1.0 - x * x) * derivative * derivative);
        // x descends from near 1: its mirror -x is the i-th point from the left.
        rule.t[i] = 0.5 * (1.0 - x);
        rule.t[m - 1 - i] = 0.5 * (1.0 + x);
        rule.w[i] = rule.w[m - 1 - i] = 0.5 * weight;
    }
    return rule;
}

}  // namespace qmv
