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
    // When set, a selection of a longer vector without a copy: element i is
    // data[index[i]], for i below size.
    const std::uint32_t* index = nullptr;

    double operator[](std::uint64_t i) const { return index ? data[index[i]] : data[i]; }
};

// Row or column numbers into a matrix. The tree learner keeps its row lists ascending.
using IndexList = std::vector<std::uint32_t>;

// A tree's training matrix picked out of a larger one without copying: its
// row i is row rows[i] of X (row i itself when rows is null) and its column f
// is column cols[f] (f when cols is null). Rows may repeat. Owns nothing.
struct SampleView {
    MatrixView X;
    const std::uint32_t* rows = nullptr;
    const std::uint32_t* cols = nullptr;
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;

    SampleView() = default;
    // The whole of X.
    SampleView(const MatrixView& whole) : X(whole), n_rows(whole.rows), n_cols(whole.cols) {}
    // rows or cols may be null for all of X's rows or columns, in order.
    SampleView(const MatrixView& from, const IndexList* row_list, const IndexList* col_list)
        : X(from),
          rows(row_list ? row_list->data() : nullptr),
          cols(col_list ? col_list->data() : nullptr),
          n_rows(row_list ? row_list->size() : from.rows),
          n_cols(col_list ? col_list->size() : from.cols) {}

    bool whole() const { return !rows && !cols; }
    std::uint64_t source_row(std::uint64_t r) const { return rows ? rows[r] : r; }
    std::uint64_t source_col(std::uint64_t c) const { return cols ? cols[c] : c; }
    double operator()(std::uint64_t r, std::uint64_t c) const { return X(source_row(r), source_col(c)); }
};

}  // namespace qmv
