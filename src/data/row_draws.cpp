#include "data/row_draws.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "data/sampling.h"

namespace qmv {

namespace {

constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;  // 2^-53
constexpr double kTwoToMinus64 = 1.0 / 18446744073709551616.0;  // 2^-64, where the table stops
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::uint64_t tree_draw_seed(std::uint64_t random_state, std::uint64_t tree) {
    return stream_seed(random_state, tree + 1);
}

double row_uniform(std::uint64_t seed, std::uint64_t row) {
    return static_cast<double>(stream_seed(seed, row) >> 11) * kTwoToMinus53;
}

double bootstrap_rate(std::uint32_t n, std::uint32_t n_draw) {
    if (n == 0) throw std::invalid_argument("bootstrap_rate: there are no rows to draw from");
    return static_cast<double>(n_draw) / static_cast<double>(n);
}

PoissonCounts::PoissonCounts(double lambda) : lambda_(lambda) {
    if (!(lambda > 0.0) || !std::isfinite(lambda))
        throw std::invalid_argument("PoissonCounts: the rate must be finite and positive, not " +
                                    std::to_string(lambda));
    // Relative probabilities outward from the mode, where they are largest
    // (1), so that none underflows whatever the rate.
    const std::uint64_t mode = std::min<std::uint64_t>(static_cast<std::uint64_t>(lambda), kMaxCount);
    std::vector<double> below;  // p(mode - 1), p(mode - 2), ...
    double q = 1.0;
    for (std::uint64_t k = mode; k > 0;) {
        q = q * static_cast<double>(k) / lambda;  // p(k - 1) from p(k)
        if (q < kTwoToMinus64) break;
        below.push_back(q);
        --k;
    }
    std::vector<double> p(below.rbegin(), below.rend());
    p.push_back(1.0);
    q = 1.0;
    for (std::uint64_t k = mode; k < kMaxCount; ++k) {
        q = q * lambda / static_cast<double>(k + 1);  // p(k + 1) from p(k)
        if (q < kTwoToMinus64) break;
        p.push_back(q);
    }
    lowest_ = static_cast<std::uint32_t>(mode - below.size());
    // Partial sums in ascending count, over their total: the last is exactly 1.
    cdf_.resize(p.size());
    double sum = 0.0;
    for (std::size_t j = 0; j < p.size(); ++j) {
        sum += p[j];
        cdf_[j] = sum;
    }
    for (double& f : cdf_) f /= sum;
}

std::uint32_t PoissonCounts::count_at(double u) const {
    // The first entry above u; none only for u >= 1, which row_uniform never gives.
    const auto pos = std::upper_bound(cdf_.begin(), cdf_.end(), u);
    const std::size_t j = pos == cdf_.end() ? cdf_.size() - 1 : static_cast<std::size_t>(pos - cdf_.begin());
    return lowest_ + static_cast<std::uint32_t>(j);
}

std::vector<std::uint32_t> PoissonCounts::counts(std::uint64_t seed, std::uint64_t first, std::uint64_t size) const {
    std::vector<std::uint32_t> out(size);
    for (std::uint64_t j = 0; j < size; ++j) out[j] = count(seed, first + j);
    return out;
}

}  // namespace qmv
