// Bytes in and out of a blob. Encoders are written once against the small
// output interface below and run twice: into a Sizer that only counts, then
// into a Writer over a buffer of exactly that size. The Reader takes fields
// from an untrusted payload and refuses, never reads past its end, and
// checks every count against the bytes that remain before anything is
// allocated for it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qmv::state_detail {

// Numbers are copied in and out with the host's byte order, which is what
// makes the bulk copies possible; the format is little-endian.
static_assert(std::endian::native == std::endian::little,
              "model state is stored little-endian; this host is not");

inline constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// std::invalid_argument("invalid model state: " + what), for a blob.
[[noreturn]] void refuse(const std::string& what);
// std::invalid_argument("cannot save model: " + what), for a model.
[[noreturn]] void refuse_save(const std::string& what);

class Sizer {
public:
    template <class T> void put(T) { n_ += sizeof(T); }
    template <class T> void put_raw(const T*, std::size_t count) { n_ += sizeof(T) * count; }
    std::size_t size() const { return n_; }

private:
    std::size_t n_ = 0;
};

class Writer {
public:
    Writer(std::uint8_t* p, std::uint8_t* end) : p_(p), end_(end) {}
    template <class T> void put(T v) {
        reserve(sizeof(T));
        std::memcpy(p_, &v, sizeof(T));
        p_ += sizeof(T);
    }
    template <class T> void put_raw(const T* data, std::size_t count) {
        const std::size_t bytes = sizeof(T) * count;
        reserve(bytes);
        if (bytes) std::memcpy(p_, data, bytes);
        p_ += bytes;
    }
    std::uint8_t* pos() const { return p_; }

private:
    void reserve(std::size_t bytes) {
        // The buffer was sized by a Sizer pass over the same model, so this
        // only guards against a model changed between the two passes.
        if (bytes > static_cast<std::size_t>(end_ - p_))
            throw std::logic_error("model state: the model changed while it was being saved");
    }
    std::uint8_t* p_;
    std::uint8_t* end_;
};

template <class Out> void put_bool(Out& o, bool b) { o.put(static_cast<std::uint8_t>(b ? 1 : 0)); }

template <class Out, class T> void put_array(Out& o, const std::vector<T>& v) {
    o.put(static_cast<std::uint64_t>(v.size()));
    o.put_raw(v.data(), v.size());
}

// An array inside the blob, read element by element with unaligned copies.
template <class T> struct BlobArray {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        return v;
    }
    void copy_to(T* out, std::size_t first, std::size_t count) const {
        if (count) std::memcpy(out, p + first * sizeof(T), count * sizeof(T));
    }
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    bool at_end() const { return p_ == end_; }

    const std::uint8_t* take(std::size_t bytes, const char* what) {
        if (bytes > remaining()) refuse(std::string("the blob ends inside ") + what);
        const std::uint8_t* q = p_;
        p_ += bytes;
        return q;
    }

    template <class T> T get(const char* what) {
        T v;
        std::memcpy(&v, take(sizeof(T), what), sizeof(T));
        return v;
    }

    bool get_bool(const char* what) {
        const auto b = get<std::uint8_t>(what);
        if (b > 1) refuse(std::string(what) + " is not a boolean");
        return b == 1;
    }

    std::int32_t get_enum(const char* what, std::int32_t max_value) {
        const auto v = get<std::int32_t>(what);
        if (v < 0 || v > max_value) refuse(std::string(what) + " is out of range");
        return v;
    }

    // A count of elements that must all still fit in the blob; checking it
    // before allocating keeps every allocation below the blob's own size.
    std::uint64_t count(std::size_t min_element_bytes, const char* what) {
        const auto n = get<std::uint64_t>(what);
        if (n > remaining() / min_element_bytes) refuse(std::string(what) + " exceeds the blob");
        return n;
    }

    // n must have been checked against the blob (by count or against
    // remaining()), so that n * sizeof(T) cannot overflow.
    template <class T> BlobArray<T> raw(std::size_t n, const char* what) {
        return BlobArray<T>{take(n * sizeof(T), what), n};
    }

    template <class T> std::vector<T> array(const char* what) {
        const std::uint64_t n = count(sizeof(T), what);
        std::vector<T> v(n);
        raw<T>(n, what).copy_to(v.data(), 0, n);
        return v;
    }

    void expect_end() const {
        if (!at_end()) refuse("the payload has trailing bytes");
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace qmv::state_detail
