// predict_contributions: the SHAP contributions of a model's rows, computed
// without the interpreter lock and with the model's lock shared, stopping on
// Ctrl-C between blocks of rows, into a NumPy array that owns its buffer.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings_shared/arrays.h"
#include "bindings_shared/model_locks.h"
#include "data/default_init.h"
#include "engine_bindings/interruptible.h"
#include "engine_bindings/registration.h"
#include "explain/contributions.h"
#include "explain/shap_trees.h"

namespace qmv::bindings {
namespace {

// Rows whose contributions run on the calling thread, where Ctrl-C has no
// point to stop at: a row or two costs less than starting the thread.
constexpr std::uint64_t kInlineRows = 2;

ShapWalk parse_walk(const std::string& name) {
    if (name == "level") return ShapWalk::level;
    if (name == "paths") return ShapWalk::paths;
    throw std::invalid_argument("walk must be 'level' or 'paths', not '" + name + "'");
}

template <class Model>
void register_model(nb::module_& m) {
    m.def(
        "predict_contributions",
        [](const Model& model, const Matrix& X, std::int32_t n_jobs, const std::string& walk) {
            const InMatrix x(X);
            const ExplainRun settings{n_jobs, 0, parse_walk(walk), nullptr};
            // Left unzeroed: every block zeroes its own rows.
            std::vector<double, DefaultInitAllocator<double>> out;
            std::size_t features = 0, outputs = 0;
            auto work = [&](const StopFlag* stop) {
                model.check_predict_input(x.view);
                const ShapModel explained = shap_model(model);
                features = explained.n_features + 1;
                outputs = explained.n_outputs;
                out.resize(x.view.rows * features * outputs);
                ExplainRun run = settings;
                run.stop = stop;
                contributions_into(explained, x.view, run, out.data());
            };
            if (x.view.rows <= kInlineRows) {
                read_model(model, [&] { work(nullptr); });
            } else {
                run_interruptible([&](const StopFlag* stop) {
                    std::shared_lock<std::shared_mutex> held(model.lock.mutex());
                    work(stop);
                });
            }
            return to_numpy(std::move(out), {x.view.rows, features, outputs});
        },
        nb::arg("model"), nb::arg("X"), nb::arg("n_jobs"), nb::arg("walk") = "level",
        "Path-dependent SHAP values, (n_rows, n_features + 1, n_outputs): every feature's "
        "contribution to every raw output, the expected value last. walk='level' takes "
        "level-wise trees through the grouped walk, 'paths' every tree through Algorithm 2.");
}

}  // namespace

void register_contributions(nb::module_& m) {
    register_model<QMVModel>(m);
    register_model<RandomForestModel>(m);
    register_model<GradientBoostingModel>(m);
}

}  // namespace qmv::bindings
