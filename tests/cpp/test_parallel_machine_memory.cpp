// The heap's large blocks during a fit, where the environment fixes glibc's
// thresholds (as Dask's workers do). Only with glibc's own allocator: the
// sanitizers bring allocators of their own.
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "parallel/machine_memory.h"

namespace qmv {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Mapped blocks now (a block above the mapping threshold is one).
std::size_t mapped_blocks() { return static_cast<std::size_t>(mallinfo2().hblks); }

// Whether a block the heap must grow for comes from a mapping of its own: a
// block larger than all the heap holds free (which would serve it), and
// below the 32 MiB a fit keeps.
bool mapped_alone() {
    malloc_trim(0);
    const std::size_t size = static_cast<std::size_t>(mallinfo2().fordblks) + (std::size_t{1} << 20);
    const std::size_t before = mapped_blocks();
    void* p = std::malloc(size);
    asm volatile("" : : "r"(p) : "memory");  // kept: the compiler may drop an unused malloc and free
    const bool mapped = mapped_blocks() > before;
    std::free(p);
    return mapped;
}

// The probe needs a heap holding less than 16 MiB free.
bool heap_fits_the_probe() { return mallinfo2().fordblks < (16 << 20); }

TEST(LargeBlocksKept, HoldsLargeBlocksInTheHeapWhileAliveAndGivesTheThresholdBack) {
    if (!heap_fits_the_probe()) GTEST_SKIP() << "the heap holds too much free memory for the probe";
    ::setenv("MALLOC_TRIM_THRESHOLD_", "65536", 1);
    {
        const LargeBlocksKept outer;
        EXPECT_FALSE(mapped_alone());
        {
            const LargeBlocksKept inner;  // nested: the outer one still holds
        }
        EXPECT_FALSE(mapped_alone());
    }
    // The environment's threshold again (glibc's 128 KiB default, as
    // MALLOC_MMAP_THRESHOLD_ is unset).
    EXPECT_TRUE(mapped_alone());
    ::unsetenv("MALLOC_TRIM_THRESHOLD_");
}

TEST(LargeBlocksKept, LeavesGlibcsOwnThresholdsAlone) {
    if (!heap_fits_the_probe()) GTEST_SKIP() << "the heap holds too much free memory for the probe";
    ::unsetenv("MALLOC_TRIM_THRESHOLD_");
    ::unsetenv("MALLOC_MMAP_THRESHOLD_");
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // a known state: larger blocks are mapped
    const LargeBlocksKept kept;
    EXPECT_TRUE(mapped_alone());
}
#endif

}  // namespace
}  // namespace qmv
