// What every binding file of the main module shares: the accepted arrays,
// the model locks, and the registration functions called in module order.
#pragma once

#include <nanobind/nanobind.h>

#include "bindings_shared/arrays.h"
#include "bindings_shared/model_locks.h"

namespace qmv::bindings {

namespace nb = nanobind;

// Registration, in the module's order.
void register_tree(nb::module_& m);          // Node, QMVModel
void register_max_features(nb::module_& m);  // MaxFeaturesSpec and its five factories
void register_forest(nb::module_& m);        // RandomForestModel
void register_boosting(nb::module_& m);      // GradientBoostingModel

}  // namespace qmv::bindings
