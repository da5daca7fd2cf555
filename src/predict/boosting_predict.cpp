// Boosting's raw scores, labels and probabilities: the initial scores plus
// every stage's outputs, stage by stage.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "boosting/loss.h"
#include "predict/blocks.h"

namespace qmv {

using namespace predict_detail;

void raw_scores_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                     double* out) {
    model.check_predict_input(X);
    const std::uint64_t K = model.trees_per_stage;
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block;
            for (std::uint64_t r = begin; r < end; ++r)
                std::copy_n(model.init_scores.data(), K, out + r * K);
            for (std::uint64_t t = 0; t < c->tree_count(); ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                const double* value = c->values(t);
                const std::uint64_t k = t % K;
                for (std::uint64_t r = begin; r < end; ++r) out[r * K + k] += value[leaf[r - begin]];
            }
        });
        return;
    }
    const std::vector<TreeRef> trees = trees_of(model);
    const BoostingParams& p = model.params;
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            double* row = out + r * K;
            for (std::uint64_t k = 0; k < K; ++k) row[k] = model.init_scores[k];
            for (std::size_t t = 0; t < trees.size(); ++t) {
                const double v = regularized_output(leaf_of(trees[t], X, r)->value, p.reg_alpha, p.reg_lambda);
                row[t % K] += p.learning_rate * v;
            }
        }
    });
}

namespace {

void check_boosting_classes(const GradientBoostingModel& model) {
    if (model.classes_.size() < std::max<std::uint64_t>(model.trees_per_stage, 2))
        throw std::invalid_argument("the model holds fewer classes than its class columns");
}

}  // namespace

void predict_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                  double* out) {
    const std::uint64_t K = model.trees_per_stage;
    if (model.params.tree.task != Task::classification) {
        if (K != 1) {
            std::vector<double> scores(X.rows * K);
            raw_scores_into(model, X, run, scores.data());
            for (std::uint64_t j = 0; j < X.rows; ++j) out[j] = scores[j * K];
        } else {
            raw_scores_into(model, X, run, out);
        }
        return;
    }
    std::vector<double> scores(X.rows * K);
    raw_scores_into(model, X, run, scores.data());
    check_boosting_classes(model);
    for (std::uint64_t j = 0; j < X.rows; ++j) {
        const double* s = scores.data() + j * K;
        if (K == 1) {
            out[j] = sigmoid(s[0]) >= 0.5 ? model.classes_[1] : model.classes_[0];
        } else {
            std::uint64_t best = 0;
            for (std::uint64_t k = 1; k < K; ++k)
                if (s[k] > s[best]) best = k;
            out[j] = model.classes_[best];
        }
    }
}

void predict_proba_into(const GradientBoostingModel& model, const MatrixView& X,
                        const PredictRun& run, double* out) {
    require_classification(model.params.tree.task);
    const std::uint64_t K = model.trees_per_stage;
    std::vector<double> scores(X.rows * K);
    raw_scores_into(model, X, run, scores.data());
    check_boosting_classes(model);
    const std::size_t n_cls = model.classes_.size();
    for (std::uint64_t j = 0; j < X.rows; ++j) {
        const double* s = scores.data() + j * K;
        double* row = out + j * n_cls;
        std::fill(row, row + n_cls, 0.0);
        if (K == 1) {
            const double p = sigmoid(s[0]);
            row[0] = 1.0 - p;
            row[1] = p;
            continue;
        }
        double M = s[0];
        for (std::uint64_t k = 1; k < K; ++k)
            if (s[k] > M) M = s[k];
        double sum = 0.0;
        for (std::uint64_t k = 0; k < K; ++k) {
            row[k] = std::exp(s[k] - M);
            sum += row[k];
        }
        for (std::uint64_t k = 0; k < K; ++k) row[k] /= sum;
    }
}


}  // namespace qmv
