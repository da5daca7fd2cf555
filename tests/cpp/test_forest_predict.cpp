#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "forest/random_forest.h"
#include "model_fixtures.h"

namespace qmv {
namespace {

using test_data::Data;
using test_data::ForestSettings;
using test_data::make_forest;
using test_data::three_label_data;

// Without bootstrap and with every column, all trees are the tree that a
// single QMVModel grows on the full data, so the forest equals that tree.
TEST(ForestPredict, IdenticalTreesAverageToTheSingleTree) {
    for (bool classification : {true, false}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        const Data data = three_label_data(40, 4, classification);
        ForestSettings s;
        s.classification = classification;
        s.bootstrap = false;
        s.max_features = MaxFeaturesSpec::all();
        s.n_estimators = 4;
        RandomForestModel f = make_forest(s);
        f.fit(data.X(), data.Y(), nullptr);
        QMVModel tree(f.tree_params());
        tree.fit(data.X(), data.Y(), nullptr);

        const Data fresh = three_label_data(15, 4, classification, 3);
        const auto tp = tree.predict(fresh.X());
        const auto fp = f.predict(fresh.X());
        ASSERT_EQ(fp.size(), 15u);
        for (std::size_t j = 0; j < 15; ++j) EXPECT_NEAR(fp[j], tp[j], 1e-12) << j;
        const auto tpp = tree.predict_proba(fresh.X());
        const auto fpp = f.predict_proba(fresh.X());
        ASSERT_EQ(fpp.size(), 15u);
        for (std::size_t j = 0; j < 15; ++j) {
            ASSERT_EQ(fpp[j].size(), classification ? 3u : 0u);
            for (std::size_t k = 0; k < fpp[j].size(); ++k) EXPECT_NEAR(fpp[j][k], tpp[j][k], 1e-12);
        }
    }
}

TEST(ForestPredict, TiesGoToTheSmallerLabel) {
    // Two rows, two labels, one-leaf trees on all rows: every probability is 0.5.
    const std::vector<double> x{0.0, 1.0};
    const std::vector<double> y{5.0, 3.0};
    ForestSettings s;
    s.max_depth = 0;
    s.bootstrap = false;
    s.n_estimators = 3;
    RandomForestModel f = make_forest(s);
    f.fit(MatrixView{x.data(), 2, 1, true}, VectorView{y.data(), 2}, nullptr);
    const auto p = f.predict_proba(MatrixView{x.data(), 2, 1, true});
    EXPECT_EQ(p, (std::vector<std::vector<double>>{{0.5, 0.5}, {0.5, 0.5}}));
    EXPECT_EQ(f.predict(MatrixView{x.data(), 2, 1, true}), (std::vector<double>{3.0, 3.0}));
}

TEST(ForestPredict, ShapesOfResults) {
    const Data data = three_label_data(30, 4, false);
    ForestSettings s;
    s.classification = false;
    RandomForestModel f = make_forest(s);
    f.fit(data.X(), data.Y(), nullptr);
    // Regression probabilities: one empty list per row.
    const auto p = f.predict_proba(data.X());
    ASSERT_EQ(p.size(), 30u);
    for (const auto& row : p) EXPECT_TRUE(row.empty());
    // No rows in, nothing out.
    const MatrixView empty{data.x.data(), 0, 4, true};
    EXPECT_TRUE(f.predict(empty).empty());
    EXPECT_TRUE(f.predict_proba(empty).empty());
    // Columns beyond the training ones are ignored.
    const Data wider = three_label_data(30, 6, false);
    std::vector<double> x(30 * 6);
    for (std::size_t r = 0; r < 30; ++r)
        for (std::size_t c = 0; c < 6; ++c) x[r * 6 + c] = c < 4 ? data.x[r * 4 + c] : -7.0;
    EXPECT_EQ(f.predict(MatrixView{x.data(), 30, 6, true}), f.predict(data.X()));
}

TEST(ForestPredict, ClassificationPredictsAForestLabel) {
    Data data = three_label_data(50, 5, true);
    for (double& v : data.y) v = v * 10.0 - 4.0;  // labels -4, 6, 16
    ForestSettings s;
    RandomForestModel f = make_forest(s);
    f.fit(data.X(), data.Y(), nullptr);
    ASSERT_EQ(f.classes_, (std::vector<double>{-4.0, 6.0, 16.0}));
    const auto pred = f.predict(data.X());
    const auto proba = f.predict_proba(data.X());
    for (std::size_t j = 0; j < 50; ++j) {
        std::size_t best = 0;
        for (std::size_t k = 1; k < 3; ++k)
            if (proba[j][k] > proba[j][best]) best = k;
        EXPECT_EQ(pred[j], f.classes_[best]);
    }
}

TEST(ForestPredict, RefusesUnfittedForestAndNarrowInput) {
    ForestSettings s;
    RandomForestModel f = make_forest(s);
    const Data data = three_label_data(20, 4, true);
    EXPECT_THROW(f.predict(data.X()), std::invalid_argument);
    EXPECT_THROW(f.predict_proba(data.X()), std::invalid_argument);
    f.fit(data.X(), data.Y(), nullptr);
    const MatrixView narrow{data.x.data(), 5, 3, true};
    EXPECT_THROW(f.predict(narrow), std::invalid_argument);
    EXPECT_THROW(f.predict_proba(narrow), std::invalid_argument);
}

}  // namespace
}  // namespace qmv
