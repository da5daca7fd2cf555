/*
 * Maps a row's raw scores to a label or to probabilities through three stateless links, one of
 * which is picked from the task and the number of class columns. The caller passes scores and
 * classes on each call.
 */
#include "boosting/loss_link.h"

#include <cmath>

#include "boosting/loss.h"

namespace qmv {
namespace {

class IdentityLink final : public LossLink {
public:
    double label(const double* scores, std::uint64_t, const std::vector<double>&) const override {
        return scores[0];
    }
    void probabilities(const double*, std::uint64_t, double*) const override {}
};

class LogisticLink final : public LossLink {
public:
    double label(const double* scores, std::uint64_t, const std::vector<double>& classes) const override {
        // A score of 0 gives exactly 0.5 and goes to the second class.
        return sigmoid(scores[0]) >= 0.5 ? classes[1] : classes[0];
    }
    void probabilities(const double* scores, std::uint64_t, double* row) const override {
        const double p = sigmoid(scores[0]);
        row[0] = 1.0 - p;
        row[1] = p;
    }
};

class SoftmaxLink final : public LossLink {
public:
    double label(const double* s, std::uint64_t K, const std::vector<double>& classes) const override {
        // Softmax keeps the order of the scores, so no exponentials are needed; a tie goes to the
        // lower class index.
        std::uint64_t best = 0;
        for (std::uint64_t k = 1; k < K; ++k)
            if (s[k] > s[best]) best = k;
        return classes[best];
    }
    void probabilities(const double* s, std::uint64_t K, double* row) const override {
        double M = s[0];
        for (std::uint64_t k = 1; k < K; ++k)
            if (s[k] > M) M = s[k];
        double sum = 0.0;
        for (std::uint64_t k = 0; k < K; ++k) {
            // Subtracting the largest score keeps exp from overflowing: 1000 and 1000 become 1 and
            // 1, then 0.5 each.
            row[k] = std::exp(s[k] - M);
            sum += row[k];
        }
        for (std::uint64_t k = 0; k < K; ++k) row[k] /= sum;
    }
};

}  // namespace

const LossLink& loss_link(Task task, std::uint64_t trees_per_stage) {
    // Built once and alive until the program ends, so callers may keep the returned reference.
    static const IdentityLink identity;
    static const LogisticLink logistic;
    static const SoftmaxLink softmax;
    if (task != Task::classification) return identity;
    return trees_per_stage <= 1 ? static_cast<const LossLink&>(logistic) : softmax;
}

}  // namespace qmv
