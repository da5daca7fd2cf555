// A forest fitted in pieces: trees [first, last) grown apart (in another
// process, on another machine), then assembled into one forest. Tree i draws
// only from its own stream, so the assembled forest equals the one-piece fit
// bit for bit: trees, column lists, importances, out-of-bag score and
// predictions. Growing more trees onto a fitted forest is the same assembly
// with the old trees as the first piece.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "data/views.h"
#include "forest/random_forest.h"
#include "parallel/stop.h"

namespace qmv {

// Trees [first, last) of the forest `settings` describes, fitted on X, y and
// the weights, held in a forest of their own: its settings are `settings`
// with n_estimators = last - first, and it has the training matrix's size
// and classes but no importances, out-of-bag score or compiled form. It can
// be saved and loaded as any forest. Refuses (std::invalid_argument) the
// inputs fit refuses and a range outside [0, n_estimators) or with
// last < first. With weigh_importances its trees measure their weighted
// importances, as the estimators' fits do.
RandomForestModel fit_forest_piece(const ForestParams& settings, bool keep_training_rows, const MatrixView& X,
                                   const VectorView& y, const VectorView* sample_weight, std::uint64_t first,
                                   std::uint64_t last, const StopFlag* stop = nullptr,
                                   bool weigh_importances = false);

// A piece and the index of its first tree in the assembled forest.
using ForestPiece = std::pair<std::uint64_t, RandomForestModel*>;

// Fits `model` from pieces grown for its settings (every setting but
// n_estimators and n_jobs equal to the model's) on the training rows X, y:
// the pieces' ranges must cover [0, n_estimators) once each, in any order.
// The importances and the out-of-bag score are computed on the assembled
// trees in tree order, as fit computes them, from X and y (the out-of-bag
// rows of each tree drawn again from its stream), so X and y must be the
// rows the pieces were grown on. The trees are taken over from the pieces,
// which are left without trees. Everything is checked before anything
// changes (std::invalid_argument); a piece whose trees are in use elsewhere
// (a reader holds them) is refused too.
void assemble_forest(RandomForestModel& model, const std::vector<ForestPiece>& pieces, const MatrixView& X,
                     const VectorView& y);

}  // namespace qmv
