// Seeded random draws shared by the ensembles. Every job builds its own engine
// from the model's random_state and a fixed stream number, and the mapping
// from engine outputs to indices below is fixed, so a fit reproduces bit for
// bit whatever the thread count or job order.
#pragma once

#include <cstdint>
#include <random>

#include "data/views.h"

namespace qmv {

// The standard 64-bit Mersenne Twister (312-word state, single-value seeding).
using Engine = std::mt19937_64;

// Seed of stream `stream` for `random_state`: random_state + stream * golden
// gamma, run through the SplitMix64 finaliser. For stream i + 1 this is the
// (i+1)-th SplitMix64 output from state random_state.
std::uint64_t stream_seed(std::uint64_t random_state, std::uint64_t stream);

// Engine(stream_seed(random_state, stream)).
Engine make_engine(std::uint64_t random_state, std::uint64_t stream);

// An index in [0, n) by multiply-and-reject on 64-bit outputs; n = 0 returns
// the low 32 bits of one output.
std::uint32_t uniform_below(Engine& engine, std::uint32_t n);

// The rule behind uniform_below for any callable producing 64-bit outputs:
// x * n as a 128-bit product; its high half is the index unless the low half
// falls below 2^64 mod n, where x is redrawn (only checked when the low half
// is below n, which is the rare case).
template <class Gen>
std::uint32_t uniform_below_with(Gen& gen, std::uint32_t n) {
    if (n == 0) return static_cast<std::uint32_t>(gen());
    const std::uint64_t bound = n;
    unsigned __int128 product = static_cast<unsigned __int128>(static_cast<std::uint64_t>(gen())) * bound;
    std::uint64_t lo = static_cast<std::uint64_t>(product);
    if (lo < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (lo < threshold) {
            product = static_cast<unsigned __int128>(static_cast<std::uint64_t>(gen())) * bound;
            lo = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint32_t>(product >> 64);
}

// k rows drawn with replacement from [0, n), in draw order. Throws
// std::invalid_argument when n = 0 (there is no row to draw).
IndexList bootstrap_rows(Engine& engine, std::uint32_t n, std::uint32_t k);

// min(k, n) distinct indices of [0, n), ascending, from a partial
// Fisher-Yates shuffle consuming exactly min(k, n) draws.
IndexList sample_without_replacement(Engine& engine, std::uint32_t n, std::uint32_t k);

// The rows of [0, n) absent from `rows`, ascending. Duplicates in `rows`, and
// entries at or above n (which are not rows of [0, n)), are ignored.
IndexList complement_rows(std::uint32_t n, const IndexList& rows);

// floor(n * f), raised to 1 when the product is at most 1 or NaN; not capped
// at n. Throws std::length_error when n * f is 2^64 or more (infinity
// included), as such a count cannot be represented.
std::uint64_t count_from_fraction(std::uint64_t n, double f);

// `count` as a 32-bit count; throws std::length_error naming `what` and the
// count when it exceeds 2^32 - 1, instead of wrapping.
std::uint32_t narrow_count(std::uint64_t count, const char* what);

struct HoldoutSplit {
    IndexList validation;  // ascending
    IndexList training;    // ascending, the complement of validation
};

// Holds out count_from_fraction(n, f) rows, capped at n - 1 so that at least
// one row stays for training (n = 1: nothing is held out). The cap applies
// before any narrowing, so a huge or infinite f holds out n - 1 rows.
HoldoutSplit holdout_split(Engine& engine, std::uint32_t n, double f);

}  // namespace qmv
