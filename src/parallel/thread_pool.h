// A fixed set of worker threads running submitted jobs in submission order;
// the batch helper that fans out one job per index, and the one that shares
// a loop between the calling thread and idle workers, nesting inside jobs
// (trees, then features and rows within a tree).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qmv {

// Worker count for an `n_jobs` setting: negative means one per hardware
// thread (at least 1), 0 means 1, a positive value is taken as given.
std::uint64_t resolve_thread_count(std::int32_t n_jobs);

// Threads worth running for `n_jobs` when the work splits into at most
// `useful` independent parts: resolve_thread_count(n_jobs), but never more
// than the hardware threads or `useful`, and at least 1.
std::uint64_t capped_thread_count(std::int32_t n_jobs, std::uint64_t useful);

// Per-row work of fewer rows than this stays on the calling thread: handing
// it to other threads would cost more than it saves. Never changes a
// result; tests lower it to reach the threaded paths with small data.
std::uint64_t min_shared_rows();
void set_min_shared_rows(std::uint64_t rows);

// Makes sure the calling thread can throw and catch an exception without
// allocating: the runtime's per-thread exception state lives in thread-local
// storage that the loader allocates on its first use, and ends the process
// (exit code 127) when that allocation fails. Touched while memory is there,
// a later std::bad_alloc, whose own object comes from the runtime's
// emergency pool, unwinds like any other exception. Every worker calls it
// before its first job; fits call it on the thread that calls them.
void prepare_thread_for_failures() noexcept;

// What a pool does when the system refuses to start one of its workers
// (std::system_error with resource_unavailable_try_again, which is how a
// thread stack that cannot be mapped is reported, or std::bad_alloc).
enum class WorkerStart {
    required,  // construction fails
    optional,  // the pool keeps the workers already started, possibly none
};

// The completion of one queued job. get() waits for the job to end and
// rethrows what it threw, once; a second get() throws std::future_error
// (no_state), as does get() on a default-made handle. The job's exception is
// taken out of the shared record under its lock, so it always ends on the
// thread that called get(), never on the worker.
class JobFuture {
public:
    JobFuture() = default;
    void get();
    bool valid() const { return state_ != nullptr; }

private:
    friend class ThreadPool;
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr error;
    };
    explicit JobFuture(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class ThreadPool {
public:
    // Starts `n_threads` workers one after the other. If a start fails, the
    // workers already running are stopped and joined before the error leaves.
    explicit ThreadPool(std::uint64_t n_threads);
    // As above, calling before_start(k) just before starting worker k; if it
    // throws, construction fails the same way as a failed thread start. Lets
    // callers exercise the unwinding of a partially started pool.
    ThreadPool(std::uint64_t n_threads, const std::function<void(std::uint64_t)>& before_start);
    // Starts up to `n_threads` workers. Under WorkerStart::optional a start
    // refused for lack of resources (or a before_start throwing one of those
    // two errors) ends the starting, and the pool runs with the workers it
    // has: the fits, whose results never depend on the number of threads,
    // then go on with fewer, and only an allocation they cannot do fails
    // them. Any other error fails construction as above.
    ThreadPool(std::uint64_t n_threads, WorkerStart start,
               const std::function<void(std::uint64_t)>& before_start = {});
    // Sets the stop flag, lets the workers drain the queue, joins them.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Queues `job` at the back and returns the handle of its completion; an
    // exception thrown by the job is stored there, never seen by the worker.
    // The job's captures are destroyed by the worker before the handle says
    // it has ended.
    JobFuture enqueue(std::function<void()> job);

    // Number of worker threads (those that started).
    std::size_t size() const;
    // Workers neither running a job nor about to take a queued one; a hint
    // that is already stale when read.
    std::size_t idle() const;

private:
    void worker_loop();
    void stop_and_join();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;  // jobs being run by a worker
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// Runs body(i) for i = 0 .. count-1 on the pool and returns only once every
// job has finished, so the jobs may refer to the caller's locals. If any job
// threw, the exception of the lowest failing index is rethrown here.
template <class Body>
void parallel_for(ThreadPool& pool, std::uint64_t count, Body&& body) {
    if (count == 0) return;
    std::vector<JobFuture> futures;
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

// Runs body(i) for i = 0 .. count-1 on the calling thread together with up to
// `helpers` workers of the pool that are idle at the call (never more than the
// pool has idle), each taking the next index in turn, and returns once every
// index has run. Unlike parallel_for it may be called from inside a pool job:
// the caller works through the indices itself and waits only for indices a
// helper has already taken, so it never waits for a queued job to start. A
// helper that starts after the work is gone finds nothing and ends. If any
// index threw, the exception of the lowest failing index is rethrown here.
// The body takes the index, or the index and the number of the thread
// running it (0 for the caller, 1 .. helpers for the others), so that it can
// keep per-thread scratch; each thread takes its indices in ascending order.
template <class Body>
void parallel_for_helped(ThreadPool* pool, std::uint64_t count, std::uint64_t helpers, Body&& body) {
    if (count == 0) return;
    std::uint64_t extra = 0;
    if (pool && count > 1) extra = std::min<std::uint64_t>({helpers, pool->idle(), count - 1});
    if (extra == 0) {
        std::exception_ptr first;
        for (std::uint64_t i = 0; i < count; ++i) {
            try {
                if constexpr (std::is_invocable_v<Body&, std::uint64_t, std::uint64_t>)
                    body(i, std::uint64_t{0});
                else
                    body(i);
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
        return;
    }

    // Outlives the call for helpers that start late; those never touch `fn`.
    struct Shared {
        std::atomic<std::uint64_t> next{0};
        std::uint64_t count = 0;
        std::uint64_t finished = 0;
        std::uint64_t failed_index = 0;
        std::exception_ptr failure;
        std::mutex mutex;
        std::condition_variable all_done;
        std::function<void(std::uint64_t, std::uint64_t)> fn;
    };
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    auto& fn_ref = body;
    shared->fn = [&fn_ref](std::uint64_t i, std::uint64_t slot) {
        if constexpr (std::is_invocable_v<Body&, std::uint64_t, std::uint64_t>)
            fn_ref(i, slot);
        else
            fn_ref(i);
    };
    auto work = [](Shared& s, std::uint64_t slot) {
        for (;;) {
            const std::uint64_t i = s.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= s.count) return;
            std::exception_ptr error;
            try {
                s.fn(i, slot);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            if (error && (!s.failure || i < s.failed_index)) {
                // Moved, not copied: a copy left here would let go of the
                // exception after the unlock, possibly last, ending it on
                // this thread while the caller may still be reading it.
                s.failure = std::move(error);
                s.failed_index = i;
            }
            if (++s.finished == s.count) s.all_done.notify_all();
        }
    };
    for (std::uint64_t h = 0; h < extra; ++h) {
        try {
            pool->enqueue([shared, work, h] { work(*shared, h + 1); });
        } catch (...) {
            break;  // out of memory: the caller does the rest itself
        }
    }
    work(*shared, 0);
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->all_done.wait(lock, [&] { return shared->finished == shared->count; });
        // Taken out of the shared state, which a late helper may be the last
        // to let go of: the exception must end on this thread, not on that one.
        failure = std::move(shared->failure);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qmv
