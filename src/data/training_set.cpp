#include "data/training_set.h"

#include <stdexcept>

#include "data/radix_sort.h"
#include "parallel/thread_pool.h"

namespace qmv {

TrainingSet::TrainingSet(const MatrixView& X, ThreadPool* pool) : X_(X) {
    const std::uint64_t n = X.rows;
    if (n > 0xFFFFFFFFull) throw std::length_error("a training set holds fewer than 2^32 rows");
    order_.resize(n * X.cols);
    values_.resize(n * X.cols);
    ones_.assign(n, 1.0);

    // A column at a time; each job has its own keys and sort scratch.
    auto sort_column = [&](std::uint64_t c) {
        std::vector<std::uint64_t> keys(n);
        for (std::uint64_t r = 0; r < n; ++r) keys[r] = order_key(X(r, c));
        std::uint32_t* order = order_.data() + c * n;
        RadixSorter().sort(keys.data(), n, order);
        double* values = values_.data() + c * n;
        for (std::uint64_t p = 0; p < n; ++p) values[p] = X(order[p], c);
    };
    parallel_for_helped(pool, X.cols, pool ? pool->size() : 0, sort_column);
}

}  // namespace qmv
