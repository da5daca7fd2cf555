// The weighted importances the estimators report beside the native ones:
// each node's impurity decrease weighted by its training weight.
#include <nanobind/stl/vector.h>

#include "bindings_shared/model_locks.h"
#include "boosting/gradient_boosting.h"
#include "engine_bindings/registration.h"
#include "forest/random_forest.h"
#include "tree/importances.h"
#include "tree/model.h"

namespace qmv::bindings {

// Three overloads share one Python name, and nanobind picks by the class of the model passed in.
void register_importances(nb::module_& m) {
    m.def(
        "weighted_importances",
        [](const QMVModel& model) {
            // The lock object lives until the returned importances have been built, so the tree is
            // read under it from start to end.
            const auto held = hold_shared(model.lock);
            return tree_weighted_importances(model);
        },
        nb::arg("model"), "Importances of the last fit, each node weighted by its training weight.");
    m.def(
        "weighted_importances",
        [](const RandomForestModel& model) {
            // Held across the whole call because trees, feature subsets and feature count must
            // come from the same fit.
            const auto held = hold_shared(model.lock);
            return ensemble_weighted_importances(model.trees(), model.feature_subsets_, model.n_features, true);
        },
        nb::arg("model"));
    m.def(
        "weighted_importances",
        [](const GradientBoostingModel& model) {
            const auto held = hold_shared(model.lock);
            // Same helper as for the forest, but its last argument is false here and true there,
            // so the two overloads are not interchangeable.
            return ensemble_weighted_importances(model.trees, model.feature_subsets_, model.n_features, false);
        },
        nb::arg("model"));
}

}  // namespace qmv::bindings
