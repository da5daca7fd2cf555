// An allocator for large arrays: those read at random (a row's node, target
// and weight, looked up in another column's value order), where with 4 KiB
// pages nearly every read of a multi-megabyte array misses the TLB and waits
// for a page walk, and the big buffers of a fit (presorted columns, kept
// partitions), whose first touch would otherwise fault in one small page at
// a time. Asking for transparent huge pages removes most of both. Small
// arrays are allocated as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace qmv {

// Large arrays are mapped from the system directly and unmapped when freed,
// so that their memory goes back at once: through malloc, a large block
// freed on one thread can stay with that thread's arena, and a fit's peak
// would then hold the buffers of earlier phases beside the later ones.
// Builds with AddressSanitizer keep them on the heap, where it checks them.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    static bool huge(std::size_t n) { return n * sizeof(T) >= kHugePage; }
    static std::size_t mapped_bytes(std::size_t n) { return (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage; }

    T* allocate(std::size_t n) {
        if (n > (static_cast<std::size_t>(-1) - 2 * kHugePage) / sizeof(T)) throw std::bad_array_new_length();
        if (!huge(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
        const std::size_t bytes = mapped_bytes(n);
#if defined(__SANITIZE_ADDRESS__)
        void* p = std::aligned_alloc(kHugePage, bytes);
        if (!p) throw std::bad_alloc();
#else
        // One huge page more than asked, so that an aligned start lies
        // inside; the ends outside it are unmapped again.
        void* mapped = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
        const std::size_t head = aligned - start;
        if (head > 0) munmap(mapped, head);
        if (kHugePage - head > 0) munmap(reinterpret_cast<void*>(aligned + bytes), kHugePage - head);
        void* p = reinterpret_cast<void*>(aligned);
#endif
        // Advice only: without huge pages the memory works as well, slower.
        (void)madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (!huge(n)) {
            ::operator delete(p);
            return;
        }
#if defined(__SANITIZE_ADDRESS__)
        std::free(p);
#else
        munmap(p, mapped_bytes(n));
#endif
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace qmv
