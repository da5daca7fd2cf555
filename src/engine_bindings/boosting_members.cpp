// A fitted boosting model's parts as the estimators show them: its stage
// trees as tree models of their own (boosting/stage_tree.h) with the columns
// each reads, and its initial raw scores. Both read the model with its lock
// shared and hold nothing of it afterwards, so a later refit or warm start
// changes neither what they returned nor the model.
#include <nanobind/ndarray.h>
#include <nanobind/stl/unique_ptr.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bindings_shared/arrays.h"
#include "bindings_shared/model_locks.h"
#include "boosting/gradient_boosting.h"
#include "boosting/stage_tree.h"
#include "engine_bindings/registration.h"

namespace qmv::bindings {

void register_boosting_members(nb::module_& m) {
    m.def(
        "stage_trees",
        [](const GradientBoostingModel& model) {
            std::vector<std::unique_ptr<QMVModel>> trees;
            std::vector<IndexList> columns;
            read_model(model, [&] {
                if (model.init_scores.empty()) throw std::invalid_argument("the model is not fitted; call fit first");
                trees.reserve(model.trees.size());
                for (std::uint64_t t = 0; t < model.trees.size(); ++t)
                    trees.push_back(std::make_unique<QMVModel>(stage_tree(model, t)));
                columns = model.feature_subsets_;
            });
            nb::list out;
            for (std::size_t t = 0; t < trees.size(); ++t) {
                const std::size_t n = columns[t].size();
                out.append(nb::make_tuple(nb::cast(std::move(trees[t])), to_numpy(std::move(columns[t]), {n})));
            }
            return out;
        },
        nb::arg("model"),
        "Every stage tree in model order as (tree, columns): a fitted regression QMVModel predicting the "
        "tree's output before the learning rate, and the columns of X it reads, in order.");
    m.def(
        "init_scores",
        [](const GradientBoostingModel& model) {
            std::vector<double> scores;
            read_model(model, [&] {
                if (model.init_scores.empty()) throw std::invalid_argument("the model is not fitted; call fit first");
                scores = model.init_scores;
            });
            const std::size_t k = scores.size();
            return to_numpy(std::move(scores), {k});
        },
        nb::arg("model"), "The initial raw score of every class column.");
}

}  // namespace qmv::bindings
