// Feature importances as the mean decrease in impurity, each node weighted by
// its share of the training weight:
//
//   importance(f) = sum over nodes split on f of
//                   (W_node I_node - W_left I_left - W_right I_right) / W_root
//
// with W a node's summed row weight and I its impurity under the tree's
// criterion. Nodes keep no weights or impurities of their own (and after a
// fit without kept rows, no rows), so the fit records what every leaf holds
// while its rows are still in place, and the inner nodes are summed up from
// their leaves afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "data/views.h"
#include "tree/criteria.h"
#include "tree/model.h"

namespace qmv {

// The leaf statistics of one fit, from which the weighted decreases follow.
class LeafImpurities {
public:
    // y and the weights of the fit (per row of the tree's sample); both are
    // read by add, so they must outlive it.
    LeafImpurities(const TreeParams& params, const VectorView& y, const VectorView* sample_weight);

    // Records one finished leaf (its values made, its rows in place). Safe to
    // call from several threads for different leaves.
    void add(const Node& leaf);
    // Records a regression leaf from its sums (binned trees: exact ones).
    void add_sums(const Node& leaf, const RegressionSums& sums);

    // The decreases of the tree below `root`, one per column of the fitted
    // matrix, divided by the root's weight (0 where no node split). Every
    // leaf of the tree must have been added. Nothing recurses per level.
    std::vector<double> decreases(const Node& root, std::uint64_t n_features) const;

private:
    // What a node's weighted impurity needs: its weight, and per criterion
    // the class weights, the target sums or the targets in order.
    struct Stats {
        double w = 0.0;
        std::vector<double> classes;  // gini, entropy: weight per entry of classes_
        RegressionSums sums;          // mse
        WeightedTargets sorted;       // mae: (target, weight) by ascending target
    };
    static Stats merge(Stats left, Stats right, Criterion criterion);
    double weighted_impurity(const Stats& s) const;

    TreeParams params_;
    const VectorView& y_;
    const VectorView* weights_;
    mutable std::mutex mutex_;
    std::unordered_map<const Node*, Stats> leaves_;
};

// A fitted tree's weighted_importances_ normalised to sum 1; all zeros when
// no split decreased the impurity. Throws std::invalid_argument when the
// tree was not fitted with weigh_importances.
std::vector<double> tree_weighted_importances(const QMVModel& tree);

// An ensemble's: the trees that split, their importances mapped through
// their column lists to the caller's n_features columns, averaged and
// normalised to sum 1. `normalise_each` normalises every tree's first (a
// forest averages its trees' shares; boosting sums its stages' decreases).
// Throws std::invalid_argument as above, or when lists and trees disagree.
std::vector<double> ensemble_weighted_importances(const std::vector<QMVModel>& trees,
                                                  const std::vector<IndexList>& feature_subsets,
                                                  std::uint64_t n_features, bool normalise_each);

}  // namespace qmv
