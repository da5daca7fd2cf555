// Saving and loading: every fitted attribute survives, loaded models predict
// bit for bit like the saved ones, and the header and payload checks refuse
// blobs that do not describe a sound model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model_fixtures.h"

namespace qmv::test_data {
namespace {

// Both models predict on one and the same matrix, so a difference can come only from the models
// themselves. The callers mostly pass the training data, whose rows reach the splits the fit made.
template <class Model> void expect_same_predictions(const Model& a, const Model& b, const Data& d) {
    expect_same_doubles(a.predict(d.X()), b.predict(d.X()));
}

// The outer sizes are asserted before the loop because a shorter `b` would be indexed past its
// end. A failed ASSERT returns from this helper alone, so the calling test carries on with its
// later checks.
void expect_same_proba(const std::vector<std::vector<double>>& a,
                       const std::vector<std::vector<double>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_doubles(a[i], b[i]);
}

// ------------------------------------------------------------------ trees

struct TreeCase {
    // Becomes the suffix of the generated test's name, which gtest allows to hold only letters,
    // digits and underscores and wants unique within the suite.
    const char* name;
    // Has to agree with `criterion` and `n_classes`: it picks the kind of tree fitted, and the
    // test compares class probabilities only when it is true.
    bool classification;
    const char* criterion;
    // The fit's max_depth. At 0 the root itself is a leaf, which covers a fitted tree that has no
    // split depths at all.
    std::int32_t depth;
    // Passed to banded_data for the targets; the regression cases use 0.
    int n_classes;
};

class TreeRoundTrip : public ::testing::TestWithParam<TreeCase> {};

// Fits a tree, saves it, loads it and compares three ways: node by node, by predictions, and by
// saving again. The last catches a field that the comparison helper might pass over, since any
// stored field that came back different would change the bytes.
TEST_P(TreeRoundTrip, KeepsEveryNodeAndPredictsTheSame) {
    const TreeCase& c = GetParam();
    const Data d = banded_data(120, 4, c.n_classes);
    const QMVModel tree = fitted_tree(c.classification, c.criterion, c.depth, d);
    const StateBytes blob = save_state(tree);
    // state_size has to give the exact length without writing anything: callers size their buffers
    // by it, and write_state refuses a buffer one byte longer or shorter.
    EXPECT_EQ(blob.size(), state_size(tree));
    EXPECT_EQ(state_kind(blob), ModelKind::tree);

    const QMVModel loaded = load_tree_state(blob);
    expect_same_tree(tree, loaded);
    // A tree loaded from a tree blob stands alone, so it must not come back marked as part of an
    // ensemble.
    EXPECT_FALSE(loaded.owned_by_ensemble);
    expect_same_predictions(tree, loaded, d);
    if (c.classification) expect_same_proba(tree.predict_proba(d.X()), loaded.predict_proba(d.X()));
    // Saving the loaded tree gives the same bytes: nothing was lost or added.
    EXPECT_EQ(save_state(loaded), blob);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeRoundTrip,
    ::testing::Values(TreeCase{"gini", true, "gini", 5, 3}, TreeCase{"entropy", true, "entropy", 3, 2},
                      TreeCase{"mse", false, "mse", 6, 0}, TreeCase{"mae", false, "mae", 4, 0},
                      TreeCase{"single_leaf", true, "gini", 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateTree, UnfittedTreeLoadsUnfitted) {
    // Settings no usual fit would use, such as a max_depth of -3, so that defaults filled in by
    // the loader could not pass for the saved values. They must come back as they were given,
    // since nothing has been fitted.
    QMVModel tree("classification", "entropy", -3, 7, 2, 0.25);
    const QMVModel loaded = load_tree_state(save_state(tree));
    expect_same_tree(tree, loaded);
    EXPECT_EQ(loaded.root, nullptr);
    // The empty matrix does not matter here: a model without a root has nothing to predict with
    // and must throw rather than follow a null pointer.
    EXPECT_THROW(loaded.predict(MatrixView{}), std::invalid_argument);
}

// The second data set has other column and class counts than the first (5 and 3 against 3 and 2).
// Column counts, classes, depth maps or row lists left over from the loaded state would therefore
// show up against a tree fitted afresh on the same data.
TEST(StateTree, LoadedTreeCanBeRefitted) {
    const Data d = banded_data(80, 3, 2);
    QMVModel loaded = load_tree_state(save_state(fitted_tree(true, "gini", 3, d)));
    const Data other = banded_data(60, 5, 3, 99);
    loaded.fit(other.X(), other.Y(), nullptr);
    expect_same_tree(fitted_tree(true, "gini", 3, other), loaded);
}

// A chain far deeper than the 4096 levels that version 1 allowed, built by
// hand: every right child splits again, every left child is a leaf.
TEST(StateTree, TreesOfAnyDepthSaveAndLoad) {
    // The chain has 20000 split levels, about five times 4096. The settings below allow 1 << 20
    // levels, so the loader's check of the depth against max_depth does not refuse the tree. Code
    // that walks such a tree by recursion would need a stack frame per level.
    const std::int32_t levels = 20000;
    QMVModel tree(TreeParams{Task::regression, Criterion::mse, 1 << 20, 2, 1, 0.0});
    tree.n_features = 2;
    tree.root = std::make_shared<Node>();
    Node* n = tree.root.get();
    for (std::int32_t level = 0; level < levels; ++level) {
        // A node's split feature is not stored but derived from its depth, so this map must name
        // the same feature as the node built at this level; saving refuses a tree where they
        // differ. Both use level % 2: depth 5 splits on column 1, depth 6 on column 0. The keys
        // must also run from 0 without a gap.
        tree.depth_features_[level] = level % 2;
        tree.depth_improvements_[level] = 1.0 / (level + 1);
        n->has_split = true;
        n->split_feature = level % 2;
        // Thresholds rise with depth, so a row leaves the chain at the first level whose number is
        // not below its value in that level's column.
        n->split_threshold = level;
        n->left = std::make_unique<Node>();
        n->left->is_terminal = true;
        // A different value per leaf tells which level a row left at. The minus is applied to an
        // integer, so level 0 gives +0.0 and not -0.0.
        n->left->value = -level;
        n->right = std::make_unique<Node>();
        n = n->right.get();
    }
    // After the loop `n` is the right child made at the last level, still without a split or a
    // leaf's marker. Saving checks the markers, so the chain has to be closed with a leaf.
    n->is_terminal = true;
    n->value = 0.5;
    const StateBytes blob = save_state(tree);
    const QMVModel loaded = load_tree_state(blob);
    expect_same_tree(tree, loaded);
    EXPECT_EQ(save_state(loaded), blob);
    // Two rows of two columns. The first holds 19999.5 twice, above the last threshold of 19999,
    // and goes right at every level to the final 0.5. The second passes thresholds 0, 1 and 2 (3.0
    // > 0, 2.5 > 1, 3.0 > 2) and goes left at level 3, as 2.5 <= 3, to the leaf holding -3.
    const std::vector<double> x = {levels - 0.5, levels - 0.5, 3.0, 2.5};
    const MatrixView X{x.data(), 2, 2, true};
    expect_same_doubles(tree.predict(X), loaded.predict(X));
    EXPECT_EQ(loaded.predict(X)[0], 0.5);
}

// 6000 rows on one column, x = 0 .. 5999, with labels alternating 0 and 1:
// the fit grows a chain thousands of levels deep.
class DeepFit : public ::testing::TestWithParam<bool> {};

// The parameter says whether the fit keeps its row lists. Both forms are needed because a deep
// chain with rows stores a list that shrinks slowly from level to level, while one without them is
// stored by its shape and numbers alone.
TEST_P(DeepFit, RoundTripsAndPredictsTheSame) {
    Data d;
    d.rows = 6000;
    d.cols = 1;
    for (std::uint64_t r = 0; r < d.rows; ++r) {
        d.x.push_back(static_cast<double>(r));
        d.y.push_back(static_cast<double>(r % 2));
    }
    // A max_depth of 10000 is more than the 6000 rows can use, since each split takes at least one
    // row off; the data and not the setting ends the growth.
    QMVModel tree("classification", "gini", 10000, 2, 1, 0.0);
    tree.keep_training_rows = GetParam();
    tree.fit(d.X(), d.Y(), nullptr);
    // The map has one entry per split depth, so its size is the depth of the chain. Should the fit
    // come out shallower than 4096 levels, the rest would pass without testing what it is meant
    // to, so the test stops here.
    ASSERT_GT(tree.depth_features_.size(), 4096u);
    const StateBytes blob = save_state(tree);
    const QMVModel loaded = load_tree_state(blob);
    // The choice to keep rows is itself part of the state: a refit of the loaded tree has to
    // follow it as the original would.
    EXPECT_EQ(loaded.keep_training_rows, GetParam());
    expect_same_tree(tree, loaded);
    expect_same_predictions(tree, loaded, d);
    expect_same_proba(tree.predict_proba(d.X()), loaded.predict_proba(d.X()));
    EXPECT_EQ(save_state(loaded), blob);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeepFit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "kept" : "dropped"; });

// ----------------------------------------------------------------- forests

TEST(StateForest, ClassifierWithOutOfBagScore) {
    // Bootstrap and class targets together bring in the out-of-bag score and the class list, which
    // the unfitted forest below has no values for. Probabilities are compared too, because two
    // forests can agree on the winning class while their averages differ.
    const Data d = banded_data(150, 5, 3);
    const RandomForestModel f = fitted_forest(true, true, d, 7);
    const StateBytes blob = save_state(f);
    const RandomForestModel loaded = load_forest_state(blob);
    expect_same_model(f, loaded);
    expect_same_predictions(f, loaded, d);
    expect_same_proba(f.predict_proba(d.X()), loaded.predict_proba(d.X()));
    EXPECT_EQ(save_state(loaded), blob);
}

// Covers the averaging path and a forest without bootstrap samples. There are no classes, so
// predictions are the one output to compare.
TEST(StateForest, RegressorWithoutBootstrap) {
    const Data d = banded_data(100, 6, 0);
    const RandomForestModel f = fitted_forest(false, false, d, 4, 6);
    const RandomForestModel loaded = load_forest_state(save_state(f));
    expect_same_model(f, loaded);
    expect_same_predictions(f, loaded, d);
}

// Each setting differs from what a loader might fill in by itself. n_jobs is already -1 because
// that is what loading gives whatever the model had, and the two models are compared as a whole.
TEST(StateForest, UnfittedForestHasNoTrees) {
    ForestParams p;
    p.tree = TreeParams{Task::regression, Criterion::mae, 3, 2, 1, 0.0};
    p.n_estimators = 12;
    p.max_features = MaxFeaturesSpec::from_float(0.4);
    p.max_samples = 0.5;
    p.random_state = 77;
    p.n_jobs = -1;
    RandomForestModel f(p);
    const RandomForestModel loaded = load_forest_state(save_state(f));
    expect_same_model(f, loaded);
    // An unfitted forest has no tree list at all, which is not the same as an empty one: the null
    // pointer is what has to survive.
    EXPECT_EQ(loaded.tree_generation, nullptr);
    EXPECT_THROW(loaded.predict(MatrixView{}), std::invalid_argument);
}

// Loads a forest, fits it on other data and compares it with one that never went through a blob.
// The settings that steer the draws have to survive the load, and nothing of the first fit may
// leak into the second.
TEST(StateForest, LoadedForestRefitsLikeAFreshOne) {
    const Data d = banded_data(90, 4, 2);
    RandomForestModel loaded = load_forest_state(save_state(fitted_forest(true, true, d)));
    const Data other = banded_data(70, 4, 3, 3);
    loaded.fit(other.X(), other.Y(), nullptr);
    expect_same_model(fitted_forest(true, true, other), loaded);
}

// Bounds the blob from both sides: no larger than the model in memory, and no smaller than the row
// numbers it has to hold. The lower bound keeps the first from passing merely because state_size
// left the rows out.
TEST(StateForest, BlobIsNoLargerThanTheModelInMemory) {
    const Data d = banded_data(400, 6, 3);
    const RandomForestModel f = fitted_forest(true, true, d, 8, 6);
    // The blob stores the same arrays as the model, without the node and
    // container overheads; the model's row lists dominate both.
    EXPECT_LE(state_size(f), model_memory_bytes(f));
    // Counts row numbers over all nodes, splits as well as leaves, so a row counts once on each
    // level it reaches: in a tree where it lies at depth 3 it adds 4. At 4 bytes for each number
    // this gives the floor tested below.
    std::size_t rows = 0;
    for (const QMVModel& t : f.trees()) {
        std::vector<const Node*> stack{t.root.get()};
        while (!stack.empty()) {
            const Node* n = stack.back();
            stack.pop_back();
            rows += n->indices.size();
            if (n->left) stack.push_back(n->left.get());
            if (n->right) stack.push_back(n->right.get());
        }
    }
    EXPECT_GE(state_size(f), 4 * rows);
}

// There has to be one column list per tree, because it maps the tree's own column numbers to the
// forest's. With one list too few the blob could not be read back, so the refusal comes while
// saving.
TEST(StateForest, SavingRefusesTreesWithoutTheirColumnLists) {
    const Data d = banded_data(60, 4, 2);
    RandomForestModel f = fitted_forest(true, true, d);
    f.feature_subsets_.pop_back();
    EXPECT_THROW(save_state(f), std::invalid_argument);
}

// ---------------------------------------------------------------- boosting

struct BoostingCase {
    const char* name;
    BoostingSettings settings;
    // Passed to banded_data; 0 goes with the regression losses, and above 0 the test compares
    // probabilities as well.
    int n_classes;
};

class BoostingRoundTrip : public ::testing::TestWithParam<BoostingCase> {};

// Runs the same round trip as for trees over each loss in the table, since losses differ in the
// initial scores, the trees per stage and the classes they leave in the model.
TEST_P(BoostingRoundTrip, KeepsStagesAndPredictsTheSame) {
    const BoostingCase& c = GetParam();
    const Data d = banded_data(140, 5, c.n_classes);
    const GradientBoostingModel g = fitted_boosting(c.settings, d);
    const StateBytes blob = save_state(g);
    EXPECT_EQ(state_kind(blob), ModelKind::boosting);
    const GradientBoostingModel loaded = load_boosting_state(blob);
    expect_same_model(g, loaded);
    expect_same_predictions(g, loaded, d);
    if (c.n_classes > 0) expect_same_proba(g.predict_proba(d.X()), loaded.predict_proba(d.X()));
    EXPECT_EQ(save_state(loaded), blob);
}

// Starts from default settings and applies one edit, so that a table row is a single expression
// that shows only what differs from the defaults.
BoostingSettings with(std::function<void(BoostingSettings&)> edit) {
    BoostingSettings s;
    edit(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Boosting, BoostingRoundTrip,
    ::testing::Values(
        BoostingCase{"squared_error", {}, 0},
        BoostingCase{"huber_subsampled",
                     with([](BoostingSettings& s) {
                         // Row and column sampling together with both penalties: the settings that
                         // the default case leaves alone, and column lists that do not name every
                         // column.
                         s.loss = "huber";
                         s.subsample = 0.6;
                         s.max_features = MaxFeaturesSpec::sqrt();
                         s.reg_alpha = 0.01;
                         s.reg_lambda = 0.5;
                     }),
                     0},
        BoostingCase{"quantile_early_stop",
                     with([](BoostingSettings& s) {
                         s.loss = "quantile";
                         // With room for 40 stages and patience for 2, the fit may stop early. The
                         // number of fitted stages can then be lower than n_estimators, and the
                         // loader must take the stored count rather than the setting.
                         s.n_estimators = 40;
                         s.n_iter_no_change = 2;
                     }),
                     0},
        BoostingCase{"binary_log_loss",
                     with([](BoostingSettings& s) {
                         s.task = "classification";
                         s.loss = "log_loss";
                     }),
                     2},
        BoostingCase{"exponential",
                     with([](BoostingSettings& s) {
                         s.task = "classification";
                         s.loss = "exponential";
                     }),
                     2},
        BoostingCase{"three_classes",
                     with([](BoostingSettings& s) {
                         s.task = "classification";
                         s.loss = "log_loss";
                         s.max_features = MaxFeaturesSpec::from_int(2);
                     }),
                     3},
        BoostingCase{"no_stages", with([](BoostingSettings& s) { s.n_estimators = 0; }), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateBoosting, UnfittedModelLoadsUnfitted) {
    const GradientBoostingModel g = make_boosting(with([](BoostingSettings& s) { s.loss = "absolute_error"; }));
    const GradientBoostingModel loaded = load_boosting_state(save_state(g));
    expect_same_model(g, loaded);
    EXPECT_THROW(loaded.predict(MatrixView{}), std::invalid_argument);
}

// The thread count a fit ran on is not part of the model: ensembles fitted
// on 1 and 4 threads save to the same bytes, and load with n_jobs -1.
TEST(StateEnsembles, SavedBytesDoNotDependOnTheThreadCount) {
    // One data set serves all four fits, so the thread count is the one thing that differs between
    // the two models of a pair.
    const Data d = banded_data(120, 5, 3);
    const auto forest = [&](std::int32_t n_jobs) {
        ForestSettings s;
        s.n_jobs = n_jobs;
        RandomForestModel f = make_forest(s);
        f.fit(d.X(), d.Y(), nullptr);
        return f;
    };
    const StateBytes forest_blob = save_state(forest(1));
    // Equal bytes need two things at once: the fit gives the same trees on any thread count, and
    // n_jobs itself is left out of the blob. Were the setting stored, the blobs would differ even
    // for equal trees.
    EXPECT_EQ(save_state(forest(4)), forest_blob);
    EXPECT_EQ(load_forest_state(forest_blob).params.n_jobs, -1);

    const auto boosting = [&](std::int32_t n_jobs) {
        return fitted_boosting(with([&](BoostingSettings& s) {
                                   s.task = "classification";
                                   s.loss = "log_loss";
                                   s.n_jobs = n_jobs;
                               }),
                               d);
    };
    const StateBytes boosting_blob = save_state(boosting(1));
    EXPECT_EQ(save_state(boosting(4)), boosting_blob);
    EXPECT_EQ(load_boosting_state(boosting_blob).params.n_jobs, -1);
}

// ---------------------------------------------------------- binned models
// A model whose settings, or any of whose trees' settings, bin the columns
// (max_bins other than 0) saves as version 4, which adds max_bins to the
// tree settings; every other model saves as version 3, byte for byte as
// before the binned search.

std::uint32_t blob_version(const StateBytes& blob) {
    // The version is a 32-bit field at offset 8 of the header. It is copied out rather than read
    // through a cast pointer, since a byte buffer promises no alignment for wider types.
    std::uint32_t version = 0;
    std::memcpy(&version, blob.data() + 8, 4);
    return version;
}

// The tree settings open every payload (an ensemble's settings begin with
// them): max_bins is their last field in version 4, after the 32 bytes of
// version 3.
constexpr std::size_t kMaxBinsAt = kStateHeaderSize + 32;

// Overwrites four bytes in place and leaves the checksum as it was. A blob changed this way has to
// go through reseal_state before loading, or the checksum refuses it ahead of the check under
// test.
void put_i32(StateBytes& blob, std::size_t at, std::int32_t v) { std::memcpy(blob.data() + at, &v, 4); }

std::int32_t get_i32(const StateBytes& blob, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, blob.data() + at, 4);
    return v;
}

// Where a forest's first column list begins in a version 4 blob: after the
// forest settings (83 bytes: the tree settings, 36, then n_estimators,
// max_features, bootstrap, max_samples, oob_score, random_state, n_jobs,
// max_features_per and balanced_subsample), keep_training_rows, n_features,
// n_samples, oob_score_, the classes and importances arrays, has_trees and
// the tree count.
std::size_t first_column_list_at(const StateBytes& blob, const RandomForestModel& f) {
    // The three times 8 are n_features, n_samples and oob_score_; each array is an 8-byte length
    // followed by 8 bytes per entry. With no classes and three importances the list begins 83 + 1
    // + 24 + 8 + 32 + 1 + 8 = 157 bytes after the header.
    const std::size_t at = kStateHeaderSize + 83 + 1 + 3 * 8 + (8 + 8 * f.classes_.size()) +
                           (8 + 8 * f.feature_importances_.size()) + 1 + 8;
    // Each column list starts with its 8-byte length. Comparing it with the model's own list shows
    // that the sum above still fits the layout; a field added before this point fails here instead
    // of making the caller patch unrelated bytes.
    std::uint64_t n = 0;
    std::memcpy(&n, blob.data() + at, 8);
    EXPECT_EQ(n, f.feature_subsets_.at(0).size()) << "not the first column list";
    return at;
}

// Saves as version 4 (6 for regression, whose split nodes' means came with
// it; 7 for a model whose trees know their covers, as fits of this build
// do), loads back with max_bins and saves again to the same bytes.
template <class Model, class Load> Model expect_saved_binned(const Model& m, Load&& load, std::uint32_t version = 4) {
    // Callers have to pass a model whose max_bins is 32, the value looked for in the raw bytes.
    // Reading it there as well as from the loaded model shows that the field sits where the tests
    // that patch it expect it.
    const StateBytes blob = save_state(m);
    EXPECT_EQ(blob.size(), state_size(m));
    EXPECT_EQ(state_version(m), version);
    EXPECT_EQ(blob_version(blob), version);
    EXPECT_EQ(get_i32(blob, kMaxBinsAt), 32);
    Model loaded = load(blob);
    expect_same_model(m, loaded);
    EXPECT_EQ(save_state(loaded), blob);
    return loaded;
}

// A fitted model saves as version 7 and loads back with its covers; the
// same model without them saves in the version the rest of it needs.
template <class Model, class Load>
Model expect_saved_binned_with_covers(Model m, Load&& load, std::uint32_t version_without = 4) {
    // The order matters: the model is saved with its covers first, then loses them for good and is
    // saved again. The returned model was loaded from the first blob, so it still has covers for
    // the caller to compare.
    Model loaded = expect_saved_binned(m, load, 7u);
    forget_covers(m);
    expect_saved_binned(m, load, version_without);
    return loaded;
}

TEST(StateBinned, TreeSavesAsVersion4AndLoadsItsMaxBins) {
    for (const bool classification : {true, false}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        const Data d = banded_data(160, 4, classification ? 3 : 0);
        const QMVModel tree = fitted_tree(classification, classification ? "gini" : "mse", 5, d, 32);
        // Without a split the regression case would have no split node whose mean needs storing,
        // and the versions expected below are about fitted trees that do split.
        ASSERT_TRUE(tree.root && tree.root->left);
        // A second, equal fit is handed over because the helper strips the covers of its argument,
        // while `tree` needs its own for the comparison that follows. The root is a shared
        // pointer, so a memberwise copy would point at the same nodes.
        const QMVModel loaded = expect_saved_binned_with_covers(
            fitted_tree(classification, classification ? "gini" : "mse", 5, d, 32),
            [](const StateBytes& b) { return load_tree_state(b); }, classification ? 4u : 6u);
        expect_same_covers(tree, loaded);
        EXPECT_EQ(loaded.params.max_bins, 32);
        expect_same_predictions(tree, loaded, d);
        if (classification) expect_same_proba(tree.predict_proba(d.X()), loaded.predict_proba(d.X()));
    }
}

TEST(StateBinned, ForestSavesAsVersion4AndLoadsItsMaxBins) {
    for (const bool classification : {true, false}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        const Data d = banded_data(150, 5, classification ? 3 : 0);
        const RandomForestModel f = fitted_forest(classification, true, d, 4, 4, 32);
        const RandomForestModel loaded =
            expect_saved_binned_with_covers(fitted_forest(classification, true, d, 4, 4, 32), [](const StateBytes& b) { return load_forest_state(b); }, classification ? 4u : 6u);
        // Covers are compared tree by tree with a forest fitted the same way, so this also relies
        // on fits being repeatable from the same data and settings.
        for (std::size_t t = 0; t < f.trees().size(); ++t) expect_same_covers(f.trees()[t], loaded.trees()[t]);
        EXPECT_EQ(loaded.params.tree.max_bins, 32);
        // max_bins is stored once for the forest and once more in each tree's settings, so both
        // places have to come back.
        for (const QMVModel& t : loaded.trees()) EXPECT_EQ(t.params.max_bins, 32);
        expect_same_predictions(f, loaded, d);
        if (classification) expect_same_proba(f.predict_proba(d.X()), loaded.predict_proba(d.X()));
    }
}

TEST(StateBinned, BoostingSavesAsVersion4AndLoadsItsMaxBins) {
    BoostingSettings regression;
    regression.max_bins = 32;
    BoostingSettings classes = regression;
    classes.task = "classification";
    classes.loss = "log_loss";
    // The pair gives the number of classes for the data, 0 for regression. The bindings refer to
    // the pairs in the temporary list, which lives until the loop ends.
    for (const auto& [settings, n_classes] : {std::pair{regression, 0}, std::pair{classes, 3}}) {
        SCOPED_TRACE(settings.task);
        const Data d = banded_data(140, 5, n_classes);
        const GradientBoostingModel g = fitted_boosting(settings, d);
        ASSERT_FALSE(g.trees.empty());
        // The default of 4 for the version without covers holds for both tasks here, unlike for a
        // regression tree or forest, which takes 6.
        const GradientBoostingModel loaded = expect_saved_binned_with_covers(
            fitted_boosting(settings, d), [](const StateBytes& b) { return load_boosting_state(b); });
        for (std::size_t t = 0; t < g.trees.size(); ++t) expect_same_covers(g.trees[t], loaded.trees[t]);
        EXPECT_EQ(loaded.params.tree.max_bins, 32);
        for (const QMVModel& t : loaded.trees) EXPECT_EQ(t.params.max_bins, 32);
        expect_same_predictions(g, loaded, d);
        if (n_classes > 0) expect_same_proba(g.predict_proba(d.X()), loaded.predict_proba(d.X()));
    }
}

// An unfitted binned model is a binned model too.
// A boosting model whose initial score is weighted saves as version 5, exact
// or binned, and loads with the setting on; without it, as before (for
// trees that do not know their covers, which take version 7).
TEST(StateBoosting, WeightedInitialScoreSavesAsVersion5) {
    const Data d = banded_data(120, 4, 0);
    std::vector<double> w(d.rows);
    // Weights repeat 1, 2, 3, so that the weighted and the plain starting score differ; with equal
    // weights the setting would change nothing.
    for (std::size_t r = 0; r < d.rows; ++r) w[r] = 1.0 + static_cast<double>(r % 3);
    const VectorView weights{w.data(), d.rows};
    for (const std::int32_t max_bins : {0, 32}) {
        SCOPED_TRACE(max_bins);
        BoostingSettings s;
        s.max_bins = max_bins;
        GradientBoostingModel native = make_boosting(s);
        native.fit(d.X(), d.Y(), &weights);
        // Covers put any fitted model in version 7, which would hide the versions this test is
        // about. They are dropped from both models so that the rest of the state decides.
        EXPECT_EQ(blob_version(save_state(native)), 7u);
        forget_covers(native);
        s.weighted_initial_score = true;
        GradientBoostingModel g = make_boosting(s);
        g.fit(d.X(), d.Y(), &weights);
        EXPECT_EQ(blob_version(save_state(g)), 7u);
        forget_covers(g);
        // Shows that the setting reached the fit: both models saw the same data and weights and
        // differ in this setting alone.
        EXPECT_NE(g.init_scores, native.init_scores);
        // Without the setting the version depends on the binning, 3 for exact and 4 for 32 bins.
        // With it, both passes of the loop give 5 below.
        EXPECT_EQ(blob_version(save_state(native)), max_bins ? 4u : 3u);

        const StateBytes blob = save_state(g);
        EXPECT_EQ(state_version(g), 5u);
        EXPECT_EQ(blob_version(blob), 5u);
        EXPECT_EQ(blob.size(), state_size(g));
        const GradientBoostingModel loaded = load_boosting_state(blob);
        EXPECT_TRUE(loaded.params.weighted_initial_score);
        expect_same_model(g, loaded);
        expect_same_predictions(g, loaded, d);
        EXPECT_EQ(save_state(loaded), blob);
    }
}

TEST(StateBinned, UnfittedModelsSaveTheirMaxBins) {
    // Nothing is fitted in this test, so the settings alone must raise the version. The values 255
    // and 2 are the two ends of the allowed range, and 64 lies between them.
    QMVModel tree("regression", "mse", 3, 2, 1, 0.0);
    tree.params.max_bins = 255;
    const StateBytes blob = save_state(tree);
    EXPECT_EQ(blob_version(blob), 4u);
    EXPECT_EQ(load_tree_state(blob).params.max_bins, 255);

    ForestSettings fs;
    fs.max_bins = 2;
    const RandomForestModel f = make_forest(fs);
    EXPECT_EQ(blob_version(save_state(f)), 4u);
    EXPECT_EQ(load_forest_state(save_state(f)).params.tree.max_bins, 2);

    BoostingSettings bs;
    bs.max_bins = 64;
    const GradientBoostingModel g = make_boosting(bs);
    EXPECT_EQ(blob_version(save_state(g)), 4u);
    EXPECT_EQ(load_boosting_state(save_state(g)).params.tree.max_bins, 64);
}

// Exact models whose trees do not know their covers keep version 3 (the
// bytes of the older golden blobs and of the tests above).
TEST(StateBinned, ExactModelsStillSaveAsVersion3) {
    // Three classes for the tree and the forest: a regression one would have split means to store,
    // which need a later version than 3. The boosting model is a regression and still takes
    // version 3.
    const Data d = banded_data(80, 4, 3);
    const QMVModel tree = without_covers(fitted_tree(true, "gini", 3, d));
    EXPECT_EQ(state_version(tree), 3u);
    EXPECT_EQ(blob_version(save_state(tree)), 3u);
    const RandomForestModel f = without_covers(fitted_forest(true, true, d, 3, 3));
    EXPECT_EQ(blob_version(save_state(f)), 3u);
    EXPECT_EQ(blob_version(save_state(make_forest(ForestSettings{}))), 3u);
    const GradientBoostingModel g = without_covers(fitted_boosting(BoostingSettings{}, banded_data(80, 4, 0)));
    EXPECT_EQ(blob_version(save_state(g)), 3u);
    EXPECT_EQ(blob_version(save_state(make_boosting(BoostingSettings{}))), 3u);
}

// A version 4 blob is its model's version 3 blob with max_bins after each
// tree settings: the same model with max_bins set to 0 saves as version 3
// and takes 4 bytes less per settings; for a tree, the bytes are those of
// the version 4 blob without that field.
TEST(StateBinned, Version4IsVersion3WithMaxBinsInEachTreeSettings) {
    const Data d = banded_data(120, 4, 3);
    const StateBytes v4 = save_state(without_covers(fitted_tree(true, "entropy", 4, d, 32)));
    // The tree is loaded from the version 4 blob rather than fitted again without bins, since an
    // exact fit could choose other splits. This way the two blobs describe the same nodes and
    // differ in max_bins only.
    QMVModel tree = load_tree_state(v4);
    tree.params.max_bins = 0;
    const StateBytes v3 = save_state(tree);
    ASSERT_EQ(blob_version(v3), 3u);
    StateBytes stripped = v4;
    stripped.erase(stripped.begin() + kMaxBinsAt, stripped.begin() + kMaxBinsAt + 4);
    // The comparison starts after the header, because version, payload length and checksum are
    // bound to differ between the two blobs.
    EXPECT_EQ(StateBytes(stripped.begin() + kStateHeaderSize, stripped.end()),
              StateBytes(v3.begin() + kStateHeaderSize, v3.end()));

    RandomForestModel f = load_forest_state(save_state(without_covers(fitted_forest(true, false, d, 3, 3, 32))));
    const StateBytes forest_v4 = save_state(f);
    f.params.tree.max_bins = 0;
    // The trees' settings have to change along with the forest's: a single tree still binned would
    // keep the blob at version 4, and the load would refuse the disagreement.
    for (QMVModel& t : *f.tree_generation) t.params.max_bins = 0;
    const StateBytes forest_v3 = save_state(f);
    EXPECT_EQ(blob_version(forest_v3), 3u);
    // One field for the forest's settings and one for each tree's: with three trees that is 4 * (1
    // + 3) = 16 bytes.
    EXPECT_EQ(forest_v4.size(), forest_v3.size() + 4 * (1 + f.trees().size()));

    BoostingSettings bs;
    bs.max_bins = 32;
    GradientBoostingModel g =
        load_boosting_state(save_state(without_covers(fitted_boosting(bs, banded_data(100, 4, 0)))));
    const StateBytes boosting_v4 = save_state(g);
    g.params.tree.max_bins = 0;
    for (QMVModel& t : g.trees) t.params.max_bins = 0;
    const StateBytes boosting_v3 = save_state(g);
    EXPECT_EQ(blob_version(boosting_v3), 3u);
    EXPECT_EQ(boosting_v4.size(), boosting_v3.size() + 4 * (1 + g.trees.size()));
}

// A binned tree in an ensemble whose own settings are exact still needs
// version 4 to be written whole (its load then refuses the disagreement,
// as for any other setting).
TEST(StateBinned, AnyBinnedMemberTreeMakesTheBlobVersion4) {
    const Data d = banded_data(60, 3, 2);
    RandomForestModel f = without_covers(fitted_forest(true, false, d, 2, 2));
    ASSERT_EQ(state_version(f), 3u);
    // The last tree is the one changed, so a version chosen from the forest's settings or from its
    // first tree alone would come out as 3.
    f.tree_generation->back().params.max_bins = 16;
    EXPECT_EQ(state_version(f), 4u);
    // Saving does not throw here: the writer stores the trees' settings as they are, and the
    // comparison with the forest's is left to the loader.
    const StateBytes blob = save_state(f);
    EXPECT_EQ(blob.size(), state_size(f));
    EXPECT_EQ(blob_version(blob), 4u);
    try {
        load_forest_state(blob);
        ADD_FAILURE() << "a forest whose trees' settings differ from its own was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "invalid model state: a tree's settings differ from the forest's");
    }
}

// max_bins is 0 or from 2 to 255; anything else is a corrupted blob.
TEST(StateBinned, OutOfRangeMaxBinsIsRefused) {
    const Data d = banded_data(60, 3, 0);
    BoostingSettings bs;
    bs.max_bins = 32;
    bs.n_estimators = 2;
    const StateBytes blobs[] = {save_state(fitted_tree(false, "mse", 3, d, 32)),
                                save_state(fitted_forest(false, false, d, 2, 2, 32)),
                                save_state(fitted_boosting(bs, d))};
    // In the same order as the blobs above, since the loop pairs them by index. The return values
    // are dropped, as only the refusal matters.
    const std::function<void(const StateBytes&)> loads[] = {
        [](const StateBytes& b) { load_tree_state(b); },
        [](const StateBytes& b) { load_forest_state(b); },
        [](const StateBytes& b) { load_boosting_state(b); }};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("kind " + std::to_string(k + 1));
        ASSERT_EQ(blob_version(blobs[k]), 7u);  // the trees' covers came with 7
        // The value 1 lies in the gap between 0 and 2, and -1 and 256 lie just outside the two
        // ends. The extremes of the type would show a check that narrows or shifts the value
        // before comparing it.
        for (const std::int32_t bad : {1, -1, 256, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()}) {
            StateBytes blob = blobs[k];
            put_i32(blob, kMaxBinsAt, bad);
            // Without a new checksum the blob would be refused as corrupted, and the message
            // compared below would be a different one.
            reseal_state(blob);
            try {
                loads[k](blob);
                ADD_FAILURE() << "max_bins " << bad << " was accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), "invalid model state: max_bins is out of range (" +
                                                     std::to_string(bad) + "; 0 or 2 to 255)");
            }
        }
    }
    // A standalone tree takes any value in range.
    for (const std::int32_t good : {0, 2, 255}) {
        // This works for a tree on its own because nothing else in the blob repeats the setting.
        // In an ensemble the same patch would set its settings against those of its trees.
        StateBytes blob = blobs[0];
        put_i32(blob, kMaxBinsAt, good);
        reseal_state(blob);
        EXPECT_EQ(load_tree_state(blob).params.max_bins, good);
    }
    // So is an ensemble's tree's field checked, before it is compared with
    // the ensemble's: the forest's first tree settings follow its column list.
    const RandomForestModel f = load_forest_state(blobs[1]);
    StateBytes blob = blobs[1];
    const std::size_t list_at = first_column_list_at(blob, f);
    // Skips the list's 8-byte length, its 4-byte column numbers and the 32 bytes of tree settings
    // that come before max_bins. For a list of two columns that is 8 + 8 + 32 = 48 bytes past the
    // start of the list.
    put_i32(blob, list_at + 8 + 4 * f.feature_subsets_[0].size() + 32, 300);
    reseal_state(blob);
    try {
        load_forest_state(blob);
        ADD_FAILURE() << "a tree's max_bins 300 was accepted";
    } catch (const std::invalid_argument& e) {
        // The value also differs from the forest's 32, so the message decides which check came
        // first: a range error here means that the field was checked as it was read.
        EXPECT_EQ(std::string(e.what()), "invalid model state: max_bins is out of range (300; 0 or 2 to 255)");
    }
}

// --------------------------------------------------------- caller buffers

// A buffer of any other size than state_size is refused as an argument
// before a byte of it is written.
template <class Model> void expect_buffer_size_checked(const Model& m) {
    const std::size_t size = state_size(m);
    // The sizes are those where a check could slip: nothing at all, one byte short of a header, a
    // header without payload, and one byte either side of the right size.
    for (const std::size_t n : {std::size_t{0}, kStateHeaderSize - 1, kStateHeaderSize, size - 1, size + 1}) {
        // The fill makes writes visible: a header begun before the size check would leave other
        // bytes behind, and the comparison after the call would fail.
        std::vector<std::uint8_t> buffer(n, 0xAB);
        try {
            write_state(m, buffer);
            ADD_FAILURE() << "a buffer of " << n << " bytes for " << size << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("output buffer"), std::string::npos) << e.what();
        }
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(n, 0xAB)) << "a buffer of " << n << " bytes was written";
    }
    std::vector<std::uint8_t> exact(size);
    write_state(m, exact);
    // With the right size the caller's buffer has to hold the very bytes that save_state returns,
    // so the two ways of saving stay interchangeable.
    EXPECT_EQ(exact, save_state(m));
}

// ------------------------------------------------- learned missing values

// The fixture's data with NaN in column 0 wherever the target is low, so
// that the splits on it learn to send NaN left.
Data with_missing_low_targets(int n_classes) {
    // Rows are stored one after another, so x[r * cols] is column 0 of row r: with 4 columns, row
    // 3 is changed at index 12. At most every third row loses its value, which leaves numbers in
    // column 0 to split on.
    Data d = banded_data(400, 4, n_classes, 17);
    for (std::uint64_t r = 0; r < d.rows; ++r)
        if (r % 3 == 0 && d.y[r] <= 1.0) d.x[r * d.cols] = std::nan("");
    return d;
}

// Walks with its own stack and stops at the first node that sends NaN left. The tree has to be
// fitted, as the root is read without a test for null. Children come in pairs, so testing the left
// one is enough.
bool any_nan_left(const QMVModel& tree) {
    std::vector<const Node*> stack{tree.root.get()};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (n->missing_left) return true;
        if (n->left) stack.insert(stack.end(), {n->left.get(), n->right.get()});
    }
    return false;
}

template <class Model> void expect_round_trip(const Model& model, const Data& d) {
    const StateBytes blob = save_state(model);
    EXPECT_EQ(blob.size(), state_size(model));
    // The branches return different types, so the choice has to be made at compile time: if
    // constexpr drops the other returns, and the lambda's return type follows from the one that is
    // left. Calling it on the spot lets `loaded` be initialised directly.
    Model loaded = [&] {
        if constexpr (std::is_same_v<Model, QMVModel>)
            return load_tree_state(blob);
        else if constexpr (std::is_same_v<Model, RandomForestModel>)
            return load_forest_state(blob);
        else
            return load_boosting_state(blob);
    }();
    expect_same_model(model, loaded);
    expect_same_predictions(model, loaded, d);
    EXPECT_EQ(save_state(loaded), blob);
}

// Also the weighted importances the estimators' fits measure.
TEST(StateMissing, LearnedSidesAndImportancesSurviveSaveAndLoad) {
    const Data classes = with_missing_low_targets(3), numbers = with_missing_low_targets(0);

    QMVModel tree(TreeParams{Task::classification, Criterion::gini, 4, 2, 1, 0.0, Missing::learned});
    // This has to be set before fit, which is where the weighted importances are measured. The
    // size check after the fit makes sure there is something to lose in the round trip.
    tree.weigh_importances = true;
    tree.fit(classes.X(), classes.Y(), nullptr);
    // If no split had learned to send NaN left, the flags would be false throughout, and a blob
    // without them would still pass the round trip.
    EXPECT_TRUE(any_nan_left(tree));
    ASSERT_EQ(tree.weighted_importances_.size(), classes.cols);
    expect_round_trip(tree, classes);

    ForestParams fp;
    fp.tree = TreeParams{Task::regression, Criterion::mse, 4, 2, 1, 0.0, Missing::learned};
    fp.n_estimators = 4;
    fp.random_state = 3;
    RandomForestModel forest(fp);
    forest.weigh_importances = true;
    forest.fit(numbers.X(), numbers.Y(), nullptr);
    // Measured against the tree's own n_features and not numbers.cols, since a forest's trees have
    // column lists of their own and number their columns within them.
    ASSERT_EQ(forest.trees()[0].weighted_importances_.size(), forest.trees()[0].n_features);
    EXPECT_TRUE(any_nan_left(forest.trees()[0]));
    expect_round_trip(forest, numbers);
    EXPECT_EQ(load_forest_state(save_state(forest)).params.tree.missing, Missing::learned);

    GradientBoostingModel boosting = make_boosting(BoostingSettings{});
    boosting.params.tree.missing = Missing::learned;
    boosting.weigh_importances = true;
    boosting.fit(numbers.X(), numbers.Y(), nullptr);
    ASSERT_EQ(boosting.trees[0].weighted_importances_.size(), numbers.cols);
    expect_round_trip(boosting, numbers);
    EXPECT_EQ(load_boosting_state(save_state(boosting)).params.tree.missing, Missing::learned);
}

// The flag is set by hand on a tree whose settings do not learn missing sides. Saving must refuse
// it: dropping it silently would give a loaded tree that sends NaN the other way.
TEST(StateMissing, RefusesANanLeftSplitInATreeThatDoesNotLearnIt) {
    const Data d = with_missing_low_targets(3);
    QMVModel tree = fitted_tree(true, "gini", 3, d);
    // The flag has to land on a node that splits, or the refusal could be about a leaf carrying
    // it.
    ASSERT_TRUE(tree.root->left);
    tree.root->missing_left = true;
    EXPECT_THROW(save_state(tree), std::invalid_argument);
}

TEST(StateBuffer, WriteStateRefusesABufferOfTheWrongSize) {
    const Data d = banded_data(60, 3, 2);
    expect_buffer_size_checked(fitted_tree(true, "gini", 3, d));
    // An unfitted tree is included because its payload is the shortest, close to the header sizes
    // tried by the helper.
    expect_buffer_size_checked(QMVModel("regression", "mse", 2, 2, 1, 0.0));
    expect_buffer_size_checked(fitted_forest(true, true, d, 3));
    BoostingSettings s;
    s.n_estimators = 3;
    expect_buffer_size_checked(fitted_boosting(s, banded_data(60, 3, 0)));
}

// ------------------------------------------------------------------ header

TEST(StateHeader, ChecksumIsXxh64WithSeedZero) {
    auto sum = [](const std::string& s) {
        return state_checksum(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    // Known answers tie the function to this one algorithm. The loops below would pass with many
    // another hash, yet blobs saved elsewhere would then fail their checksum.
    EXPECT_EQ(sum(""), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(sum("a"), 0xD24EC4F1A98C6E5BULL);
    EXPECT_EQ(sum("abc"), 0x44BC2CF5AD770999ULL);
    // Every input length up to past two stripes, and one flipped bit at each
    // position, changes the sum.
    std::string text(70, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // XXH64 takes its input in stripes of 32 bytes and then finishes the rest in steps of 8, 4 and
    // 1. Lengths 1 to 70 reach each of these paths, with none, one or two stripes before the tail:
    // 70 is two stripes and 6 bytes.
    for (std::size_t n = 1; n <= text.size(); ++n) {
        const std::string prefix = text.substr(0, n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string flipped = prefix;
            // Flips one bit of one byte, so a byte that the hash skipped at this length would
            // leave the sum unchanged.
            flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
            EXPECT_NE(sum(flipped), sum(prefix)) << "length " << n << ", byte " << i;
        }
    }
}

// Tries all six pairs of a loader and a wrong kind. The blobs are sound and sealed, so the kind
// field alone can give them away; reading one kind's payload by another's layout would turn
// unrelated bytes into counts.
TEST(StateHeader, EachLoaderRefusesTheOtherKinds) {
    const Data d = banded_data(50, 3, 2);
    const StateBytes tree = save_state(fitted_tree(true, "gini", 2, d));
    const StateBytes forest = save_state(fitted_forest(true, true, d, 2));
    BoostingSettings s;
    s.task = "classification";
    s.loss = "log_loss";
    const StateBytes boosting = save_state(fitted_boosting(s, d));
    EXPECT_EQ(state_kind(forest), ModelKind::forest);
    EXPECT_THROW(load_forest_state(tree), std::invalid_argument);
    EXPECT_THROW(load_boosting_state(tree), std::invalid_argument);
    EXPECT_THROW(load_tree_state(forest), std::invalid_argument);
    EXPECT_THROW(load_boosting_state(forest), std::invalid_argument);
    EXPECT_THROW(load_tree_state(boosting), std::invalid_argument);
    EXPECT_THROW(load_forest_state(boosting), std::invalid_argument);
    try {
        load_tree_state(forest);
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The message names both the kind found and the kind wanted, which the exception type
        // checked above does not show.
        EXPECT_EQ(std::string(e.what()), "invalid model state: the blob holds a random forest, not a tree");
    }
}

TEST(StateHeader, RefusesWrongMagicVersionKindLengthAndChecksum) {
    const Data d = banded_data(40, 3, 0);
    const StateBytes good = save_state(fitted_tree(false, "mse", 2, d));
    struct Edit {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        const char* message;
    };
    // Each entry overwrites one byte: offsets 8, 12, 16 and 24 are the lowest bytes of version,
    // kind, length and checksum, and 40 lies in the payload. Version 8 is the first one past the
    // supported range, so a build that reads more versions has to raise it and both version
    // messages.
    const Edit edits[] = {
        {"magic", 1, 'X', "the blob is not a saved model"},
        {"version", 8, 8, "format version 8 is not supported (this build reads versions 1 to 7)"},
        {"version_zero", 8, 0, "format version 0 is not supported (this build reads versions 1 to 7)"},
        {"kind", 12, 9, "unknown model kind 9"},
        {"length", 16, static_cast<std::uint8_t>(good[16] + 1), "the blob is truncated"},
        {"checksum", 24, static_cast<std::uint8_t>(good[24] ^ 1), "the checksum does not match; the blob is corrupted"},
        {"payload", 40, static_cast<std::uint8_t>(good[40] ^ 0x80), "the checksum does not match; the blob is corrupted"},
    };
    for (const Edit& e : edits) {
        StateBytes blob = good;
        // The blob is deliberately not resealed. The exact messages show that magic, version, kind
        // and length are each reported as such and not as a checksum failure.
        blob[e.offset] = e.value;
        try {
            load_tree_state(blob);
            ADD_FAILURE() << e.what << " edit was accepted";
        } catch (const std::invalid_argument& ex) {
            EXPECT_EQ(std::string(ex.what()), std::string("invalid model state: ") + e.message) << e.what;
        }
    }
    // The stored length still gives the old size here, so the extra byte already contradicts the
    // header.
    StateBytes longer = good;
    longer.push_back(0);
    EXPECT_THROW(load_tree_state(longer), std::invalid_argument);
    reseal_state(longer);  // the length now covers the extra byte: the payload check refuses it
    try {
        load_tree_state(longer);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "invalid model state: the payload has trailing bytes");
    }
    // One byte short of the end of the checksum field, which starts at 24 and takes 8 bytes: the
    // loader must check the size before it reads the header's fields.
    EXPECT_THROW(load_tree_state(StateBytes(good.begin(), good.begin() + 31)), std::invalid_argument);
    EXPECT_THROW(state_kind(StateBytes{}), std::invalid_argument);
}

// ----------------------------------------- payload invariants, one at a time
// Each edit breaks one invariant of a fitted model in memory; the blob is
// then well formed and correctly sealed, and only the payload checks stand
// between it and a model that could read out of bounds or mislead.

Node& first_internal(QMVModel& m) {
    // The root serves as the split node to damage. The expectation reports a fit that gave no
    // split, in which case the edits would break something other than what their names say.
    Node* n = m.root.get();
    EXPECT_TRUE(n && n->left);
    return *n;
}

Node& first_leaf(QMVModel& m) {
    // Follows the left children down to the leftmost leaf, so edits made through it touch a node
    // with class counts and, where kept, rows.
    Node* n = m.root.get();
    while (n->left) n = n->left.get();
    return *n;
}

// Where a broken invariant is caught: fields that the format derives
// instead of storing (a node's split feature, its flags, the lengths of its
// class counts, the depth keys) cannot be saved wrong, so saving refuses
// them; whatever is stored is checked by the loader.
enum class RefusedBy {
    loading,
    saving
};

struct TreeEdit {
    const char* name;
    std::function<void(QMVModel&)> edit;
    // Loading is the default, so the table marks only those edits that break a derived field.
    RefusedBy refused_by = RefusedBy::loading;
};

class TreeInvariant : public ::testing::TestWithParam<TreeEdit> {};

TEST_P(TreeInvariant, IsChecked) {
    const Data d = banded_data(100, 4, 3);
    QMVModel tree = fitted_tree(true, "gini", 4, d);
    // The untouched tree has to pass first. Otherwise a refusal after the edit could have a cause
    // of its own and the case would prove nothing.
    ASSERT_NO_THROW(load_tree_state(save_state(tree)));
    GetParam().edit(tree);
    // For these edits there is no blob to load, so the test ends with the refusal. For the others
    // save_state runs outside any expectation: if it threw, the case would fail, which keeps the
    // two groups apart.
    if (GetParam().refused_by == RefusedBy::saving) {
        EXPECT_THROW(save_state(tree), std::invalid_argument);
        return;
    }
    const StateBytes blob = save_state(tree);
    EXPECT_THROW(load_tree_state(blob), std::invalid_argument);
}

// clang-format off: a table laid out by hand
INSTANTIATE_TEST_SUITE_P(
    Edits, TreeInvariant,
    ::testing::Values(
        TreeEdit{"feature_beyond_columns", [](QMVModel& m) { first_internal(m).split_feature = 4; }, RefusedBy::saving},
        TreeEdit{"negative_feature", [](QMVModel& m) { first_internal(m).split_feature = -1; }, RefusedBy::saving},
        TreeEdit{"feature_not_the_depths", [](QMVModel& m) {
                     Node& n = first_internal(m);
                     // The remainder keeps the number within the four columns (3 becomes 0), so
                     // the feature is valid in itself and wrong only because it is not the one
                     // recorded for its depth.
                     n.split_feature = (n.split_feature + 1) % 4;
                 }, RefusedBy::saving},
        TreeEdit{"leaf_with_feature", [](QMVModel& m) { first_leaf(m).split_feature = 0; }, RefusedBy::saving},
        TreeEdit{"row_beyond_training_rows", [](QMVModel& m) { first_leaf(m).indices.back() = 100; }},
        TreeEdit{"rows_not_a_partition", [](QMVModel& m) {
                     Node& n = first_internal(m);
                     // Puts a row of the right child into the left one as well, so the children's
                     // lists together are longer than their parent's.
                     n.left->indices.push_back(n.right->indices.front());
                 }},
        TreeEdit{"rows_out_of_order", [](QMVModel& m) {
                     auto& rows = first_internal(m).left->indices;
                     // The same rows stay in the node and only their order changes, so a check of
                     // counts or sums would not notice.
                     std::swap(rows.front(), rows.back());
                 }},
        TreeEdit{"root_not_all_rows", [](QMVModel& m) { m.root->indices[3] = 2; }},
        TreeEdit{"too_few_class_counts", [](QMVModel& m) { first_leaf(m).class_counts.pop_back(); }, RefusedBy::saving},
        TreeEdit{"internal_class_counts", [](QMVModel& m) { first_internal(m).class_counts = {1.0, 2.0, 3.0}; }, RefusedBy::saving},
        TreeEdit{"split_flag", [](QMVModel& m) { first_internal(m).has_split = false; }, RefusedBy::saving},
        TreeEdit{"terminal_flag", [](QMVModel& m) { first_leaf(m).is_terminal = false; }, RefusedBy::saving},
        TreeEdit{"classes_unsorted", [](QMVModel& m) { std::swap(m.classes_[0], m.classes_[1]); }},
        TreeEdit{"classes_nan", [](QMVModel& m) { m.classes_[2] = std::nan(""); }},
        TreeEdit{"regression_with_classes", [](QMVModel& m) {
                     // The classes and the leaves' class counts stay behind in what now claims to
                     // be a regression tree.
                     m.params.task = Task::regression;
                 }, RefusedBy::saving},
        TreeEdit{"depth_gap", [](QMVModel& m) {
                     const auto f = m.depth_features_.rbegin()->second;
                     const auto imp = m.depth_improvements_.rbegin()->second;
                     // The fit stops at depth 4, so key 40 leaves a gap in the depths. As the keys
                     // are not stored, the entry would come back under another depth. Both maps
                     // get it, so that they still agree with each other.
                     m.depth_features_[40] = f;
                     m.depth_improvements_[40] = imp;
                 }, RefusedBy::saving},
        TreeEdit{"depth_feature_beyond_columns", [](QMVModel& m) { m.depth_features_.rbegin()->second = 9; }, RefusedBy::saving},
        TreeEdit{"deeper_than_max_depth", [](QMVModel& m) { m.params.max_depth = 1; }},
        TreeEdit{"missing_depth_of_a_split", [](QMVModel& m) {
                     // Drops the two deepest entries from both maps, which leaves the splits at
                     // those depths without a feature to be derived from.
                     m.depth_features_.erase(std::prev(m.depth_features_.end()));
                     m.depth_improvements_.erase(std::prev(m.depth_improvements_.end()));
                     m.depth_features_.erase(std::prev(m.depth_features_.end()));
                     m.depth_improvements_.erase(std::prev(m.depth_improvements_.end()));
                 }, RefusedBy::saving},
        TreeEdit{"unfitted_with_classes", [](QMVModel& m) { m.root.reset(); }},
        TreeEdit{"criterion_out_of_range", [](QMVModel& m) { m.params.criterion = static_cast<Criterion>(4); }}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(StateForest, InvariantsOfTheEnsembleAreChecked) {
    const Data d = banded_data(80, 5, 2);
    const std::vector<std::pair<const char*, std::function<void(RandomForestModel&)>>> edits = {
        {"column_beyond_training", [](RandomForestModel& f) { f.feature_subsets_[0].back() = 5; }},
        {"columns_unsorted", [](RandomForestModel& f) {
             // The list holds the same columns as before, so only the rule that they ascend is
             // broken.
             std::swap(f.feature_subsets_[1].front(), f.feature_subsets_[1].back());
         }},
        {"column_list_length", [](RandomForestModel& f) { f.feature_subsets_[2].pop_back(); }},
        {"tree_settings", [](RandomForestModel& f) { (*f.tree_generation)[0].params.max_depth = 9; }},
        {"tree_count", [](RandomForestModel& f) { f.params.n_estimators = 4; }},
        {"importances_length", [](RandomForestModel& f) { f.feature_importances_.push_back(0.0); }},
        {"max_features_kind", [](RandomForestModel& f) { f.params.max_features.kind = 5; }},
        {"classes_of_regression", [](RandomForestModel& f) {
             // The trees' task changes with the forest's, so that the comparison of their settings
             // is not what refuses the blob; the class list is left over.
             f.params.tree.task = Task::regression;
             for (QMVModel& t : *f.tree_generation) t.params.task = Task::regression;
         }},
        {"rows_beyond_32_bits", [](RandomForestModel& f) { f.n_samples = 1ULL << 33; }},
    };
    for (const auto& [name, edit] : edits) {
        // A fresh forest for every edit, so that no case is refused on account of an earlier one's
        // damage.
        RandomForestModel f = fitted_forest(true, true, d, 5);
        edit(f);
        // Saving and loading share one expectation, so either may refuse the edit; unlike the tree
        // table, this one does not record which.
        EXPECT_THROW(load_forest_state(save_state(f)), std::invalid_argument) << name;
    }
}

TEST(StateBoosting, InvariantsOfTheStagesAreChecked) {
    const Data d = banded_data(90, 4, 3);
    // Three classes with log loss give several trees per stage and several initial scores, so that
    // the counts can be wrong independently of each other.
    BoostingSettings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.max_features = MaxFeaturesSpec::from_int(3);
    const std::vector<std::pair<const char*, std::function<void(GradientBoostingModel&)>>> edits = {
        {"trees_per_stage", [](GradientBoostingModel& g) { g.trees_per_stage = 2; }},
        {"trees_per_stage_zero", [](GradientBoostingModel& g) { g.trees_per_stage = 0; }},
        {"stage_count", [](GradientBoostingModel& g) { g.n_estimators_fitted_ += 1; }},
        {"missing_tree", [](GradientBoostingModel& g) {
             // The column list goes with its tree, so the two lists stay equally long and what is
             // wrong is that the last stage lacks a tree.
             g.trees.pop_back();
             g.feature_subsets_.pop_back();
         }},
        {"init_scores", [](GradientBoostingModel& g) { g.init_scores.pop_back(); }},
        {"train_scores", [](GradientBoostingModel& g) { g.train_score_.push_back(1.0); }},
        {"more_stages_than_allowed", [](GradientBoostingModel& g) { g.params.n_estimators = 2; }},
        {"stage_tree_criterion", [](GradientBoostingModel& g) { g.trees[1].params.criterion = Criterion::mae; }},
        {"stage_tree_unfitted", [](GradientBoostingModel& g) {
             // Replaces a stage's tree with one that has settings but no root; a fitted ensemble
             // must not hold such a tree, since predicting would have no node to start from.
             g.trees[0] = QMVModel(TreeParams{Task::regression, Criterion::mse, 3, 2, 1, 0.0});
         }},
        {"column_beyond_training", [](GradientBoostingModel& g) { g.feature_subsets_[0].back() = 4; }},
        {"loss_out_of_range", [](GradientBoostingModel& g) { g.params.loss = static_cast<Loss>(6); }},
        {"single_class", [](GradientBoostingModel& g) { g.classes_.resize(1); }},
    };
    for (const auto& [name, edit] : edits) {
        GradientBoostingModel g = fitted_boosting(s, d);
        edit(g);
        EXPECT_THROW(load_boosting_state(save_state(g)), std::invalid_argument) << name;
    }
}

}  // namespace
}  // namespace qmv::test_data
