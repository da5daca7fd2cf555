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
#include "parallel/machine_memory.h"
#include "tree/fit_control.h"
#include "tree/model.h"

namespace qmv::bindings {
namespace {

// The lock is taken on the fit's own thread, which never holds the
// interpreter, so waiting for it cannot block another Python thread. What
// the fit was asked for is read under that lock too. The model holds every
// setting of the fit: the estimators build it with them (build.cpp).
//
// The pages the caller's heap holds free go back to the system first: the
// fit's buffers come from its own thread's allocator arena, which cannot
// reuse them, and the estimators' input checks leave some (a classifier's
// label encoding, tens of megabytes on a million rows).
template <class Model, class Fit>
void fit_with_lock(Model& model, const MatrixView& X, Fit&& fit) {
    release_free_memory();
    FitRequest request;
    naming_out_of_memory(request, [&] {
        run_interruptible([&](const StopFlag* stop) {
            std::unique_lock<std::shared_mutex> held(model.lock.mutex());
            request = fit_request(model, X);
            fit(stop);
        });
    });
}

// The same, reporting the fit's progress on the calling thread: `fit` is
// handed the stop flag and the report's sink.
template <class Model, class Fit>
void fit_with_report(Model& model, const MatrixView& X, ProgressReport& report, Fit&& fit) {
    release_free_memory();
    FitRequest request;
    naming_out_of_memory(request, [&] {
        run_interruptible(
            [&](const StopFlag* stop) {
                std::unique_lock<std::shared_mutex> held(model.lock.mutex());
                request = fit_request(model, X);
                fit(stop, report.progress());
            },
            [&] { report.poll(); });
    });
    report.finish();
}

void fit_reporting(RandomForestModel& model, const MatrixView& X, const VectorView& y,
                   const VectorView* sample_weight, const StopFlag* stop, FitProgress* progress) {
    FitControl control;
    control.stop = stop;
    control.progress = progress;
    model.fit(X, y, sample_weight, control);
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
// report_every seconds. X is float64, or float32 for a binned fit (Array).
template <class Model, class Array>
void register_ensemble_fit(nb::module_& m, const char* doc) {
    m.def(
        "fit",
        [](Model& model, const Array& X, const Vector& y, const std::optional<Vector>& sample_weight, int verbose,
           const std::string& name, double report_every) {
            constexpr ReportUnits units =
                std::is_same_v<Model, GradientBoostingModel> ? ReportUnits::stages : ReportUnits::trees;
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            ProgressReport report(verbose, name, units, report_every);
            fit_with_report(model, x.view, report, [&](const StopFlag* stop, FitProgress* progress) {
                fit_reporting(model, x.view, target.view, w.get(), stop, progress);
            });
        },
        nb::arg("model"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(), nb::arg("verbose") = 0,
        nb::arg("name") = "qmv", nb::arg("report_every") = 2.0, doc);
}

template <class Array>
void register_tree_fit(nb::module_& m) {
    m.def(
        "fit",
        [](QMVModel& model, const Array& X, const Vector& y, const std::optional<Vector>& sample_weight, int verbose,
           const std::string& name, double report_every) {
            if (model.owned_by_ensemble)
                throw std::invalid_argument("this tree belongs to an ensemble; fit the ensemble instead");
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            if (verbose <= 0) {
                fit_with_lock(model, x.view, [&](const StopFlag* stop) {
                    model.fit(x.view, target.view, w.get(), model.n_jobs, stop);
                });
                return;
            }
            ProgressReport report(verbose, name, ReportUnits::depths, report_every);
            fit_with_report(model, x.view, report, [&](const StopFlag* stop, FitProgress* progress) {
                FitControl control;
                control.stop = stop;
                control.progress = progress;
                model.fit(x.view, target.view, w.get(), model.n_jobs, control);
            });
        },
        nb::arg("model"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(), nb::arg("verbose") = 0,
        nb::arg("name") = "qmv", nb::arg("report_every") = 2.0,
        "Fit a tree built by build_tree on its n_jobs threads without the interpreter lock; verbose > 0 "
        "reports every depth (see the ensembles' fit).");
}

template <class Array>
void register_continuing_fit(nb::module_& m) {
    m.def(
        "fit_continuing",
        [](GradientBoostingModel& model, GradientBoostingModel& previous, const std::vector<double>& validation_score,
           const Array& X, const Vector& y, const std::optional<Vector>& sample_weight, int verbose,
           const std::string& name, double report_every) {
            if (&model == &previous) throw std::invalid_argument("a model cannot continue itself");
            const InMatrix x(X);
            const InVector target(y);
            const InWeights w(sample_weight);
            ProgressReport report(verbose, name, ReportUnits::stages, report_every);
            fit_with_report(model, x.view, report,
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
        nb::arg("sample_weight").none(), nb::arg("verbose") = 0, nb::arg("name") = "qmv",
        nb::arg("report_every") = 2.0,
        "Fit a boosting model as the continuation of `previous` (taken apart: its stages move over).");
}

}  // namespace

// Each fit takes a float64 X first, so that other dtypes convert to it, and
// a float32 one for the binned search, which bins it without a copy.
void register_fit(nb::module_& m) {
    register_tree_fit<Matrix>(m);
    register_tree_fit<Matrix32>(m);

    register_continuing_fit<Matrix>(m);
    register_continuing_fit<Matrix32>(m);
    const char* forest = "Fit a forest on its n_jobs threads without the interpreter lock.";
    register_ensemble_fit<RandomForestModel, Matrix>(m, forest);
    register_ensemble_fit<RandomForestModel, Matrix32>(m, forest);
    const char* boosting = "Fit a boosting model on its n_jobs threads without the interpreter lock.";
    register_ensemble_fit<GradientBoostingModel, Matrix>(m, boosting);
    register_ensemble_fit<GradientBoostingModel, Matrix32>(m, boosting);
}

}  // namespace qmv::bindings
