// The thread pool and the calls that run work on it: how many threads a
// setting gives, the pool's workers and jobs, parallel_for and
// parallel_for_helped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel/thread_pool.h"

namespace qmv {
namespace {

// ---- Thread counts ----

TEST(ResolveThreadCount, Settings) {
    const unsigned hw = std::thread::hardware_concurrency();
    const std::uint64_t hardware = hw == 0 ? 1 : hw;
    EXPECT_EQ(resolve_thread_count(0), 1u);
    EXPECT_EQ(resolve_thread_count(1), 1u);
    EXPECT_EQ(resolve_thread_count(7), 7u);
    EXPECT_EQ(resolve_thread_count(64), 64u);  // no cap by the hardware
    EXPECT_EQ(resolve_thread_count(std::numeric_limits<std::int32_t>::max()), 2147483647u);
    for (std::int32_t n : {-1, -5, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(resolve_thread_count(n), hardware) << n;
    }
}

TEST(CappedThreadCount, NeverMoreThanTheCoresOrTheWork) {
    const std::uint64_t hw = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(capped_thread_count(3000, 2), std::min<std::uint64_t>(2, hw));
    EXPECT_EQ(capped_thread_count(-1, 1000000), hw);
    EXPECT_EQ(capped_thread_count(1, 50), 1u);
    EXPECT_EQ(capped_thread_count(0, 50), 1u);
    EXPECT_EQ(capped_thread_count(-1, 0), 1u);  // no work still runs on the caller
}

// ---- The pool ----

TEST(ThreadPool, StartsTheRequestedWorkers) {
    for (std::uint64_t n : {1u, 3u, 16u}) {
        ThreadPool pool(n);
        EXPECT_EQ(pool.size(), n);
    }
}

TEST(ThreadPool, EnqueueFutureCarriesTheJobsOutcome) {
    ThreadPool pool(2);
    int value = 0;
    JobFuture ok = pool.enqueue([&] { value = 7; });
    JobFuture bad = pool.enqueue([] { throw std::out_of_range("bad job"); });
    ok.get();
    EXPECT_EQ(value, 7);
    EXPECT_THROW(bad.get(), std::out_of_range);
    // The outcome is handed over once.
    for (JobFuture* used : {&ok, &bad, static_cast<JobFuture*>(nullptr)}) {
        JobFuture none;
        JobFuture& f = used ? *used : none;
        EXPECT_FALSE(f.valid());
        try {
            f.get();
            ADD_FAILURE() << "no exception";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::no_state);
        }
    }
}

TEST(ThreadPool, AJobsCapturesAreGoneWhenItsFutureReturns) {
    // A capture that outlived get() would still hold what the caller is
    // about to free or reuse.
    struct Witness {
        std::shared_ptr<std::atomic<bool>> destroyed;
        ~Witness() {
            if (destroyed) destroyed->store(true);
        }
    };
    ThreadPool pool(2);
    for (bool throws : {false, true}) {
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        auto witness = std::make_shared<Witness>();
        witness->destroyed = destroyed;
        JobFuture f = pool.enqueue([witness = std::move(witness), throws] {
            if (throws) throw std::runtime_error("job");
        });
        if (throws)
            EXPECT_THROW(f.get(), std::runtime_error);
        else
            f.get();
        EXPECT_TRUE(destroyed->load()) << throws;
    }
}

TEST(ThreadPool, DestructorRunsEveryQueuedJobBeforeJoining) {
    std::atomic<int> ran{0};
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::thread opener;
    {
        ThreadPool pool(1);
        // The first job holds the only worker so that the rest are most
        // likely still queued when the destructor sets the stop flag.
        pool.enqueue([open, &ran] { open.wait(); ++ran; });
        for (int i = 0; i < 100; ++i) pool.enqueue([&ran] { ++ran; });
        opener = std::thread([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.set_value();
        });
    }  // blocks until the gate opens and the queue is drained
    opener.join();
    EXPECT_EQ(ran.load(), 101);
}

TEST(ThreadPool, FailedWorkerStartJoinsTheWorkersAlreadyStarted) {
    // A joinable thread left behind would terminate the process when the
    // half-built pool's thread list is destroyed.
    std::uint64_t attempts = 0;
    try {
        ThreadPool pool(6, [&](std::uint64_t k) {
            attempts = k + 1;
            if (k == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        ADD_FAILURE() << "construction succeeded";
    } catch (const std::system_error& err) {
        EXPECT_EQ(err.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_EQ(attempts, 4u);
    // Failing before the very first worker is fine too.
    EXPECT_THROW(ThreadPool(2, [](std::uint64_t) { throw std::bad_alloc(); }), std::bad_alloc);
}

// ---- parallel_for ----

TEST(ParallelFor, RunsEachIndexOnceAndWaitsForAll) {
    ThreadPool pool(4);
    std::vector<int> hits(257, 0);
    parallel_for(pool, hits.size(), [&](std::uint64_t i) { hits[i] += 1; });
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], 1) << i;
}

TEST(ParallelFor, EmptyBatchCallsNothing) {
    ThreadPool pool(2);
    int calls = 0;
    parallel_for(pool, 0, [&](std::uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, SingleWorkerRunsJobsInSubmissionOrder) {
    ThreadPool pool(1);
    std::vector<std::uint64_t> order;  // touched by the one worker only
    parallel_for(pool, 50, [&](std::uint64_t i) { order.push_back(i); });
    ASSERT_EQ(order.size(), 50u);
    for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ParallelFor, MoreWorkersThanJobs) {
    ThreadPool pool(8);
    std::vector<std::thread::id> ran_on(3);
    parallel_for(pool, 3, [&](std::uint64_t i) { ran_on[i] = std::this_thread::get_id(); });
    for (const auto& id : ran_on) {
        EXPECT_NE(id, std::thread::id());
        EXPECT_NE(id, std::this_thread::get_id()) << "the caller only waits";
    }
    // The surplus workers sleep until the pool is destroyed here.
}

TEST(ParallelFor, LowestFailingIndexIsRethrownAfterTheWholeBatch) {
    // Job 5 fails first; job 2 fails only after that, and the jobs after 5
    // are held back until job 2 has failed. The caller must still see job
    // 2's error, and only once every job has ended.
    constexpr std::uint64_t kJobs = 12;
    ThreadPool pool(4);
    std::atomic<bool> five_failed{false}, two_failing{false};
    std::vector<std::atomic<bool>> finished(kJobs);
    auto body = [&](std::uint64_t i) {
        if (i == 2) {
            while (!five_failed.load()) std::this_thread::yield();
            two_failing.store(true);
            finished[i].store(true);
            throw std::runtime_error("job 2");
        }
        if (i == 5) {
            five_failed.store(true);
            finished[i].store(true);
            throw std::logic_error("job 5");
        }
        if (i > 5) {
            while (!two_failing.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        finished[i].store(true);
    };
    try {
        parallel_for(pool, kJobs, body);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "job 2");
        for (std::uint64_t i = 0; i < kJobs; ++i) EXPECT_TRUE(finished[i].load()) << i;
    }
    // The pool stays usable after a failed batch.
    std::vector<int> hits(5, 0);
    parallel_for(pool, hits.size(), [&](std::uint64_t i) { hits[i] = 1; });
    EXPECT_EQ(hits, std::vector<int>(5, 1));
}

TEST(ParallelFor, SeveralBatchesOnOnePool) {
    ThreadPool pool(3);
    for (std::uint64_t batch = 0; batch < 6; ++batch) {
        std::vector<std::uint64_t> out(batch * 7 + 1, 0);
        parallel_for(pool, out.size(), [&](std::uint64_t i) { out[i] = i * batch + 1; });
        for (std::uint64_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * batch + 1);
    }
}

TEST(ParallelFor, StressManySmallBatchesWritingPerIndexSlots) {
    ThreadPool pool(8);
    std::vector<std::uint64_t> shared_input(64);
    for (std::uint64_t i = 0; i < shared_input.size(); ++i) shared_input[i] = i * i;
    for (std::uint64_t batch = 0; batch < 300; ++batch) {
        const std::uint64_t count = 1 + batch % 64;
        std::vector<std::uint64_t> slots(count, 0);
        std::vector<std::vector<std::uint64_t>> lists(count);
        parallel_for(pool, count, [&](std::uint64_t i) {
            slots[i] = shared_input[i] + batch;
            lists[i].assign(i % 5, i);
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            ASSERT_EQ(slots[i], i * i + batch);
            ASSERT_EQ(lists[i], std::vector<std::uint64_t>(i % 5, i));
        }
    }
}

// ---- parallel_for_helped ----

// Every index runs once, on the caller or on a worker numbered within the
// helpers; the calls nest inside pool jobs (the forest's trees and their
// features) without waiting for queued jobs that cannot start.
TEST(ParallelForHelped, NestedCallsFromPoolJobsRunEveryIndexOnce) {
    ThreadPool pool(3);
    constexpr std::uint64_t kOuter = 7, kInner = 50;
    std::vector<std::atomic<int>> runs(kOuter * kInner);
    std::atomic<bool> slot_out_of_range{false};
    parallel_for_helped(&pool, kOuter, 3, [&](std::uint64_t i, std::uint64_t slot) {
        if (slot > 3) slot_out_of_range = true;
        parallel_for_helped(&pool, kInner, 3, [&](std::uint64_t j, std::uint64_t inner_slot) {
            if (inner_slot > 3) slot_out_of_range = true;
            runs[i * kInner + j].fetch_add(1);
        });
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_FALSE(slot_out_of_range);
}

TEST(ParallelForHelped, LowestFailingIndexIsRethrownAfterEveryIndexRan) {
    for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), new ThreadPool(4)}) {
        std::atomic<int> ran{0};
        try {
            parallel_for_helped(pool, 40, 4, [&](std::uint64_t i) {
                ran.fetch_add(1);
                if (i == 9 || i == 31) throw std::runtime_error("index " + std::to_string(i));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "index 9");
        }
        EXPECT_EQ(ran.load(), 40);
        delete pool;
    }
}

TEST(ParallelForHelped, EachThreadTakesItsIndicesInAscendingOrder) {
    ThreadPool pool(5);
    std::mutex m;
    std::vector<std::vector<std::uint64_t>> seen(6);
    parallel_for_helped(&pool, 500, 5, [&](std::uint64_t i, std::uint64_t slot) {
        std::lock_guard<std::mutex> lock(m);
        seen[slot].push_back(i);
    });
    std::size_t total = 0;
    for (const auto& s : seen) {
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        total += s.size();
    }
    EXPECT_EQ(total, 500u);
}

}  // namespace
}  // namespace qmv
