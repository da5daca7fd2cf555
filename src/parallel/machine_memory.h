// What memory the machine has free for a fit.
#pragma once

#include <cstdint>

namespace qmv {

// Bytes of memory the system can give without swapping (Linux: the
// kernel's MemAvailable, or less where the process's control group has a
// memory limit); 0 when it cannot tell.
std::uint64_t available_memory();

// Gives the pages the heap holds free back to the system (glibc; elsewhere
// nothing). Each thread allocates from an arena of its own, which keeps
// what it freed for that thread's next allocations: memory one thread
// freed does not serve another until it has gone back. Each call costs the
// page faults of memory touched again after it, so it is made once a fit.
void release_free_memory();

// While one is alive, blocks up to 32 MiB come from the heap, where their
// pages serve again once freed, wherever the environment fixes glibc's
// thresholds (MALLOC_MMAP_THRESHOLD_ or MALLOC_TRIM_THRESHOLD_; Dask's
// workers set the latter). Fixed thresholds stop glibc from raising its
// mapping threshold as large blocks come and go, so every buffer a fit
// makes anew at each depth of each tree would be a fresh mapping whose
// pages fault in again: on a virtual machine that nearly doubles a fit's
// time. The trim threshold stays the environment's, so free memory at the
// heap's top still goes back at once. The last one gone sets the mapping
// threshold back and gives the free pages back. Where the thresholds are
// glibc's own (or the C library is another), it does nothing.
class LargeBlocksKept {
public:
    LargeBlocksKept();
    ~LargeBlocksKept();
    LargeBlocksKept(const LargeBlocksKept&) = delete;
    LargeBlocksKept& operator=(const LargeBlocksKept&) = delete;

private:
    bool held_ = false;
};

}  // namespace qmv
