/*
 * Supplies an empty forest registration, so calling it adds nothing to the module.
 */
#include "bindings/common.h"

namespace qmv::bindings {

void register_forest(nb::module_&) {}

}  // namespace qmv::bindings
