// The estimators' settings that the native models' constructors do not
// take, set on a model before its fit, and the figures the estimators' fits
// measure beside the native ones.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bindings_shared/model_locks.h"
#include "boosting/gradient_boosting.h"
#include "engine_bindings/registration.h"
#include "forest/random_forest.h"
#include "tree/importances.h"
#include "tree/model.h"

namespace qmv::bindings {
namespace {

// Matches the exact lower-case name. Anything else throws std::invalid_argument, which nanobind
// raises in Python as ValueError.
LeafValues parse_leaf_values(const std::string& name) {
    if (name == "mean") return LeafValues::mean;
    if (name == "loss") return LeafValues::loss;
    throw std::invalid_argument("Unknown leaf values: " + name);
}

MaxFeaturesPer parse_max_features_per(const std::string& name) {
    if (name == "tree") return MaxFeaturesPer::tree;
    if (name == "depth") return MaxFeaturesPer::depth;
    throw std::invalid_argument("Unknown max_features_per: " + name);
}

// These overloads let one template serve all three models: a single tree's params are the tree
// settings themselves, while an ensemble keeps them one level down in params.tree. They return
// references, so an assignment through them changes the model, and the caller must hold its lock.
TreeParams& tree_settings(QMVModel& m) { return m.params; }
TreeParams& tree_settings(RandomForestModel& m) { return m.params.tree; }
TreeParams& tree_settings(GradientBoostingModel& m) { return m.params.tree; }

// Instantiated once per model class under the same Python name; nanobind picks the overload by the
// type of the model argument.
template <class Model> void register_leaf_values(nb::module_& m) {
    m.def(
        "set_leaf_values",
        [](Model& model, const std::string& rule) {
            // Parsed before the lock is taken, so an unknown name throws without waiting for the
            // lock and leaves the model as it was.
            const LeafValues parsed = parse_leaf_values(rule);
            // Exclusive, because this writes params that a fit or a reader in another thread may
            // be using. The lock is held until the lambda returns.
            const auto held = hold_alone(model.lock);
            tree_settings(model).leaf_values = parsed;
        },
        nb::arg("model"), nb::arg("rule"),
        "Set the leaf rule of the model's next fits: 'mean' (the native rule) or 'loss'.");
}

}  // namespace

void register_settings(nb::module_& m) {
    register_leaf_values<QMVModel>(m);
    register_leaf_values<RandomForestModel>(m);
    register_leaf_values<GradientBoostingModel>(m);
    // Registered for forests alone, as the setting lives in the forest's own params and not in the
    // tree settings shared by the three models.
    m.def(
        "set_max_features_per",
        [](RandomForestModel& model, const std::string& per) {
            // As with the leaf rule, a bad name is refused before the model is locked or changed.
            const MaxFeaturesPer parsed = parse_max_features_per(per);
            const auto held = hold_alone(model.lock);
            model.params.max_features_per = parsed;
        },
        nb::arg("model"), nb::arg("per"),
        "Set when the forest's trees draw their columns: 'tree' (the native draw) or 'depth'.");

    m.def(
        "set_balanced_subsample",
        [](RandomForestModel& model, bool on) {
            // A bool needs no parsing, so the exclusive lock comes first.
            const auto held = hold_alone(model.lock);
            model.params.balanced_subsample = on;
        },
        nb::arg("model"), nb::arg("on"),
        "Weigh every tree's rows by the class balance of its own bootstrap sample (classification).");

    m.def(
        "weighted_importances",
        [](const QMVModel& model) {
            // A shared lock is enough for reading: other readers may run alongside, but the
            // setters above, which lock alone, must wait.
            const auto held = hold_shared(model.lock);
            return tree_weighted_importances(model);
        },
        nb::arg("model"), "Importances of the last fit, each node weighted by its training weight.");
    m.def(
        "weighted_importances",
        [](const RandomForestModel& model) {
            const auto held = hold_shared(model.lock);
            // Goes through the same ensemble function as boosting, but with true as the last
            // argument where boosting passes false; keep the two apart when editing either.
            return ensemble_weighted_importances(model.trees(), model.feature_subsets_, model.n_features, true);
        },
        nb::arg("model"));
    m.def(
        "weighted_importances",
        [](const GradientBoostingModel& model) {
            const auto held = hold_shared(model.lock);
            return ensemble_weighted_importances(model.trees, model.feature_subsets_, model.n_features, false);
        },
        nb::arg("model"));
}

}  // namespace qmv::bindings
