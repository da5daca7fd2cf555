/*
 * Grows a range of a forest's trees as a forest of its own, and joins such pieces into one forest.
 * Growing checks the inputs, then hands the range's forest-wide tree indices to grow_trees.
 * Joining first checks the pieces in tree order and does the larger allocations, then clears the
 * model, moves the trees over and finishes through install_trees. That order matters, because once
 * the trees start to move the pieces can't be restored.
 */
#include "forest/forest_pieces.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "forest/settings_fields.h"
#include "forest/tree_range.h"
#include "parallel/thread_pool.h"

namespace qmv {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("assemble_forest: " + why); }

}  // namespace

RandomForestModel fit_forest_piece(const ForestParams& settings, bool keep_training_rows, const MatrixView& X,
                                   const VectorView& y, const VectorView* sample_weight, std::uint64_t first,
                                   std::uint64_t last, const StopFlag* stop, bool weigh_importances) {
    prepare_thread_for_failures();
    if (X.rows == 0) throw std::invalid_argument("fit_forest_piece: X has no rows");
    // The negative test comes first because the cast to unsigned would turn a negative count into
    // a huge one and let the range through.
    if (settings.n_estimators < 0 || last < first || last > static_cast<std::uint64_t>(settings.n_estimators))
        throw std::invalid_argument("fit_forest_piece: the trees must lie in [0, n_estimators)");
    const ForestSample sample = resolve_sample(settings, X);
    check_targets_and_weights(X, y, sample_weight, settings.tree.task);
    check_float32_binned(X, settings.tree.max_bins);

    // The piece's own count is the length of the range: trees [40, 100) make a piece with
    // n_estimators = 60. The sample above is still resolved from the full settings.
    ForestParams own = settings;
    own.n_estimators = static_cast<std::int32_t>(last - first);
    RandomForestModel piece(own);
    piece.keep_training_rows = keep_training_rows;
    piece.weigh_importances = weigh_importances;
    piece.n_features = X.cols;
    piece.n_samples = X.rows;
    if (settings.tree.task == Task::classification) piece.classes_ = sorted_labels(y);
    // `first` and `last` are indices in the whole forest, not in the piece, so that each tree
    // draws from the stream it would have in a one-piece fit.
    GrownTrees grown = grow_trees(piece, X, y, sample_weight, sample, first, last, stop);
    piece.tree_generation = std::move(grown.trees);
    piece.feature_subsets_ = std::move(grown.subsets);
    return piece;
}

void assemble_forest(RandomForestModel& model, const std::vector<ForestPiece>& pieces, const MatrixView& X,
                     const VectorView& y) {
    prepare_thread_for_failures();
    const ForestParams& params = model.params;
    if (X.rows == 0) refuse("X has no rows");
    if (params.n_estimators < 0) refuse("n_estimators is negative");
    const ForestSample sample = resolve_sample(params, X);
    // No sample weights are passed: assembly takes only X and y, and the trees are already grown.
    check_targets_and_weights(X, y, nullptr, params.tree.task);
    check_float32_binned(X, params.tree.max_bins);
    std::vector<double> classes;
    if (params.tree.task == Task::classification) classes = sorted_labels(y);

    // The pieces in tree order, each checked before any tree moves.
    std::vector<ForestPiece> order(pieces);
    // Sorting by first tree lets one running index, `next`, find both gaps and overlaps.
    std::sort(order.begin(), order.end(),
              [](const ForestPiece& a, const ForestPiece& b) { return a.first < b.first; });
    std::uint64_t next = 0;
    for (const auto& [first, piece] : order) {
        if (!piece) refuse("a piece is missing");
        // The model's trees are reset before the pieces are emptied, so a model that was its own
        // piece would lose them.
        if (piece == &model) refuse("the forest cannot be a piece of itself");
        // Pieces hold their own share of the trees, on threads of their own.
        if (!same_settings_except(piece->params, params, {"n_estimators", "n_jobs"}))
            refuse("a piece was grown with other settings");
        if (!piece->tree_generation || piece->feature_subsets_.size() != piece->tree_generation->size())
            refuse("a piece holds no fitted trees");
        // The trees are moved out of the shared vector, so another holder of it would be left with
        // emptied trees.
        if (piece->tree_generation.use_count() != 1) refuse("a piece's trees are in use elsewhere");
        if (piece->n_features != X.cols) refuse("a piece was grown on another number of columns");
        if (piece->classes_ != classes) refuse("a piece was grown on other classes");
        // With pieces [0, 40) and [40, 100), next goes 0, 40, 100. A second piece starting at 30
        // would be an overlap, one starting at 50 a gap.
        if (first != next) refuse(first < next ? "pieces overlap" : "trees are missing between pieces");
        next += piece->tree_generation->size();
    }
    if (next != static_cast<std::uint64_t>(params.n_estimators)) refuse("the pieces do not hold n_estimators trees");

    GrownTrees grown;
    grown.trees = std::make_shared<RandomForestModel::Trees>();
    grown.trees->reserve(next);
    grown.subsets.reserve(next);
    if (params.oob_score) {
        grown.oob_rows.reserve(next);
        // i is the tree's index in the assembled forest, which is also the one it was grown under,
        // so the redrawn rows match those it left out.
        for (std::uint64_t i = 0; i < next; ++i) grown.oob_rows.push_back(out_of_bag_rows(params, sample, i));
    }
    // Until the trees move, only memory can run out, and that leaves the
    // pieces and the model as they were; after it, the summaries failing
    // leave a forest without trees, as a failed fit does.
    std::vector<IndexList> subsets;
    subsets.reserve(next);
    // The lists are copied, not moved, since running out of memory here must leave the pieces
    // intact.
    for (const auto& [first, piece] : order)
        for (const IndexList& s : piece->feature_subsets_) subsets.push_back(s);

    model.compiled.reset();
    model.tree_generation.reset();
    model.feature_subsets_.clear();
    model.feature_importances_.clear();
    model.oob_score_ = 0.0;
    model.oob_predictions_.clear();
    model.n_features = X.cols;
    model.n_samples = X.rows;
    model.classes_ = std::move(classes);
    for (const auto& [first, piece] : order) {
        // The room reserved above keeps push_back from reallocating while trees are being moved.
        // Going through `order` puts tree i at index i.
        for (QMVModel& tree : *piece->tree_generation) grown.trees->push_back(std::move(tree));
        piece->tree_generation.reset();
        piece->feature_subsets_.clear();
        piece->compiled.reset();
    }
    grown.subsets = std::move(subsets);
    install_trees(model, std::move(grown), X, y, sample);
}

}  // namespace qmv
