/*
 * Pins down the random draws behind bootstraps, column subsets and holdout splits, so that a given
 * random_state and stream number keep giving the same indices. Values flow upwards: stream_seed
 * seeds make_engine, the engine's outputs feed uniform_below, that feeds bootstrap_rows and
 * sample_without_replacement, and holdout_split joins the latter with complement_rows. Many tests
 * copy an engine, run the function on one copy and replay the expected draws on the other, then
 * compare the engine states as well as the results. Equal states show that no output too many or
 * too few was consumed, which matters because later draws from the same engine would shift.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/sampling.h"

namespace qmv {
namespace {

// Reference SplitMix64 generator, written out from its published definition.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        // The state advances before it is mixed, so call number s from state rs mixes rs + s *
        // increment, with unsigned wraparound. That closed form is what lets a stream's seed be
        // reached without walking through the earlier ones.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// A generator that replays fixed outputs and counts how many were taken.
struct ScriptedOutputs {
    std::vector<std::uint64_t> outputs;
    std::size_t taken = 0;
    // at() throws std::out_of_range once the script is used up, so a sampler that keeps redrawing
    // ends in a failed test instead of reading past the vector.
    std::uint64_t operator()() { return outputs.at(taken++); }
};

// An output x whose product x * n has low 64 bits equal to c (< n), for odd
// n: x * n = k * 2^64 + c, with k solving k * (2^64 mod n) = -c (mod n).
std::uint64_t output_with_low_half(std::uint64_t n, std::uint64_t c) {
    using u128 = unsigned __int128;
    // The subtraction wraps to 2^64 - n, which fits in 64 bits and has the same remainder as 2^64.
    // For n = 7 this gives r = 2.
    const std::uint64_t r = (0 - n) % n;  // 2^64 mod n
    // Inverse of r modulo n by the extended Euclidean algorithm.
    __int128 t = 0, new_t = 1, rem = n, new_rem = r;
    // Each pass keeps t * r = rem and new_t * r = new_rem modulo n. For n = 7, r = 2 the
    // remainders run 7, 2, 1, 0 and the coefficients 0, 1, -3, 7, so the loop ends with rem = 1
    // and t = -3.
    while (new_rem != 0) {
        const __int128 q = rem / new_rem;
        // make_tuple copies both values before tie assigns them, so the right side still sees the
        // old t. The quotient is taken beforehand because the next statement replaces rem.
        std::tie(t, new_t) = std::make_tuple(new_t, t - q * new_t);
        std::tie(rem, new_rem) = std::make_tuple(new_rem, rem - q * new_rem);
    }
    EXPECT_EQ(rem, 1) << "2^64 mod n must be invertible";
    // Coefficients can be negative, hence the signed type above; adding n brings the inverse into
    // range. In the example -3 becomes 4, and 2 * 4 = 8 = 1 modulo 7.
    const u128 inv = static_cast<u128>(t < 0 ? t + n : t);
    // The outer remainder maps c = 0 to k = 0 instead of n. With n = 7 and c = 1, k = 6 * 4 mod 7
    // = 3, and 3 * 2^64 + 1 leaves 3 * 2 + 1 = 7, so it divides by 7.
    const u128 k = (static_cast<u128>((n - c % n) % n) * inv) % n;
    const u128 product = (k << 64) + c;
    EXPECT_EQ(product % n, 0u);
    // k is at most n - 1 and c is below 2^64, so the product is below n * 2^64 and the quotient
    // fits in 64 bits.
    const std::uint64_t x = static_cast<std::uint64_t>(product / n);
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<u128>(x) * n), c);
    return x;
}

IndexList iota_list(std::uint32_t n) {
    IndexList v(n);
    std::iota(v.begin(), v.end(), std::uint32_t{0});
    return v;
}

// --- the draws of seed 42, fixed ------------------------------------------------

TEST(SamplingSeed42Draws, ForestTreeZeroBootstrapThenColumns) {
    Engine e = make_engine(42, 1);  // forest tree 0 uses stream 1
    // Literal lists catch a change in the draws that the replay tests below would miss, since
    // those compute their expected values with the same functions.
    EXPECT_EQ(bootstrap_rows(e, 10, 10), (IndexList{1, 9, 9, 2, 6, 6, 3, 4, 1, 1}));
    // Continues on the engine the bootstrap has already advanced by ten draws, so the order of
    // these two calls is part of what is fixed.
    EXPECT_EQ(sample_without_replacement(e, 8, 3), (IndexList{0, 3, 4}));
}

TEST(SamplingSeed42Draws, BoostingValidationSplit) {
    Engine e = make_engine(42, 241);
    const HoldoutSplit split = holdout_split(e, 10, 0.3);
    EXPECT_EQ(split.validation, (IndexList{3, 5, 8}));
    EXPECT_EQ(split.training, (IndexList{0, 1, 2, 4, 6, 7, 9}));
}

// --- engine and seeding --------------------------------------------------------

TEST(Engine, IsThePublishedMt19937_64) {
    // The published generator's 10000th output from the default seed 5489.
    Engine e(5489u);
    // Skips 9999 outputs so that the next call returns the 10000th.
    e.discard(9999);
    EXPECT_EQ(e(), 9981545732273789042ULL);
}

TEST(StreamSeed, MatchesSplitMix64Outputs) {
    // Published first outputs of SplitMix64 from state 0.
    EXPECT_EQ(stream_seed(0, 1), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(stream_seed(0, 2), 0x6E789E6AA1B965F4ULL);
    for (std::uint64_t rs : {0ULL, 1ULL, 42ULL, 0xDEADBEEFULL, ~0ULL}) {
        // The reference can only step forward, so streams are visited from 1 upwards without gaps,
        // while stream_seed computes each one directly from its number. Starting from ~0ULL also
        // covers wraparound of the state.
        SplitMix64 ref{rs};
        for (std::uint64_t s = 1; s <= 300; ++s) {
            ASSERT_EQ(stream_seed(rs, s), ref.next()) << "random_state " << rs << " stream " << s;
        }
    }
    // Stream 0 is the finaliser applied to random_state itself.
    SplitMix64 before{0x1234 - 0x9E3779B97F4A7C15ULL};
    // The starting state is one increment below 0x1234; next() adds the increment back, so the
    // value that gets mixed is 0x1234 itself.
    EXPECT_EQ(stream_seed(0x1234, 0), before.next());
}

TEST(StreamSeed, DistinctRandomStatesGiveDistinctSeeds) {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t rs = 0; rs < 1000; ++rs) seeds.push_back(stream_seed(rs, 241));
    seeds.push_back(stream_seed(~0ULL, 241));
    std::sort(seeds.begin(), seeds.end());
    // After sorting, equal seeds would be neighbours, so finding no adjacent pair shows that the
    // 1001 seeds are distinct.
    EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());
}

TEST(MakeEngine, SeedsFromStreamSeed) {
    Engine a = make_engine(7, 1002);
    Engine b(stream_seed(7, 1002));
    // Engine equality compares the whole internal state, which implies equal outputs from here on,
    // not just an equal next value.
    EXPECT_EQ(a, b);
    EXPECT_NE(make_engine(7, 1002), make_engine(7, 1003));
}

// --- uniform_below ------------------------------------------------------------------

TEST(UniformBelow, HighHalfOfProductWhenNotRejected) {
    Engine e = make_engine(3, 9);
    for (std::uint32_t n : {1u, 2u, 3u, 7u, 10u, 1000u, 0x80000001u, 0xFFFFFFFFu}) {
        for (int rep = 0; rep < 50; ++rep) {
            // The copy reveals the output that e will deliver next without advancing e. Having
            // drawn once, it also serves as the expected state afterwards.
            Engine peek = e;
            const std::uint64_t x = peek();
            const unsigned __int128 p = static_cast<unsigned __int128>(x) * n;
            // The rejection threshold 2^64 mod n is below n, so a low half of at least n cannot be
            // rejected. Without this guard a legitimate redraw would break the single-output check
            // below.
            ASSERT_GE(static_cast<std::uint64_t>(p), n) << "a rejection candidate; pick another seed";
            const std::uint32_t r = uniform_below(e, n);
            // For n = 10 and x = 3 * 2^62 the product is 7.5 * 2^64, so the high half, and the
            // index, is 7.
            EXPECT_EQ(r, static_cast<std::uint32_t>(p >> 64));
            EXPECT_LT(r, n);
            EXPECT_EQ(e, peek) << "exactly one output consumed";
        }
    }
}

TEST(UniformBelow, BoundOneIsZeroAndBoundZeroIsLow32Bits) {
    Engine e = make_engine(11, 1);
    for (int rep = 0; rep < 20; ++rep) {
        Engine peek = e;
        peek();
        // With n = 1 the product is x itself and its high half is 0. The output is consumed all
        // the same, so callers advance the engine equally for each bound.
        EXPECT_EQ(uniform_below(e, 1), 0u);
        EXPECT_EQ(e, peek);
    }
    for (int rep = 0; rep < 20; ++rep) {
        Engine peek = e;
        const std::uint64_t x = peek();
        // The product rule would give 0 for each x here, so a bound of zero stands for the full
        // 32-bit range instead.
        EXPECT_EQ(uniform_below(e, 0), static_cast<std::uint32_t>(x));
        EXPECT_EQ(e, peek);
    }
}

TEST(UniformBelow, RejectsOutputsBelowThresholdAndRedraws) {
    // Rejection happens with probability (2^64 mod n) / 2^64 < 2^-32, too rare
    // to meet by drawing, so the rule is driven with chosen outputs.
    // n = 3: 2^64 mod 3 = 1, so only a low half of 0 (x = 0) is rejected.
    {
        ScriptedOutputs g{{0, 0, 0xAAAAAAAAAAAAAAABULL}};
        // 3 * 0xAAAA...AB = 2^65 + 1: high half 2, low half 1, accepted.
        EXPECT_EQ(uniform_below_with(g, 3), 2u);
        EXPECT_EQ(g.taken, 3u);
    }
    {
        // 3 * 0x5555...56 = 2^64 + 2: low half 2 is below n but not below the
        // threshold 1, so it is kept without a second draw.
        ScriptedOutputs g{{0x5555555555555556ULL, 0}};
        EXPECT_EQ(uniform_below_with(g, 3), 1u);
        EXPECT_EQ(g.taken, 1u);
    }
    // Large bounds: the rejection threshold 2^64 mod n is above 1, so low
    // halves between the threshold and n are kept and those below it redrawn.
    for (std::uint32_t n : {0x80000001u, 0xFFFFFFFDu, 0xFFFFFFFFu - 0x10000u}) {
        // Widening n first is essential: in 32 bits the subtraction would wrap at 2^32 and give
        // 2^32 mod n. For n = 0x80000001, 2^31 is -1 modulo n, so 2^64 = 4 * (2^31)^2 leaves a
        // threshold of 4.
        const std::uint64_t threshold = (0 - std::uint64_t{n}) % n;
        ASSERT_GT(threshold, 1u) << n;
        // The two outputs sit on either side of the strict comparison. With a threshold of 4, a
        // low half of 4 is kept and one of 3 is redrawn, so an off-by-one in the rule fails one of
        // the two checks.
        const std::uint64_t x_kept = output_with_low_half(n, threshold);
        const std::uint64_t x_rejected = output_with_low_half(n, threshold - 1);
        const auto index_of = [n](std::uint64_t x) {
            return static_cast<std::uint32_t>((static_cast<unsigned __int128>(x) * n) >> 64);
        };
        ScriptedOutputs kept{{x_kept, 0}};
        EXPECT_EQ(uniform_below_with(kept, n), index_of(x_kept));
        EXPECT_EQ(kept.taken, 1u);
        // Two rejected outputs in a row show that the redraw is a loop and not a single retry; the
        // accepted value is the third one taken.
        ScriptedOutputs redrawn{{x_rejected, output_with_low_half(n, 0), x_kept, 0}};
        EXPECT_EQ(uniform_below_with(redrawn, n), index_of(x_kept));
        EXPECT_EQ(redrawn.taken, 3u);
    }
}

TEST(UniformBelow, EngineOverloadUsesTheSameRule) {
    Engine a = make_engine(5, 77), b = a;
    for (std::uint32_t n : {1u, 3u, 10u, 12345u, 0xFFFFFFFFu, 0u}) {
        for (int rep = 0; rep < 20; ++rep) {
            // Captures b by reference so that the draws advance b itself; the final state
            // comparison depends on it.
            auto gen = [&b] { return b(); };
            EXPECT_EQ(uniform_below(a, n), uniform_below_with(gen, n));
        }
    }
    // Results alone cannot show a difference in consumption for a bound of 1, where the answer is
    // 0 whatever was drawn. The states can.
    EXPECT_EQ(a, b);
}

// --- bootstrap_rows --------------------------------------------------------------

TEST(BootstrapRows, DrawsInOrderWithReplacement) {
    Engine e = make_engine(1, 1), ref = e;
    const IndexList rows = bootstrap_rows(e, 3, 50);  // more draws than rows
    ASSERT_EQ(rows.size(), 50u);
    for (std::uint32_t r : rows) {
        // Replays one bounded draw per entry in list order, so a sorted or reordered result would
        // fail.
        EXPECT_EQ(r, uniform_below(ref, 3));
    }
    EXPECT_EQ(e, ref);
    // Fifty draws from three rows can hold at most three distinct values.
    EXPECT_LT(std::set<std::uint32_t>(rows.begin(), rows.end()).size(), rows.size());
}

TEST(BootstrapRows, ZeroDrawsAndEmptyRange) {
    Engine e = make_engine(1, 1), ref = e;
    EXPECT_TRUE(bootstrap_rows(e, 5, 0).empty());
    EXPECT_EQ(e, ref);
    EXPECT_THROW(bootstrap_rows(e, 0, 3), std::invalid_argument);
    // An empty range is refused even when no draws are asked for, and the unchanged engine below
    // shows that the refusal comes before anything is consumed.
    EXPECT_THROW(bootstrap_rows(e, 0, 0), std::invalid_argument);
    EXPECT_EQ(e, ref);
}

// --- sample_without_replacement ------------------------------------------------------

TEST(SampleWithoutReplacement, PartialShuffleOfTheFirstKPositions) {
    Engine e = make_engine(9, 4), ref = e;
    const IndexList got = sample_without_replacement(e, 20, 6);
    IndexList v = iota_list(20);
    // Step i swaps position i with one drawn from i to 19, itself included, so the bound shrinks
    // from 20 to 15 and earlier picks stay in place.
    for (std::uint32_t i = 0; i < 6; ++i) std::swap(v[i], v[i + uniform_below(ref, 20 - i)]);
    v.resize(6);
    // The picks come out in draw order, while the function returns them ascending.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(got, v);
    EXPECT_EQ(e, ref);
}

TEST(SampleWithoutReplacement, KAtLeastNReturnsEveryIndexAfterNDraws) {
    for (std::uint32_t k : {10u, 11u, 0xFFFFFFFFu}) {
        Engine e = make_engine(2, 3), ref = e;
        EXPECT_EQ(sample_without_replacement(e, 10, k), iota_list(10));
        // The last step has a bound of 1 and no real choice, yet it still takes an output: ten
        // draws, not nine.
        for (std::uint32_t i = 0; i < 10; ++i) uniform_below(ref, 10 - i);
        EXPECT_EQ(e, ref) << "k = " << k;
    }
}

TEST(SampleWithoutReplacement, NothingWantedOrNothingThereConsumesNothing) {
    Engine e = make_engine(2, 3), ref = e;
    EXPECT_TRUE(sample_without_replacement(e, 10, 0).empty());
    EXPECT_TRUE(sample_without_replacement(e, 0, 5).empty());
    EXPECT_EQ(e, ref);
}

TEST(SampleWithoutReplacement, DistinctAscendingInRange) {
    Engine e = make_engine(123, 5);
    for (int rep = 0; rep < 200; ++rep) {
        const std::uint32_t n = 1 + uniform_below(e, 40);
        // n lies in 1 to 40 and k in 0 to 44, so the runs can include empty samples and requests
        // larger than the range.
        const std::uint32_t k = uniform_below(e, 45);
        const IndexList s = sample_without_replacement(e, n, k);
        ASSERT_EQ(s.size(), std::min(k, n));
        for (std::size_t i = 0; i < s.size(); ++i) {
            ASSERT_LT(s[i], n);
            if (i > 0) {
                // A strict comparison proves order and distinctness at once.
                ASSERT_LT(s[i - 1], s[i]);
            }
        }
    }
}

// --- complement_rows --------------------------------------------------------------------

TEST(ComplementRows, Cases) {
    struct Case {
        std::uint32_t n;
        IndexList rows;
        IndexList expected;
    };
    // clang-format off: a table laid out by hand
    const std::vector<Case> cases = {
        {10, {3, 3, 8, 0}, {1, 2, 4, 5, 6, 7, 9}},
        {5, {}, {0, 1, 2, 3, 4}},
        {4, {3, 2, 1, 0}, {}},
        {0, {}, {}},
        // Rows on both sides of 32-bit word boundaries.
        {70, [] { IndexList r = iota_list(70); r.erase(r.begin() + 64); r.erase(r.begin() + 32);
                  // Erasing from the highest position down keeps the lower positions equal to
                  // their values; the other way round, each erase would shift the ones after it.
                  r.erase(r.begin() + 31); r.erase(r.begin()); return r; }(),
         {0, 31, 32, 64}},
        // Entries outside [0, n) are no rows of it and change nothing.
        {3, {1, 3, 100, 0xFFFFFFFFu}, {0, 2}},
        {0, {0, 7}, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(complement_rows(c.n, c.rows), c.expected) << "n = " << c.n;
    }
}

// --- count_from_fraction and narrow_count ------------------------------------------------

TEST(CountFromFraction, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::uint64_t n;
        double f;
        // The product is cut down to a whole number and raised to at least 1: 10 * 0.25 = 2.5
        // gives 2, while NaN and negative products give 1. The last table entry is 2^64 - 2^11,
        // the largest double below 2^64, and must still be accepted.
        std::uint64_t expected;
    };
    // clang-format off: a table laid out by hand
    const std::vector<Case> cases = {
        {10, 0.25, 2},  {10, 0.0, 1},    {10, nan, 1},  {10, 2.0, 20}, {10, 0.3, 3},
        {10, -2.0, 1},  {10, -inf, 1},   {0, 0.5, 1},   {0, inf, 1} /* 0 * inf is NaN */,
        {3, 0.5, 1},    {10, 0.19, 1},   {1ULL << 40, 1024.0, 1ULL << 50},
        {1ULL << 63, 1.0, 1ULL << 63},   {1ULL << 63, 1.9999999999999998, 0xFFFFFFFFFFFFF800ULL},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(count_from_fraction(c.n, c.f), c.expected) << c.n << " * " << c.f;
    }
}

TEST(CountFromFraction, RefusesCountsBeyond64Bits) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double f : {1e300, inf, 2.0}) {
        // 2^64 is the smallest product that has to be refused, which makes it the edge case next
        // to the last accepted one in the table above.
        const std::uint64_t n = f == 2.0 ? (1ULL << 63) : 10;  // 2^63 * 2 = 2^64
        try {
            count_from_fraction(n, f);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test too.
            ADD_FAILURE() << "no error for " << n << " * " << f;
        } catch (const std::length_error& err) {
            EXPECT_NE(std::string(err.what()).find("does not fit in 64 bits"), std::string::npos) << err.what();
        }
    }
}

TEST(NarrowCount, KeepsFittingCountsAndRefusesLargerOnes) {
    EXPECT_EQ(narrow_count(0, "rows"), 0u);
    // The largest 32-bit value still passes; the loop below starts with its successor.
    EXPECT_EQ(narrow_count(0xFFFFFFFFULL, "rows"), 0xFFFFFFFFu);
    for (std::uint64_t big : {1ULL << 32, ~0ULL}) {
        try {
            narrow_count(big, "bootstrap draw count");
            ADD_FAILURE() << "no error for " << big;
        } catch (const std::length_error& err) {
            const std::string msg = err.what();
            // Searching backwards from position 0 can match only there, so this checks that the
            // message starts with the caller's label.
            EXPECT_EQ(msg.rfind("bootstrap draw count", 0), 0u) << msg;
            EXPECT_NE(msg.find(std::to_string(big)), std::string::npos) << msg;
            EXPECT_NE(msg.find("does not fit in 32 bits"), std::string::npos) << msg;
        }
    }
}

// --- holdout_split ----------------------------------------------------------------------

void expect_partition(const HoldoutSplit& s, std::uint32_t n) {
    IndexList all = s.validation;
    all.insert(all.end(), s.training.begin(), s.training.end());
    std::sort(all.begin(), all.end());
    // Equality with 0 to n - 1 rules out a missing row, a repeated one and a row present in both
    // parts.
    EXPECT_EQ(all, iota_list(n));
    EXPECT_TRUE(std::is_sorted(s.validation.begin(), s.validation.end()));
    EXPECT_TRUE(std::is_sorted(s.training.begin(), s.training.end()));
}

TEST(HoldoutSplit, HeldOutCounts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::uint32_t n;
        double f;
        // The truncated n * f, raised to 1 and capped at n - 1 so that a training row remains: 10
        // * 0.95 gives 9, and so does 10 * 1.0. With n of 0 or 1 nothing is held out. Huge and
        // infinite fractions reach the cap here, although count_from_fraction refuses them.
        std::size_t held_out;
    };
    // clang-format off: a table laid out by hand
    const std::vector<Case> cases = {
        {10, 0.3, 3},   {10, 0.95, 9}, {10, 1.0, 9},  {10, 0.0, 1}, {10, nan, 1},
        {10, -1.0, 1},  {10, 1e300, 9}, {10, inf, 9}, {2, 0.5, 1},  {2, 1e300, 1},
        {1, 0.5, 0},    {1, inf, 0},   {0, 0.5, 0},   {0, inf, 0},
        // The count n * f exceeds 2^32 here; it is capped, not wrapped.
        {100, 5e7, 99},
    };
    // clang-format on
    for (const Case& c : cases) {
        Engine e = make_engine(42, 241);
        const HoldoutSplit s = holdout_split(e, c.n, c.f);
        EXPECT_EQ(s.validation.size(), c.held_out) << c.n << ", " << c.f;
        expect_partition(s, c.n);
    }
}

TEST(HoldoutSplit, DrawsTheValidationRowsFromTheEngine) {
    Engine e = make_engine(8, 241), ref = e;
    const HoldoutSplit s = holdout_split(e, 25, 0.2);
    EXPECT_EQ(s.validation, sample_without_replacement(ref, 25, 5));
    // The training rows follow from the validation rows without further draws, so the engine moves
    // only by the five draws of the sample: 25 * 0.2 = 5.
    EXPECT_EQ(s.training, complement_rows(25, s.validation));
    EXPECT_EQ(e, ref);
}

TEST(HoldoutSplit, SingleRowHoldsNothingOutAndConsumesNothing) {
    Engine e = make_engine(1, 241), ref = e;
    const HoldoutSplit s = holdout_split(e, 1, 0.9);
    EXPECT_TRUE(s.validation.empty());
    EXPECT_EQ(s.training, (IndexList{0}));
    // A draw with a bound of 1 would also have returned row 0 but moved the engine, so the state
    // has to be checked separately.
    EXPECT_EQ(e, ref);
}

}  // namespace
}  // namespace qmv
