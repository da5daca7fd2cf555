// A boosting fit run a round at a time (boosting/stepwise_fit.h), for fits
// spread over processes by columns. Every wait runs without the interpreter
// lock.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/arrays.h"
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
            [](BoostingSteps& self, const std::optional<std::vector<SplitTuple>>& choices)
                -> std::optional<std::vector<SplitTuple>> {
                std::optional<std::vector<DepthSplit>> chosen;
                if (choices) {
                    chosen.emplace();
                    chosen->reserve(choices->size());
                    for (const SplitTuple& c : *choices) chosen->push_back(from_tuple(c));
                }
                std::optional<std::vector<DepthSplit>> scans;
                {
                    nb::gil_scoped_release release;
                    scans = self.fit->step(chosen ? &*chosen : nullptr);
                }
                if (!scans) return std::nullopt;
                std::vector<SplitTuple> out;
                out.reserve(scans->size());
                for (DepthSplit& s : *scans) out.push_back(to_tuple(std::move(s)));
                return out;
            },
            nb::arg("choices").none(),
            "Hands the splits chosen for the last round (None at first), one per tree in its order, and runs to "
            "the next round: the best split (feature, improvement, thresholds, found, missing) over the owned "
            "columns of every stage tree that reached a depth, in class order, or None once the fit ended.")
        .def("model", [](BoostingSteps& self) { return self.fit->take_model(); }, "The fitted model, once step returned None.");

    m.def(
        "choose_depth_splits",
        [](const std::vector<std::vector<SplitTuple>>& rounds) {
            // One round from each process, over disjoint column sets.
            std::vector<SplitTuple> chosen;
            if (rounds.empty()) return chosen;
            const std::size_t trees = rounds.front().size();
            for (const auto& r : rounds)
                if (r.size() != trees)
                    throw std::invalid_argument("the rounds hold " + std::to_string(trees) + " and " +
                                                std::to_string(r.size()) + " trees: the fits fell out of step");
            chosen.reserve(trees);
            std::vector<DepthSplit> candidates(rounds.size());
            for (std::size_t t = 0; t < trees; ++t) {
                for (std::size_t p = 0; p < rounds.size(); ++p) candidates[p] = from_tuple(rounds[p][t]);
                chosen.push_back(to_tuple(choose_depth_split(candidates)));
            }
            return chosen;
        },
        nb::arg("rounds"),
        "Each tree's split from the rounds of processes scanning disjoint column sets: for every tree, the "
        "largest improvement, the lower feature on ties.");
}

}  // namespace qmv::bindings
