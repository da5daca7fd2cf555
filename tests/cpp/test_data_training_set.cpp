// The shared training set's presorted columns against a stable sort of each
// column: the same rows in the same order, ties in row order, and values with
// the very bits of X (signed zeros, NaN payloads), whichever thread sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "data/training_set.h"
#include "parallel/thread_pool.h"
#include "tree/criteria.h"

namespace qmv {
namespace {

std::uint64_t bits(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

double nan_with_payload(std::uint64_t payload) {
    const std::uint64_t u = 0x7FF8000000000000ull | (payload & 0xFFFFFFFFFFFull);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Values of every awkward kind, drawn from a small pool so that ties abound.
std::vector<double> awkward_matrix(std::size_t n, std::size_t d, std::uint64_t seed) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> pool = {0.0, -0.0, 1.5, -1.5, 3.25e-310, -3.25e-310, inf, -inf,
                                      1e300, -1e-300, 2.0, nan_with_payload(1), -nan_with_payload(7),
                                      nan_with_payload(0)};
    std::mt19937_64 rng(seed);
    std::vector<double> X(n * d);
    for (double& v : X) v = (rng() % 3 == 0) ? std::ldexp(static_cast<double>(rng() % 1000) - 500.0, -3)
                                             : pool[rng() % pool.size()];
    return X;
}

TEST(TrainingSet, ColumnsAreStablySortedWithTheValuesOfX) {
    struct Shape {
        std::size_t n, d;
        bool row_major;
        std::uint64_t threads;  // 0: no pool
    };
    for (const Shape& shape : {Shape{1, 1, true, 0}, Shape{257, 3, true, 0}, Shape{3000, 7, true, 2},
                               Shape{3000, 7, false, 4}, Shape{20000, 5, true, 7}}) {
        const std::vector<double> X = awkward_matrix(shape.n, shape.d, shape.n + shape.d);
        const MatrixView view{X.data(), shape.n, shape.d, shape.row_major};
        std::unique_ptr<ThreadPool> pool;
        if (shape.threads) pool = std::make_unique<ThreadPool>(shape.threads);
        const TrainingSet data(view, pool.get());
        for (std::size_t c = 0; c < shape.d; ++c) {
            std::vector<std::uint32_t> expected(shape.n);
            std::iota(expected.begin(), expected.end(), 0u);
            std::stable_sort(expected.begin(), expected.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return nan_last_less(view(a, c), view(b, c)); });
            for (std::size_t p = 0; p < shape.n; ++p) {
                ASSERT_EQ(data.order(c)[p], expected[p]) << "n " << shape.n << " column " << c << " at " << p;
                ASSERT_EQ(bits(data.sorted_values(c)[p]), bits(view(expected[p], c)))
                    << "n " << shape.n << " column " << c << " at " << p;
            }
        }
    }
}

}  // namespace
}  // namespace qmv
