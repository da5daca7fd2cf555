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
    // A binned fit's float32 matrix, row-major, in place of data (null then):
    // the binning reads it (search/binned/bins.h), and the fit's walks of
    // its rows read it through cell() below, so it is never copied to
    // float64. Every fit that would read data refuses it.
    const float* float32 = nullptr;

    double operator()(std::uint64_t r, std::uint64_t c) const {
        return row_major ? data[r * cols + c] : data[r + c * rows];
    }
};

// Cell (r, c) of X as float64, whether X holds float64 or float32 values (a
// float32 widens exactly, so both give the same number).
inline double cell(const MatrixView& X, std::uint64_t r, std::uint64_t c) {
    return X.float32 ? static_cast<double>(X.float32[r * X.cols + c]) : X(r, c);
}

// X read cell by cell through cell(), by the walks of a binned fit's own
// rows (whose X may be float32) wherever a matrix is read as X(r, c).
struct CellReader {
    const MatrixView& X;
    std::uint64_t rows, cols;

    explicit CellReader(const MatrixView& m) : X(m), rows(m.rows), cols(m.cols) {}
    double operator()(std::uint64_t r, std::uint64_t c) const { return cell(X, r, c); }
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
