#include "parallel/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace qmv {

std::uint64_t resolve_thread_count(std::int32_t n_jobs) {
    if (n_jobs < 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        return hw == 0 ? 1 : hw;
    }
    if (n_jobs == 0) return 1;
    return static_cast<std::uint64_t>(n_jobs);
}

namespace {
std::atomic<std::uint64_t> shared_rows_threshold{std::uint64_t{1} << 14};
}  // namespace

std::uint64_t min_shared_rows() { return shared_rows_threshold.load(std::memory_order_relaxed); }
void set_min_shared_rows(std::uint64_t rows) { shared_rows_threshold.store(rows, std::memory_order_relaxed); }

std::uint64_t capped_thread_count(std::int32_t n_jobs, std::uint64_t useful) {
    const unsigned hw = std::thread::hardware_concurrency();
    std::uint64_t n = resolve_thread_count(n_jobs);
    if (hw > 0) n = std::min<std::uint64_t>(n, hw);
    n = std::min(n, useful);
    return n == 0 ? 1 : n;
}

void prepare_thread_for_failures() noexcept {
    // Reads the per-thread exception state, which is what allocates it. The
    // function is declared pure: without a use of its result the call would
    // be left out.
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
}

ThreadPool::ThreadPool(std::uint64_t n_threads) : ThreadPool(n_threads, WorkerStart::required) {}

ThreadPool::ThreadPool(std::uint64_t n_threads,
                       const std::function<void(std::uint64_t)>& before_start)
    : ThreadPool(n_threads, WorkerStart::required, before_start) {}

ThreadPool::ThreadPool(std::uint64_t n_threads, WorkerStart start,
                       const std::function<void(std::uint64_t)>& before_start) {
    // Reserved before any worker starts: failing here leaves none to join.
    workers_.reserve(n_threads);
    // A throwing constructor never runs the destructor, so the workers that
    // did start are stopped and joined here; a joinable std::thread being
    // destroyed would otherwise terminate the process.
    try {
        for (std::uint64_t k = 0; k < n_threads; ++k) {
            if (before_start) before_start(k);
            workers_.emplace_back([this] { worker_loop(); });
        }
    } catch (const std::bad_alloc&) {
        if (start == WorkerStart::optional) return;
        stop_and_join();
        throw;
    } catch (const std::system_error& e) {
        if (start == WorkerStart::optional && e.code() == std::errc::resource_unavailable_try_again) return;
        stop_and_join();
        throw;
    } catch (...) {
        stop_and_join();
        throw;
    }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
    // Workers drain the queue before leaving, so nothing is left here.
    queue_.clear();
    workers_.clear();
}

void JobFuture::get() {
    if (!state_) throw std::future_error(std::future_errc::no_state);
    const std::shared_ptr<State> state = std::move(state_);
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->ended.wait(lock, [&] { return state->done; });
        error = std::move(state->error);
    }
    if (error) std::rethrow_exception(error);
}

JobFuture ThreadPool::enqueue(std::function<void()> job) {
    // A record of our own rather than a packaged task: the task keeps the
    // exception in a state that the worker may be the last to let go of, and
    // runs every job inside the library's call_once, whose synchronisation
    // ThreadSanitizer cannot follow.
    auto state = std::make_shared<JobFuture::State>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back([state, body = std::move(job)]() mutable {
            std::exception_ptr error;
            try {
                body();
            } catch (...) {
                error = std::current_exception();
            }
            body = nullptr;
            std::lock_guard<std::mutex> done_lock(state->mutex);
            state->error = std::move(error);
            state->done = true;
            state->ended.notify_all();
        });
    }
    wake_.notify_one();
    return JobFuture(std::move(state));
}

std::size_t ThreadPool::size() const { return workers_.size(); }

std::size_t ThreadPool::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t taken = running_ + queue_.size();
    return taken >= workers_.size() ? 0 : workers_.size() - taken;
}

void ThreadPool::worker_loop() {
    prepare_thread_for_failures();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_ && queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        // The queued entry stores whatever the body throws in its handle.
        job();
        job = nullptr;  // its captures go before the worker counts as idle
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
    }
}

}  // namespace qmv
