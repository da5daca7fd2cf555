// An allocator for large arrays: those read at random (a row's node, target
// and weight, looked up in another column's value order), where with 4 KiB
// pages nearly every read of a multi-megabyte array misses the TLB and waits
// for a page walk, and the big buffers of a fit (presorted columns, kept
// partitions), whose first touch would otherwise fault in one small page at
// a time. Asking for transparent huge pages removes most of both. Small
// arrays are allocated as usual.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace qmv {

template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    static bool huge(std::size_t n) { return n * sizeof(T) >= kHugePage; }

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (!huge(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
        const std::size_t bytes = (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, bytes);
        if (!p) throw std::bad_alloc();
        // Advice only: without huge pages the memory works as well, slower.
        (void)madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (huge(n))
            std::free(p);
        else
            ::operator delete(p);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace qmv
