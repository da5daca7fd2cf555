// An allocator adaptor whose vectors leave new elements of trivial types
// uninitialised on resize(), for large buffers that are written in full
// before they are read. Zeroing them first would cost a pass over memory on
// the thread that allocates, and fault every page in on that one thread;
// left alone, each page is first touched by the thread that fills it.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qmv {

template <class T, class Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    DefaultInitAllocator() = default;
    template <class U, class B>
    DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) : Base(static_cast<const B&>(other)) {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<Base>::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

}  // namespace qmv
