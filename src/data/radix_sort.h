// Stable sorting of rows by value: an order-preserving integer key per double
// and an LSD radix sort on it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/default_init.h"
#include "data/huge_pages.h"

namespace qmv {

// Unsigned key whose order is nan_last_less's: -0.0 and 0.0 tie, every NaN
// ties with every other NaN after +inf.
inline std::uint64_t order_key(double v) {
    if (std::isnan(v)) return ~std::uint64_t{0};
    if (v == 0.0) v = 0.0;
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// The double whose order_key is `key`: the value itself for every value but
// zeros (-0.0 comes back as 0.0) and NaN (one NaN for all).
inline double key_value(std::uint64_t key) {
    const std::uint64_t u = (key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Reusable scratch for sorting many columns of one length.
class RadixSorter {
public:
    // Writes into `order` the rows 0 .. n-1 sorted by keys[row], equal keys in
    // ascending row order.
    void sort(const std::uint64_t* keys, std::size_t n, std::uint32_t* order) {
        sort_by(n, [keys](std::size_t i) { return keys[i]; }, order);
    }
    // The same with row i's key given by key(i), called once per row.
    template <class Key>
    void sort_by(std::size_t n, Key&& key, std::uint32_t* order);
    // The key at position p of the last sort's order, until the next sort.
    std::uint64_t sorted_key(std::size_t p) const { return a_[p].key; }

private:
    static constexpr int kBits = 11, kPasses = 6;
    static constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    struct Item {
        std::uint64_t key;
        std::uint32_t row;
    };
    void sort_items(std::size_t n, std::uint32_t* order);

    std::vector<Item, DefaultInitAllocator<Item, HugePageAllocator<Item>>> a_, b_;  // written before read
    std::vector<std::uint32_t> hist_;
};

template <class Key>
void RadixSorter::sort_by(std::size_t n, Key&& key, std::uint32_t* order) {
    a_.resize(n);
    b_.resize(n);
    hist_.assign(kPasses * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key(i);
        a_[i] = {k, static_cast<std::uint32_t>(i)};
        for (int p = 0; p < kPasses; ++p) ++hist_[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
    sort_items(n, order);
}

}  // namespace qmv
