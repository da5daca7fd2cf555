// Node and QMVModel: the single tree and the node-by-node view of its fit.
//
// Lifetimes: the model holds its tree through a shared owner and `root` hands
// out that owner, so a root Node object keeps the tree it was read from alive
// even after a later fit replaced it; `left` and `right` are plain references
// that keep their parent Node object (and so, up the chain, the root's tree)
// alive. No Node object can therefore outlive the nodes it shows.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "native_bindings/registration.h"
#include "tree/model.h"

namespace qmv::bindings {
namespace {

// Depth maps become plain dicts built in ascending depth.
template <class Map>
nb::dict dict_of(const Map& map) {
    nb::dict out;
    for (const auto& [depth, value] : map) out[nb::cast(depth)] = nb::cast(value);
    return out;
}

}  // namespace

void register_tree(nb::module_& m) {
    // clang-format off: the registrations keep their hand layout, a member a line or a block
    nb::class_<Node>(m, "Node")
        .def_prop_ro("is_leaf", [](const Node& n) { return n.is_leaf(); })
        .def_prop_ro("indices", [](const Node& n) { return n.indices; })
        .def_prop_ro("split_feature", [](const Node& n) { return n.split_feature; })
        .def_prop_ro("split_threshold", [](const Node& n) { return n.split_threshold; })
        .def_prop_ro("value", [](const Node& n) { return n.value; })
        .def_prop_ro("class_counts", [](const Node& n) { return n.class_counts; })
        .def_prop_ro(
            "left", [](Node& n) { return n.left.get(); }, nb::rv_policy::reference_internal)
        .def_prop_ro(
            "right", [](Node& n) { return n.right.get(); }, nb::rv_policy::reference_internal);

    nb::class_<QMVModel>(m, "QMVModel")
        .def(nb::new_([](std::string task, std::string criterion, std::int32_t max_depth,
                         std::int32_t min_samples_split, std::int32_t min_samples_leaf,
                         double min_impurity_decrease) {
                 return std::make_unique<QMVModel>(std::move(task), std::move(criterion), max_depth,
                                                   min_samples_split, min_samples_leaf,
                                                   min_impurity_decrease);
             }),
             nb::arg("task"), nb::arg("criterion"), nb::arg("max_depth"),
             nb::arg("min_samples_split"), nb::arg("min_samples_leaf"),
             nb::arg("min_impurity_decrease") = 0.0)
        .def(
            "fit",
            [](QMVModel& self, const Matrix& X, const Vector& y,
               const std::optional<Vector>& sample_weight) {
                // An ensemble keeps its column lists and importances in step
                // with its trees; refitting one of them alone would break that.
                if (self.owned_by_ensemble)
                    throw std::invalid_argument(
                        "this tree belongs to an ensemble; fit the ensemble instead");
                const InMatrix x(X);
                const InVector target(y);
                const InWeights w(sample_weight);
                const auto held = hold_alone(self.lock);
                self.fit(x.view, target.view, w.get());
            },
            nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none() = nb::none())
        .def(
            "predict", [](const QMVModel& self, const Matrix& X) {
                const InMatrix x(X);
                const auto held = hold_shared(self.lock);
                return self.predict(x.view);
            },
            nb::arg("X"))
        .def(
            "predict_proba",
            [](const QMVModel& self, const Matrix& X) {
                const InMatrix x(X);
                const auto held = hold_shared(self.lock);
                return self.predict_proba(x.view);
            },
            nb::arg("X"))
        .def_prop_ro("classes_", [](const QMVModel& self) { const auto held = hold_shared(self.lock); return self.classes_; })
        .def_prop_ro("n_classes_", [](const QMVModel& self) { const auto held = hold_shared(self.lock); return self.n_classes(); })
        .def_prop_ro("depth_features_",
                     [](const QMVModel& self) { const auto held = hold_shared(self.lock); return dict_of(self.depth_features_); })
        .def_prop_ro("depth_improvements_",
                     [](const QMVModel& self) { const auto held = hold_shared(self.lock); return dict_of(self.depth_improvements_); })
        .def_prop_ro(
            "root", [](const QMVModel& self) { const auto held = hold_shared(self.lock); return self.root; }, nb::keep_alive<0, 1>());
    // clang-format on
}

}  // namespace qmv::bindings
