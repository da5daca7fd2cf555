// The training matrix of one fit, shared read-only by every tree and stage:
// the caller's X, borrowed and never copied, and every column's rows sorted
// by value once.
#pragma once

#include <cstdint>
#include <vector>

#include "data/default_init.h"
#include "data/huge_pages.h"
#include "data/views.h"

namespace qmv {

class ThreadPool;

class TrainingSet {
public:
    // Sorts every column of X; on `pool`'s workers when one is given. X must
    // outlive the set and stay unchanged, and must have fewer than 2^32 rows.
    explicit TrainingSet(const MatrixView& X, ThreadPool* pool = nullptr);

    TrainingSet(const TrainingSet&) = delete;
    TrainingSet& operator=(const TrainingSet&) = delete;

    const MatrixView& X() const { return X_; }
    std::uint64_t rows() const { return X_.rows; }
    std::uint64_t cols() const { return X_.cols; }

    // Column c's rows in ascending value order under nan_last_less (NaN last,
    // -0.0 tying with 0.0), equal values in ascending row order.
    const std::uint32_t* order(std::uint64_t c) const { return order_.data() + c * X_.rows; }
    // X(order(c)[p], c) at position p: the column's values in that order.
    const double* sorted_values(std::uint64_t c) const { return values_.data() + c * X_.rows; }
    // rows() weights of 1.0, which every unweighted tree of the fit reads
    // instead of keeping its own.
    const double* unit_weights() const { return ones_.data(); }

private:
    MatrixView X_;
    template <class T>
    using Column = std::vector<T, DefaultInitAllocator<T, HugePageAllocator<T>>>;
    Column<std::uint32_t> order_;  // column c at offset c * rows
    Column<double> values_;        // likewise
    std::vector<double> ones_;
};

}  // namespace qmv
