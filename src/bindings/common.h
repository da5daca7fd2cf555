// What every binding file shares: the accepted array kinds, their conversion
// into the model views, and the registration functions called in module order.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <optional>

#include "data/views.h"

namespace qmv::bindings {

namespace nb = nanobind;

// Read-only, C-ordered float64 CPU arrays; other dtypes and orders are
// converted by the caller's array library in nanobind's second pass.
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

inline MatrixView view_of(const Matrix& a) {
    // nanobind's data() already includes the array's byte offset.
    return MatrixView{a.data(), static_cast<std::uint64_t>(a.shape(0)),
                      static_cast<std::uint64_t>(a.shape(1)), true};
}

inline VectorView view_of(const Vector& a) {
    return VectorView{a.data(), static_cast<std::uint64_t>(a.shape(0))};
}

// Fills `slot` from an optional weight array and returns a pointer to it, or
// null when the weights are absent.
inline const VectorView* weights_of(const std::optional<Vector>& w, VectorView& slot) {
    if (!w) return nullptr;
    slot = view_of(*w);
    return &slot;
}

// Registration, in the module's order.
void register_tree(nb::module_& m);          // Node, QMVModel
void register_max_features(nb::module_& m);  // MaxFeaturesSpec and its five factories
void register_forest(nb::module_& m);        // RandomForestModel
void register_boosting(nb::module_& m);      // GradientBoostingModel

}  // namespace qmv::bindings
