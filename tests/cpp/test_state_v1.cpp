// Blobs of format version 1, kept in tests/data/state_v1: they still load,
// and into exactly the models that a fresh fit of the same settings and data
// grows (the fits are deterministic). They were written by the version 1
// writer from the models below (save_state(v1_tree()) into tree.bin, and so
// on; the helper test that did it is in commit 737f35f), and must never be
// rewritten: they stand for blobs saved by older builds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model_fixtures.h"

namespace qmv::test_data {
namespace {

// The models behind the blobs, small and with fixed seeds.
QMVModel v1_tree() { return fitted_tree(true, "gini", 3, banded_data(40, 3, 3, 21)); }

RandomForestModel v1_forest() { return fitted_forest(true, true, banded_data(40, 4, 2, 22), 3, 3); }

BoostingSettings v1_regression_settings() {
    BoostingSettings s;
    s.loss = "huber";
    s.n_estimators = 3;
    s.subsample = 0.8;
    return s;
}

BoostingSettings v1_multiclass_settings() {
    BoostingSettings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.n_estimators = 2;
    s.max_features = MaxFeaturesSpec::from_int(2);
    return s;
}

const Data& regression_data() {
    static const Data d = banded_data(40, 3, 0, 23);
    return d;
}

const Data& multiclass_data() {
    static const Data d = banded_data(45, 3, 3, 24);
    return d;
}

GradientBoostingModel v1_regression() { return fitted_boosting(v1_regression_settings(), regression_data()); }
GradientBoostingModel v1_multiclass() { return fitted_boosting(v1_multiclass_settings(), multiclass_data()); }

QMVModel load_again(const QMVModel&, const StateBytes& b) { return load_tree_state(b); }
RandomForestModel load_again(const RandomForestModel&, const StateBytes& b) { return load_forest_state(b); }
GradientBoostingModel load_again(const GradientBoostingModel&, const StateBytes& b) { return load_boosting_state(b); }

template <class Model> void expect_loads_like(Model fresh, const Model& loaded, const Data& d, bool classifier) {
    expect_same_model(fresh, loaded);
    expect_same_doubles(fresh.predict(d.X()), loaded.predict(d.X()));
    // Saved again, it is still the same model, in the version that holds it:
    // the fresh fit's but for the covers, which the blob does not hold.
    const StateBytes again = save_state(loaded);
    forget_covers(fresh);
    EXPECT_EQ(again, save_state(fresh));
    expect_same_model(fresh, load_again(loaded, again));
    if (!classifier) return;
    const auto a = fresh.predict_proba(d.X()), b = loaded.predict_proba(d.X());
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_doubles(a[i], b[i]);
}

std::uint32_t version_of(const StateBytes& blob) {
    std::uint32_t v = 0;
    if (blob.size() >= 12) std::memcpy(&v, blob.data() + 8, 4);
    return v;
}

TEST(StateV1, TreeLoadsLikeAFreshFit) {
    const StateBytes blob = read_v1_blob("tree.bin");
    ASSERT_EQ(version_of(blob), 1u);
    EXPECT_EQ(state_kind(blob), ModelKind::tree);
    const QMVModel loaded = load_tree_state(blob);
    EXPECT_TRUE(loaded.root && loaded.root->left) << "the blob holds a tree with splits";
    EXPECT_TRUE(loaded.keep_training_rows);
    expect_loads_like(v1_tree(), loaded, banded_data(40, 3, 3, 21), true);
}

TEST(StateV1, ForestLoadsLikeAFreshFit) {
    const StateBytes blob = read_v1_blob("forest.bin");
    ASSERT_EQ(version_of(blob), 1u);
    const RandomForestModel loaded = load_forest_state(blob);
    ASSERT_EQ(loaded.trees().size(), 3u);
    EXPECT_TRUE(loaded.keep_training_rows);
    expect_loads_like(v1_forest(), loaded, banded_data(40, 4, 2, 22), true);
}

TEST(StateV1, RegressionBoostingLoadsLikeAFreshFit) {
    const StateBytes blob = read_v1_blob("boosting_regression.bin");
    ASSERT_EQ(version_of(blob), 1u);
    const GradientBoostingModel loaded = load_boosting_state(blob);
    EXPECT_EQ(loaded.n_estimators_fitted_, 3u);
    expect_loads_like(v1_regression(), loaded, regression_data(), false);
}

TEST(StateV1, MulticlassBoostingLoadsLikeAFreshFit) {
    const StateBytes blob = read_v1_blob("boosting_multiclass.bin");
    ASSERT_EQ(version_of(blob), 1u);
    const GradientBoostingModel loaded = load_boosting_state(blob);
    EXPECT_EQ(loaded.trees_per_stage, 3u);
    EXPECT_EQ(loaded.trees.size(), 6u);
    expect_loads_like(v1_multiclass(), loaded, multiclass_data(), true);
}

}  // namespace
}  // namespace qmv::test_data
