// The estimators' predictions: computed without the interpreter lock, with
// the model's lock shared (predictions of several threads run together), and
// written into NumPy arrays that own their buffers. Those over rows stop on
// Ctrl-C between their blocks of rows.
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "bindings_shared/arrays.h"
#include "bindings_shared/model_locks.h"
#include "boosting/gradient_boosting.h"
#include "data/default_init.h"
#include "engine_bindings/interruptible.h"
#include "engine_bindings/registration.h"
#include "forest/random_forest.h"
#include "predict/block_predict.h"
#include "tree/model.h"

namespace qmv::bindings {
namespace {

// Takes the records over: their vectors are moved into the arrays, so the caller's object must not
// be read afterwards.
nb::dict records_dict(SplitRecords&& records) {
    // Taken before mean is moved, and used for both arrays, which hold one entry per node.
    const std::size_t n = records.mean.size();
    nb::dict out;
    out["missing_seen"] = to_numpy(std::move(records.missing_seen), {n});
    out["mean"] = to_numpy(std::move(records.mean), {n});
    return out;
}

// Score matrices of staged predictions, rows of class columns; the writable
// one is updated in place and must therefore be exactly such an array.
using Scores = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using ConstScores = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Outputs the predictions write in full, left unzeroed: zeroing a large one
// would be a pass over memory on one thread before the first block, which
// Ctrl-C could not cut short; left alone, each block faults its own pages in.
template <class T>
using Output = std::vector<T, DefaultInitAllocator<T>>;

// Runs work(run) as read_model does, where Ctrl-C stops it before its next
// block of rows (see interruptible.h); the model's lock is taken on the
// prediction's own thread. Rows that make a single block have no point to
// stop at, and skip the thread.
template <class Model, class Work>
void predict_rows(const Model& model, std::uint64_t rows, std::int32_t n_jobs, Work&& work) {
    if (rows <= kDefaultBlockRows) {
        // Without a stop flag, as there is no second thread to set one.
        read_model(model, [&] { work(PredictRun(n_jobs)); });
        return;
    }
    run_interruptible([&](const StopFlag* stop) {
        // If a fit holds the model, the wait happens on this thread while the calling one keeps
        // looking at signals. An interrupt in that time is acted on only after the lock has been
        // obtained.
        std::shared_lock<std::shared_mutex> held(model.lock.mutex());
        work(PredictRun(n_jobs, stop));
    });
}

std::size_t class_count(const QMVModel& m) { return m.n_classes(); }
std::size_t class_count(const RandomForestModel& m) { return m.n_classes(); }
// Width of the probabilities, not of the raw scores: those have trees_per_stage columns, and the
// functions below keep the two counts apart.
std::size_t class_count(const GradientBoostingModel& m) { return m.classes_.size(); }

// Registers the functions all three model classes share. They follow one pattern: view the input,
// size and fill the output under the model's lock, then make the NumPy array once the interpreter
// lock is back.
template <class Model>
void register_model(nb::module_& m) {
    m.def(
        "predict",
        [](const Model& model, const Matrix& X, std::int32_t n_jobs) {
            const InMatrix x(X);
            Output<double> out;
            predict_rows(model, x.view.rows, n_jobs, [&](const PredictRun& run) {
                // Sized inside the callable, so a large allocation also happens without the
                // interpreter lock.
                out.resize(x.view.rows);
                predict_into(model, x.view, run, out.data());
            });
            // The buffer is moved into the array. An interrupted or failed run throws before this
            // line, so a partly written output is not returned.
            return to_numpy(std::move(out), {x.view.rows});
        },
        nb::arg("model"), nb::arg("X"), nb::arg("n_jobs"));

    m.def(
        "predict_proba",
        [](const Model& model, const Matrix& X, std::int32_t n_jobs) {
            const InMatrix x(X);
            Output<double> out;
            // Declared outside because the array's shape needs it after the lock is gone; it is
            // set inside.
            std::size_t k = 0;
            predict_rows(model, x.view.rows, n_jobs, [&](const PredictRun& run) {
                // Read under the same lock as the prediction, so a refit by another thread cannot
                // come between the width and the values.
                k = class_count(model);
                out.resize(x.view.rows * k);
                predict_proba_into(model, x.view, run, out.data());
            });
            return to_numpy(std::move(out), {x.view.rows, k});
        },
        nb::arg("model"), nb::arg("X"), nb::arg("n_jobs"));

    m.def(
        "apply",
        [](const Model& model, const Matrix& X, std::int32_t n_jobs) {
            const InMatrix x(X);
            Output<std::int64_t> out;
            std::size_t trees = 0;
            predict_rows(model, x.view.rows, n_jobs, [&](const PredictRun& run) {
                trees = tree_count(model);
                // One flat buffer, row after row: 1000 rows and 50 trees take 50000 entries, and
                // row 2 fills entries 100 to 149.
                out.resize(x.view.rows * trees);
                apply_into(model, x.view, run, out.data());
            });
            return to_numpy(std::move(out), {x.view.rows, trees});
        },
        nb::arg("model"), nb::arg("X"), nb::arg("n_jobs"),
        "Leaf reached in each tree (preorder node ids), one row per row of X.");

    m.def(
        "decision_path",
        [](const Model& model, const Matrix& X, std::int32_t n_jobs) {
            const InMatrix x(X);
            // Filled whole by decision_paths, whose lengths are not known beforehand, unlike the
            // outputs sized here from rows and columns.
            DecisionPaths paths;
            predict_rows(model, x.view.rows, n_jobs,
                         [&](const PredictRun& run) { paths = decision_paths(model, x.view, run); });
            // All three lengths are read before the vectors are moved into the arrays, since a
            // moved-from vector no longer tells its size.
            const std::size_t rows = paths.indptr.size(), entries = paths.indices.size(),
                              trees = paths.offsets.size();
            return nb::make_tuple(to_numpy(std::move(paths.indptr), {rows}),
                                  to_numpy(std::move(paths.indices), {entries}),
                                  to_numpy(std::move(paths.offsets), {trees}));
        },
        nb::arg("model"), nb::arg("X"), nb::arg("n_jobs"),
        "(indptr, indices, offsets): the nodes each row passes, as a sparse row indicator.");

    // The functions from here on read the model alone, without rows to predict, so they use
    // read_model directly and have no stop flag.
    m.def(
        "node_counts",
        [](const Model& model) {
            std::vector<std::uint64_t> counts;
            read_model(model, [&] { counts = node_counts(model); });
            return counts;
        },
        nb::arg("model"));

    m.def(
        "nan_left_nodes",
        [](const Model& model) {
            std::vector<std::uint8_t> sides;
            read_model(model, [&] { sides = nan_left_nodes(model); });
            // Turns the bytes into bools, any nonzero one into true, so that Python receives a
            // list of True and False and not of numbers.
            std::vector<bool> out(sides.begin(), sides.end());
            return out;
        },
        nb::arg("model"),
        "Per node of every tree (tree after tree, preorder as apply numbers them): whether NaN goes left.");

    m.def(
        "split_records",
        [](const Model& model) {
            SplitRecords records;
            read_model(model, [&] { records = split_records(model); });
            return records_dict(std::move(records));
        },
        nb::arg("model"),
        "Per node of every tree (tree after tree, preorder): missing_seen (int8: 1 where the split's "
        "training rows had NaN values of its feature, 0 where none or a leaf, -1 unknown) and mean "
        "(a regression split's weighted mean target, NaN where not recorded).");

    m.def(
        "tree_heights",
        [](const Model& model) {
            std::vector<std::uint64_t> heights;
            read_model(model, [&] { heights = tree_heights(model); });
            return heights;
        },
        nb::arg("model"), "Levels of each tree below its root.");
}

}  // namespace

void register_predict(nb::module_& m) {
    // Lets Python code see the row count up to which predict_rows runs on the calling thread and
    // cannot be stopped.
    m.attr("BLOCK_ROWS") = kDefaultBlockRows;
    // A node is read as its own properties are, without its tree's lock.
    m.def(
        "split_records", [](const Node& node) { return records_dict(split_records(node)); }, nb::arg("node"),
        "split_records of the subtree below a node, in preorder.");
    // The same Python names are registered three times; nanobind picks the overload by the class
    // of the model argument.
    register_model<QMVModel>(m);
    register_model<RandomForestModel>(m);
    register_model<GradientBoostingModel>(m);

    m.def(
        "decision_function",
        [](const GradientBoostingModel& model, const Matrix& X, std::int32_t n_jobs) {
            const InMatrix x(X);
            Output<double> out;
            std::size_t k = 0;
            predict_rows(model, x.view.rows, n_jobs, [&](const PredictRun& run) {
                // One column per tree of a stage, where predict_proba has one per class; the
                // array's shape is taken from this value.
                k = model.trees_per_stage;
                out.resize(x.view.rows * k);
                raw_scores_into(model, x.view, run, out.data());
            });
            return to_numpy(std::move(out), {x.view.rows, k});
        },
        nb::arg("model"), nb::arg("X"), nb::arg("n_jobs"),
        "Raw scores, one column per boosted class column.");

    // Staged predictions: scores the caller keeps, stages added a range at a time.
    m.def(
        "stage_count",
        [](const GradientBoostingModel& model) {
            std::uint64_t n = 0;
            read_model(model, [&] { n = stage_count(model); });
            return n;
        },
        nb::arg("model"));
    // Makes the array that add_stages then updates. Starting here and adding consecutive ranges,
    // such as [0, 10) and then [10, 20), gives the scores after 10 and then 20 stages.
    m.def(
        "start_scores",
        [](const GradientBoostingModel& model, const Matrix& X) {
            const InMatrix x(X);
            std::vector<double> out;
            std::size_t k = 0;
            read_model(model, [&] {
                // Checked before anything is sized or copied, so unsuitable input throws without
                // allocating the scores.
                model.check_predict_input(x.view);
                k = model.trees_per_stage;
                out.resize(x.view.rows * k);
                // Copies the k initial scores into each row: with k = 3, row 2 fills entries 6 to
                // 8. No rows means no copies and an empty array.
                for (std::size_t r = 0; r < x.view.rows; ++r)
                    std::copy_n(model.init_scores.data(), k, out.data() + r * k);
            });
            return to_numpy(std::move(out), {x.view.rows, k});
        },
        nb::arg("model"), nb::arg("X"), "The initial scores, one row per row of X.");
    // The scores argument refuses conversion: a converted array would be a temporary copy, and the
    // stages added to it would be lost to the caller.
    m.def(
        "add_stages",
        [](const GradientBoostingModel& model, const Matrix& X, Scores scores, std::uint64_t first,
           std::uint64_t end, std::int32_t n_jobs) {
            const InMatrix x(X);
            // Since the scores are changed in place, an interrupt part of the way may leave some
            // rows with the new stages and others without; the caller should then start again from
            // fresh scores.
            predict_rows(model, x.view.rows, n_jobs, [&](const PredictRun& run) {
                // Compared under the model's lock, because a refit could change trees_per_stage,
                // and before the first write, so a wrong shape leaves scores unchanged.
                if (scores.shape(0) != x.view.rows || scores.shape(1) != model.trees_per_stage)
                    throw std::invalid_argument("scores must hold one row of class columns per row of X");
                add_stage_scores(model, x.view, run, first, end, scores.data());
            });
        },
        nb::arg("model"), nb::arg("X"), nb::arg("scores").noconvert(), nb::arg("first"), nb::arg("end"),
        nb::arg("n_jobs"), "Adds stages [first, end) to scores in place.");
    // Works from scores alone, without X: the number of rows is the array's own. The scores are
    // only read, so an array of another type or layout may be converted here.
    m.def(
        "labels_from_scores",
        [](const GradientBoostingModel& model, const ConstScores& scores) {
            std::vector<double> out;
            const std::size_t rows = scores.shape(0);
            read_model(model, [&] {
                // The row count needs no check, but a wrong column count would make the reading
                // run across rows or past the buffer.
                if (scores.shape(1) != model.trees_per_stage)
                    throw std::invalid_argument("scores must hold one column per class column");
                out.resize(rows);
                labels_from_scores(model, scores.data(), rows, out.data());
            });
            return to_numpy(std::move(out), {rows});
        },
        nb::arg("model"), nb::arg("scores"));
    m.def(
        "proba_from_scores",
        [](const GradientBoostingModel& model, const ConstScores& scores) {
            std::vector<double> out;
            const std::size_t rows = scores.shape(0);
            std::size_t k = 0;
            read_model(model, [&] {
                if (scores.shape(1) != model.trees_per_stage)
                    throw std::invalid_argument("scores must hold one column per class column");
                // The input is trees_per_stage wide and the output one column per class, so the
                // output is sized from classes_ and not from the shape of scores.
                k = model.classes_.size();
                out.resize(rows * k);
                proba_from_scores(model, scores.data(), rows, out.data());
            });
            return to_numpy(std::move(out), {rows, k});
        },
        nb::arg("model"), nb::arg("scores"));
}

}  // namespace qmv::bindings
