// A forest's probabilities and values: the mean over its trees, each tree
// added in order, from 0.0, and divided by the tree count at the end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "forest/forest_scores.h"
#include "predict/blocks.h"

namespace qmv {

using namespace predict_detail;

namespace {

// The mean of the trees' class rows over the forest's classes, of a forest
// that passed its checks.
void forest_probabilities(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                          double* out) {
    const std::vector<TreeRef> trees = trees_of(model);
    const std::size_t K = model.n_classes();
    const CompiledTrees* c = usable_compiled(model, X, run);
    // The flat form is used only when its class rows have the forest's width, because the loop
    // below adds them column for column and finds them at steps of K values. In every other case
    // the node walk further down does the work.
    if (c && c->width() == K) {
        const double T = static_cast<double>(c->tree_count());
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block(0, c->tree_count());
            // The sums grow in place, so the block's own rows of `out` are cleared first, whatever
            // the caller left there. No block touches rows outside [begin, end).
            std::fill(out + begin * K, out + end * K, 0.0);
            // Trees are the outer loop, so one routing serves the whole block. Each row still adds
            // its trees in order 0, 1, 2 and so on, as the node walk does.
            for (std::uint64_t t = 0; t < c->tree_count(); ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                const double* proba = c->proba(t);
                for (std::uint64_t r = begin; r < end; ++r) {
                    // The leaf index is tree-local and `proba(t)` already starts at tree t, so no
                    // further offset is due: with K = 3, leaf 4 has its row at value 12.
                    const double* p = proba + static_cast<std::uint64_t>(leaf[r - begin]) * K;
                    double* row = out + r * K;
                    for (std::size_t k = 0; k < K; ++k) row[k] += p[k];
                }
            }
            for (double* v = out + begin * K; v < out + end * K; ++v) *v /= T;
        });
        return;
    }
    std::vector<std::vector<std::int64_t>> positions;
    std::size_t widest = 0;
    // `positions[i][q]` is the forest column for class q of tree i, negative where it has none.
    // `widest` sizes one scratch row that fits the classes of the largest tree.
    for (const TreeRef& t : trees) {
        positions.push_back(class_positions(t.tree->classes_, model.classes_));
        widest = std::max(widest, t.tree->n_classes());
    }
    const double T = static_cast<double>(trees.size());
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        std::vector<double> tree_row(widest);
        for (std::uint64_t r = begin; r < end; ++r) {
            double* row = out + r * K;
            std::fill(row, row + K, 0.0);
            for (std::size_t i = 0; i < trees.size(); ++i) {
                const std::size_t Ki = trees[i].tree->n_classes();
                leaf_probabilities(*leaf_of(trees[i], X, r), Ki, tree_row.data());
                const std::vector<std::int64_t>& pos = positions[i];
                // The scratch row is reused from tree to tree, so entries from Ki on may be left
                // over from a wider tree. Stopping at Ki keeps them out of the sum, and the other
                // bound keeps `pos[q]` in range.
                const std::size_t q_end = std::min(pos.size(), Ki);
                // With positions {0, 2}, a tree row of 0.25 and 0.75 adds to columns 0 and 2 and
                // leaves column 1 as it was.
                for (std::size_t q = 0; q < q_end; ++q)
                    if (pos[q] >= 0) row[static_cast<std::size_t>(pos[q])] += tree_row[q];
            }
            // The divisor is the count of all trees, so a tree that lacks a class counts as 0 for
            // it.
            for (std::size_t k = 0; k < K; ++k) row[k] /= T;
        }
    });
}

}  // namespace

// `out` needs X.rows * n_classes() values, stored row after row. Both checks come before the first
// write to it.
void predict_proba_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                        double* out) {
    model.check_predict_input(X);
    require_classification(model.params.tree.task);
    forest_probabilities(model, X, run, out);
}

void predict_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                  double* out) {
    model.check_predict_input(X);
    if (model.params.tree.task == Task::classification) {
        const std::size_t K = model.n_classes();
        // Without classes the search below would still settle on index 0 and read `classes_[0]` of
        // an empty list.
        if (K == 0)
            throw std::invalid_argument("RandomForestModel: the forest has no classes; call fit first");
        std::vector<double> proba(X.rows * K);
        predict_proba_into(model, X, run, proba.data());
        for (std::uint64_t j = 0; j < X.rows; ++j) {
            const double* row = proba.data() + j * K;
            // The comparison is strict, so a tie keeps the earlier class: 0.4, 0.4, 0.2 picks
            // index 0. `classes_` then turns the index into the label.
            std::size_t best = 0;
            for (std::size_t k = 1; k < K; ++k)
                if (row[k] > row[best]) best = k;
            out[j] = model.classes_[best];
        }
        return;
    }
    // The width is not asked here, since regression reads only the leaf values.
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        const double T = static_cast<double>(c->tree_count());
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block(0, c->tree_count());
            std::fill(out + begin, out + end, 0.0);
            for (std::uint64_t t = 0; t < c->tree_count(); ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                const double* value = c->values(t);
                for (std::uint64_t r = begin; r < end; ++r) out[r] += value[leaf[r - begin]];
            }
            for (std::uint64_t r = begin; r < end; ++r) out[r] /= T;
        });
        return;
    }
    const std::vector<TreeRef> trees = trees_of(model);
    const double T = static_cast<double>(trees.size());
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            double sum = 0.0;
            for (const TreeRef& t : trees) sum += leaf_of(t, X, r)->value;
            out[r] = sum / T;
        }
    });
}

// The forest's own predictions: the same on one thread, as lists. A forest
// without classes (regression) gives one empty row per row of X.
std::vector<std::vector<double>> RandomForestModel::predict_proba(const MatrixView& X) const {
    check_predict_input(X);
    const std::size_t K = classes_.size();
    std::vector<double> proba(X.rows * K);
    // This goes to `forest_probabilities` directly, past the task check in `predict_proba_into`,
    // so that a forest without classes gets its empty rows.
    if (K > 0) forest_probabilities(*this, X, PredictRun(1), proba.data());
    return rows_of(proba, X.rows, K);
}

std::vector<double> RandomForestModel::predict(const MatrixView& X) const {
    check_predict_input(X);
    std::vector<double> out(X.rows);
    predict_into(*this, X, PredictRun(1), out.data());
    return out;
}


}  // namespace qmv
