#include "forest/max_features.h"

#include <algorithm>
#include <cmath>

namespace qmv {

namespace {

MaxFeaturesSpec make(MaxFeaturesKind kind, std::int32_t int_value, double fraction) {
    MaxFeaturesSpec s;
    s.kind = static_cast<std::int32_t>(kind);
    s.int_value = int_value;
    s.fraction = fraction;
    return s;
}

}  // namespace

MaxFeaturesSpec MaxFeaturesSpec::sqrt() { return make(MaxFeaturesKind::Sqrt, 0, 0.0); }
MaxFeaturesSpec MaxFeaturesSpec::log2() { return make(MaxFeaturesKind::Log2, 0, 0.0); }
MaxFeaturesSpec MaxFeaturesSpec::all() { return make(MaxFeaturesKind::All, 0, 0.0); }
MaxFeaturesSpec MaxFeaturesSpec::from_int(std::int32_t v) { return make(MaxFeaturesKind::Int, v, 0.0); }
MaxFeaturesSpec MaxFeaturesSpec::from_float(double v) { return make(MaxFeaturesKind::Float, 0, v); }

std::uint32_t MaxFeaturesSpec::resolve(std::uint32_t d) const {
    const double columns = static_cast<double>(d);
    double v = 1.0;
    switch (static_cast<MaxFeaturesKind>(kind)) {
        case MaxFeaturesKind::Sqrt: v = std::sqrt(columns); break;
        case MaxFeaturesKind::Log2: v = std::log2(columns); break;  // -inf for d = 0
        case MaxFeaturesKind::All: v = columns; break;
        case MaxFeaturesKind::Int: v = static_cast<double>(int_value); break;
        case MaxFeaturesKind::Float: v = columns * fraction; break;
        default: break;  // unknown kinds ask for one column
    }
    v = std::floor(v);
    if (!(v > 1.0)) v = 1.0;  // NaN and -inf land here too
    // Compare in double before converting: a value of d or more (up to
    // +inf) would not fit the 32-bit count and is capped at d anyway.
    if (v >= columns) return std::max<std::uint32_t>(d, 1);
    return static_cast<std::uint32_t>(v);
}

}  // namespace qmv
