// GradientBoostingModel: construction through the two-overload __new__,
// fit and the predictions on borrowed views, and five read-only properties.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>
#include <vector>

#include "native_bindings/registration.h"
#include "boosting/gradient_boosting.h"
#include "forest/max_features.h"

namespace qmv::bindings {

// Exposes gradient boosting to Python as a class on the given module. The constructor gathers its
// arguments into one BoostingParams and builds the model from it. Fitting and predicting wrap the
// incoming arrays in input adapters, take the model's lock, then pass the adapters' views to the
// C++ model. Fitting holds the lock alone, while predictions and property reads share it, so a
// read does not run in the middle of a fit.
void register_boosting(nb::module_& m) {
    // clang-format off: the registrations keep their hand layout, a member a line or a block
    using Model = qmv::GradientBoostingModel;

    // The property lambdas deduce their return type, which drops references: each returns a copy
    // made while its lock is still held, not a reference into a model that a later fit may change.
    nb::class_<Model>(m, "GradientBoostingModel")
        .def(nb::new_([](std::string task, std::string loss, std::int32_t max_depth,
                         std::int32_t min_samples_split, std::int32_t min_samples_leaf,
                         double min_impurity_decrease, std::int32_t n_estimators,
                         double learning_rate, double subsample, MaxFeaturesSpec max_features,
                         double validation_fraction, std::int32_t n_iter_no_change, double tol,
                         double reg_alpha, double reg_lambda, double huber_delta,
                         double quantile_alpha, std::uint64_t random_state,
                         std::int32_t n_jobs) {
                 // The stage trees' criterion is fixed by the fit; gini is
                 // only a placeholder here.
                 BoostingParams p;
                 // The braces fill TreeParams by position, so this order must follow its
                 // declaration. With 3, 2, 1 for the three integers, swapping the last two would
                 // still compile and give a split minimum of 1 and a leaf minimum of 2.
                 p.tree = TreeParams{parse_task(task), Criterion::gini, max_depth, min_samples_split,
                                     min_samples_leaf, min_impurity_decrease};
                 // nanobind pairs the nb::arg names below with the lambda's parameters by
                 // position, so a new setting needs its parameter, its assignment here and its
                 // name in the matching place.
                 p.n_estimators = n_estimators;
                 p.learning_rate = learning_rate;
                 p.subsample = subsample;
                 p.max_features = max_features;
                 p.loss = parse_loss(loss);
                 p.validation_fraction = validation_fraction;
                 p.n_iter_no_change = n_iter_no_change;
                 p.tol = tol;
                 p.reg_alpha = reg_alpha;
                 p.reg_lambda = reg_lambda;
                 p.huber_delta = huber_delta;
                 p.quantile_alpha = quantile_alpha;
                 p.random_state = random_state;
                 p.n_jobs = n_jobs;
                 // nanobind takes ownership of the returned pointer. The strings are parsed before
                 // this allocation, so a throw there leaves no model behind.
                 return new Model(p);
             }),
             nb::arg("task"), nb::arg("loss"), nb::arg("max_depth"),
             nb::arg("min_samples_split"), nb::arg("min_samples_leaf"),
             nb::arg("min_impurity_decrease"), nb::arg("n_estimators"),
             nb::arg("learning_rate"), nb::arg("subsample"), nb::arg("max_features"),
             nb::arg("validation_fraction"), nb::arg("n_iter_no_change"), nb::arg("tol"),
             nb::arg("reg_alpha"), nb::arg("reg_lambda"), nb::arg("huber_delta"),
             nb::arg("quantile_alpha"), nb::arg("random_state"), nb::arg("n_jobs"))
        .def(
            "fit",
            [](Model& self, const Matrix& X, const Vector& y,
               const std::optional<Vector>& sample_weight) {
                // The adapters come before the lock, so they outlive it and a failed conversion
                // never takes it.
                const InMatrix x(X);
                const InVector target(y);
                const InWeights w(sample_weight);
                // The lock needs a name: an unnamed temporary would be released before the fit
                // starts.
                const auto held = hold_alone(self.lock);
                self.fit(x.view, target.view, w.get());
            },
            nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none() = nb::none())
        .def(
            "predict", [](const Model& self, const Matrix& X) {
                const InMatrix x(X);
                const auto held = hold_shared(self.lock);
                // The result is computed before the lock is released; its conversion to a Python
                // object follows afterwards, without the lock.
                return self.predict(x.view);
            },
            nb::arg("X"))
        .def(
            "predict_proba",
            [](const Model& self, const Matrix& X) {
                const InMatrix x(X);
                const auto held = hold_shared(self.lock);
                return self.predict_proba(x.view);
            },
            nb::arg("X"))
        .def_prop_ro("classes_", [](const Model& self) { const auto held = hold_shared(self.lock); return self.classes_; })
        .def_prop_ro("n_classes_",
                     [](const Model& self) { const auto held = hold_shared(self.lock); return static_cast<std::int64_t>(self.n_classes()); })
        .def_prop_ro("feature_importances_",
                     [](const Model& self) { const auto held = hold_shared(self.lock); return self.feature_importances_; })
        .def_prop_ro("train_score_", [](const Model& self) { const auto held = hold_shared(self.lock); return self.train_score_; })
        .def_prop_ro("n_estimators_fitted_",
                     [](const Model& self) { const auto held = hold_shared(self.lock); return self.n_estimators_fitted_; });
    // clang-format on
}

}  // namespace qmv::bindings
