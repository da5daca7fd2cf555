// Gauss-Legendre quadrature on [0, 1]: m points and weights whose weighted
// sum of a polynomial's values is its integral over [0, 1], exactly (up to
// rounding) for every polynomial of degree at most 2m - 1.
#pragma once

#include <cstdint>
#include <vector>

namespace qmv {

struct QuadratureRule {
    std::vector<double> t;  // the points, ascending, all inside (0, 1)
    std::vector<double> w;  // their weights, positive, summing to 1

    std::uint32_t size() const { return static_cast<std::uint32_t>(t.size()); }
};

// Throws std::invalid_argument for no points.
QuadratureRule gauss_legendre(std::uint32_t points);

}  // namespace qmv
