// One object per boosting loss, chosen once per fit: its initial score, its
// pseudo-residuals, its mean loss and the rule for its stage trees' leaves.
// The entry points check their arguments as loss.h describes, then hand the
// arithmetic to the loss's own formulas, so no loop asks which loss it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "boosting/leaf_values.h"
#include "boosting/loss.h"
#include "data/views.h"
#include "data/wide_sum.h"
#include "tree/leaf_terms.h"
#include "tree/model.h"

namespace qmv {

class ThreadPool;
struct PartLink;

class BoostingLoss {
public:
    virtual ~BoostingLoss() = default;
    BoostingLoss(const BoostingLoss&) = delete;
    BoostingLoss& operator=(const BoostingLoss&) = delete;

    // As initial_raw_score, pseudo_residual, pseudo_residuals and mean_loss
    // (loss.h), and boosting_leaf_rule (leaf_values.h).
    double initial_score(const std::vector<double>& column, const IndexList& rows) const;
    // The initial score with each row counted `weights` times: the weighted
    // mean for the losses that start from a mean, the weighted median and
    // quantile for absolute_error and quantile, each the value the native
    // rule gives the rows repeated by their (integer) weights, and the
    // native value for weights of 1. Refuses what initial_score refuses.
    double weighted_initial_score(const std::vector<double>& column, const IndexList& rows,
                                  const VectorView& weights) const;
    double residual(std::uint32_t i, std::uint64_t k, const ScoreColumns& targets, const ScoreColumns& raw) const;
    void residuals(const ScoreColumns& targets, const ScoreColumns& raw, std::uint64_t begin, std::uint64_t end,
                   ScoreColumns& out) const;
    double mean_loss(const ScoreColumns& targets, const ScoreColumns& raw, const IndexList& rows) const;
    // The same mean, its rows' terms computed on the pool's helpers too and
    // summed in row order on this thread: the same bits as mean_loss.
    // `terms` is the caller's buffer, kept from call to call.
    double mean_loss(const ScoreColumns& targets, const ScoreColumns& raw, const IndexList& rows, ThreadPool* pool,
                     std::uint64_t helpers, std::vector<double>& terms) const;
    // The rule keeps nothing of this object: it may outlive it. With `exact`
    // (binned trees), its sums are exact sums (tree/exact_sums.h), which do
    // not depend on the order of the leaf's rows.
    virtual std::function<double(const Node& leaf)> leaf_rule(const StageColumns& columns, const IndexList* rows,
                                                              const VectorView* sample_weight,
                                                              bool exact) const = 0;

    // Binned fits, whose values must not depend on how the rows are cut.
    // The losses whose initial score is a function of the column's mean
    // (all but absolute_error and quantile) start from its exact mean.
    virtual bool starts_from_mean() const { return true; }
    virtual double initial_from_mean(double mean) const = 0;
    // The rows' loss terms summed exactly, on the pool's helpers too.
    WideSum loss_total(const ScoreColumns& targets, const ScoreColumns& raw, const IndexList& rows, ThreadPool* pool,
                       std::uint64_t helpers) const;
    // The leaf rule as exact sums of the leaf's rows (the Newton steps),
    // its scales from the tree's rows, over every part of a fit in parts
    // through `parts`; empty for the losses whose leaves take an order
    // statistic of their rows, or need nothing but the tree's mean.
    virtual LeafTerms leaf_terms(const StageColumns&, const IndexList* /*rows*/, const VectorView* /*sample_weight*/,
                                 const PartLink* /*parts*/) const {
        return {};
    }

protected:
    BoostingLoss(const LossParams& lp, std::uint64_t columns_read) : lp_(lp), read_(columns_read) {}

    // The formulas, on arguments already checked (rows not empty).
    virtual double initial_of(const std::vector<double>& column, const IndexList& rows) const = 0;
    // The weighted mean, in row order, through initial_from_mean.
    virtual double weighted_initial_of(const std::vector<double>& column, const IndexList& rows,
                                       const VectorView& weights) const;
    virtual double residual_of(std::uint32_t i, std::uint64_t k, const ScoreColumns& targets,
                               const ScoreColumns& raw) const = 0;
    virtual void residuals_of(const ScoreColumns& targets, const ScoreColumns& raw, std::uint64_t begin,
                              std::uint64_t end, ScoreColumns& out) const = 0;
    // Each row's term of the mean loss: out[j] for rows[j], j < count.
    virtual void terms_of(const ScoreColumns& targets, const ScoreColumns& raw, const std::uint32_t* rows,
                          std::size_t count, double* out) const = 0;

    LossParams lp_;
    std::uint64_t read_;  // class columns the formulas read: K for the softmax, else 1
};

// The loss of lp.loss (log_loss over K > 1 columns is the softmax);
// std::invalid_argument for a value that names no loss.
std::unique_ptr<const BoostingLoss> make_boosting_loss(const LossParams& lp);

}  // namespace qmv
