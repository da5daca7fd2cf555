/*
 * Derives engine seeds from a base state and a stream number, and turns engine outputs into row
 * index lists. The draws advance the caller's engine, so the order of calls on one engine decides
 * the rows each gets. A holdout split sizes its validation part with the same raised product as
 * the fraction count, draws it without replacement, then takes the complement for training.
 */
#include "data/sampling.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qmv {

namespace {

// n * f, raised to 1.0 when at most 1 or NaN.
double raised_product(std::uint64_t n, double f) {
    const double x = static_cast<double>(n) * f;
    // NaN fails the comparison and so also gives 1.0.
    return x > 1.0 ? x : 1.0;
}

// 2^64 as a double: the first value a std::uint64_t cannot hold.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

std::uint64_t stream_seed(std::uint64_t random_state, std::uint64_t stream) {
    std::uint64_t z = random_state + stream * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

Engine make_engine(std::uint64_t random_state, std::uint64_t stream) {
    return Engine(stream_seed(random_state, stream));
}

std::uint32_t uniform_below(Engine& engine, std::uint32_t n) { return uniform_below_with(engine, n); }

IndexList bootstrap_rows(Engine& engine, std::uint32_t n, std::uint32_t k) {
    if (n == 0) throw std::invalid_argument("bootstrap_rows: cannot draw rows from an empty row range");
    IndexList rows(k);
    for (std::uint32_t j = 0; j < k; ++j) rows[j] = uniform_below(engine, n);
    return rows;
}

IndexList sample_without_replacement(Engine& engine, std::uint32_t n, std::uint32_t k) {
    const std::uint32_t kept = std::min(k, n);
    if (kept == 0) return {};
    IndexList v(n);
    std::iota(v.begin(), v.end(), std::uint32_t{0});
    for (std::uint32_t i = 0; i < kept; ++i) {
        // The offset lies in [0, n - i), so i + r reaches only unsettled slots: with n = 5 and i =
        // 2, r is 0 to 2 and the swap partner 2 to 4.
        const std::uint32_t r = uniform_below(engine, n - i);
        std::swap(v[i], v[i + r]);
    }
    v.resize(kept);
    std::sort(v.begin(), v.end());
    return v;
}

IndexList complement_rows(std::uint32_t n, const IndexList& rows) {
    // Widened first, as n + 31 would wrap in 32 bits for n near 2^32.
    std::vector<std::uint32_t> bits((static_cast<std::uint64_t>(n) + 31) / 32, 0);
    for (std::uint32_t r : rows) {
        if (r < n) bits[r / 32] |= std::uint32_t{1} << (r % 32);
    }
    IndexList out;
    // Only a hint: duplicates in rows make it too low, and the vector then grows. The min keeps
    // the subtraction from wrapping.
    out.reserve(n - std::min<std::uint64_t>(n, rows.size()));
    for (std::uint32_t r = 0; r < n; ++r) {
        if (!(bits[r / 32] >> (r % 32) & 1u)) out.push_back(r);
    }
    return out;
}

std::uint64_t count_from_fraction(std::uint64_t n, double f) {
    const double x = raised_product(n, f);
    // Checked before the cast, which is undefined for a double outside the target's range.
    if (!(x < kTwoTo64)) {
        std::ostringstream msg;
        msg << "count_from_fraction: the count " << n << " * " << f << " = " << x
            << " does not fit in 64 bits";
        throw std::length_error(msg.str());
    }
    return static_cast<std::uint64_t>(x);
}

std::uint32_t narrow_count(std::uint64_t count, const char* what) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(std::string(what) + " " + std::to_string(count) +
                                " does not fit in 32 bits");
    }
    return static_cast<std::uint32_t>(count);
}

HoldoutSplit holdout_split(Engine& engine, std::uint32_t n, double f) {
    // At least one row stays for training. Capping in 64 bits (or in double
    // range) before narrowing keeps a huge fraction from wrapping around.
    const std::uint32_t cap = n - 1;  // n = 0 wraps to 2^32 - 1; nothing can be drawn anyway
    const double x = raised_product(n, f);
    std::uint32_t k = cap;
    // With n = 10, f = 0.25 gives 2.5 and k = 2, while f = 3 gives 30 and k stays 9.
    if (x < static_cast<double>(cap)) k = static_cast<std::uint32_t>(x);
    HoldoutSplit split;
    split.validation = sample_without_replacement(engine, n, k);
    split.training = complement_rows(n, split.validation);
    return split;
}

}  // namespace qmv
