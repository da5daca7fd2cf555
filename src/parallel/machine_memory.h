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

}  // namespace qmv
