// What memory the machine has free for a fit.
#pragma once

#include <cstdint>

namespace qmv {

// Bytes of memory the system can give without swapping (Linux: the
// kernel's MemAvailable, or less where the process's control group has a
// memory limit); 0 when it cannot tell.
std::uint64_t available_memory();

}  // namespace qmv
