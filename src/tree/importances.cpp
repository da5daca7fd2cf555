/*
 * Turns the statistics of a tree's leaves into impurity decreases per column, and stored decreases
 * into importances that sum to 1. While the rows are in place, add or add_sums records what a leaf
 * holds under the leaf's address, so nodes must not move before decreases has run. That walk goes
 * from the leaves up, merging two children's statistics into their parent's without reading a row.
 * The functions at the end work on the decreases a model stores, and refuse a model that lacks one
 * entry per column.
 */
#include "tree/importances.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace qmv {

LeafImpurities::LeafImpurities(const TreeParams& params, const VectorView& y,
                               const VectorView* sample_weight)
    : params_(params), y_(y), weights_(sample_weight) {}

void LeafImpurities::add(const Node& leaf) {
    Stats s;
    if (params_.task == Task::classification) {
        s.classes = leaf.class_counts;
        for (double c : s.classes) s.w += c;
    } else if (params_.criterion == Criterion::mae) {
        s.sorted.reserve(leaf.indices.size());
        for (std::uint32_t r : leaf.indices) s.sorted.push_back({y_[r], weight_of(weights_, r)});
        // Called for its ordering alone: merge and mae_of_sorted later rely on the pairs being in
        // ascending target order.
        mae_impurity(s.sorted);  // sorts the pairs the way the criterion does
        for (const WeightedTarget& p : s.sorted) s.w += p.w;
    } else {
        for (std::uint32_t r : leaf.indices) s.sums.add(y_[r], weight_of(weights_, r));
        s.w = s.sums.w;
    }
    // The statistics are built before the lock is taken, so threads wait only for the insertion;
    // recording a leaf again replaces its entry.
    const std::lock_guard<std::mutex> held(mutex_);
    leaves_.insert_or_assign(&leaf, std::move(s));
}

void LeafImpurities::add_sums(const Node& leaf, const RegressionSums& sums) {
    Stats s;
    s.sums = sums;
    s.w = sums.w;
    const std::lock_guard<std::mutex> held(mutex_);
    leaves_.insert_or_assign(&leaf, std::move(s));
}

LeafImpurities::Stats LeafImpurities::merge(Stats left, Stats right, Criterion criterion) {
    Stats s;
    s.w = left.w + right.w;
    if (!left.classes.empty() || !right.classes.empty()) {
        s.classes = std::move(left.classes);
        // The shorter class vector counts as padded with zeros: {2} and {1, 3} merge to {3, 3}.
        s.classes.resize(std::max(s.classes.size(), right.classes.size()), 0.0);
        for (std::size_t k = 0; k < right.classes.size(); ++k) s.classes[k] += right.classes[k];
    }
    s.sums.w = left.sums.w + right.sums.w;
    s.sums.wy = left.sums.wy + right.sums.wy;
    s.sums.wy2 = left.sums.wy2 + right.sums.wy2;
    if (criterion == Criterion::mae) {
        s.sorted.reserve(left.sorted.size() + right.sorted.size());
        // Both inputs already follow this comparison, NaN last, so one linear pass gives the
        // parent's order without sorting again at every level.
        std::merge(left.sorted.begin(), left.sorted.end(), right.sorted.begin(), right.sorted.end(),
                   std::back_inserter(s.sorted), [](const WeightedTarget& a, const WeightedTarget& b) {
                       return nan_last_less(a.y, b.y);
                   });
    }
    return s;
}

double LeafImpurities::weighted_impurity(const Stats& s) const {
    // A node without weight contributes nothing, and no impurity function is handed a zero total.
    if (s.w <= 0.0) return 0.0;
    if (params_.task == Task::classification) {
        const double total = s.w;
        return total * (params_.criterion == Criterion::entropy
                            ? entropy_of(s.classes.data(), s.classes.size(), total)
                            : gini_of(s.classes.data(), s.classes.size(), total));
    }
    if (params_.criterion == Criterion::mae) return s.w * mae_of_sorted(s.sorted);
    return s.w * weighted_variance(s.sums.w, s.sums.wy, s.sums.wy2);
}

std::vector<double> LeafImpurities::decreases(const Node& root, std::uint64_t n_features) const {
    std::vector<double> out(n_features, 0.0);
    // Postorder without recursion: a node is met twice, first to push its
    // children, then, once both have left their statistics on `done`, to
    // merge them.
    struct Frame {
        const Node* node;
        bool children_done;
    };
    std::vector<Frame> stack{{&root, false}};
    std::vector<std::pair<Stats, double>> done;  // statistics and weighted impurity
    while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        if (f.node->is_leaf()) {
            // The map is read without the lock, so every add must have finished before the walk
            // starts.
            const auto found = leaves_.find(f.node);
            if (found == leaves_.end())
                throw std::logic_error("importances: a leaf of the tree was never recorded");
            const double wi = weighted_impurity(found->second);
            // Copied, not moved: the method is const and the recorded leaves stay usable for
            // another call.
            done.emplace_back(found->second, wi);
            continue;
        }
        if (!f.children_done) {
            stack.push_back({f.node, true});
            stack.push_back({f.node->right.get(), false});
            stack.push_back({f.node->left.get(), false});  // taken first
            continue;
        }
        // The left subtree was finished first, so the right child's entry lies on top.
        std::pair<Stats, double> right = std::move(done.back());
        done.pop_back();
        std::pair<Stats, double> left = std::move(done.back());
        done.pop_back();
        Stats merged = merge(std::move(left.first), std::move(right.first), params_.criterion);
        const double wi = weighted_impurity(merged);
        const auto feature = static_cast<std::uint64_t>(f.node->split_feature);
        // With gini, class weights {2, 2} split into {2, 0} and {0, 2} give 4 * 0.5 - 0 - 0 = 2,
        // which the root weight 4 later turns into 0.5. A negative feature index becomes a huge
        // unsigned one and is skipped.
        if (feature < n_features) out[feature] += wi - left.second - right.second;
        done.emplace_back(std::move(merged), wi);
    }
    const double root_weight = done.empty() ? 0.0 : done.back().first.w;
    if (root_weight > 0.0)
        for (double& v : out) v /= root_weight;
    return out;
}

namespace {

void normalise(std::vector<double>& v) {
    double total = 0.0;
    for (double x : v) total += x;
    // A total of zero leaves the vector as it is, so all zeros stay zeros instead of becoming NaN.
    if (total > 0.0)
        for (double& x : v) x /= total;
}

const std::vector<double>& measured(const QMVModel& tree) {
    if (!tree.root || tree.weighted_importances_.size() != tree.n_features)
        throw std::invalid_argument(
            "weighted importances are only measured by the estimators' fit; fit the model again");
    return tree.weighted_importances_;
}

}  // namespace

std::vector<double> tree_weighted_importances(const QMVModel& tree) {
    // Copied because normalise works in place and measured returns the model's own vector.
    std::vector<double> out = measured(tree);
    normalise(out);
    return out;
}

std::vector<double> ensemble_weighted_importances(const std::vector<QMVModel>& trees,
                                                  const std::vector<IndexList>& feature_subsets,
                                                  std::uint64_t n_features, bool normalise_each) {
    if (trees.size() != feature_subsets.size())
        throw std::invalid_argument("importances: one column list per tree is needed");
    std::vector<double> sum(n_features, 0.0);
    std::size_t used = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        std::vector<double> own = measured(trees[t]);
        if (trees[t].root->is_leaf()) continue;  // a tree that never split says nothing
        // Decreases {3, 1} and {0, 1} over the same two columns end as {0.375, 0.625} when each
        // tree is normalised first, but as {0.6, 0.4} when not, since the larger decreases then
        // weigh more.
        if (normalise_each) normalise(own);
        const IndexList& cols = feature_subsets[t];
        if (cols.size() != own.size()) throw std::invalid_argument("importances: a column list does not fit its tree");
        for (std::size_t c = 0; c < cols.size(); ++c) {
            if (cols[c] >= n_features) throw std::invalid_argument("importances: a column outside the matrix");
            sum[cols[c]] += own[c];
        }
        // Counts only trees that split, so lone roots do not dilute the average; with none, the
        // zeros are returned.
        ++used;
    }
    if (used == 0) return sum;
    for (double& v : sum) v /= static_cast<double>(used);
    normalise(sum);
    return sum;
}

}  // namespace qmv
