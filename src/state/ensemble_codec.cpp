/*
 * Turns forests and boosting models into payload fields and back. Each encoder is one template for
 * both the counting and the writing pass, and its reader must take the fields in exactly the order
 * the encoder puts them. While reading, sizes and counts are checked against fields already read,
 * and each tree's settings against a set derived from the ensemble's. Where missing values go is
 * the exception: the trees decide it, and the ensemble's setting is overwritten with their common
 * value.
 */
#include "state/ensemble_codec.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "state/settings_fields.h"
#include "state/tree_codec.h"
#include "state/tree_parts.h"

namespace qmv::state_detail {

template <class Out> void encode_forest(Out& o, const RandomForestModel& m, std::uint32_t version) {
    write_settings(o, m.params, version);
    // Written without a version test, while the readers expect it only from version 2 on, so the
    // encoders must not be given version 1.
    put_bool(o, m.keep_training_rows);

    o.put(m.n_features);
    o.put(m.n_samples);
    o.put(m.oob_score_);
    put_array(o, m.classes_);
    put_array(o, m.feature_importances_);

    const RandomForestModel::Trees& trees = m.trees();
    // The loop below indexes both lists with the same i, so their lengths must agree before it
    // starts.
    if (m.feature_subsets_.size() != trees.size())
        refuse_save("the forest's trees and column lists differ in number; fit it again");
    // Tells a forest that has no tree generation from one that has a generation of zero trees;
    // read_forest holds only the latter to n_estimators.
    put_bool(o, m.tree_generation != nullptr);
    o.put(static_cast<std::uint64_t>(trees.size()));
    std::vector<const Node*> order;
    for (std::size_t i = 0; i < trees.size(); ++i) {
        put_array(o, m.feature_subsets_[i]);
        encode_tree(o, trees[i], order, version);
    }
}

template <class Out> void encode_boosting(Out& o, const GradientBoostingModel& m, std::uint32_t version) {
    write_settings(o, m.params, version);
    put_bool(o, m.keep_training_rows);

    o.put(m.n_features);
    o.put(m.trees_per_stage);
    o.put(m.n_estimators_fitted_);
    put_array(o, m.classes_);
    put_array(o, m.init_scores);
    put_array(o, m.feature_importances_);
    put_array(o, m.train_score_);

    if (m.feature_subsets_.size() != m.trees.size())
        refuse_save("the model's trees and column lists differ in number; fit it again");
    o.put(static_cast<std::uint64_t>(m.trees.size()));
    std::vector<const Node*> order;
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        put_array(o, m.feature_subsets_[t]);
        encode_tree(o, m.trees[t], order, version);
    }
}

// The template bodies live here and the header declares these instantiations extern, so another
// output type would need its own lines in both places.
template void encode_forest<Sizer>(Sizer&, const RandomForestModel&, std::uint32_t);
template void encode_forest<Writer>(Writer&, const RandomForestModel&, std::uint32_t);
template void encode_boosting<Sizer>(Sizer&, const GradientBoostingModel&, std::uint32_t);
template void encode_boosting<Writer>(Writer&, const GradientBoostingModel&, std::uint32_t);

namespace {

// An ensemble learns where missing values go when its trees do; the trees
// carry it, since their nodes are where it is saved.
Missing members_missing(const std::vector<QMVModel>& trees) {
    // Without trees nothing records the choice, so it falls back to right; otherwise the first
    // tree sets the value the others must share.
    const Missing missing = trees.empty() ? Missing::right : trees.front().params.missing;
    for (const QMVModel& t : trees)
        if (t.params.missing != missing) refuse("an ensemble's trees differ in where missing values go");
    return missing;
}

}  // namespace

RandomForestModel read_forest(Reader& r, std::uint32_t version) {
    const ForestParams p = read_settings<ForestParams>(r, version);
    RandomForestModel f(p);
    // Version 1 stored every row list and had no such setting.
    if (version >= 2) f.keep_training_rows = r.get_bool("keep_training_rows");

    f.n_features = r.get<std::uint64_t>("n_features");
    f.n_samples = r.get<std::uint64_t>("n_samples");
    if (f.n_features > kMax32 || f.n_samples > kMax32)
        refuse("the forest's training matrix exceeds 32-bit rows or columns");
    f.oob_score_ = r.get<double>("oob_score_");
    f.classes_ = r.array<double>("the forest's classes");
    check_classes(f.classes_, p.tree.task, "the forest");
    f.feature_importances_ = r.array<double>("the feature importances");
    // An empty list is accepted as a forest without importances; a list that is present needs one
    // value per column.
    if (!f.feature_importances_.empty() && f.feature_importances_.size() != f.n_features)
        refuse("the forest's importances are not one per column");

    const bool has_trees = r.get_bool("the tree marker");
    // The least a member can take is 8 bytes for the length of its column list plus the smallest
    // tree. Dividing the remaining bytes by that bounds n_trees before the reserve and resize
    // below allocate for it.
    const std::uint64_t n_trees = r.count(8 + min_tree_bytes(version), "the tree count");
    if (!has_trees && n_trees != 0) refuse("an unfitted forest holds trees");
    if (has_trees) {
        // The sign is tested first because a negative n_estimators would become a huge count in
        // the unsigned cast.
        if (p.n_estimators < 0 || n_trees != static_cast<std::uint64_t>(p.n_estimators))
            refuse("the forest's tree count differs from n_estimators");
        auto trees = std::make_shared<RandomForestModel::Trees>();
        trees->reserve(n_trees);
        f.feature_subsets_.resize(n_trees);
        const TreeParams expected = f.tree_params();
        for (std::uint64_t i = 0; i < n_trees; ++i) {
            trees->push_back(read_member_tree(r, version, f.feature_subsets_[i], f.n_features));
            // Where missing values go is the trees' own, checked below.
            if (!same_settings_except(trees->back().params, expected, {"missing"}))
                refuse("a tree's settings differ from the forest's");
        }
        f.params.tree.missing = members_missing(*trees);
        // Comes after members_missing, which still reads *trees; the move leaves the local pointer
        // null.
        f.tree_generation = std::move(trees);
    }
    return f;
}

GradientBoostingModel read_boosting(Reader& r, std::uint32_t version) {
    const BoostingParams p = read_settings<BoostingParams>(r, version);
    const TreeParams& params = p.tree;
    GradientBoostingModel g(p);
    if (version >= 2) g.keep_training_rows = r.get_bool("keep_training_rows");

    g.n_features = r.get<std::uint64_t>("n_features");
    if (g.n_features > kMax32) refuse("the model's training matrix exceeds 32-bit columns");
    const auto K = r.get<std::uint64_t>("trees_per_stage");
    const auto stages = r.get<std::uint64_t>("n_estimators_fitted_");
    g.classes_ = r.array<double>("the model's classes");
    check_classes(g.classes_, params.task, "the model");
    g.init_scores = r.array<double>("the initial scores");
    g.feature_importances_ = r.array<double>("the feature importances");
    if (!g.feature_importances_.empty() && g.feature_importances_.size() != g.n_features)
        refuse("the model's importances are not one per column");
    g.train_score_ = r.array<double>("the training scores");
    const std::uint64_t n_trees = r.count(8 + min_tree_bytes(version), "the tree count");

    // One tree per class column and stage; a model without initial scores
    // was never fitted.
    if (K == 0) refuse("trees_per_stage is 0");
    const bool classification = params.task == Task::classification;
    // Initial scores, not trees, mark a fitted model here, so a fit of zero stages with no trees
    // still takes the second branch.
    if (g.init_scores.empty()) {
        if (n_trees != 0 || stages != 0 || !g.train_score_.empty())
            refuse("an unfitted model holds trees or scores");
        // An unfitted model may carry any K from 1 up to its number of classes; the max keeps K =
        // 1 valid when there are no classes.
        if (K > std::max<std::uint64_t>(1, g.classes_.size())) refuse("trees_per_stage exceeds the classes");
    } else {
        if (g.init_scores.size() != K) refuse("the initial scores are not one per class column");
        // Regression and two classes need one tree per stage, three or more classes need one per
        // class: 2 classes give 1, 3 classes give 3.
        const std::uint64_t expected_k =
            classification ? (g.classes_.size() > 2 ? g.classes_.size() : 1) : 1;
        if (classification && g.classes_.size() < 2) refuse("a fitted classifier has fewer than two classes");
        if (K != expected_k) refuse("trees_per_stage does not match the classes");
    }
    // Testing stages for 0 first avoids a division by zero, and dividing rather than multiplying
    // stages by K avoids overflow. With K = 3 and 100 stages, 301 trees fail on the remainder and
    // 200 on the quotient 2.
    if (stages == 0 ? n_trees != 0 : (n_trees % stages != 0 || n_trees / stages != K))
        refuse("the tree count is not trees_per_stage times the stages run");
    // Fewer stages than n_estimators are accepted; only more are refused.
    if (p.n_estimators < 0 || stages > static_cast<std::uint64_t>(p.n_estimators))
        refuse("more stages were run than n_estimators allows");
    if (g.train_score_.size() != stages) refuse("the training scores are not one per stage");
    g.trees_per_stage = K;
    g.n_estimators_fitted_ = stages;

    // Stage trees are regression trees under mse even when the model is a classifier, so these two
    // settings are replaced before the comparison; the rest must match the model's.
    TreeParams expected = params;
    expected.task = Task::regression;
    expected.criterion = Criterion::mse;
    g.trees.reserve(n_trees);
    g.feature_subsets_.resize(n_trees);
    for (std::uint64_t t = 0; t < n_trees; ++t) {
        g.trees.push_back(read_member_tree(r, version, g.feature_subsets_[t], g.n_features));
        if (!g.trees.back().root) refuse("a stage tree is not fitted");
        if (!same_settings_except(g.trees.back().params, expected, {"missing"}))
            refuse("a stage tree's settings differ from the model's");
    }
    // Done after the loop, when each tree has been read and compared; members_missing refuses a
    // mixed set.
    g.params.tree.missing = members_missing(g.trees);
    return g;
}

}  // namespace qmv::state_detail
