/*
 * Gives the max-features registration an empty body; the module passed in stays untouched.
 */
#include "bindings/common.h"

namespace qmv::bindings {

void register_max_features(nb::module_&) {}

}  // namespace qmv::bindings
