// Bootstrap draws as per-row counts from a counter-based generator: the count
// of a row in one tree's sample is a function of the seed and the row number
// alone, so any part of the rows (a block of them on one machine, say) draws
// its own rows' counts without seeing or drawing the others'.
//
// The generator, fixed so that it gives the same counts everywhere:
//   seed  = stream_seed(random_state, i + 1)      tree i's seed (data/sampling.h),
//                                                  also the seed of its engine
//   h     = stream_seed(seed, r)                   a 64-bit hash of (seed, row r)
//   u     = (h >> 11) * 2^-53                      a uniform double in [0, 1)
//   count = the smallest k with u < F(k)           the inverse CDF of Poisson(lambda)
// F is a table made once per lambda from the Poisson probabilities computed
// by ratios, p(k + 1) = p(k) * lambda / (k + 1) and p(k - 1) = p(k) * k / lambda,
// outward from the mode m = floor(lambda) with p(m) taken as 1; the terms
// below 2^-64 on either side are left out (their total is far below the 2^-53
// steps of u), the kept ones are summed in ascending k and each partial sum
// divided by the whole, so the last entry is exactly 1. Only IEEE-754 double
// additions, multiplications and divisions, in a fixed order, enter (no
// library exp or log), and the library is built without fused multiply-adds,
// so the table, and every count, is the same bit for bit on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace qmv {

// The seed of tree i's counts: stream_seed(random_state, i + 1).
std::uint64_t tree_draw_seed(std::uint64_t random_state, std::uint64_t tree);

// Row r's uniform for `seed`: (stream_seed(seed, r) >> 11) * 2^-53, in [0, 1).
double row_uniform(std::uint64_t seed, std::uint64_t row);

// The rate of a bootstrap of n_draw draws from n rows: n_draw / n as doubles
// (both exact), so the expected count of every row. Requires n > 0.
double bootstrap_rate(std::uint32_t n, std::uint32_t n_draw);

// Poisson(lambda) counts by inverse CDF from a table made once (see above).
class PoissonCounts {
public:
    // Throws std::invalid_argument unless lambda is finite and positive.
    explicit PoissonCounts(double lambda);

    double lambda() const { return lambda_; }

    // The smallest k with u < F(k), for u in [0, 1). Counts are capped at
    // 2^32 - 1 (only rates near 2^32 reach it).
    std::uint32_t count_at(double u) const;

    // Row r's count for `seed`: count_at(row_uniform(seed, r)).
    std::uint32_t count(std::uint64_t seed, std::uint64_t row) const { return count_at(row_uniform(seed, row)); }

    // The counts of rows first, first + 1, ..., first + size - 1.
    std::vector<std::uint32_t> counts(std::uint64_t seed, std::uint64_t first, std::uint64_t size) const;

private:
    double lambda_;
    std::uint32_t lowest_ = 0;  // the count of cdf_[0]
    std::vector<double> cdf_;   // F(lowest_ + j) at j; the last is 1
};

}  // namespace qmv
