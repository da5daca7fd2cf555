// One stage tree of a fitted boosting model as a tree model of its own, for
// readers that look at the trees one by one (the estimators' estimators_).
#pragma once

#include <cstdint>

#include "boosting/gradient_boosting.h"
#include "tree/model.h"

namespace qmv {

// Tree t of the model (stage-major, class-minor, as model.trees holds them)
// as a fitted regression tree whose prediction for a row is what the tree
// adds to its class column's raw score before the learning rate: its leaf's
// output regularised by reg_alpha and reg_lambda. Without regularisation
// (both exactly 0) the tree shares the stage tree's nodes (QMVModel::root),
// so it stays whole should the model be refitted, cut back or warm started
// meanwhile; with it, the nodes are copied with the regularised outputs in
// their leaves. The tree has the stage tree's settings, depth features and
// improvements, importances and column count (the length of
// model.feature_subsets_[t]: it reads the columns of that list, in order),
// is compiled for prediction and is owned_by_ensemble, so it cannot be fitted
// on its own. Refuses (std::invalid_argument) an unfitted model and a t
// beyond its trees.
QMVModel stage_tree(const GradientBoostingModel& model, std::uint64_t t);

}  // namespace qmv
