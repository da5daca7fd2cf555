// What a fit records beside the model that the native classes do not show:
// the held-out losses of boosting's early stopping and the forest's
// out-of-bag predictions; and the cut of an early-stopped model back to the
// stages it keeps.
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <shared_mutex>
#include <vector>

#include "bindings_shared/model_locks.h"
#include "boosting/gradient_boosting.h"
#include "boosting/stage_cut.h"
#include "forest/random_forest.h"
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
    m.def(
        "keep_first_stages",
        [](GradientBoostingModel& model, std::uint64_t stages) {
            const auto held = hold_alone(model.lock);
            keep_first_stages(model, stages);
        },
        nb::arg("model"), nb::arg("stages"),
        "Drops the stages after the first `stages` of a fitted model, in place.");

    m.def(
        "oob_predictions",
        [](const RandomForestModel& model) {
            std::vector<double>* values = nullptr;
            std::size_t rows = 0, width = 0;
            {
                std::shared_lock<std::shared_mutex> held(model.lock.mutex());
                width = model.params.tree.task == Task::classification ? model.n_classes() : 1;
                values = new std::vector<double>(model.oob_predictions_);
                rows = width ? values->size() / width : 0;
            }
            nb::capsule owner(values, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
            const std::size_t shape[2] = {rows, width};
            return nb::ndarray<nb::numpy, double>(values->data(), 2, shape, owner);
        },
        nb::arg("model"),
        "Each training row's mean out-of-bag prediction (class probabilities or one value), "
        "NaN where no tree left the row out; no rows without oob_score.");
}

}  // namespace qmv::bindings
