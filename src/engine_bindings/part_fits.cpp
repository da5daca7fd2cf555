// Fits spread over parts of their rows (parts/part_exchange.h): PartFit runs
// one part's fit on threads of its own, handing its reductions out and the
// merges back a step at a time; PartRounds, on the side that drives the
// parts, matches their posts and merges them. Every wait runs without the
// interpreter lock.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings_shared/arrays.h"
#include "boosting/gradient_boosting.h"
#include "engine_bindings/registration.h"
#include "forest/random_forest.h"
#include "parallel/machine_memory.h"
#include "parallel/thread_pool.h"
#include "parts/part_exchange.h"

namespace qmv::bindings {
namespace {

// The length is passed along, so zero bytes inside the encoded posts are kept.
nb::bytes as_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// Borrows the buffer of the bytes object: the view is valid only as long as b is alive.
std::string_view view_of(const nb::bytes& b) { return {b.c_str(), b.size()}; }

// One part's fit of a forest or a boosting model, on its own thread from
// construction on. The model is the caller's, locked for the whole fit.
class PartFit {
public:
    // Runs with the interpreter lock held, so everything that touches Python objects is done here:
    // the views are built and the model is cast to its C++ class before the thread starts. Once it
    // runs, the thread works from these views and pointers alone.
    template <class Array>
    PartFit(nb::object model, const Array& X, const Vector& y, const std::optional<Vector>& sample_weight,
            std::uint64_t first_row, std::uint64_t total_rows, std::int32_t threads)
        : model_(std::move(model)), y_array_(y), w_array_(sample_weight), threads_(threads) {
        // Only one of the two array members is filled, according to the element type; x_ hides the
        // difference from the rest of the class.
        if constexpr (std::is_same_v<Array, Matrix>) {
            x64_.emplace(X);
            x_ = std::make_unique<InMatrix>(*x64_);
        } else {
            x32_.emplace(X);
            x_ = std::make_unique<InMatrix>(*x32_);
        }
        y_ = std::make_unique<InVector>(y_array_);
        w_ = std::make_unique<InWeights>(w_array_);
        // The link points into this object, which therefore has to stay at its address while the
        // fit runs.
        link_ = PartLink{&exchange_, 0, first_row, total_rows};
        // Exactly one of forest_ and boosting_ is set. Another class throws here, before there is
        // a thread to join.
        if (nb::isinstance<RandomForestModel>(model_))
            forest_ = nb::cast<RandomForestModel*>(model_);
        else if (nb::isinstance<GradientBoostingModel>(model_))
            boosting_ = nb::cast<GradientBoostingModel*>(model_);
        else
            throw std::invalid_argument("a fit over parts of the rows takes a forest or a boosting model");
        release_free_memory();
        // Comes last: run() reads the views, the link and the model pointers without a lock, so
        // all must be in place before the thread exists.
        thread_ = std::thread([this] { run(); });
    }

    // The fit may be waiting for merges that will never come, so it is abandoned first; a join
    // without that could wait for ever. The members are destroyed after the body, when the thread
    // no longer uses them.
    ~PartFit() {
        exchange_.abandon();
        if (thread_.joinable()) thread_.join();
    }
    // A copy would leave link_ pointing at the other object's exchange. Deleting the copies also
    // keeps the compiler from adding moves, which would break the running thread's pointer to this
    // object.
    PartFit(const PartFit&) = delete;
    PartFit& operator=(const PartFit&) = delete;

    // Hands the merges over and returns the fit's next posts and whether it
    // has ended (its failure, if any, is raised here).
    std::tuple<std::string, bool, bool> step(const std::vector<std::string>& merges, double patience_seconds) {
        // Each string may hold several posts; all are put in one list, in the order given, and
        // handed over in a single exchange step.
        std::vector<PartPost> given;
        for (const std::string& m : merges)
            for (PartPost& p : decode_posts(m)) given.push_back(std::move(p));
        bool ended = false, idle = false;
        // Cut to whole milliseconds: 0.25 s waits up to 250 ms, while 0.0004 s becomes 0.
        const auto patience = std::chrono::milliseconds(static_cast<std::int64_t>(patience_seconds * 1000.0));
        std::vector<PartPost> posts = exchange_.step(std::move(given), patience, ended, idle);
        return {encode_posts(posts), ended, idle};
    }

    void abandon() { exchange_.abandon(); }

private:
    // The thread's whole life. Nothing may be thrown out of it, since that would end the process,
    // so each failure is caught and passed to the exchange, through which step() raises it in the
    // driving thread.
    void run() {
        std::exception_ptr failure;
        try {
            prepare_thread_for_failures();
            FitControl control;
            control.parts = &link_;
            // The fit runs on the threads it is given; the model keeps the
            // thread count of its settings, as a fit of all the rows does.
            const auto fit = [&](auto& model) {
                // Exclusive and held through the fit, so the temporary n_jobs below is not visible
                // to anyone who reads the settings under the model's lock.
                std::unique_lock<std::shared_mutex> held(model.lock.mutex());
                const std::int32_t n_jobs = model.params.n_jobs;
                model.params.n_jobs = threads_;
                // Both ways out put the setting back. For example, a model with n_jobs 8 fitted
                // here with threads 2 runs on 2 and holds 8 again afterwards, whether the fit
                // succeeds or throws.
                try {
                    model.fit(x_->view, y_->view, w_->get(), control);
                } catch (...) {
                    model.params.n_jobs = n_jobs;
                    throw;
                }
                model.params.n_jobs = n_jobs;
            };
            if (forest_)
                fit(*forest_);
            else
                fit(*boosting_);
        } catch (const FitAbandoned&) {
        } catch (...) {
            // FitAbandoned, caught above, leaves failure null: an abandoned fit ends without an
            // error to report.
            failure = std::current_exception();
        }
        // Reached on every path, after the model's lock has been released; a null failure means
        // there is nothing to raise.
        exchange_.end(failure);
    }

    // Owns a reference to the Python model, so the raw pointers forest_ and boosting_ stay valid
    // for as long as this object exists.
    nb::object model_;
    std::optional<Matrix> x64_;
    std::optional<Matrix32> x32_;
    // The arrays are kept beside the views made from them, and are declared before them so that
    // they are destroyed after them.
    Vector y_array_;
    std::optional<Vector> w_array_;
    std::unique_ptr<InMatrix> x_;
    std::unique_ptr<InVector> y_;
    std::unique_ptr<InWeights> w_;
    RandomForestModel* forest_ = nullptr;
    GradientBoostingModel* boosting_ = nullptr;
    // Thread count for this part's fit only; it stands in for the model's n_jobs while the fit
    // runs.
    std::int32_t threads_;
    SteppedExchange exchange_;
    PartLink link_;
    std::thread thread_;
};

// Called once per element type, giving Python one constructor with two overloads that differ only
// in X.
template <class Array>
void add_part_fit_init(nb::class_<PartFit>& c) {
    c.def(nb::init<nb::object, const Array&, const Vector&, const std::optional<Vector>&, std::uint64_t,
                   std::uint64_t, std::int32_t>(),
          nb::arg("model"), nb::arg("X"), nb::arg("y"), nb::arg("sample_weight").none(), nb::arg("first_row"),
          nb::arg("total_rows"), nb::arg("threads") = 1);
}

}  // namespace

void register_part_fits(nb::module_& m) {
    nb::class_<PartFit> part(m, "PartFit",
                             "One part's fit of a binned forest or boosting model over parts of its rows, on "
                             "threads of its own from construction on; the model ends as the fit of all the rows.");
    add_part_fit_init<Matrix>(part);
    add_part_fit_init<Matrix32>(part);
    part.def(
            "step",
            [](PartFit& self, const std::vector<nb::bytes>& merges, double patience) {
                // Copied while the interpreter lock is held: the step below runs without it and
                // must not touch Python objects.
                std::vector<std::string> given;
                for (const nb::bytes& b : merges) given.emplace_back(view_of(b));
                std::tuple<std::string, bool, bool> out;
                {
                    // The wait can last the full patience. Other Python threads, such as those
                    // driving the other parts, run meanwhile.
                    nb::gil_scoped_release release;
                    out = self.step(given, patience);
                }
                // The interpreter lock is held again here, which creating the bytes object
                // requires.
                return std::make_tuple(as_bytes(std::get<0>(out)), std::get<1>(out), std::get<2>(out));
            },
            nb::arg("merges"), nb::arg("patience"),
            "Hands the merges (PartRounds.add's) over and waits, at most `patience` seconds, for the fit's next "
            "posts: (posts, ended, idle); idle: every thread seen waits for merges. A failed fit raises its "
            "failure here.")
        .def("abandon", &PartFit::abandon, "Ends the fit: its threads stop at their next wait.");

    nb::class_<PartRounds>(m, "PartRounds", "Matches the posts of the parts of a fit and merges them.")
        .def(nb::init<std::size_t>(), nb::arg("parts"))
        .def(
            "add",
            [](PartRounds& self, std::size_t p, const nb::bytes& posts) {
                // Decoded before the release, since the view reads straight from the Python bytes
                // object.
                std::vector<PartPost> given = decode_posts(view_of(posts));
                std::string merged;
                {
                    nb::gil_scoped_release release;
                    merged = encode_posts(self.add(p, std::move(given)));
                }
                // The result was encoded into a plain string without the interpreter lock; only
                // the copy into a Python object needs it.
                return as_bytes(merged);
            },
            nb::arg("part"), nb::arg("posts"),
            "Takes part `part`'s posts; returns the merges now ready, to hand to every part.")
        .def("waiting", nb::overload_cast<std::size_t>(&PartRounds::waiting, nb::const_), nb::arg("part"),
             "The part's posts still waiting for the others'.")
        .def("forget", &PartRounds::forget, nb::arg("part"),
             "Drops the part's posts still waiting: a part started again posts them anew.");
    // Decodes the posts and encodes each one again alone, in the same order. Bytes holding three
    // posts give three tuples, each with bytes that decode_posts reads by themselves.
    m.def(
        "split_posts",
        [](const nb::bytes& posts) {
            std::vector<std::tuple<std::uint64_t, std::uint64_t, nb::bytes>> out;
            for (PartPost& p : decode_posts(view_of(posts))) {
                // Read before the post is moved into its one-element list.
                const std::uint64_t stream = p.stream, seq = p.seq;
                std::vector<PartPost> one;
                one.push_back(std::move(p));
                out.emplace_back(stream, seq, as_bytes(encode_posts(one)));
            }
            return out;
        },
        nb::arg("posts"), "The posts or merges one by one: (stream, step, bytes of that one alone).");
    m.def(
        "post_keys", [](const nb::bytes& posts) { return post_keys(view_of(posts)); }, nb::arg("posts"),
        "The (stream, step) of each post or merge the bytes hold, read from their headers.");
    // Counts the keys, so it costs one pass over the headers and agrees with the length of
    // post_keys.
    m.def(
        "count_posts", [](const nb::bytes& posts) { return post_keys(view_of(posts)).size(); },
        nb::arg("posts"), "How many posts or merges the bytes hold.");
}

}  // namespace qmv::bindings
