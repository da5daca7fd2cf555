#include "data/radix_sort.h"

namespace qmv {

// Sorts a_'s n items, counted into hist_, by key; stable.
void RadixSorter::sort_items(std::size_t n, std::uint32_t* order) {
    for (int p = 0; p < kPasses && n > 0; ++p) {
        std::uint32_t* h = &hist_[p * kBuckets];
        const int shift = p * kBits;
        if (h[(a_[0].key >> shift) & (kBuckets - 1)] == n) continue;  // one digit value: order kept
        std::uint32_t sum = 0;
        for (std::size_t d = 0; d < kBuckets; ++d) {
            const std::uint32_t c = h[d];
            h[d] = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) b_[h[(a_[i].key >> shift) & (kBuckets - 1)]++] = a_[i];
        a_.swap(b_);
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = a_[i].row;
}

}  // namespace qmv
