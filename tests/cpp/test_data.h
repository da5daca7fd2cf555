// Random training data with what stresses the tree learner: repeated values,
// NaN, signed zeros, infinities, weights of zero.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "data/views.h"

namespace qmv::test_data {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

enum class Weights { none, dyadic, continuous };

struct Data {
    std::vector<double> x;  // row-major unless column_major
    std::vector<double> y, w;
    std::size_t n = 0, d = 0;
    bool column_major = false;
    bool weighted = false;

    MatrixView X() const { return {x.data(), n, d, !column_major}; }
    VectorView Y() const { return {y.data(), n}; }
    VectorView W() const { return {w.data(), n}; }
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
    data.n = spec.n;
    data.d = spec.d;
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

}  // namespace qmv::test_data
