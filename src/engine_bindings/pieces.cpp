// Forests fitted in pieces: trees [first, last) grown on their own (on a
// worker of a cluster, or onto a fitted forest) and assembled into one
// forest, with the interpreter lock released and Ctrl-C honoured.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "bindings_shared/arrays.h"
#include "engine_bindings/interruptible.h"
#include "engine_bindings/out_of_memory.h"
#include "engine_bindings/registration.h"
#include "forest/forest_pieces.h"
#include "forest/random_forest.h"

namespace qmv::bindings {

namespace {

// X is float64, or float32 for a binned forest (Array), as the fits take it.
template <class Array>
void register_piece_fit(nb::module_& m) {
    // Takes only the settings from model, which is not changed. The result is a new forest, so
    // several pieces of one model can be fitted at the same time, each from its own range of
    // trees.
    m.def(
        "fit_forest_piece",
        [](const RandomForestModel& model, const Array& X, const Vector& y,
           const std::optional<Vector>& sample_weight, std::uint64_t first, std::uint64_t last) {
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            // Empty until the fit's thread has built the forest. If the fit fails or is
            // interrupted, run_interruptible throws, so the dereference at the end is reached only
            // with a value.
            std::optional<RandomForestModel> piece;
            // Written by the fit's thread and read by naming_out_of_memory after that thread has
            // ended, so it needs no lock.
            FitRequest request;
            naming_out_of_memory(request, [&] {
                run_interruptible([&](const StopFlag* stop) {
                    // Filled first, so that a failed allocation in any later step is reported with
                    // the size of the piece. Trees [20, 30) are reported as 10 trees.
                    request = piece_request(first, last, x.view);
                    ForestParams settings;
                    bool keep_training_rows = false, weigh_importances = false;
                    {
                        // Held only while the settings are copied. The long fit then works on the
                        // copies and does not keep others from the model.
                        std::shared_lock<std::shared_mutex> held(model.lock.mutex());
                        settings = model.params;
                        keep_training_rows = model.keep_training_rows;
                        weigh_importances = model.weigh_importances;
                    }
                    piece.emplace(fit_forest_piece(settings, keep_training_rows, x.view, target.view, w.get(),
                                                   first, last, stop, weigh_importances));
                });
            });
            return std::move(*piece);
        },
        nb::arg("model"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(), nb::arg("first"),
        nb::arg("last"),
        "Trees [first, last) of the forest `model` (built by build_forest) describes, in a forest of their own (n_estimators = "
        "last - first) that can be saved and assembled later.");
}

template <class Array>
void register_assembly(nb::module_& m) {
    // Changes both sides: model receives the trees and the pieces lose theirs, which is why every
    // forest involved is locked exclusively below.
    m.def(
        "assemble_forest",
        [](RandomForestModel& model, const std::vector<std::uint64_t>& firsts,
           const std::vector<RandomForestModel*>& pieces, const Array& X, const Vector& y) {
            // Checked before the loop, which indexes both lists with the same i.
            if (firsts.size() != pieces.size())
                throw std::invalid_argument("assemble_forest: one first tree index per piece expected");
            std::vector<ForestPiece> list;
            list.reserve(pieces.size());
            // Pairs each piece with the index of its first tree: firsts {0, 20} and two pieces
            // give (0, piece 0) and (20, piece 1).
            for (std::size_t i = 0; i < pieces.size(); ++i) list.emplace_back(firsts[i], pieces[i]);
            const InMatrix x(X);
            const InVector target(y);
            run_interruptible([&](const StopFlag*) {
                // Locks in address order, the model's alone: two assemblies
                // sharing models cannot wait for each other.
                std::vector<RandomForestModel*> all(pieces.begin(), pieces.end());
                all.push_back(&model);
                std::sort(all.begin(), all.end());
                // Locking one mutex twice from the same thread is undefined, so repeats are
                // dropped: pieces A and A with model M lock A and M once each. Sorting first puts
                // equal pointers side by side, as std::unique needs.
                all.erase(std::unique(all.begin(), all.end()), all.end());
                // Lives inside the callable because a shared_mutex must be unlocked by the thread
                // that locked it, here the fit's own. The locks are released when the callable
                // returns or throws.
                std::vector<std::unique_lock<std::shared_mutex>> held;
                held.reserve(all.size());
                for (RandomForestModel* p : all)
                    if (p) held.emplace_back(p->lock.mutex());
                // Gets the list in the caller's order with repeats and null entries still in it;
                // only the lock list was sorted and reduced.
                assemble_forest(model, list, x.view, target.view);
            });
        },
        nb::arg("model"), nb::arg("firsts"), nb::arg("pieces"), nb::arg("X"), nb::arg("y"),
        "Fits `model` from pieces made by fit_forest_piece, piece i holding trees from firsts[i] on, as "
        "fit would; the pieces are left without trees.");
}

}  // namespace

// The float64 overloads are registered before the float32 ones, under the same two Python names.
void register_pieces(nb::module_& m) {
    register_piece_fit<Matrix>(m);
    register_piece_fit<Matrix32>(m);
    register_assembly<Matrix>(m);
    register_assembly<Matrix32>(m);
}

}  // namespace qmv::bindings
