// Stable sorting of rows by value: an order-preserving integer key per double
// and an LSD radix sort on it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Reusable scratch for sorting many columns of one length.
class RadixSorter {
public:
    // Writes into `order` the rows 0 .. n-1 sorted by keys[row], equal keys in
    // ascending row order.
    void sort(const std::uint64_t* keys, std::size_t n, std::uint32_t* order);

private:
    struct Item {
        std::uint64_t key;
        std::uint32_t row;
    };
    std::vector<Item> a_, b_;
    std::vector<std::uint32_t> hist_;
};

}  // namespace qmv
