// A single tree's values and probabilities, by blocks of rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "predict/blocks.h"

namespace qmv {

using namespace predict_detail;

void predict_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, double* out) {
    model.check_predict_input(X);
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block(0, c->tree_count());
            const std::int32_t* leaf = block.route(*c, 0, X, begin, end);
            const double* value = c->values(0);
            for (std::uint64_t r = begin; r < end; ++r) out[r] = value[leaf[r - begin]];
        });
        return;
    }
    const TreeRef t{&model, nullptr};
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) out[r] = leaf_of(t, X, r)->value;
    });
}

namespace {

// The class rows of the leaves the rows reach, over the tree's classes, of a
// tree that passed its checks.
void tree_probabilities(const QMVModel& model, const MatrixView& X, const PredictRun& run, double* out) {
    const TreeRef t{&model, nullptr};
    const std::size_t K = model.n_classes();
    const CompiledTrees* c = usable_compiled(model, X, run);
    if (c && c->width() == K) {
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block(0, c->tree_count());
            const std::int32_t* leaf = block.route(*c, 0, X, begin, end);
            const double* proba = c->proba(0);
            for (std::uint64_t r = begin; r < end; ++r)
                std::copy_n(proba + static_cast<std::uint64_t>(leaf[r - begin]) * K, K, out + r * K);
        });
        return;
    }
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) leaf_probabilities(*leaf_of(t, X, r), K, out + r * K);
    });
}

}  // namespace

void predict_proba_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, double* out) {
    model.check_predict_input(X);
    require_classification(model.params.task);
    tree_probabilities(model, X, run, out);
}

// The tree's own predictions: the same on one thread, as lists. Its
// probabilities are not refused in regression: rows of classes_.size()
// values, none for a fitted regression tree.
std::vector<double> QMVModel::predict(const MatrixView& X) const {
    check_predict_input(X);
    std::vector<double> out(X.rows);
    predict_into(*this, X, PredictRun(1), out.data());
    return out;
}

std::vector<std::vector<double>> QMVModel::predict_proba(const MatrixView& X) const {
    check_predict_input(X);
    const std::size_t K = n_classes();
    std::vector<double> proba(X.rows * K);
    if (K > 0) tree_probabilities(*this, X, PredictRun(1), proba.data());
    return rows_of(proba, X.rows, K);
}


}  // namespace qmv
