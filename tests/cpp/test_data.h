// The training data of the C++ tests: one matrix-with-targets type, random
// data with what stresses the tree learner (repeated values, NaN, signed
// zeros, infinities, weights of zero), and uniform features with a few fixed
// targets that the saved blobs and expected results were made from.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "data/views.h"

namespace qmv::test_data {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

// Whether two doubles are the same to the bit (NaN payloads and the sign of
// zero included).
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The rows 0, 1, ..., n - 1.
inline IndexList iota(std::uint32_t n) {
    IndexList r(n);
    for (std::uint32_t i = 0; i < n; ++i) r[i] = i;
    return r;
}

enum class Weights {
    none,
    dyadic,
    continuous
};

// A matrix with its own storage, its targets and, when weighted, its weights.
struct Data {
    std::vector<double> x;  // row-major unless column_major
    std::vector<double> y, w;
    std::uint64_t rows = 0, cols = 0;
    bool column_major = false;
    bool weighted = false;

    MatrixView X() const { return {x.data(), rows, cols, !column_major}; }
    VectorView Y() const { return {y.data(), y.size()}; }
    VectorView W() const { return {w.data(), w.size()}; }
};

struct DataSpec {
    std::size_t n, d;
    bool classes;           // targets from a few labels, else numbers
    Weights weights;
    int value_pool;         // > 0: feature values drawn from this many integers; 0: continuous
    double nan_rate;        // share of NaN feature values
    double y_scale = 1.0;   // regression targets: offset-free scale
    double y_offset = 0.0;
    bool column_major = false;
    bool binary = false;    // classes: two labels only
};

inline Data make_data(const DataSpec& spec, std::mt19937_64& rng) {
    Data data;
    data.rows = spec.n;
    data.cols = spec.d;
    data.column_major = spec.column_major;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    data.x.resize(spec.n * spec.d);
    for (double& v : data.x) {
        if (unit(rng) < spec.nan_rate) {
            v = kNaN;
        } else if (spec.value_pool > 0) {
            v = static_cast<double>(std::uniform_int_distribution<int>(-spec.value_pool / 2, spec.value_pool / 2)(rng));
            if (v == 0.0 && unit(rng) < 0.5) v = -0.0;
            if (unit(rng) < 0.01) v = unit(rng) < 0.5 ? kInf : -kInf;
        } else {
            v = normal(rng);
        }
    }
    data.y.resize(spec.n);
    for (std::size_t r = 0; r < spec.n; ++r) {
        // Targets follow the first feature a little, so that splits matter.
        const double x0 = data.x[spec.column_major ? r : r * spec.d];
        const double signal = std::isfinite(x0) ? x0 : 0.0;
        if (spec.classes) {
            const int label = spec.binary ? static_cast<int>(unit(rng) < 0.8 ? (signal > 0) : unit(rng) < 0.5)
                                          : static_cast<int>(unit(rng) < 0.7 ? (signal > 0) : 0) +
                                                std::uniform_int_distribution<int>(0, 2)(rng) * (unit(rng) < 0.3);
            data.y[r] = label == 0 && unit(rng) < 0.5 ? -0.0 : static_cast<double>(label);
        } else if (spec.value_pool > 0) {
            data.y[r] = spec.y_offset + spec.y_scale * std::round(signal + 2.0 * normal(rng));
        } else {
            data.y[r] = spec.y_offset + spec.y_scale * (signal + normal(rng));
        }
    }
    if (spec.weights != Weights::none) {
        data.weighted = true;
        data.w.resize(spec.n);
        const double dyadic[] = {0.0, 0.5, 1.0, 2.0};
        for (double& v : data.w) {
            if (spec.weights == Weights::dyadic)
                v = dyadic[std::uniform_int_distribution<int>(0, 3)(rng)];
            else
                v = unit(rng) < 0.1 ? 0.0 : 3.0 * unit(rng);
            if (v == 0.0 && unit(rng) < 0.5) v = -0.0;  // a group may start with -0.0
        }
    }
    return data;
}

// `rows` x `cols` features uniform in [0, 1), row-major; then one target a
// row, target(row, noise), where row points at the row's features and
// noise() draws the next uniform value from the same generator.
template <class Target>
Data uniform_data(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed, Target target) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d;
    d.rows = rows;
    d.cols = cols;
    d.x.resize(rows * cols);
    for (double& v : d.x) v = u(gen);
    const auto noise = [&] { return u(gen); };
    for (std::uint64_t r = 0; r < rows; ++r) d.y.push_back(target(d.x.data() + r * cols, noise));
    return d;
}

// Targets from columns 0 and 2 (0.5 in place of a missing column 2), so that
// trees have something to split on: labels 0, 1, 2, or a noisy linear value.
inline Data three_label_data(std::uint64_t rows, std::uint64_t cols, bool classification, std::uint64_t seed = 7) {
    return uniform_data(rows, cols, seed, [&](const double* x, auto& noise) {
        const double a = x[0];
        const double b = cols > 2 ? x[2] : 0.5;
        if (classification) return a + 0.3 * b < 0.5 ? 0.0 : (a < 0.8 ? 1.0 : 2.0);
        return 3.0 * a - 2.0 * b + 0.1 * noise();
    });
}

// Targets from a noisy sum s of columns 0 and 2 (column 2 % cols): with
// n_classes 0 the value 3 s, else the band of s taken modulo n_classes.
inline Data banded_data(std::uint64_t rows, std::uint64_t cols, int n_classes, std::uint64_t seed = 5) {
    return uniform_data(rows, cols, seed, [&](const double* x, auto& noise) {
        const double s = x[0] + 0.5 * x[2 % cols] + 0.2 * noise();
        return n_classes == 0 ? 3.0 * s : static_cast<double>(static_cast<int>(s * n_classes / 1.7) % n_classes);
    });
}

// Targets from a noisy sum s of columns 0 and 1 (1 % cols): with n_classes 0
// the value 3 s, else labels 0, 10, 20, ... for n_classes ascending bands.
inline Data tens_label_data(std::uint64_t rows, std::uint64_t cols, int n_classes, std::uint64_t seed) {
    return uniform_data(rows, cols, seed, [&](const double* x, auto& noise) {
        const double s = x[0] + 0.5 * x[1 % cols] + 0.3 * noise();
        return n_classes == 0 ? 3.0 * s : std::floor(std::min(s / 1.8, 0.999) * n_classes) * 10.0;
    });
}

// One column 0, 1, 2, ... under the given targets.
inline Data column_data(std::vector<double> y) {
    Data d;
    d.rows = y.size();
    d.cols = 1;
    for (std::size_t i = 0; i < y.size(); ++i) d.x.push_back(static_cast<double>(i));
    d.y = std::move(y);
    return d;
}

}  // namespace qmv::test_data
