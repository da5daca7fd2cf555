// The arrays the extension modules accept and their conversion into model
// views, and the NumPy arrays results are handed out in. Both modules share
// them.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "data/views.h"

namespace qmv::bindings {

namespace nb = nanobind;

// Read-only, C-ordered float64 CPU arrays; other dtypes and orders are
// converted by the caller's array library in nanobind's second pass.
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
// A binned fit's X may also be float32, which is binned as it is.
using Matrix32 = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

namespace detail {

// An array may sit at any byte offset of a buffer (a view into bytes read
// from a file, say); the models read its numbers directly, so such data is
// copied into aligned storage first. Aligned data is read where it is.
template <class T>
const T* aligned_data(const T* data, std::size_t count, std::vector<T>& copy) {
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) return data;
    copy.resize(count);
    if (count) std::memcpy(copy.data(), data, count * sizeof(T));
    return copy.data();
}

}  // namespace detail

// nanobind's data() already includes the array's byte offset.
struct InMatrix {
    std::vector<double> copy;
    std::vector<float> copy32;
    MatrixView view;

    explicit InMatrix(const Matrix& a) {
        const std::size_t n = a.shape(0), d = a.shape(1);
        view = MatrixView{detail::aligned_data(a.data(), n * d, copy), n, d, true};
    }
    explicit InMatrix(const Matrix32& a) {
        const std::size_t n = a.shape(0), d = a.shape(1);
        view = MatrixView{nullptr, n, d, true};
        view.float32 = detail::aligned_data(a.data(), n * d, copy32);
    }
    InMatrix(const InMatrix&) = delete;
    InMatrix& operator=(const InMatrix&) = delete;
};

struct InVector {
    std::vector<double> copy;
    VectorView view;

    explicit InVector(const Vector& a) {
        const std::size_t n = a.shape(0);
        view = VectorView{detail::aligned_data(a.data(), n, copy), n};
    }
    InVector(const InVector&) = delete;
    InVector& operator=(const InVector&) = delete;
};

// Optional weights: null when absent.
struct InWeights {
    std::optional<InVector> held;

    explicit InWeights(const std::optional<Vector>& w) {
        if (w) held.emplace(*w);
    }
    const VectorView* get() const { return held ? &held->view : nullptr; }
};

// A NumPy array that takes the vector's buffer over: results are built in
// vectors without the interpreter lock and handed out without a copy.
template <class Vector, class T = typename Vector::value_type>
nb::ndarray<nb::numpy, T> to_numpy(Vector&& values, std::initializer_list<std::size_t> shape) {
    auto* owned = new Vector(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<Vector*>(p); });
    return nb::ndarray<nb::numpy, T>(owned->data(), shape.size(), shape.begin(), owner);
}

}  // namespace qmv::bindings
