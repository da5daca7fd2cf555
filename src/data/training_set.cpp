#include "data/training_set.h"

#include <cmath>
#include <stdexcept>

#include "data/radix_sort.h"
#include "parallel/thread_pool.h"

namespace qmv {

TrainingSet::TrainingSet(const MatrixView& X, ThreadPool* pool) : X_(X) {
    const std::uint64_t n = X.rows;
    if (n > 0xFFFFFFFFull) throw std::length_error("a training set holds fewer than 2^32 rows");
    // Left unwritten here: each column's job writes its own part, so that the
    // pages are first touched on the threads that sort, not all on this one.
    order_.resize(n * X.cols);
    values_.resize(n * X.cols);
    ones_.assign(n, 1.0);

    // A column at a time; every thread keeps its sort scratch from one
    // column to the next.
    const std::uint64_t helpers = pool ? pool->size() : 0;
    std::vector<RadixSorter> sorters(helpers + 1);
    auto sort_column = [&](std::uint64_t c, std::uint64_t thread) {
        RadixSorter& sorter = sorters[thread];
        std::uint32_t* order = order_.data() + c * n;
        sorter.sort_by(n, [&](std::uint64_t r) { return order_key(X(r, c)); }, order);
        // The sorted keys give the values back, all but zeros and NaN, whose
        // bits (the sign of a zero, a NaN's payload) are read from X.
        double* values = values_.data() + c * n;
        for (std::uint64_t p = 0; p < n; ++p) {
            const double v = key_value(sorter.sorted_key(p));
            values[p] = (v == 0.0 || std::isnan(v)) ? X(order[p], c) : v;
        }
    };
    parallel_for_helped(pool, X.cols, helpers, sort_column);
}

}  // namespace qmv
