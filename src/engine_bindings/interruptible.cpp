/*
 * Runs a callable on a worker thread while the calling thread, with the interpreter lock released,
 * wakes regularly to look at Python's signals. The threads share done, guarded by the mutex, and
 * the atomic stop flag; failure is written before done is set and read after the join. Exceptions
 * from either side are kept and thrown only once the release scope has closed, so they leave with
 * the interpreter lock held again.
 */
#include "engine_bindings/interruptible.h"

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace qmv::bindings {

namespace nb = nanobind;

void run_interruptible(const std::function<void(const StopFlag* stop)>& fit,
                       const std::function<void()>& poll) {
    StopFlag stop{false};
    std::exception_ptr failure;
    std::optional<nb::python_error> interrupt;  // destroyed with the interpreter held
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    {
        nb::gil_scoped_release release;
        // An exception escaping a thread's function would end the process, so whatever fit throws
        // is kept for the calling thread.
        auto run = [&]() noexcept {
            try {
                fit(&stop);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(mutex);
            done = true;
            ended.notify_all();
        };
        std::thread runner;
        try {
            runner = std::thread(run);
        } catch (const std::system_error&) {
            // No thread to spare (the system refused one): the fit runs here,
            // still without the interpreter, but it cannot be interrupted.
            run();
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (!ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
            if (interrupt) continue;  // already stopping: only wait
            // The mutex is given up before waiting for the interpreter lock, so a fit that ends
            // meanwhile can still set done.
            lock.unlock();
            {
                nb::gil_scoped_acquire acquire;
                // Python runs signal handlers on its main thread only; called from another thread,
                // this returns 0 and the fit goes on.
                if (PyErr_CheckSignals() != 0) {
                    interrupt.emplace();  // takes the raised exception over
                    stop.store(true, std::memory_order_relaxed);
                } else if (poll) {
                    poll();
                }
            }
            lock.lock();
        }
        lock.unlock();
        if (runner.joinable()) runner.join();
    }
    // The interrupt goes first: a fit told to stop may itself end by throwing, and that exception
    // would hide the KeyboardInterrupt.
    if (interrupt) throw std::move(*interrupt);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qmv::bindings
