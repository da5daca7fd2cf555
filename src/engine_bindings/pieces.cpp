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

void register_pieces(nb::module_& m) {
    m.def(
        "fit_forest_piece",
        [](const RandomForestModel& model, const Matrix& X, const Vector& y,
           const std::optional<Vector>& sample_weight, std::uint64_t first, std::uint64_t last,
           bool keep_training_rows, bool learn_missing) {
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            std::optional<RandomForestModel> piece;
            FitRequest request;
            naming_out_of_memory(request, [&] {
                run_interruptible([&](const StopFlag* stop) {
                    request = piece_request(first, last, x.view);
                    ForestParams settings;
                    {
                        std::shared_lock<std::shared_mutex> held(model.lock.mutex());
                        settings = model.params;
                    }
                    settings.tree.missing = learn_missing ? Missing::learned : Missing::right;
                    // The estimators report the weighted importances of every fit.
                    piece.emplace(fit_forest_piece(settings, keep_training_rows, x.view, target.view, w.get(),
                                                   first, last, stop, true));
                });
            });
            return std::move(*piece);
        },
        nb::arg("model"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(), nb::arg("first"),
        nb::arg("last"), nb::arg("keep_training_rows"), nb::arg("learn_missing"),
        "Trees [first, last) of the forest `model` describes, in a forest of their own (n_estimators = "
        "last - first) that can be saved and assembled later.");

    m.def(
        "assemble_forest",
        [](RandomForestModel& model, const std::vector<std::uint64_t>& firsts,
           const std::vector<RandomForestModel*>& pieces, const Matrix& X, const Vector& y,
           bool keep_training_rows, bool learn_missing) {
            if (firsts.size() != pieces.size())
                throw std::invalid_argument("assemble_forest: one first tree index per piece expected");
            std::vector<ForestPiece> list;
            list.reserve(pieces.size());
            for (std::size_t i = 0; i < pieces.size(); ++i) list.emplace_back(firsts[i], pieces[i]);
            const InMatrix x(X);
            const InVector target(y);
            run_interruptible([&](const StopFlag*) {
                // Locks in address order, the model's alone: two assemblies
                // sharing models cannot wait for each other.
                std::vector<RandomForestModel*> all(pieces.begin(), pieces.end());
                all.push_back(&model);
                std::sort(all.begin(), all.end());
                all.erase(std::unique(all.begin(), all.end()), all.end());
                std::vector<std::unique_lock<std::shared_mutex>> held;
                held.reserve(all.size());
                for (RandomForestModel* p : all)
                    if (p) held.emplace_back(p->lock.mutex());
                assemble_forest(model, list, x.view, target.view);
                model.keep_training_rows = keep_training_rows;
                model.params.tree.missing = learn_missing ? Missing::learned : Missing::right;
            });
        },
        nb::arg("model"), nb::arg("firsts"), nb::arg("pieces"), nb::arg("X"), nb::arg("y"),
        nb::arg("keep_training_rows"), nb::arg("learn_missing"),
        "Fits `model` from pieces made by fit_forest_piece, piece i holding trees from firsts[i] on, as "
        "fit(..., keep_training_rows, learn_missing) would; the pieces are left without trees.");
}

}  // namespace qmv::bindings
