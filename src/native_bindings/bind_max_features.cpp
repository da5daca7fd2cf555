#include "native_bindings/registration.h"
#include "forest/max_features.h"

namespace qmv::bindings {

void register_max_features(nb::module_& m) {
    // An opaque value: no constructor, no members. Instances come only from
    // the module-level factories below and are passed to model constructors.
    nb::class_<MaxFeaturesSpec>(m, "MaxFeaturesSpec");

    m.def("_max_features_sqrt", &MaxFeaturesSpec::sqrt);
    m.def("_max_features_log2", &MaxFeaturesSpec::log2);
    m.def("_max_features_all", &MaxFeaturesSpec::all);
    m.def("_max_features_int", &MaxFeaturesSpec::from_int, nb::arg("v"));
    m.def("_max_features_float", &MaxFeaturesSpec::from_float, nb::arg("v"));
}

}  // namespace qmv::bindings
