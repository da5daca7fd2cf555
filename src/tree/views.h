// Read-only views over caller memory, and the index lists the learners share.
#pragma once

#include <cstdint>
#include <vector>

namespace qmv {

// A float64 matrix borrowed for the duration of one call; owns nothing.
struct MatrixView {
    const double* data = nullptr;  // address of element (0, 0)
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    bool row_major = true;  // element (r, c) at data[r*cols + c]; else data[r + c*rows]

    double operator()(std::uint64_t r, std::uint64_t c) const {
        return row_major ? data[r * cols + c] : data[r + c * rows];
    }
};

// A float64 vector borrowed for the duration of one call; owns nothing.
struct VectorView {
    const double* data = nullptr;
    std::uint64_t size = 0;

    double operator[](std::uint64_t i) const { return data[i]; }
};

// Row or column numbers into a matrix. The tree learner keeps its row lists ascending.
using IndexList = std::vector<std::uint32_t>;

}  // namespace qmv
