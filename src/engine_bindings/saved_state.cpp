// Saving fitted models to bytes and loading them back: dump, load_tree,
// load_forest, load_boosting, kind, reseal, nbytes and FORMAT_VERSION.
//
// Blobs are written straight into a new bytes object (no second copy of a
// large model), and loading reads the bytes in place.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>

#include "bindings_shared/model_locks.h"
#include "engine_bindings/registration.h"
#include "boosting/gradient_boosting.h"
#include "boosting/model_memory.h"
#include "forest/model_memory.h"
#include "forest/random_forest.h"
#include "state/model_state.h"
#include "tree/model.h"
#include "tree/model_memory.h"

namespace qmv::bindings {
namespace {

template <class Model> nb::bytes dump(const Model& model) {
    // A fit in another thread must not change the model while it is saved.
    const auto held = qmv::bindings::hold_shared(model.lock);
    const std::size_t size = qmv::state_size(model);
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw nb::python_error();
    nb::bytes out = nb::steal<nb::bytes>(raw);
    qmv::write_sized_state(model, std::span<std::uint8_t>(
                                      reinterpret_cast<std::uint8_t*>(PyBytes_AsString(raw)), size));
    return out;
}

std::span<const std::uint8_t> view(const nb::bytes& blob) {
    return {reinterpret_cast<const std::uint8_t*>(blob.c_str()), blob.size()};
}

const char* kind_label(qmv::ModelKind kind) {
    switch (kind) {
        case qmv::ModelKind::tree: return "tree";
        case qmv::ModelKind::forest: return "forest";
        case qmv::ModelKind::boosting: return "boosting";
    }
    return "unknown";
}

}  // namespace

void register_saved_state(nb::module_& m) {
    m.attr("FORMAT_VERSION") = qmv::kStateFormatVersion;

    m.def("dump", &dump<qmv::QMVModel>, nb::arg("model"));
    m.def("dump", &dump<qmv::RandomForestModel>, nb::arg("model"));
    m.def("dump", &dump<qmv::GradientBoostingModel>, nb::arg("model"));

    // clang-format off: the registrations keep their hand layout, a member a line or a block
    m.def("nbytes", [](const qmv::QMVModel& model) { return qmv::model_memory_bytes(model); },
          nb::arg("model"));
    m.def("nbytes", [](const qmv::RandomForestModel& model) { return qmv::model_memory_bytes(model); },
          nb::arg("model"));
    m.def("nbytes",
          [](const qmv::GradientBoostingModel& model) { return qmv::model_memory_bytes(model); },
          nb::arg("model"));

    m.def("kind", [](const nb::bytes& blob) { return kind_label(qmv::state_kind(view(blob))); },
          nb::arg("blob"));

    // For tools and tests that edit a blob's payload on purpose: a copy with
    // the header's length and checksum made to match the payload again.
    m.def(
        "reseal",
        [](const nb::bytes& blob) {
            nb::bytes out(blob.c_str(), blob.size());
            qmv::reseal_state(std::span<std::uint8_t>(
                reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out.ptr())), blob.size()));
            return out;
        },
        nb::arg("blob"));

    m.def("load_tree", [](const nb::bytes& blob) { return qmv::load_tree_state(view(blob)); },
          nb::arg("blob"));
    m.def("load_forest", [](const nb::bytes& blob) { return qmv::load_forest_state(view(blob)); },
          nb::arg("blob"));
    m.def("load_boosting",
          [](const nb::bytes& blob) { return qmv::load_boosting_state(view(blob)); },
          nb::arg("blob"));
    // clang-format on
}

}  // namespace qmv::bindings
