// The estimators' module, qmv._qmv_engine: fits and predictions on the model
// classes of qmv._qmv_native, run without the interpreter lock and giving
// NumPy arrays. Registration in module order.
#pragma once

#include <nanobind/nanobind.h>

namespace qmv::bindings {

namespace nb = nanobind;

void register_fit(nb::module_& m);      // fit
void register_predict(nb::module_& m);  // predict, predict_proba, decision_function, apply, ...
void register_tree_arrays(nb::module_& m);  // tree_arrays
void register_contributions(nb::module_& m);  // predict_contributions
void register_boosting_members(nb::module_& m);  // stage_trees, init_scores
void register_fit_record(nb::module_& m);  // validation_scores, oob_predictions, keep_first_stages
void register_pieces(nb::module_& m);   // fit_forest_piece, assemble_forest
void register_boosting_steps(nb::module_& m);  // BoostingSteps, choose_depth_split
void register_part_fits(nb::module_& m);       // PartFit, PartRounds
void register_build(nb::module_& m);    // build_tree, build_forest, build_boosting, settings
void register_importances(nb::module_& m);  // weighted_importances
void register_saved_state(nb::module_& m);  // dump, load_tree, load_forest, load_boosting, kind, ...

}  // namespace qmv::bindings
