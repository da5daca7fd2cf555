#include "data/radix_sort.h"

namespace qmv {

void RadixSorter::sort(const std::uint64_t* keys, std::size_t n, std::uint32_t* order) {
    constexpr int kBits = 11, kPasses = 6;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    a_.resize(n);
    b_.resize(n);
    hist_.assign(kPasses * kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
        a_[i] = {keys[i], static_cast<std::uint32_t>(i)};
        for (int p = 0; p < kPasses; ++p) ++hist_[p * kBuckets + ((keys[i] >> (p * kBits)) & (kBuckets - 1))];
    }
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
