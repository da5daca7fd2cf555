/*
 * Works out how many bytes the process can still take and steers how glibc's heap keeps or returns
 * freed pages. The memory figure comes from the kernel's own estimate, or from the count of free
 * pages when that gives nothing, and is then lowered to what a control group leaves. The heap
 * setting belongs to the whole process, so its holders share a count under one mutex: the first
 * raises the mapping threshold and the last puts it back.
 */
#include "parallel/machine_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qmv {
namespace {

// The first number in a file, if it holds one.
bool read_number(const char* path, unsigned long long& value) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%llu", &value) == 1;
    std::fclose(f);
    return ok;
}

// What a control group's limit leaves of its memory (0: no limit found).
std::uint64_t left_under_limit(const char* limit_path, const char* usage_path) {
    unsigned long long limit = 0, usage = 0;
    // A v2 group without a limit says "max", which reads as no number; a v1
    // group says a number near 2^63.
    if (!read_number(limit_path, limit) || limit >= (1ull << 60) || !read_number(usage_path, usage)) return 0;
    // A group at or over its limit gives 1, because 0 would read as no limit found and lift the
    // cap.
    return limit > usage ? limit - usage : 1;
}

}  // namespace

std::uint64_t available_memory() {
    std::uint64_t available = 0;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        if (found) available = static_cast<std::uint64_t>(kib) * 1024;
    }
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    if (available == 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) available = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }
#endif
    // In a container, its own limit counts.
    for (const auto& [limit, usage] : {std::pair{"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
                                       std::pair{"/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                                 "/sys/fs/cgroup/memory/memory.usage_in_bytes"}}) {
        // With 8 GiB available, a 4 GiB limit and 3 GiB used, 1 GiB is left and wins.
        const std::uint64_t left = left_under_limit(limit, usage);
        if (left > 0) available = available == 0 ? left : std::min(available, left);
    }
    return available;
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

namespace {

std::mutex blocks_mutex;
std::uint64_t blocks_holders = 0;

// The threshold the environment sets, or glibc's default.
int environment_threshold(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return 128 * 1024;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // mallopt takes an int, so 3000000000 becomes 2147483647 instead of wrapping.
    return v > static_cast<unsigned long long>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                : static_cast<int>(v);
}

bool thresholds_fixed() { return std::getenv("MALLOC_TRIM_THRESHOLD_") || std::getenv("MALLOC_MMAP_THRESHOLD_"); }

}  // namespace

LargeBlocksKept::LargeBlocksKept() {
#if defined(__GLIBC__)
    // Setting a threshold through mallopt itself ends glibc's automatic adjustment, so nothing is
    // touched while that still works.
    if (!thresholds_fixed()) return;
    std::lock_guard lock(blocks_mutex);
    // Set for every counted holder, not just the first, so that each destructor takes back exactly
    // one count even if the environment has changed since.
    held_ = true;
    if (blocks_holders++ > 0) return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

LargeBlocksKept::~LargeBlocksKept() {
#if defined(__GLIBC__)
    if (!held_) return;
    std::lock_guard lock(blocks_mutex);
    if (--blocks_holders > 0) return;
    mallopt(M_MMAP_THRESHOLD, environment_threshold("MALLOC_MMAP_THRESHOLD_"));
    malloc_trim(0);
#endif
}

}  // namespace qmv
