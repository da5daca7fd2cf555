/*
 * Checks how a max_features setting becomes a number of columns. A spec is a small value made of a
 * kind, an integer and a fraction; resolve turns it into a count for d columns, rounding down,
 * capping at d and giving at least 1. The tests go from the stored fields to a table of results,
 * then to the edges: one or no column, kinds outside the known set, and copies made byte by byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "forest/max_features.h"

namespace qmv {
namespace {

// Copying with memcpy, as the last test does, is defined only for trivially copyable types. Two
// 32-bit integers and a double fill the 16 bytes, so an added field or padding would break the
// size check.
static_assert(std::is_trivially_copyable_v<MaxFeaturesSpec>);
static_assert(sizeof(MaxFeaturesSpec) == 16);

// Both value fields are filled so that a wrong branch shows: for 10 columns int_value would give 7
// and the fraction 9, while an unknown kind must give 1.
MaxFeaturesSpec with_kind(std::int32_t kind) {
    MaxFeaturesSpec s;
    s.kind = kind;
    s.int_value = 7;
    s.fraction = 0.9;
    return s;
}

TEST(MaxFeaturesSpec, FactoriesFillTheFields) {
    struct Case {
        MaxFeaturesSpec spec;
        MaxFeaturesKind kind;
        std::int32_t int_value;
        double fraction;
    };
    // The field a kind does not use stays at zero, and from_int keeps -3 as given, since limiting
    // the value is left to resolve.
    const std::vector<Case> cases = {
        {MaxFeaturesSpec::sqrt(), MaxFeaturesKind::Sqrt, 0, 0.0},
        {MaxFeaturesSpec::log2(), MaxFeaturesKind::Log2, 0, 0.0},
        {MaxFeaturesSpec::all(), MaxFeaturesKind::All, 0, 0.0},
        {MaxFeaturesSpec::from_int(-3), MaxFeaturesKind::Int, -3, 0.0},
        {MaxFeaturesSpec::from_float(1.5), MaxFeaturesKind::Float, 0, 1.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.spec.kind, static_cast<std::int32_t>(c.kind));
        EXPECT_EQ(c.spec.int_value, c.int_value);
        EXPECT_EQ(c.spec.fraction, c.fraction);
    }
    EXPECT_EQ(MaxFeaturesSpec{}.kind, 0);
}

TEST(MaxFeaturesSpec, ResolveTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint32_t umax = std::numeric_limits<std::uint32_t>::max();
    const std::int32_t imax = std::numeric_limits<std::int32_t>::max();
    const std::int32_t imin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        MaxFeaturesSpec spec;
        std::uint32_t d;
        std::uint32_t expected;
    };
    // Results are rounded down: log2(10) is 3.32 and gives 3. At the largest d half is
    // 2147483647.5, the square root lies just below 65536 and the logarithm just below 32, so
    // rounding to nearest or computing in single precision would give one too many for those two.
    const std::vector<Case> cases = {
        {MaxFeaturesSpec::sqrt(), 10, 3},
        {MaxFeaturesSpec::log2(), 10, 3},
        {MaxFeaturesSpec::all(), 10, 10},
        {MaxFeaturesSpec::from_int(4), 10, 4},
        {MaxFeaturesSpec::from_int(0), 10, 1},
        {MaxFeaturesSpec::from_int(-3), 10, 1},
        {MaxFeaturesSpec::from_int(imin), 10, 1},
        {MaxFeaturesSpec::from_int(50), 10, 10},
        {MaxFeaturesSpec::from_float(0.5), 10, 5},
        {MaxFeaturesSpec::from_float(0.05), 10, 1},  // 0.5 floors to 0, raised to 1
        {MaxFeaturesSpec::from_float(0.19), 10, 1},  // 1.9 floors to 1
        {MaxFeaturesSpec::from_float(0.29), 10, 2},
        {MaxFeaturesSpec::from_float(1.5), 10, 10},
        {MaxFeaturesSpec::from_float(-0.5), 10, 1},
        {MaxFeaturesSpec::from_float(nan), 10, 1},
        {MaxFeaturesSpec::from_float(1e300), 10, 10},
        {MaxFeaturesSpec::from_float(inf), 10, 10},
        {MaxFeaturesSpec::from_float(-inf), 10, 1},
        {MaxFeaturesSpec::sqrt(), 100, 10},
        {MaxFeaturesSpec::log2(), 100, 6},
        {MaxFeaturesSpec::sqrt(), 99, 9},
        {MaxFeaturesSpec::log2(), 1024, 10},
        // Largest column counts: values of d or more are capped without
        // passing through an out-of-range conversion.
        {MaxFeaturesSpec::all(), umax, umax},
        {MaxFeaturesSpec::from_float(1.0), umax, umax},
        {MaxFeaturesSpec::from_float(1e300), umax, umax},
        {MaxFeaturesSpec::from_float(0.5), umax, 2147483647u},
        {MaxFeaturesSpec::from_int(imax), umax, 2147483647u},
        {MaxFeaturesSpec::sqrt(), umax, 65535},
        {MaxFeaturesSpec::log2(), umax, 31},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.spec.resolve(c.d), c.expected)
            << "kind " << c.spec.kind << " int " << c.spec.int_value << " fraction " << c.spec.fraction
            << " d " << c.d;
    }
}

TEST(MaxFeaturesSpec, OneAndZeroColumnsAlwaysGiveOne) {
    // clang-format off: a table laid out by hand
    const std::vector<MaxFeaturesSpec> specs = {
        MaxFeaturesSpec::sqrt(),          MaxFeaturesSpec::log2(),           MaxFeaturesSpec::all(),
        MaxFeaturesSpec::from_int(5),     MaxFeaturesSpec::from_int(-1),     MaxFeaturesSpec::from_float(3.0),
        MaxFeaturesSpec::from_float(0.0), MaxFeaturesSpec::from_float(std::nan("")), with_kind(9),
    };
    // clang-format on
    for (const MaxFeaturesSpec& s : specs) {
        EXPECT_EQ(s.resolve(1), 1u) << s.kind;
        // With no columns the lower bound wins over the cap, so the result is larger than d.
        EXPECT_EQ(s.resolve(0), 1u) << s.kind;
    }
}

TEST(MaxFeaturesSpec, UnknownKindsAskForOneColumn) {
    for (std::int32_t kind : {-1, 5, 100, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max()}) {
        // A second, larger width shows that the answer does not grow with d.
        EXPECT_EQ(with_kind(kind).resolve(10), 1u) << kind;
        EXPECT_EQ(with_kind(kind).resolve(1000), 1u) << kind;
    }
}

TEST(MaxFeaturesSpec, CopiesAreIndependentValues) {
    MaxFeaturesSpec a = MaxFeaturesSpec::from_float(0.5);
    MaxFeaturesSpec b;
    // The bytes are copied before a changes, so b still holds 0.5 and gives 5 of 10 columns, while
    // a now gives 0.1 * 10 = 1.
    std::memcpy(&b, &a, sizeof a);
    a.fraction = 0.1;
    EXPECT_EQ(b.resolve(10), 5u);
    EXPECT_EQ(a.resolve(10), 1u);
}

}  // namespace
}  // namespace qmv
