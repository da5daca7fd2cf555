#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "predict/block_predict.h"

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

// ---- The forest's own predictions against their definition ----

// The forest's outputs by definition: per row, every tree's leaf in tree
// order, added from 0.0 and divided by the tree count; in classification
// each leaf's class weights as shares of their sum land on the forest's
// label equal to the tree's, and the label is the first largest mean.
struct ForestOutputs {
    std::vector<double> labels, proba;
};

ForestOutputs forest_by_definition(const RandomForestModel& f, const std::vector<double>& x, std::uint64_t rows,
                                   std::uint64_t cols) {
    const std::size_t K = f.classes_.size();
    const double T = static_cast<double>(f.trees().size());
    ForestOutputs out;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const double* row = x.data() + r * cols;
        std::vector<double> mean(K, 0.0);
        double sum = 0.0;
        for (std::size_t i = 0; i < f.trees().size(); ++i) {
            const QMVModel& tree = f.trees()[i];
            const Node& leaf = test_data::leaf_by_definition(tree, f.feature_subsets_[i], row);
            sum += leaf.value;
            double weight = 0.0;
            for (double c : leaf.class_counts) weight += c;
            if (!(weight > 0.0)) continue;
            for (std::size_t q = 0; q < tree.classes_.size() && q < leaf.class_counts.size(); ++q)
                for (std::size_t k = 0; k < K; ++k)
                    if (f.classes_[k] == tree.classes_[q]) mean[k] += leaf.class_counts[q] / weight;
        }
        if (K == 0) {
            out.labels.push_back(sum / T);
            continue;
        }
        std::size_t best = 0;
        for (std::size_t k = 0; k < K; ++k) {
            mean[k] /= T;
            if (mean[k] > mean[best]) best = k;
        }
        out.labels.push_back(f.classes_[best]);
        out.proba.insert(out.proba.end(), mean.begin(), mean.end());
    }
    return out;
}

std::vector<double> flat_rows(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Trees on their own column lists (some lacking a class), splits that send
// NaN left, rows with NaN and infinities over several blocks, and columns
// beyond the training ones: predict and predict_proba equal the forest's
// definition and the block predictions on threads bit for bit, with the
// compiled form and without it.
TEST(ForestPredict, EqualsTheDefinitionAndTheBlockPredictionsBitForBit) {
    for (bool classification : {true, false}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        std::mt19937_64 rng(23);
        const Data train = test_data::make_data({3000, 6, classification, test_data::Weights::none, 9, 0.1}, rng);
        ForestParams p;
        p.tree = classification ? TreeParams{Task::classification, Criterion::entropy, 6, 2, 1, 0.0}
                                : TreeParams{Task::regression, Criterion::mse, 6, 2, 1, 0.0};
        p.tree.missing = Missing::learned;
        p.n_estimators = 7;
        p.max_features = MaxFeaturesSpec::from_float(0.5);
        p.max_samples = 0.02;
        p.random_state = 9;
        p.n_jobs = 2;
        RandomForestModel f(p);
        f.fit(train.X(), train.Y(), nullptr);
        ASSERT_NE(f.compiled, nullptr);
        // What the fixture is for: columns mapped per tree, NaN sent left,
        // a tree without every class.
        bool mapped = false, nan_left = false, fewer_classes = false;
        for (std::size_t i = 0; i < f.trees().size(); ++i) {
            mapped = mapped || f.feature_subsets_[i].size() < train.cols;
            fewer_classes = fewer_classes || f.trees()[i].n_classes() < f.n_classes();
            std::vector<const Node*> stack{f.trees()[i].root.get()};
            while (!stack.empty()) {
                const Node* n = stack.back();
                stack.pop_back();
                nan_left = nan_left || n->missing_left;
                if (n->left) stack.insert(stack.end(), {n->left.get(), n->right.get()});
            }
        }
        EXPECT_TRUE(mapped);
        EXPECT_TRUE(nan_left);
        EXPECT_EQ(fewer_classes, classification);

        // Two columns more than the training matrix, which no tree reads.
        const std::uint64_t cols = train.cols + 2;
        const Data fresh = test_data::make_data({2500, cols, classification, test_data::Weights::none, 9, 0.1}, rng);
        const MatrixView X = fresh.X();
        const ForestOutputs want = forest_by_definition(f, fresh.x, fresh.rows, cols);
        const std::size_t K = f.n_classes();
        for (bool compiled : {true, false}) {
            SCOPED_TRACE(compiled ? "compiled" : "nodes");
            if (!compiled) f.compiled.reset();
            test_data::expect_same_doubles(want.labels, f.predict(X));
            const auto proba = f.predict_proba(X);
            ASSERT_EQ(proba.size(), fresh.rows);
            for (const auto& row : proba) ASSERT_EQ(row.size(), K);
            test_data::expect_same_doubles(want.proba, flat_rows(proba));
            for (std::int32_t jobs : {1, 3}) {
                std::vector<double> labels(fresh.rows), rows(fresh.rows * K);
                predict_into(f, X, jobs, labels.data());
                test_data::expect_same_doubles(want.labels, labels);
                if (!classification) continue;
                predict_proba_into(f, X, jobs, rows.data());
                test_data::expect_same_doubles(want.proba, rows);
            }
        }
    }
}

}  // namespace
}  // namespace qmv
