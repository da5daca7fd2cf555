// A boosting fit run a round at a time (boosting/stepwise_fit.h), for fits
// spread over processes by columns. Every wait runs without the interpreter
// lock.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bindings_shared/arrays.h"
#include "boosting/gradient_boosting.h"
#include "boosting/stepwise_fit.h"
#include "engine_bindings/registration.h"

namespace qmv::bindings {
namespace {

// The size is passed along, so zero bytes inside the encoded splits survive instead of ending the
// string early.
nb::bytes as_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// Borrows the bytes object's memory without copying, so the view is good only while that object
// lives; both callers decode it at once.
std::string_view view_of(const nb::bytes& b) { return {b.c_str(), b.size()}; }

// Holds the arrays the fit reads for as long as the fit may read them.
struct BoostingSteps {
    // Member order matters: destruction runs in reverse, so the fit goes first, then the wrappers
    // whose views it was given, and the arrays under them last.
    Matrix X_array;
    Vector y_array;
    std::optional<Vector> w_array;
    std::unique_ptr<InMatrix> x;
    std::unique_ptr<InVector> y;
    std::unique_ptr<InWeights> w;
    std::unique_ptr<SteppedBoostingFit> fit;

    BoostingSteps(const GradientBoostingModel& settings, const Matrix& X, const Vector& target,
                  const std::optional<Vector>& weights, std::vector<std::uint32_t> owned, std::uint32_t threads)
        : X_array(X), y_array(target), w_array(weights) {
        // Built from the members rather than the constructor's arguments, since the fit goes on
        // reading after the constructor has returned.
        x = std::make_unique<InMatrix>(X_array);
        y = std::make_unique<InVector>(y_array);
        w = std::make_unique<InWeights>(w_array);
        fit = std::make_unique<SteppedBoostingFit>(settings.params, settings.keep_training_rows,
                                                   settings.weigh_importances, x->view, y->view, w->get(),
                                                   std::move(owned), threads);
    }
};

}  // namespace

void register_boosting_steps(nb::module_& m) {
    nb::class_<BoostingSteps>(m, "BoostingSteps",
                              "A boosting fit run a round at a time, scanning only its own columns.")
        .def(nb::init<const GradientBoostingModel&, const Matrix&, const Vector&, const std::optional<Vector>&,
                      std::vector<std::uint32_t>, std::uint32_t>(),
             nb::arg("settings"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(),
             nb::arg("owned_columns"), nb::arg("threads") = 1)
        .def(
            "step",
            [](BoostingSteps& self, const std::optional<nb::bytes>& choices) -> std::optional<nb::bytes> {
                // Stays empty when Python passes None, and the fit then gets a null pointer
                // instead of a list of splits.
                std::optional<std::vector<DepthSplit>> chosen;
                if (choices) chosen = decode_depth_splits(view_of(*choices));
                std::optional<std::vector<DepthSplit>> scans;
                {
                    // Only C++ values are touched in this block: the choices were decoded before
                    // it, and the result becomes a bytes object after the closing brace has taken
                    // the interpreter lock back.
                    nb::gil_scoped_release release;
                    scans = self.fit->step(chosen ? &*chosen : nullptr);
                }
                // An ended fit gives None, which the caller can tell apart from the bytes of a
                // round.
                if (!scans) return std::nullopt;
                return as_bytes(encode_depth_splits(*scans));
            },
            nb::arg("choices").none(),
            "Hands the splits chosen for the last round (None at first), one per tree in its order, and runs to "
            "the next round: the best split over the owned columns of every stage tree that reached a depth, in "
            "class order, or None once the fit ended. Rounds travel as bytes (see choose_depth_splits).")
        .def("model", [](BoostingSteps& self) { return self.fit->take_model(); }, "The fitted model, once step returned None.");

    // Works from the bytes alone and needs no BoostingSteps object; its result is what each
    // process hands to its next step.
    m.def(
        "choose_depth_splits",
        [](const std::vector<nb::bytes>& rounds) {
            // One round from each process, over disjoint column sets.
            std::vector<std::vector<DepthSplit>> all;
            all.reserve(rounds.size());
            for (const nb::bytes& r : rounds) all.push_back(decode_depth_splits(view_of(r)));
            std::vector<DepthSplit> chosen;
            // With no rounds the count is 0, the loops do nothing and the encoding of an empty
            // list is returned.
            const std::size_t trees = all.empty() ? 0 : all.front().size();
            // Must come before the loop below, which indexes every round up to this count: rounds
            // of 3 and 2 trees throw here instead of reading past the shorter one.
            for (const auto& r : all)
                if (r.size() != trees)
                    throw std::invalid_argument("the rounds hold " + std::to_string(trees) + " and " +
                                                std::to_string(r.size()) + " trees: the fits fell out of step");
            chosen.reserve(trees);
            // One slot per process, reused for every tree and wholly refilled each time.
            std::vector<DepthSplit> candidates(all.size());
            for (std::size_t t = 0; t < trees; ++t) {
                // Gathers the same tree across processes: with two rounds, t = 1 takes all[0][1]
                // and all[1][1]. Each split is visited once, so moving it out loses nothing.
                for (std::size_t p = 0; p < all.size(); ++p) candidates[p] = std::move(all[p][t]);
                chosen.push_back(choose_depth_split(candidates));
            }
            return as_bytes(encode_depth_splits(chosen));
        },
        nb::arg("rounds"),
        "Each tree's split from the rounds (as step gives them) of processes scanning disjoint column sets: for "
        "every tree, the largest improvement, the lower feature on ties.");
}

}  // namespace qmv::bindings
