/*
 * Implements tree registration as an empty call that binds no types to the module.
 */
#include "bindings/common.h"

namespace qmv::bindings {

void register_tree(nb::module_&) {}

}  // namespace qmv::bindings
