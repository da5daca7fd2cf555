// How many columns a tree of an ensemble may use, as a small value that the
// models copy and resolve once the column count of the training matrix is known.
#pragma once

#include <cstdint>
#include <type_traits>

namespace qmv {

enum class MaxFeaturesKind : std::int32_t {
    Sqrt = 0,
    Log2 = 1,
    All = 2,
    Int = 3,
    Float = 4
};

struct MaxFeaturesSpec {
    std::int32_t kind = 0;       // a MaxFeaturesKind value; any other value resolves to 1
    std::int32_t int_value = 0;  // used by Int, 0 otherwise
    double fraction = 0.0;       // used by Float, 0.0 otherwise

    static MaxFeaturesSpec sqrt();
    static MaxFeaturesSpec log2();
    static MaxFeaturesSpec all();
    static MaxFeaturesSpec from_int(std::int32_t v);
    static MaxFeaturesSpec from_float(double v);

    // Feature count for d columns, always in [1, max(d, 1)]: the kind's value
    // is floored, raised to 1 (also from NaN or -inf) and capped at d.
    std::uint32_t resolve(std::uint32_t d) const;
};

static_assert(std::is_trivially_copyable_v<MaxFeaturesSpec>);
static_assert(sizeof(MaxFeaturesSpec) == 16);

}  // namespace qmv
