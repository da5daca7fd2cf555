// A fixed set of worker threads running submitted jobs in submission order,
// and the batch helper the ensembles use to fan out one job per tree.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qmv {

// Worker count for an `n_jobs` setting: negative means one per hardware
// thread (at least 1), 0 means 1, a positive value is taken as given.
std::uint64_t resolve_thread_count(std::int32_t n_jobs);

class ThreadPool {
public:
    // Starts `n_threads` workers one after the other. If a start fails, the
    // workers already running are stopped and joined before the error leaves.
    explicit ThreadPool(std::uint64_t n_threads);
    // As above, calling before_start(k) just before starting worker k; if it
    // throws, construction fails the same way as a failed thread start. Lets
    // callers exercise the unwinding of a partially started pool.
    ThreadPool(std::uint64_t n_threads, const std::function<void(std::uint64_t)>& before_start);
    // Sets the stop flag, lets the workers drain the queue, joins them.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Queues `job` at the back and returns the future of its completion; an
    // exception thrown by the job is stored there, never seen by the worker.
    std::future<void> enqueue(std::function<void()> job);

    // Number of worker threads.
    std::size_t size() const;

private:
    void worker_loop();
    void stop_and_join();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> queue_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// Runs body(i) for i = 0 .. count-1 on the pool and returns only once every
// job has finished, so the jobs may refer to the caller's locals. If any job
// threw, the exception of the lowest failing index is rethrown here.
template <class Body>
void parallel_for(ThreadPool& pool, std::uint64_t count, Body&& body) {
    if (count == 0) return;
    std::vector<std::future<void>> futures;
    futures.reserve(count);
    auto& fn = body;
    std::exception_ptr first;
    try {
        for (std::uint64_t i = 0; i < count; ++i) {
            futures.push_back(pool.enqueue([&fn, i] { fn(i); }));
        }
    } catch (...) {
        // Submission itself failed (out of memory): the jobs already queued
        // refer to `body`, so they must end before the error leaves.
        first = std::current_exception();
    }
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    futures.clear();
    if (first) std::rethrow_exception(first);
}

}  // namespace qmv
