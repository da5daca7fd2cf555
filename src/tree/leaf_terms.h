// A leaf rule in two halves, for binned trees: the exact sums a leaf's
// value is made of, summed over its rows (where the rows are), and the value
// made from those sums (once they are whole). A fit spread over parts of its
// rows adds the parts' sums between the halves; a fit of all its rows takes
// one half after the other.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "tree/exact_sums.h"

namespace qmv {

struct Node;

struct LeafTerms {
    std::size_t count = 0;  // sums per leaf
    double scales[4] = {1.0, 1.0, 1.0, 1.0};  // sum j's scale, j < count
    // Adds the leaf's rows' terms to out[0 .. count).
    std::function<void(const Node& leaf, ExactSum* out)> partial;
    // The leaf's value from its whole sums.
    std::function<double(const ExactSum* sums)> finish;

    explicit operator bool() const { return static_cast<bool>(partial); }
};

}  // namespace qmv
