// tree_arrays: every tree of a model as a dict of NumPy arrays in the layout
// of scikit-learn's Tree (see predict/tree_arrays.h), built without the
// interpreter lock and with the model's lock shared, each array taking over
// the buffer the engine filled.
#include <nanobind/ndarray.h>

#include <utility>
#include <vector>

#include "bindings_shared/arrays.h"
#include "bindings_shared/model_locks.h"
#include "engine_bindings/registration.h"
#include "predict/tree_arrays.h"

namespace qmv::bindings {
namespace {

nb::dict to_dict(TreeArrays&& a) {
    const std::size_t n = a.node_count(), width = a.value_width;
    nb::dict out;
    out["children_left"] = to_numpy(std::move(a.children_left), {n});
    out["children_right"] = to_numpy(std::move(a.children_right), {n});
    out["feature"] = to_numpy(std::move(a.feature), {n});
    out["threshold"] = to_numpy(std::move(a.threshold), {n});
    out["missing_go_to_left"] = to_numpy(std::move(a.missing_go_to_left), {n});
    out["value"] = to_numpy(std::move(a.value), {n, 1, width});
    out["n_node_samples"] = to_numpy(std::move(a.n_node_samples), {n});
    out["weighted_n_node_samples"] = to_numpy(std::move(a.weighted_n_node_samples), {n});
    out["depth"] = to_numpy(std::move(a.depth), {n});
    return out;
}

template <class Model>
void register_model(nb::module_& m) {
    m.def(
        "tree_arrays",
        [](const Model& model) {
            std::vector<TreeArrays> trees;
            read_model(model, [&] { trees = tree_arrays(model); });
            nb::list out;
            for (TreeArrays& t : trees) out.append(to_dict(std::move(t)));
            return out;
        },
        nb::arg("model"),
        "One dict of arrays per tree, nodes in preorder: children_left, children_right, feature, "
        "threshold, missing_go_to_left, value (n_nodes, 1, n_classes or 1), n_node_samples, "
        "weighted_n_node_samples, depth.");
}

}  // namespace

void register_tree_arrays(nb::module_& m) {
    register_model<QMVModel>(m);
    register_model<RandomForestModel>(m);
    register_model<GradientBoostingModel>(m);
}

}  // namespace qmv::bindings
