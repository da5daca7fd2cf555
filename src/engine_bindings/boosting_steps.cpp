// A boosting fit run a depth at a time (boosting/stepwise_fit.h), for fits
// spread over processes by columns. Every wait runs without the interpreter
// lock.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "bindings_shared/arrays.h"
#include "boosting/gradient_boosting.h"
#include "boosting/stepwise_fit.h"
#include "engine_bindings/registration.h"

namespace qmv::bindings {
namespace {

// (feature, improvement, thresholds, found, missing) as Python sees a depth's split.
using SplitTuple = std::tuple<std::int32_t, double, std::vector<double>, std::vector<std::uint8_t>,
                              std::vector<std::uint8_t>>;

SplitTuple to_tuple(DepthSplit&& s) {
    return {s.feature, s.improvement, std::move(s.thresholds), std::move(s.found), std::move(s.missing)};
}

DepthSplit from_tuple(const SplitTuple& t) {
    DepthSplit s;
    std::tie(s.feature, s.improvement, s.thresholds, s.found, s.missing) = t;
    return s;
}

// Holds the arrays the fit reads for as long as the fit may read them.
struct BoostingSteps {
    Matrix X_array;
    Vector y_array;
    std::optional<Vector> w_array;
    std::unique_ptr<InMatrix> x;
    std::unique_ptr<InVector> y;
    std::unique_ptr<InWeights> w;
    std::unique_ptr<SteppedBoostingFit> fit;

    BoostingSteps(const GradientBoostingModel& settings, const Matrix& X, const Vector& target,
                  const std::optional<Vector>& weights, std::vector<std::uint32_t> owned, bool keep_rows,
                  bool learn_missing)
        : X_array(X), y_array(target), w_array(weights) {
        x = std::make_unique<InMatrix>(X_array);
        y = std::make_unique<InVector>(y_array);
        w = std::make_unique<InWeights>(w_array);
        BoostingParams params = settings.params;
        params.tree.missing = learn_missing ? Missing::learned : Missing::right;
        fit = std::make_unique<SteppedBoostingFit>(params, keep_rows, x->view, y->view, w->get(), std::move(owned));
    }
};

}  // namespace

void register_boosting_steps(nb::module_& m) {
    nb::class_<BoostingSteps>(m, "BoostingSteps",
                              "A boosting fit run a depth at a time, scanning only its own columns.")
        .def(nb::init<const GradientBoostingModel&, const Matrix&, const Vector&, const std::optional<Vector>&,
                      std::vector<std::uint32_t>, bool, bool>(),
             nb::arg("settings"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(),
             nb::arg("owned_columns"), nb::arg("keep_training_rows"), nb::arg("learn_missing"))
        .def(
            "step",
            [](BoostingSteps& self, const std::optional<SplitTuple>& choice) -> std::optional<SplitTuple> {
                std::optional<DepthSplit> chosen;
                if (choice) chosen = from_tuple(*choice);
                std::optional<DepthSplit> scan;
                {
                    nb::gil_scoped_release release;
                    scan = self.fit->step(chosen ? &*chosen : nullptr);
                }
                if (!scan) return std::nullopt;
                return to_tuple(std::move(*scan));
            },
            nb::arg("choice").none(),
            "Hands the split chosen for the last depth (None at first) and runs to the next depth: its best "
            "split (feature, improvement, thresholds, found, missing) over the owned columns, or None once the fit ended.")
        .def("model", [](BoostingSteps& self) { return self.fit->take_model(); }, "The fitted model, once step returned None.");

    m.def(
        "choose_depth_split",
        [](const std::vector<SplitTuple>& candidates) {
            std::vector<DepthSplit> all;
            for (const SplitTuple& c : candidates) all.push_back(from_tuple(c));
            return to_tuple(choose_depth_split(all));
        },
        nb::arg("candidates"),
        "The depth's split from the bests of disjoint column sets: the largest improvement, the lower "
        "feature on ties.");
}

}  // namespace qmv::bindings
