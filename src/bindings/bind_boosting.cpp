/*
 * Defines the boosting registration step as a no-op, leaving the module unchanged.
 */
#include "bindings/common.h"

namespace qmv::bindings {

void register_boosting(nb::module_&) {}

}  // namespace qmv::bindings
