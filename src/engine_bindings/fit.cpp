// The estimators' fits: the interpreter lock is released, the model's own
// lock is held alone for the whole fit, Ctrl-C stops it, and running out of
// memory raises a MemoryError that says which fit ran out.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings_shared/arrays.h"
#include "boosting/gradient_boosting.h"
#include "boosting/warm_start.h"
#include "engine_bindings/interruptible.h"
#include "engine_bindings/out_of_memory.h"
#include "engine_bindings/progress_report.h"
#include "engine_bindings/registration.h"
#include "forest/random_forest.h"
#include "tree/model.h"

namespace qmv::bindings {
namespace {

TreeParams& tree_settings(QMVModel& model) { return model.params; }
TreeParams& tree_settings(RandomForestModel& model) { return model.params.tree; }
TreeParams& tree_settings(GradientBoostingModel& model) { return model.params.tree; }

// The settings the native classes do not have, set under the fit's lock.
template <class Model>
void set_fit_settings(Model& model, bool keep_training_rows, bool learn_missing) {
    model.keep_training_rows = keep_training_rows;
    tree_settings(model).missing = learn_missing ? Missing::learned : Missing::right;
    // The estimators report the weighted importances of every fit.
    model.weigh_importances = true;
}

// The lock is taken on the fit's own thread, which never holds the
// interpreter, so waiting for it cannot block another Python thread. What
// the fit was asked for is read under that lock too.
template <class Model, class Fit>
void fit_with_lock(Model& model, const MatrixView& X, bool keep_training_rows, bool learn_missing, Fit&& fit) {
    FitRequest request;
    naming_out_of_memory(request, [&] {
        run_interruptible([&](const StopFlag* stop) {
            std::unique_lock<std::shared_mutex> held(model.lock.mutex());
            request = fit_request(model, X);
            set_fit_settings(model, keep_training_rows, learn_missing);
            fit(stop);
        });
    });
}

// The same, reporting the fit's progress on the calling thread: `fit` is
// handed the stop flag and the report's sink.
template <class Model, class Fit>
void fit_with_report(Model& model, const MatrixView& X, bool keep_training_rows, bool learn_missing,
                     ProgressReport& report, Fit&& fit) {
    FitRequest request;
    naming_out_of_memory(request, [&] {
        run_interruptible(
            [&](const StopFlag* stop) {
                std::unique_lock<std::shared_mutex> held(model.lock.mutex());
                request = fit_request(model, X);
                set_fit_settings(model, keep_training_rows, learn_missing);
                fit(stop, report.progress());
            },
            [&] { report.poll(); });
    });
    report.finish();
}

// The forest still reads its sink from the model, for the fit only.
void fit_reporting(RandomForestModel& model, const MatrixView& X, const VectorView& y,
                   const VectorView* sample_weight, const StopFlag* stop, FitProgress* progress) {
    model.progress = progress;
    try {
        model.fit(X, y, sample_weight, stop);
    } catch (...) {
        model.progress = nullptr;
        throw;
    }
    model.progress = nullptr;
}

void fit_reporting(GradientBoostingModel& model, const MatrixView& X, const VectorView& y,
                   const VectorView* sample_weight, const StopFlag* stop, FitProgress* progress) {
    FitControl control;
    control.stop = stop;
    control.progress = progress;
    model.fit(X, y, sample_weight, control);
}

// The ensembles take their thread count from their settings, and report
// their progress with verbose > 0 (see progress_report.h), a line every
// report_every seconds.
template <class Model>
void register_ensemble_fit(nb::module_& m, const char* doc) {
    m.def(
        "fit",
        [](Model& model, const Matrix& X, const Vector& y, const std::optional<Vector>& sample_weight,
           bool keep_training_rows, bool learn_missing, int verbose, const std::string& name, double report_every) {
            constexpr bool stages = std::is_same_v<Model, GradientBoostingModel>;
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            ProgressReport report(verbose, name, stages, report_every);
            fit_with_report(model, x.view, keep_training_rows, learn_missing, report,
                            [&](const StopFlag* stop, FitProgress* progress) {
                                fit_reporting(model, x.view, target.view, w.get(), stop, progress);
                            });
        },
        nb::arg("model"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(),
        nb::arg("keep_training_rows"), nb::arg("learn_missing") = false, nb::arg("verbose") = 0,
        nb::arg("name") = "qmv", nb::arg("report_every") = 2.0, doc);
}

}  // namespace

void register_fit(nb::module_& m) {
    m.def(
        "fit",
        [](QMVModel& model, const Matrix& X, const Vector& y, const std::optional<Vector>& sample_weight,
           bool keep_training_rows, std::int32_t n_jobs, bool learn_missing) {
            if (model.owned_by_ensemble)
                throw std::invalid_argument("this tree belongs to an ensemble; fit the ensemble instead");
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            fit_with_lock(model, x.view, keep_training_rows, learn_missing, [&](const StopFlag* stop) {
                model.fit(x.view, target.view, w.get(), n_jobs, stop);
            });
        },
        nb::arg("model"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(),
        nb::arg("keep_training_rows"), nb::arg("n_jobs"), nb::arg("learn_missing") = false,
        "Fit a tree on up to n_jobs threads (joblib's meaning) without the interpreter lock. With\n"
        "learn_missing, every split sends NaN values to the side that scores better.");

    m.def(
        "fit_continuing",
        [](GradientBoostingModel& model, GradientBoostingModel& previous, const std::vector<double>& validation_score,
           const Matrix& X, const Vector& y, const std::optional<Vector>& sample_weight, bool keep_training_rows,
           bool learn_missing, int verbose, const std::string& name, double report_every) {
            if (&model == &previous) throw std::invalid_argument("a model cannot continue itself");
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            ProgressReport report(verbose, name, true, report_every);
            fit_with_report(model, x.view, keep_training_rows, learn_missing, report,
                            [&](const StopFlag* stop, FitProgress* progress) {
                                std::unique_lock<std::shared_mutex> taken(previous.lock.mutex());
                                FitControl control;
                                control.stop = stop;
                                control.progress = progress;
                                fit_continuing(model, previous, validation_score, x.view, target.view, w.get(),
                                               control);
                            });
        },
        nb::arg("model"), nb::arg("previous"), nb::arg("validation_score"), nb::arg("X"), nb::arg("y"),
        nb::arg("sample_weight").none(), nb::arg("keep_training_rows"), nb::arg("learn_missing") = false,
        nb::arg("verbose") = 0, nb::arg("name") = "qmv", nb::arg("report_every") = 2.0,
        "Fit a boosting model as the continuation of `previous` (taken apart: its stages move over).");

    register_ensemble_fit<RandomForestModel>(m, "Fit a forest on its n_jobs threads without the interpreter lock.");
    register_ensemble_fit<GradientBoostingModel>(
        m, "Fit a boosting model on its n_jobs threads without the interpreter lock.");
}

}  // namespace qmv::bindings
