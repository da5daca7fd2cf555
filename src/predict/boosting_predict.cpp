// Boosting's raw scores, labels and probabilities: the initial scores plus
// every stage's outputs, stage by stage, and the same for a range of stages
// added to scores the caller keeps (staged predictions).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "boosting/loss_link.h"
#include "predict/blocks.h"

namespace qmv {

using namespace predict_detail;

// Counts whole stages only: 300 trees at 3 per stage give 100, and a remainder is dropped. The max
// keeps the division defined when trees_per_stage is 0.
std::uint64_t stage_count(const GradientBoostingModel& model) {
    return model.trees.size() / std::max<std::uint64_t>(model.trees_per_stage, 1);
}

// Adds stages [first_stage, end_stage) to scores, which holds K values per row, row after row, and
// is never cleared here: the caller fills in the starting scores. Adding [0, 5) and then [5, 10)
// sums the same trees in the same order as [0, 10). When a stop ends the call early, some blocks
// of rows may already have their stages added and others not.
void add_stage_scores(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                      std::uint64_t first_stage, std::uint64_t end_stage, double* scores) {
    model.check_predict_input(X);
    const std::uint64_t K = model.trees_per_stage;
    // Checked before any tree is indexed; an empty range passes and adds nothing.
    if (first_stage > end_stage || end_stage > stage_count(model))
        throw std::invalid_argument("the stages to add are not stages of the model");
    // Trees lie stage after stage, one per score: with K = 3, stages [2, 4) are trees 6 to 11, and
    // tree 7 adds to score 7 % 3 = 1.
    const std::uint64_t t_begin = first_stage * K, t_end = end_stage * K;
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            // Built inside the body, so threads share no buffers; the tree range lets a very small
            // block walk all its trees on the first route call.
            BlockLeaves block(t_begin, t_end);
            for (std::uint64_t t = t_begin; t < t_end; ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                // Added as they are, so these values must already include the regularization and
                // learning rate that the node walk below applies itself.
                const double* value = c->values(t);
                const std::uint64_t k = t % K;
                // leaf counts from the block's start while scores counts from row 0. Blocks cover
                // disjoint rows, so no two threads write the same score.
                for (std::uint64_t r = begin; r < end; ++r) scores[r * K + k] += value[leaf[r - begin]];
            }
        });
        return;
    }
    const std::vector<TreeRef> trees = trees_of(model);
    const BoostingParams& p = model.params;
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            double* row = scores + r * K;
            for (std::uint64_t t = t_begin; t < t_end; ++t) {
                const double v = regularized_output(leaf_of(trees[t], X, r)->value, p.reg_alpha, p.reg_lambda);
                row[t % K] += p.learning_rate * v;
            }
        }
    });
}

// Overwrites out, which needs X.rows * K slots; the input check comes first, so rejected input
// leaves it untouched.
void raw_scores_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                     double* out) {
    model.check_predict_input(X);
    const std::uint64_t K = model.trees_per_stage;
    for (std::uint64_t r = 0; r < X.rows; ++r) std::copy_n(model.init_scores.data(), K, out + r * K);
    add_stage_scores(model, X, run, 0, stage_count(model), out);
}

void labels_from_scores(const GradientBoostingModel& model, const double* scores, std::uint64_t rows,
                        double* out) {
    const std::uint64_t K = model.trees_per_stage;
    const LossLink& link = model.link();
    for (std::uint64_t j = 0; j < rows; ++j) out[j] = link.label(scores + j * K, K, model.classes_);
}

// Scores are K wide but out is one slot per class wide: with K = 1 and 2 classes, row 3 reads
// scores[3] and owns out[6] and out[7].
void proba_from_scores(const GradientBoostingModel& model, const double* scores, std::uint64_t rows,
                       double* out) {
    require_classification(model.params.tree.task);
    const LossLink& link = model.link();
    const std::uint64_t K = model.trees_per_stage;
    const std::size_t n_cls = model.classes_.size();
    for (std::uint64_t j = 0; j < rows; ++j) {
        double* row = out + j * n_cls;
        // A class the link leaves unwritten then reads 0 instead of the buffer's old content.
        std::fill(row, row + n_cls, 0.0);
        link.probabilities(scores + j * K, K, row);
    }
}

void predict_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                  double* out) {
    const std::uint64_t K = model.trees_per_stage;
    // out has one slot per row, so raw scores fit in it directly only when K is 1; this path needs
    // no buffer and skips link.label.
    if (model.params.tree.task != Task::classification && K == 1) {
        raw_scores_into(model, X, run, out);
        return;
    }
    std::vector<double> scores(X.rows * K);
    raw_scores_into(model, X, run, scores.data());
    labels_from_scores(model, scores.data(), X.rows, out);
}

void predict_proba_into(const GradientBoostingModel& model, const MatrixView& X,
                        const PredictRun& run, double* out) {
    // Asked before scoring, so a wrong task fails before any tree is walked.
    require_classification(model.params.tree.task);
    std::vector<double> scores(X.rows * model.trees_per_stage);
    raw_scores_into(model, X, run, scores.data());
    proba_from_scores(model, scores.data(), X.rows, out);
}

// The model's own predictions: the same on one thread, as lists; the raw
// scores as K columns of one score per row.
std::vector<std::vector<double>> GradientBoostingModel::raw_scores(const MatrixView& X) const {
    check_predict_input(X);
    const std::uint64_t K = trees_per_stage;
    std::vector<double> scores(X.rows * K);
    raw_scores_into(*this, X, PredictRun(1), scores.data());
    std::vector<std::vector<double>> columns(K, std::vector<double>(X.rows));
    for (std::uint64_t r = 0; r < X.rows; ++r)
        for (std::uint64_t k = 0; k < K; ++k) columns[k][r] = scores[r * K + k];
    return columns;
}

std::vector<double> GradientBoostingModel::predict(const MatrixView& X) const {
    check_predict_input(X);
    std::vector<double> out(X.rows);
    predict_into(*this, X, PredictRun(1), out.data());
    return out;
}

std::vector<std::vector<double>> GradientBoostingModel::predict_proba(const MatrixView& X) const {
    require_classification(params.tree.task);
    check_predict_input(X);
    std::vector<double> proba(X.rows * classes_.size());
    predict_proba_into(*this, X, PredictRun(1), proba.data());
    return rows_of(proba, X.rows, classes_.size());
}

}  // namespace qmv
