// What memory the machine has free for a fit.
#pragma once

#include <cstdint>

namespace qmv {

// Bytes of memory the system can give without swapping (Linux: the
// kernel's MemAvailable, or less where the process's control group has a
// memory limit); 0 when it cannot tell.
std::uint64_t available_memory();

// Gives the pages the heap holds free back to the system (glibc; elsewhere
// nothing). Each thread frees into an allocator arena of its own: over the
// stages of a fit whose trees may run on any thread, every thread would
// come to keep a tree's buffers.
void release_free_memory();

}  // namespace qmv
