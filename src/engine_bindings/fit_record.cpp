// What a fit records beside the model that the native classes do not show:
// the held-out losses of boosting's early stopping.
#include <nanobind/stl/vector.h>

#include <shared_mutex>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "engine_bindings/registration.h"

namespace qmv::bindings {

void register_fit_record(nb::module_& m) {
    m.def(
        "validation_scores",
        [](const GradientBoostingModel& model) {
            std::shared_lock<std::shared_mutex> held(model.lock.mutex());
            return model.validation_score_;
        },
        nb::arg("model"),
        "Mean held-out loss after each stage of the last fit; empty without early stopping.");
}

}  // namespace qmv::bindings
