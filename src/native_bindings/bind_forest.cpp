// RandomForestModel. Its estimators are reference objects on the trees of the
// generation current when they were read; each also owns a share of that
// generation, so a later fit (which builds a new generation) never leaves
// them pointing at destroyed trees.
#include <nanobind/stl/string.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <utility>

#include "native_bindings/registration.h"
#include "forest/random_forest.h"

namespace qmv::bindings {

// The estimator list, already converted. Its own caster only passes the list
// on, so that the property is typed as a list of QMVModel like the other
// list results.
struct EstimatorList {
    nb::list items;
};

}  // namespace qmv::bindings

namespace nanobind::detail {

template <> struct type_caster<qmv::bindings::EstimatorList> {
    NB_TYPE_CASTER(qmv::bindings::EstimatorList,
                   io_name("collections.abc.Sequence", "list") + const_name("[") +
                       make_caster<qmv::QMVModel>::Name + const_name("]"))

    bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(const qmv::bindings::EstimatorList& v, rv_policy,
                           cleanup_list*) noexcept {
        return v.items.inc_ref();
    }
};

}  // namespace nanobind::detail

namespace qmv::bindings {

namespace {

using Forest = qmv::RandomForestModel;

EstimatorList estimators_of(nb::pointer_and_handle<Forest> self) {
    EstimatorList result;
    nb::list& out = result.items;
    std::shared_ptr<Forest::Trees> generation;
    {
        const auto held = hold_shared(self.p->lock);
        generation = self.p->tree_generation;
    }
    if (!generation) return result;
    for (QMVModel& tree : *generation) {
        // An estimator that is still alive is handed out again as itself.
        nb::object obj = nb::find(tree);
        if (!obj.is_valid()) {
            obj = nb::cast(&tree, nb::rv_policy::reference);
            nb::keep_alive_obj(obj, self.h);
            nb::keep_alive_cb(
                obj, new std::shared_ptr<Forest::Trees>(generation),
                [](void* p) noexcept { delete static_cast<std::shared_ptr<Forest::Trees>*>(p); });
        }
        out.append(obj);
    }
    return result;
}

}  // namespace

void register_forest(nb::module_& m) {
    // clang-format off: the registrations keep their hand layout, a member a line or a block
    nb::class_<Forest>(m, "RandomForestModel")
        .def(nb::new_([](std::string task, std::string criterion, std::int32_t max_depth,
                         std::int32_t min_samples_split, std::int32_t min_samples_leaf,
                         double min_impurity_decrease, std::int32_t n_estimators,
                         MaxFeaturesSpec max_features, bool bootstrap, double max_samples,
                         bool oob_score, std::uint64_t random_state, std::int32_t n_jobs) {
                 ForestParams p;
                 p.tree = TreeParams{parse_task(task), parse_criterion(criterion), max_depth,
                                     min_samples_split, min_samples_leaf, min_impurity_decrease};
                 p.n_estimators = n_estimators;
                 p.max_features = max_features;
                 p.bootstrap = bootstrap;
                 p.max_samples = max_samples;
                 p.oob_score = oob_score;
                 p.random_state = random_state;
                 p.n_jobs = n_jobs;
                 return new Forest(p);
             }),
             nb::arg("task"), nb::arg("criterion"), nb::arg("max_depth"),
             nb::arg("min_samples_split"), nb::arg("min_samples_leaf"),
             nb::arg("min_impurity_decrease"), nb::arg("n_estimators"),
             nb::arg("max_features"), nb::arg("bootstrap"), nb::arg("max_samples"),
             nb::arg("oob_score"), nb::arg("random_state"), nb::arg("n_jobs"))
        .def(
            "fit",
            [](Forest& f, const Matrix& X, const Vector& y, const std::optional<Vector>& w) {
                const InMatrix x(X);
                const InVector target(y);
                const InWeights weights(w);
                const auto held = hold_alone(f.lock);
                f.fit(x.view, target.view, weights.get());
            },
            nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none() = nb::none())
        .def("predict", [](const Forest& f, const Matrix& X) {
                 const InMatrix x(X);
                 const auto held = hold_shared(f.lock);
                 return f.predict(x.view);
             },
             nb::arg("X"))
        .def("predict_proba",
             [](const Forest& f, const Matrix& X) {
                 const InMatrix x(X);
                 const auto held = hold_shared(f.lock);
                 return f.predict_proba(x.view);
             },
             nb::arg("X"))
        .def_prop_ro("classes_", [](const Forest& f) { const auto held = hold_shared(f.lock); return f.classes_; })
        .def_prop_ro("n_classes_", [](const Forest& f) { const auto held = hold_shared(f.lock); return f.n_classes(); })
        .def_prop_ro("feature_importances_", [](const Forest& f) { const auto held = hold_shared(f.lock); return f.feature_importances_; })
        .def_prop_ro("oob_score_", [](const Forest& f) { const auto held = hold_shared(f.lock); return f.oob_score_; })
        .def_prop_ro("has_oob_score_", [](const Forest& f) { const auto held = hold_shared(f.lock); return f.has_oob_score(); })
        .def_prop_ro("feature_subsets_", [](const Forest& f) { const auto held = hold_shared(f.lock); return f.feature_subsets_; })
        .def_prop_ro("estimators_", &estimators_of);
    // clang-format on
}

}  // namespace qmv::bindings
