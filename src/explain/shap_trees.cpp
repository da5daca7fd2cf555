// A model's trees for its contributions, from the flat arrays of every tree
// (predict/tree_arrays.h): leaves' values, covers turned into each child's
// share of its parent's, and the depths' features.
#include "explain/shap_trees.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "predict/tree_arrays.h"

namespace qmv {

namespace {

[[noreturn]] void refuse_missing_covers() {
    throw std::invalid_argument(
        "predict_contributions needs the training weight that reached every node of every tree (its "
        "cover), which this model's trees do not hold; fit the model again to record them");
}

// The most distinct features on one path from the root to a leaf.
std::uint32_t most_path_features(const ShapTree& t, std::uint64_t n_features) {
    // A non-empty depth_feature means that all splits of a depth read the same feature and every
    // depth above the deepest leaf has one, so the longest path meets them all and the distinct
    // entries are the answer: {2, 0, 2} gives 2. shap_tree must therefore fill depth_feature
    // before calling this. A single leaf has it empty too, takes the walk below and gets 0.
    if (!t.depth_feature.empty()) {
        std::vector<std::int32_t> seen(t.depth_feature);
        std::sort(seen.begin(), seen.end());
        return static_cast<std::uint32_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
    }
    // Depth first, counting each feature's splits on the current path:
    // a node is pushed once to enter it and once more to leave it.
    std::vector<std::uint32_t> count(n_features, 0);
    std::uint32_t distinct = 0, most = 0;
    std::vector<std::pair<std::int32_t, bool>> stack{{0, true}};
    while (!stack.empty()) {
        const auto [i, entering] = stack.back();
        stack.pop_back();
        if (t.is_leaf(i)) {
            most = std::max(most, distinct);
            continue;
        }
        const auto f = static_cast<std::size_t>(t.feature[static_cast<std::size_t>(i)]);
        if (!entering) {
            // Undoes the entry's count, so that a sibling subtree starts with only the features of
            // its own ancestors.
            if (--count[f] == 0) --distinct;
            continue;
        }
        // A feature split on again does not add to distinct: a path reading 3, 1, 3 takes it
        // through 1, 2, 2.
        if (count[f]++ == 0) ++distinct;
        // The leaving entry goes in first, so it is popped only after both subtrees are finished.
        stack.push_back({i, false});
        stack.push_back({t.right[static_cast<std::size_t>(i)], true});
        stack.push_back({t.left[static_cast<std::size_t>(i)], true});
    }
    return most;
}

}  // namespace

ShapTree shap_tree(const TreeArrays& a, bool classification, std::uint32_t output, std::uint64_t n_features) {
    const std::uint64_t n = a.node_count(), W = a.value_width;
    // Node indices are kept as std::int32_t, with negative values marking a leaf's children, so a
    // larger tree could not be indexed.
    if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("a tree of the model has no nodes or too many to explain");
    // The negated comparison is also true for NaN, which c < 0.0 would let through. An infinite
    // cover is refused because dividing by it would turn the shares into 0 or NaN.
    for (double c : a.weighted_n_node_samples)
        if (!(c >= 0.0) || std::isinf(c)) refuse_missing_covers();
    ShapTree t;
    t.width = static_cast<std::uint32_t>(classification ? W : 1);
    t.output = output;
    t.left.resize(n);
    t.right.resize(n);
    t.feature.resize(n);
    t.threshold.resize(n);
    t.nan_left.resize(n);
    // The root is no node's child, so it keeps this 1; every other node's share is written when
    // the loop reaches its parent.
    t.fraction.assign(n, 1.0);
    t.value.assign(n * t.width, 0.0);
    std::vector<std::int32_t> by_depth;
    bool level_wise = true;
    for (std::uint64_t i = 0; i < n; ++i) {
        t.left[i] = static_cast<std::int32_t>(a.children_left[i]);
        t.right[i] = static_cast<std::int32_t>(a.children_right[i]);
        t.threshold[i] = a.threshold[i];
        t.nan_left[i] = a.missing_go_to_left[i];
        const auto depth = static_cast<std::uint64_t>(a.depth[i]);
        t.height = std::max(t.height, static_cast<std::uint32_t>(depth));
        if (t.left[i] < 0) {
            t.feature[i] = -1;
            double* v = t.value.data() + i * t.width;
            const double* own = a.value.data() + i * W;
            if (!classification) {
                v[0] = own[0];
                continue;
            }
            // As predict_proba: the class weights over their sum, none without weight.
            double sum = 0.0;
            for (std::uint64_t k = 0; k < W; ++k) sum += own[k];
            if (sum > 0.0)
                for (std::uint64_t k = 0; k < W; ++k) v[k] = own[k] / sum;
            continue;
        }
        // The sign is tested before the cast, which would wrap a negative column to a huge one.
        // most_path_features later indexes its counts by this column.
        if (a.feature[i] < 0 || static_cast<std::uint64_t>(a.feature[i]) >= n_features)
            throw std::invalid_argument("a split of the model reads a column it was not fitted on");
        t.feature[i] = static_cast<std::int32_t>(a.feature[i]);
        // An entry of -1 is a depth where no split has been seen yet. The first split found there
        // sets the feature, and a later one that disagrees makes the tree not level-wise.
        if (by_depth.size() <= depth) by_depth.resize(depth + 1, -1);
        if (by_depth[depth] < 0)
            by_depth[depth] = t.feature[i];
        else if (by_depth[depth] != t.feature[i])
            level_wise = false;
        const double cover = a.weighted_n_node_samples[i];
        // Covers of 8 at the parent and 6 and 2 at the children give shares of 0.75 and 0.25. The
        // test on cover keeps 0 / 0 out of the shares.
        for (const std::int32_t child : {t.left[i], t.right[i]}) {
            const auto c = static_cast<std::size_t>(child);
            t.fraction[c] = cover > 0.0 ? a.weighted_n_node_samples[c] / cover : 0.5;
        }
    }
    // The deepest split lies one level above the deepest leaf, so a level-wise tree has exactly
    // height entries. Otherwise depth_feature stays empty, and its size then differs from the
    // height, which is how the level-wise walk tells that it cannot take the tree.
    if (level_wise && by_depth.size() == t.height) t.depth_feature = std::move(by_depth);
    t.path_features = most_path_features(t, n_features);
    return t;
}

namespace {

// Needs the trees, n_outputs and scale already set. The scale applies to the trees' sum and not to
// the base: two trees expecting 3 and 5 at a scale of 0.5 over a base of 1 give 1 + 0.5 * 8 = 5.
// An empty base counts as zeros.
void add_expectations(ShapModel& m, const std::vector<double>& base) {
    m.expected.assign(m.n_outputs, 0.0);
    for (const ShapTree& t : m.trees) {
        const std::vector<double> e = tree_expectation(t);
        for (std::uint32_t k = 0; k < t.width; ++k) m.expected[t.output + k] += e[k];
    }
    for (std::uint64_t k = 0; k < m.n_outputs; ++k)
        m.expected[k] = (base.empty() ? 0.0 : base[k]) + m.scale * m.expected[k];
}

}  // namespace

// Carries down each path the product of its shares and adds every leaf's values times that
// product: a leaf of value 8 below shares of 0.75 and 0.5 adds 3. The model's scale is left to the
// caller.
std::vector<double> tree_expectation(const ShapTree& t) {
    std::vector<double> out(t.width, 0.0);
    std::vector<std::pair<std::int32_t, double>> stack{{0, 1.0}};
    while (!stack.empty()) {
        const auto [i, weight] = stack.back();
        stack.pop_back();
        const auto u = static_cast<std::size_t>(i);
        if (t.is_leaf(i)) {
            for (std::uint32_t k = 0; k < t.width; ++k) out[k] += weight * t.value[u * t.width + k];
            continue;
        }
        const auto l = static_cast<std::size_t>(t.left[u]), r = static_cast<std::size_t>(t.right[u]);
        stack.push_back({t.right[u], weight * t.fraction[r]});
        stack.push_back({t.left[u], weight * t.fraction[l]});
    }
    return out;
}

ShapModel shap_model(const QMVModel& model) {
    const std::vector<TreeArrays> arrays = tree_arrays(model);
    const bool classification = model.params.task == Task::classification;
    ShapModel m;
    m.n_features = model.n_features;
    m.n_outputs = classification ? model.n_classes() : 1;
    m.trees.push_back(shap_tree(arrays[0], classification, 0, m.n_features));
    add_expectations(m, {});
    return m;
}

ShapModel shap_model(const RandomForestModel& model) {
    const std::vector<TreeArrays> arrays = tree_arrays(model);
    const bool classification = model.params.tree.task == Task::classification;
    ShapModel m;
    m.n_features = model.n_features;
    m.n_outputs = classification ? model.n_classes() : 1;
    // Set before add_expectations, which reads it, so that the expected values are averaged like
    // the trees.
    m.scale = 1.0 / static_cast<double>(arrays.size());
    for (const TreeArrays& a : arrays) m.trees.push_back(shap_tree(a, classification, 0, m.n_features));
    add_expectations(m, {});
    return m;
}

ShapModel shap_model(const GradientBoostingModel& model) {
    const std::vector<TreeArrays> arrays = tree_arrays(model);
    ShapModel m;
    m.n_features = model.n_features;
    m.n_outputs = model.trees_per_stage;
    // add_expectations reads one initial score per output, and the column assignment below needs
    // whole stages of one tree per output.
    if (model.init_scores.size() != m.n_outputs || arrays.size() % m.n_outputs != 0)
        throw std::invalid_argument("the model holds an incomplete fit: fit it again");
    // Trees come stage by stage, so the remainder is the output column: with 3 outputs, tree 7
    // adds to column 1. Classification is passed as false even for a classifier, since these
    // leaves hold one raw score each and must not be normalized into class fractions.
    for (std::size_t t = 0; t < arrays.size(); ++t)
        m.trees.push_back(shap_tree(arrays[t], false, static_cast<std::uint32_t>(t % m.n_outputs), m.n_features));
    add_expectations(m, model.init_scores);
    return m;
}

}  // namespace qmv
