// The pool when memory or threads run out: workers the system refuses to
// start, and failures reported from workers while every allocation fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel/thread_pool.h"

// Allocations through operator new that may still succeed in this test
// program, any number when negative; once none are left, every allocation
// fails as it would with memory exhausted. Replaced together with every
// matching delete, so that the sanitizers see malloc paired with free.
namespace {
std::atomic<long> allocations_left{-1};

void* allocate(std::size_t size) {
    long left = allocations_left.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) throw std::bad_alloc();
        if (allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qmv {
namespace {

struct StartFailure {
    std::uint64_t at;  // worker whose start is refused
    bool bad_alloc;    // refused with std::bad_alloc, else with EAGAIN
};

// ---- Failures reported while nothing can be allocated ----

TEST(ParallelForHelped, WorkersReportAnAllocationFailureWhileNothingCanBeAllocated) {
    // From the first failing index on, nothing can be allocated by any
    // thread until the call has returned: the failure must still travel from
    // whichever thread met it to the caller, as a std::bad_alloc, and every
    // index must have run.
    ThreadPool pool(4);
    constexpr std::uint64_t kCount = 64;
    for (std::uint64_t failing : {std::uint64_t{0}, std::uint64_t{17}, kCount - 1}) {
        std::vector<std::atomic<int>> runs(kCount);
        std::atomic<std::uint64_t> allocated{0};
        bool caught = false;
        try {
            parallel_for_helped(&pool, kCount, 4, [&](std::uint64_t i) {
                runs[i].fetch_add(1);
                if (i == failing) allocations_left.store(0);
                // Every index allocates; once memory is out, all fail.
                std::vector<double> scratch(1000, 1.0);
                allocated.fetch_add(scratch.size());
            });
        } catch (const std::bad_alloc&) {
            caught = true;
        }
        allocations_left.store(-1);
        EXPECT_TRUE(caught) << failing;
        for (std::uint64_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << failing << " " << i;
        EXPECT_LT(allocated.load(), 1000 * kCount) << failing;
    }
    // The pool is intact afterwards.
    std::vector<int> hits(9, 0);
    parallel_for_helped(&pool, hits.size(), 4, [&](std::uint64_t i) { hits[i] = 1; });
    EXPECT_EQ(hits, std::vector<int>(9, 1));
}

TEST(ParallelForHelped, HelpersThatCannotBeHandedWorkLeaveItToTheCaller) {
    // The call's shared state is allocated, then handing work to the first
    // helper fails for lack of memory: the caller runs every index itself
    // (the body allocates nothing) and the call succeeds.
    ThreadPool pool(3);
    std::vector<std::thread::id> ran_on(20);
    bool failed = false;
    allocations_left.store(1);
    try {
        parallel_for_helped(&pool, ran_on.size(), 3,
                            [&](std::uint64_t i) { ran_on[i] = std::this_thread::get_id(); });
    } catch (...) {
        failed = true;
    }
    allocations_left.store(-1);
    EXPECT_FALSE(failed);
    for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// ---- Workers the system refuses to start ----

TEST(ThreadPool, OptionalWorkersRunWithThoseThatStarted) {
    for (const StartFailure f : {StartFailure{0, false}, StartFailure{3, false}, StartFailure{2, true},
                                 StartFailure{5, true}}) {
        std::uint64_t attempts = 0;
        ThreadPool pool(6, WorkerStart::optional, [&](std::uint64_t k) {
            attempts = k + 1;
            if (k != f.at) return;
            if (f.bad_alloc) throw std::bad_alloc();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        EXPECT_EQ(attempts, f.at + 1) << f.at;
        EXPECT_EQ(pool.size(), f.at) << f.at;
        // Work still runs, on the workers there are and on the caller.
        std::vector<std::atomic<int>> runs(50);
        parallel_for_helped(&pool, runs.size(), 5, [&](std::uint64_t i) { runs[i].fetch_add(1); });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << f.at;
        if (pool.size() > 0) {
            std::vector<int> hits(7, 0);
            parallel_for(pool, hits.size(), [&](std::uint64_t i) { hits[i] = 1; });
            EXPECT_EQ(hits, std::vector<int>(7, 1)) << f.at;
        }
    }
}

TEST(ThreadPool, OptionalWorkersStillFailOnOtherErrors) {
    // Only a lack of resources is tolerated; anything else is a fault, and
    // the workers already started are joined before it leaves.
    std::uint64_t attempts = 0;
    try {
        ThreadPool pool(5, WorkerStart::optional, [&](std::uint64_t k) {
            attempts = k + 1;
            if (k == 2) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
        });
        ADD_FAILURE() << "construction succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }
    EXPECT_EQ(attempts, 3u);
    EXPECT_THROW(ThreadPool(3, WorkerStart::optional, [](std::uint64_t k) {
                     if (k == 1) throw std::logic_error("not a resource");
                 }),
                 std::logic_error);
}

TEST(ThreadPool, RequiredWorkersFailOnALackOfResources) {
    EXPECT_THROW(ThreadPool(4, WorkerStart::required, [](std::uint64_t k) {
                     if (k == 1) throw std::bad_alloc();
                 }),
                 std::bad_alloc);
}

}  // namespace
}  // namespace qmv
