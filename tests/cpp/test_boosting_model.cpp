// A boosting model's fit and predictions: initial scores, stages and
// classes, regularised outputs, importances, threads, moves and the inputs
// it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "data/sampling.h"
#include "model_fixtures.h"
#include "predict/block_predict.h"
#include "test_data.h"

namespace qmv {
namespace {

using Settings = test_data::PlainBoostingSettings;

using test_data::column_data;
using test_data::Data;
using test_data::iota;
using test_data::kNaN;
using test_data::mean_squared;
using test_data::tens_label_data;

// ---- Fits ----

TEST(BoostingFit, SingleLeafStagesKeepTheTrainingLossAtTheVariance) {
    // The mean is 2.5 and the residuals -1.5, -0.5, 0.5 and 1.5 sum to 0. A depth-0 tree is one
    // leaf holding that mean of 0, so no stage moves a score and the loss stays at (2.25 + 0.25 +
    // 0.25 + 2.25) / 4 = 1.25.
    const Data d = column_data({1, 2, 3, 4});
    Settings s;
    s.max_depth = 0;
    s.n_estimators = 6;
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    EXPECT_EQ(m.init_scores, std::vector<double>{2.5});
    EXPECT_EQ(m.train_score_, std::vector<double>(6, 1.25));
    EXPECT_EQ(m.n_estimators_fitted_, 6u);
    EXPECT_EQ(m.trees.size(), 6u);
    // Without a single split the total gain is 0; the importances must stay 0 and not become 0 /
    // 0.
    EXPECT_EQ(m.feature_importances_, std::vector<double>{0.0});
    EXPECT_EQ(m.predict(d.X()), std::vector<double>(4, 2.5));
}

TEST(BoostingFit, NoStagesLeaveAFittedModelPredictingTheInitialScores) {
    const Data d = column_data({1, 2, 3, 10});
    Settings s;
    // Zero stages is a valid setting, and the model still counts as fitted: prediction works from
    // the initial score alone, here 16 / 4 = 4.
    s.n_estimators = 0;
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    EXPECT_TRUE(m.trees.empty());
    EXPECT_TRUE(m.train_score_.empty());
    EXPECT_EQ(m.n_estimators_fitted_, 0u);
    EXPECT_EQ(m.feature_importances_, std::vector<double>{0.0});
    EXPECT_EQ(m.predict(d.X()), std::vector<double>(4, 4.0));

    // Two classes, two thirds positive: log-odds ln 2, so the positive label
    // everywhere and probabilities [1/3, 2/3].
    Data c = column_data({5, 9, 9});
    s.task = "classification";
    s.loss = "log_loss";
    GradientBoostingModel mc = s.build();
    mc.fit(c.X(), c.Y(), nullptr);
    EXPECT_DOUBLE_EQ(mc.init_scores[0], std::log(2.0));
    // sigma(ln 2) = 2/3 reaches 0.5, so the larger label wins. Probability columns follow the
    // ascending class order, with the positive class second.
    EXPECT_EQ(mc.predict(c.X()), std::vector<double>(3, 9.0));
    const auto p = mc.predict_proba(c.X());
    ASSERT_EQ(p.size(), 3u);
    EXPECT_NEAR(p[0][0], 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(p[0][1], 2.0 / 3.0, 1e-15);
}

TEST(BoostingFit, BalancedTwoClassesSitExactlyOnTheThreshold) {
    // Equal counts: initial log-odds ln(0.5 / 0.5) = 0, sigma = 0.5, which
    // names the larger label.
    const Data d = column_data({2, 8, 8, 2});
    Settings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.n_estimators = 0;
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    ASSERT_EQ(m.init_scores, std::vector<double>{0.0});
    EXPECT_EQ(m.predict(d.X()), std::vector<double>(4, 8.0));
    for (const auto& row : m.predict_proba(d.X())) EXPECT_EQ(row, (std::vector<double>{0.5, 0.5}));
}

TEST(BoostingFit, TrainingScoreIsTheUnweightedLossOfThePredictions) {
    const Data d = tens_label_data(40, 3, 0, 11);
    std::vector<double> w(40);
    // The weights cycle through 0.5, 1.5 and 2.5, uneven enough to change the trees.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5 + static_cast<double>(i % 3);
    const VectorView wv{w.data(), w.size()};
    Settings s;
    s.n_estimators = 4;
    s.learning_rate = 0.3;
    s.reg_lambda = 0.5;
    s.reg_alpha = 0.01;
    GradientBoostingModel weighted = s.build();
    weighted.fit(d.X(), d.Y(), &wv);
    GradientBoostingModel plain = s.build();
    plain.fit(d.X(), d.Y(), nullptr);

    EXPECT_EQ(weighted.init_scores, plain.init_scores);  // weights reach the trees only
    EXPECT_NE(weighted.predict(d.X()), plain.predict(d.X()));
    // Prediction adds the trees in the fit's order, so the sums agree exactly.
    const IndexList all = iota(40);
    // The last training score is recomputed from predictions without the weights. Equality with no
    // tolerance also requires the same row order when the squared errors are added.
    EXPECT_EQ(weighted.train_score_.back(), mean_squared(d.y, weighted.predict(d.X()), all));
    EXPECT_EQ(plain.train_score_.back(), mean_squared(d.y, plain.predict(d.X()), all));
    // The strict fall at each stage is asserted for the unweighted fit only; the weighted trees
    // optimise a different sum from the one recorded here.
    for (std::size_t i = 1; i < plain.train_score_.size(); ++i)
        EXPECT_LT(plain.train_score_[i], plain.train_score_[i - 1]);
}

TEST(BoostingFit, ThreeClassesGrowOneTreePerClassPerStage) {
    const Data d = tens_label_data(30, 2, 3, 5);
    Settings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.n_estimators = 3;
    s.max_depth = 1;
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    ASSERT_EQ(m.classes_, (std::vector<double>{0.0, 10.0, 20.0}));
    EXPECT_EQ(m.trees_per_stage, 3u);
    // Trees are stored stage by stage, so 3 stages of 3 classes make 9 and the first three are the
    // class trees of stage 0.
    EXPECT_EQ(m.trees.size(), 9u);
    EXPECT_EQ(m.feature_subsets_.size(), 9u);
    EXPECT_EQ(m.init_scores, (std::vector<double>{0.0, 0.0, 0.0}));
    // With all scores 0 each class tree of the first stage fits y - 1/3.
    // Its leaves hold the mean residual of their rows, so its outputs summed
    // over all rows equal the residuals summed: (rows of the class) - n / 3.
    for (std::size_t k = 0; k < 3; ++k) {
        double members = 0.0;
        for (double y : d.y) members += y == m.classes_[k] ? 1.0 : 0.0;
        // A stage tree numbers its features by position in its own column list, so calling it
        // directly needs a matrix cut down to that list in the same order.
        const OwnedMatrix sub = select_submatrix(d.X(), nullptr, m.feature_subsets_[k]);
        double total = 0.0;
        for (double v : m.trees[k].predict(sub.view)) total += v;
        EXPECT_NEAR(total, members - 30.0 / 3.0, 1e-9) << k;
    }
    // The softmax probabilities of a row must sum to 1 up to rounding.
    for (const auto& row : m.predict_proba(d.X())) {
        double sum = 0.0;
        for (double p : row) sum += p;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }

    // A refit on two classes replaces the classes, K and every tree.
    Data two = d;
    // Labels 10 and 20 both become 1, leaving two classes, for which one tree per stage is enough:
    // 3 trees instead of 9.
    for (double& y : two.y) y = y > 5.0 ? 1.0 : 0.0;
    m.fit(two.X(), two.Y(), nullptr);
    EXPECT_EQ(m.classes_, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(m.trees_per_stage, 1u);
    EXPECT_EQ(m.trees.size(), 3u);
    EXPECT_EQ(m.init_scores.size(), 1u);
    EXPECT_EQ(m.predict_proba(two.X())[0].size(), 2u);
}

TEST(BoostingFit, SubsampleAndColumnListsPerTree) {
    const Data d = tens_label_data(10, 5, 0, 3);
    Settings s;
    s.n_estimators = 3;
    // At depth 0 the root is the only leaf and keeps all rows drawn for the tree, which makes the
    // size of its index list the size of the sample: 0.5 * 10 = 5.
    s.max_depth = 0;
    s.subsample = 0.5;
    s.max_features = MaxFeaturesSpec::from_int(2);
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        ASSERT_TRUE(m.trees[t].root);
        EXPECT_EQ(m.trees[t].root->indices.size(), 5u);
        ASSERT_EQ(m.feature_subsets_[t].size(), 2u);
        // The list is strictly ascending, so no column occurs twice, and checking the larger entry
        // is enough to bound both.
        EXPECT_LT(m.feature_subsets_[t][0], m.feature_subsets_[t][1]);
        EXPECT_LT(m.feature_subsets_[t][1], 5u);
    }
    // The draws of stage s come from stream 1000 s + 2: rows first, then columns.
    for (std::uint64_t st = 0; st < 3; ++st) {
        // The 7 has to be the seed the settings start with, as this test sets no random_state.
        // Replaying the stream pins the draws down, so changing their order or number changes
        // every fitted model.
        Engine e = make_engine(7, 1000 * st + 2);
        (void)sample_without_replacement(e, 10, 5);
        // The row draw above is discarded but has to happen: it moves the engine on to the state
        // from which the fit draws its columns.
        EXPECT_EQ(m.feature_subsets_[st], sample_without_replacement(e, 5, 2)) << st;
    }

    // Both settings are forced into range: 0.01 * 10 = 0.1 rows becomes one row, and 50 features
    // of 5 become all five in their natural order.
    s.subsample = 0.01;
    s.max_features = MaxFeaturesSpec::from_int(50);
    GradientBoostingModel one = s.build();
    one.fit(d.X(), d.Y(), nullptr);
    for (std::size_t t = 0; t < one.trees.size(); ++t) {
        EXPECT_EQ(one.trees[t].root->indices.size(), 1u);
        EXPECT_EQ(one.feature_subsets_[t], iota(5));
    }
}

TEST(BoostingFit, StoppedFitLeavesAnUnfittedModel) {
    // Stopped once its initial scores exist: none of it may stay to predict
    // with, not even those scores; a later fit works as on a new model.
    for (const int n_classes : {0, 2, 3}) {
        Settings s;
        if (n_classes > 0) {
            s.task = "classification";
            s.loss = "log_loss";
        }
        s.n_jobs = 3;
        const Data d = tens_label_data(60, 3, n_classes, 5);
        GradientBoostingModel m = s.build();
        // A complete fit first, so that there are trees, scores and classes for the stopped one to
        // clear.
        m.fit(d.X(), d.Y(), nullptr);
        ASSERT_EQ(m.n_estimators_fitted_, 5u);
        const std::vector<double> expected = m.predict(d.X());

        // The flag is raised before the call, so the fit stops at its first look at it. FitControl
        // carries only a pointer, hence the flag must live until fit returns.
        StopFlag stop{true};
        EXPECT_THROW(m.fit(d.X(), d.Y(), nullptr, FitControl{&stop}), FitStopped) << n_classes;
        EXPECT_THROW(m.predict(d.X()), std::invalid_argument) << n_classes;
        EXPECT_TRUE(m.trees.empty()) << n_classes;
        EXPECT_TRUE(m.init_scores.empty()) << n_classes;
        EXPECT_TRUE(m.classes_.empty()) << n_classes;
        EXPECT_TRUE(m.feature_importances_.empty()) << n_classes;
        EXPECT_TRUE(m.train_score_.empty()) << n_classes;
        EXPECT_EQ(m.n_estimators_fitted_, 0u) << n_classes;
        // A feature count left behind would describe a model that no longer exists, so it goes
        // back to 0 with the rest.
        EXPECT_EQ(m.n_features, 0u) << n_classes;

        m.fit(d.X(), d.Y(), nullptr);
        // Equal predictions show that the stopped fit left nothing that shifts the random draws or
        // the starting scores of the next one.
        EXPECT_EQ(m.predict(d.X()), expected) << n_classes;
    }
}

// ---- Predictions ----

TEST(BoostingPredict, SoftmaxOfThreeClassScores) {
    // A fitted three-class state with no trees: the raw scores of every row
    // are the initial scores [1, 3, 3].
    Settings s;
    s.task = "classification";
    s.loss = "log_loss";
    GradientBoostingModel m = s.build();
    // The state is set by hand, so its parts have to agree: three labels, three trees per stage,
    // three initial scores and the one feature that X supplies.
    m.classes_ = {-1.0, 4.0, 6.0};
    m.trees_per_stage = 3;
    m.init_scores = {1.0, 3.0, 3.0};
    m.n_features = 1;
    const double x[] = {0.0, 1.0};
    const MatrixView X{x, 2, 1, true};
    EXPECT_EQ(m.predict(X), (std::vector<double>{4.0, 4.0}));  // tie goes to the lower column
    // Less the maximum 3, the exponentials are e^-2, 1 and 1; multiplied by e^2 they become 1, e^2
    // and e^2 over 1 + 2 e^2.
    const double e2 = std::exp(2.0);
    const auto p = m.predict_proba(X);
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(p[0].size(), 3u);
    EXPECT_NEAR(p[0][0], 1.0 / (1.0 + 2.0 * e2), 1e-15);
    EXPECT_NEAR(p[0][1], e2 / (1.0 + 2.0 * e2), 1e-15);
    EXPECT_NEAR(p[0][2], e2 / (1.0 + 2.0 * e2), 1e-15);
    // Zero rows: empty results.
    const MatrixView empty{x, 0, 1, true};
    EXPECT_TRUE(m.predict(empty).empty());
    EXPECT_TRUE(m.predict_proba(empty).empty());
}

// ---- Regularised outputs ----

TEST(BoostingRegularize, ShrinkThenSoftThreshold) {
    // With alpha 0.5 alone each value moves 0.5 towards zero: 2.0 becomes 1.5, and -0.3 stops at 0
    // instead of changing sign.
    std::vector<double> v{2.0, -0.3, 0.0};
    regularize_outputs(v, 0.5, 0.0);
    EXPECT_EQ(v, (std::vector<double>{1.5, 0.0, 0.0}));
    // With lambda 1 alone each value is divided by 1 + 1. A NaN output stays NaN and is not turned
    // into 0.
    std::vector<double> h{2.0, -0.3, 0.0, kNaN};
    regularize_outputs(h, 0.0, 1.0);
    EXPECT_EQ(h[0], 1.0);
    EXPECT_EQ(h[1], -0.15);
    EXPECT_EQ(h[2], 0.0);
    EXPECT_TRUE(std::isnan(h[3]));
    // With both settings at 0 the values must come back unchanged to the last bit.
    std::vector<double> same{2.0, -0.3};
    regularize_outputs(same, 0.0, 0.0);
    EXPECT_EQ(same, (std::vector<double>{2.0, -0.3}));
    // A NaN setting counts as non-zero and spreads into the outputs.
    std::vector<double> n{1.0};
    regularize_outputs(n, 0.0, kNaN);
    EXPECT_TRUE(std::isnan(n[0]));
}

TEST(BoostingRegularize, AppliedAlikeInTheFitAndInPrediction) {
    // absolute_error on 1, 2, 3, 10: initial score 3, residual signs
    // -1, -1, 0, +1, a single leaf of mean -0.25.
    const Data d = column_data({1, 2, 3, 10});
    Settings s;
    s.loss = "absolute_error";
    s.max_depth = 0;
    s.n_estimators = 1;
    s.learning_rate = 1.0;
    // The leaf's -0.25 is divided by 1 + 1 to -0.125, and with a learning rate of 1 the prediction
    // is 3 - 0.125 = 2.875.
    s.reg_lambda = 1.0;
    GradientBoostingModel halved = s.build();
    halved.fit(d.X(), d.Y(), nullptr);
    EXPECT_EQ(halved.init_scores, std::vector<double>{3.0});
    EXPECT_EQ(halved.predict(d.X()), std::vector<double>(4, 2.875));
    s.reg_alpha = 0.1;
    GradientBoostingModel thresholded = s.build();
    thresholded.fit(d.X(), d.Y(), nullptr);
    // Dividing first gives 0.125 and then 0.125 - 0.1 = 0.025; thresholding first would give (0.25
    // - 0.1) / 2 = 0.075, so the order shows. The expression repeats the model's own operations
    // because the comparison is exact.
    const double expected = 3.0 + -(0.125 - 0.1);
    EXPECT_EQ(thresholded.predict(d.X()), std::vector<double>(4, expected));
    // The training loss is taken from the same regularised scores.
    double sum = 0.0;
    for (double y : d.y) sum += std::fabs(y - expected);
    // Had the fit recorded its loss from the raw leaf value, this mean would be taken around 2.75
    // instead.
    EXPECT_EQ(thresholded.train_score_, std::vector<double>{sum / 4.0});
}

// ---- Importances ----

TEST(BoostingImportances, MappedThroughColumnListsAndNormalised) {
    TreeParams p;
    p.task = Task::regression;
    p.criterion = Criterion::mse;
    std::vector<QMVModel> trees;
    trees.emplace_back(p);
    trees.emplace_back(p);
    // The two tables share their first number: split 0 uses position 1 and gains 3, split 1 uses
    // position 0 and gains 1. Filling them by hand gives known gains without growing a tree.
    trees[0].depth_features_ = {{0, 1}, {1, 0}};
    trees[0].depth_improvements_ = {{0, 3.0}, {1, 1.0}};
    trees[1].depth_features_ = {{0, 0}};
    trees[1].depth_improvements_ = {{0, 4.0}};
    // Position 1 of tree 0 and position 0 of tree 1 are both caller column 3.
    const std::vector<IndexList> subsets{{0, 3}, {3, 4}};
    // Caller column 0 collects 1 and column 3 collects 3 + 4 = 7; division by the total of 8 makes
    // them sum to 1. Columns no tree used keep 0.
    const auto imp = boosting_feature_importances(trees, subsets, 5);
    EXPECT_EQ(imp, (std::vector<double>{1.0 / 8.0, 0.0, 0.0, 7.0 / 8.0, 0.0}));

    // Position 2 lies past the end of the tree's two-entry column list and must be refused, not
    // read.
    trees[0].depth_features_ = {{0, 2}};
    EXPECT_THROW(boosting_feature_importances(trees, subsets, 5), std::out_of_range);
    EXPECT_THROW(boosting_feature_importances(trees, {{0, 3}, {3, 9}}, 5), std::out_of_range);

    // A tree without splits brings no gain, so the total is 0 and the division has to be skipped.
    std::vector<QMVModel> leaves;
    leaves.emplace_back(p);
    EXPECT_EQ(boosting_feature_importances(leaves, {{0}}, 2), (std::vector<double>{0.0, 0.0}));
}

TEST(BoostingImportances, SumToOneAfterAFitWithSplits) {
    const Data d = tens_label_data(30, 4, 0, 9);
    Settings s;
    s.max_features = MaxFeaturesSpec::from_int(2);
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    // There is one importance per caller column, 4 in all, although each tree saw only two of
    // them.
    ASSERT_EQ(m.feature_importances_.size(), 4u);
    double sum = 0.0;
    for (double v : m.feature_importances_) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

// ---- Threads, moves and construction ----

TEST(BoostingParallel, SameModelForEveryWorkerCount) {
    const Data d = tens_label_data(40, 4, 3, 21);
    Settings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.n_estimators = 4;
    s.subsample = 0.7;
    s.max_features = MaxFeaturesSpec::from_int(2);
    // Holding out rows and watching their loss brings the validation split into the comparison. A
    // patience of 10 cannot run out within 4 stages, so every stage is still grown.
    s.validation_fraction = 0.2;
    s.n_iter_no_change = 10;
    s.random_state = 123;
    std::vector<GradientBoostingModel> models;
    // The worker count is the only setting that changes between the fits, so any difference must
    // come from how the work was divided.
    for (std::int32_t jobs : {1, 4, -1}) {
        s.n_jobs = jobs;
        // Growing the vector may relocate models that are already fitted; the comparisons below
        // therefore also need them to survive that intact.
        models.push_back(s.build());
        models.back().fit(d.X(), d.Y(), nullptr);
    }
    for (std::size_t i = 1; i < models.size(); ++i) {
        SCOPED_TRACE(i);
        // Scores are compared without tolerance: thread scheduling must not reach even the last
        // bit of a sum.
        EXPECT_EQ(models[i].train_score_, models[0].train_score_);
        EXPECT_EQ(models[i].feature_subsets_, models[0].feature_subsets_);
        EXPECT_EQ(models[i].feature_importances_, models[0].feature_importances_);
        EXPECT_EQ(models[i].predict_proba(d.X()), models[0].predict_proba(d.X()));
        // The sizes are asserted first because the loop below indexes both lists with the same t.
        ASSERT_EQ(models[i].trees.size(), models[0].trees.size());
        for (std::size_t t = 0; t < models[0].trees.size(); ++t)
            EXPECT_EQ(models[i].trees[t].depth_features_, models[0].trees[t].depth_features_);
    }
}

TEST(BoostingMove, SourceIsLeftUnfitted) {
    const Data d = tens_label_data(20, 2, 0, 1);
    Settings s;
    GradientBoostingModel a = s.build();
    a.fit(d.X(), d.Y(), nullptr);
    const auto expected = a.predict(d.X());
    GradientBoostingModel b(std::move(a));
    EXPECT_EQ(b.predict(d.X()), expected);
    // Reading a moved-from object is deliberate here: the class promises an empty, unfitted
    // source, which is more than C++ asks of a move, so a defaulted move that leaves the plain
    // counters standing would not do.
    EXPECT_TRUE(a.trees.empty());
    EXPECT_TRUE(a.init_scores.empty());
    EXPECT_TRUE(a.train_score_.empty());
    EXPECT_TRUE(a.feature_subsets_.empty());
    EXPECT_TRUE(a.feature_importances_.empty());
    EXPECT_EQ(a.n_estimators_fitted_, 0u);
    EXPECT_THROW(a.predict(d.X()), std::invalid_argument);
    GradientBoostingModel c = s.build();
    // Move assignment has to replace the target's state and empty its source just as the move
    // constructor does.
    c = std::move(b);
    EXPECT_EQ(c.predict(d.X()), expected);
    EXPECT_TRUE(b.trees.empty());
}

TEST(BoostingConstruct, UnknownLossAndTaskSelection) {
    Settings s;
    s.loss = "Huber";
    try {
        // The name is checked when the model is built, so a misspelt loss fails before any data is
        // seen.
        s.build();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown loss: Huber");
    }
    s.loss = "huber";
    s.task = "Classification";  // anything but the exact word is regression
    GradientBoostingModel m = s.build();
    // An unknown task falls back silently, in contrast to an unknown loss, which throws.
    EXPECT_EQ(m.params.tree.task, Task::regression);
    EXPECT_EQ(m.params.loss, Loss::huber);
    EXPECT_EQ(m.trees_per_stage, 1u);
    EXPECT_EQ(m.n_estimators_fitted_, 0u);
}

// ---- Refused inputs ----

TEST(BoostingRefusals, FitPreconditions) {
    const Data d = tens_label_data(10, 2, 0, 2);
    const Data c = tens_label_data(10, 2, 3, 2);
    Settings s;
    // This model is the witness: the refused fits on it must fail before they clear anything, so
    // it has to predict the same at the end.
    GradientBoostingModel fitted = s.build();
    fitted.fit(d.X(), d.Y(), nullptr);
    const auto before = fitted.predict(d.X());

    Settings neg = s;
    neg.n_estimators = -1;
    // Building accepts a negative stage count; only fit refuses it.
    GradientBoostingModel m = neg.build();
    EXPECT_THROW(m.fit(d.X(), d.Y(), nullptr), std::invalid_argument);

    const MatrixView no_rows{d.x.data(), 0, 2, true};
    EXPECT_THROW(fitted.fit(no_rows, VectorView{d.y.data(), 0}, nullptr), std::invalid_argument);
    // Nine targets for ten rows, then eleven weights for ten rows: a length that is too long is
    // refused just like one that is too short.
    EXPECT_THROW(fitted.fit(d.X(), VectorView{d.y.data(), 9}, nullptr), std::invalid_argument);
    const std::vector<double> w(11, 1.0);
    const VectorView wv{w.data(), w.size()};
    EXPECT_THROW(fitted.fit(d.X(), d.Y(), &wv), std::invalid_argument);

    // Extents of 2^32 are refused before anything is read.
    const double one = 0.0;
    // Row and column numbers are stored in 32 bits, so 2^32 is the first extent that is refused.
    // The views claim that size over a single double, and any read before the check would run out
    // of bounds.
    const std::uint64_t big = std::uint64_t{1} << 32;
    EXPECT_THROW(fitted.fit(MatrixView{&one, big, 1, true}, VectorView{&one, big}, nullptr),
                 std::length_error);
    EXPECT_THROW(fitted.fit(MatrixView{&one, 1, big, true}, VectorView{&one, 1}, nullptr),
                 std::length_error);

    Settings q = s;
    q.loss = "quantile";
    // Both ends of [0, 1] are allowed, as the loop below shows; NaN must fail the check although
    // it compares false with either bound.
    for (double alpha : {-0.01, 1.01, kNaN}) {
        q.quantile_alpha = alpha;
        GradientBoostingModel mq = q.build();
        EXPECT_THROW(mq.fit(d.X(), d.Y(), nullptr), std::invalid_argument) << alpha;
    }
    for (double alpha : {0.0, 1.0}) {
        q.quantile_alpha = alpha;
        GradientBoostingModel mq = q.build();
        EXPECT_NO_THROW(mq.fit(d.X(), d.Y(), nullptr)) << alpha;
    }

    Settings cls = s;
    cls.task = "classification";
    cls.loss = "log_loss";
    GradientBoostingModel mc = cls.build();
    Data single = c;
    // One label throughout leaves a single class. Only part of the message is matched, so the rest
    // of its wording may change.
    for (double& y : single.y) y = 4.0;
    try {
        mc.fit(single.X(), single.Y(), nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("there is no second class to boost against"),
                  std::string::npos);
    }
    Data nan_label = c;
    // A NaN label equals no class, so classification refuses it, while the regression fit below
    // accepts the same value as a target.
    nan_label.y[3] = kNaN;
    EXPECT_THROW(mc.fit(nan_label.X(), nan_label.Y(), nullptr), std::invalid_argument);
    // NaN targets are not refused in regression.
    Data nan_target = d;
    nan_target.y[3] = kNaN;
    GradientBoostingModel mr = s.build();
    EXPECT_NO_THROW(mr.fit(nan_target.X(), nan_target.Y(), nullptr));

    // None of the refused calls touched the fitted model.
    EXPECT_EQ(fitted.predict(d.X()), before);
}

TEST(BoostingRefusals, PredictionPreconditions) {
    const Data d = tens_label_data(10, 3, 0, 2);
    Settings s;
    GradientBoostingModel m = s.build();
    EXPECT_THROW(m.predict(d.X()), std::invalid_argument);
    EXPECT_THROW(m.raw_scores(d.X()), std::invalid_argument);
    m.fit(d.X(), d.Y(), nullptr);
    // The view reads the same numbers as 5 rows of 2 columns, one column fewer than the model was
    // fitted on.
    const MatrixView narrow{d.x.data(), 5, 2, true};
    EXPECT_THROW(m.predict(narrow), std::invalid_argument);
    EXPECT_THROW(m.predict_proba(d.X()), std::invalid_argument);  // regression
    // Extra columns are fine: only the fitted ones are read.
    std::vector<double> wide;
    for (std::uint64_t r = 0; r < 10; ++r) {
        for (std::uint64_t c = 0; c < 3; ++c) wide.push_back(d.x[r * 3 + c]);
        // The extra column is all NaN, so a model that read it by mistake would not be likely to
        // match the narrow predictions.
        wide.push_back(kNaN);
    }
    EXPECT_EQ(m.predict(MatrixView{wide.data(), 10, 4, true}), m.predict(d.X()));

    Settings c = s;
    c.task = "classification";
    c.loss = "log_loss";
    GradientBoostingModel mc = c.build();
    // The task allows probabilities this time; the call is refused because the model was never
    // fitted.
    EXPECT_THROW(mc.predict_proba(d.X()), std::invalid_argument);
}

// ---- The model's own predictions against their definition ----

// The model's outputs by definition, row after row: each class column's
// initial score plus, stage by stage, learning_rate times the regularised
// value of the leaf its tree sends the row to; then the score itself
// (regression), the logistic function of one column or the softmax of
// several, and the label they favour.
struct BoostingOutputs {
    std::vector<double> raw, labels, proba;  // raw and proba row by row
};

// A plain row-by-row reference for the faster prediction paths. To match them in every bit it has
// to keep their order of operations: start from the initial score, then add the trees in stored
// order.
BoostingOutputs boosting_by_definition(const GradientBoostingModel& g, const Data& d) {
    const std::uint64_t K = g.trees_per_stage;
    const BoostingParams& p = g.params;
    BoostingOutputs out;
    for (std::uint64_t r = 0; r < d.rows; ++r) {
        const double* row = d.x.data() + r * d.cols;
        std::vector<double> s = g.init_scores;
        for (std::size_t t = 0; t < g.trees.size(); ++t) {
            // The leaf is looked up in the full row, with the tree's column list translating its
            // feature positions to caller columns.
            const Node& leaf = test_data::leaf_by_definition(g.trees[t], g.feature_subsets_[t], row);
            // Trees of one stage are stored together, so t % K is the class: with K = 3, tree 7 is
            // class 1 of stage 2. The leaf value is regularised first and multiplied by the
            // learning rate after.
            s[t % K] += p.learning_rate * regularized_output(leaf.value, p.reg_alpha, p.reg_lambda);
        }
        out.raw.insert(out.raw.end(), s.begin(), s.end());
        if (p.tree.task != Task::classification) {
            out.labels.push_back(s[0]);
        } else if (K == 1) {
            const double q = 1.0 / (1.0 + std::exp(-s[0]));
            // A probability of exactly 0.5 goes to the larger label, the second in the ascending
            // class list.
            out.labels.push_back(q >= 0.5 ? g.classes_[1] : g.classes_[0]);
            out.proba.insert(out.proba.end(), {1.0 - q, q});
        } else {
            std::size_t best = 0;
            // The strict comparison keeps the lower column on a tie.
            for (std::size_t k = 1; k < K; ++k)
                if (s[k] > s[best]) best = k;
            out.labels.push_back(g.classes_[best]);
            double sum = 0.0;
            std::vector<double> e(K);
            // Subtracting the best score makes the largest exponent 0, so exp cannot overflow. The
            // inner assignment keeps each term for the division below while the sum runs in class
            // order.
            for (std::size_t k = 0; k < K; ++k) sum += e[k] = std::exp(s[k] - s[best]);
            for (std::size_t k = 0; k < K; ++k) out.proba.push_back(e[k] / sum);
        }
    }
    return out;
}

// One fit to compare; binary asks the data maker for two classes and matters only when the task is
// classification.
struct DefinitionCase {
    Task task;
    Loss loss;
    bool binary;
    double reg_alpha, reg_lambda;
};

// Stage trees on their own column lists with splits that send NaN left,
// rows with NaN and infinities over several blocks and columns beyond the
// training ones: raw_scores, predict and predict_proba equal the definition
// and the block predictions on threads bit for bit, with the compiled form
// and without it.
TEST(BoostingPredict, EqualsTheDefinitionAndTheBlockPredictionsBitForBit) {
    const DefinitionCase cases[] = {
        {Task::regression, Loss::squared_error, false, 0.0, 0.0},
        {Task::regression, Loss::huber, false, 0.01, 0.5},
        {Task::classification, Loss::log_loss, true, 0.0, 0.0},
        {Task::classification, Loss::exponential, true, 0.0, 1.0},
        {Task::classification, Loss::log_loss, false, 0.02, 0.3},
    };
    for (const DefinitionCase& c : cases) {
        const bool classification = c.task == Task::classification;
        SCOPED_TRACE(static_cast<int>(c.loss));
        // The generator is seeded anew for each case, so a case draws the same data whether or not
        // others run before it.
        std::mt19937_64 rng(29);
        const test_data::DataSpec spec{2000, 6, classification, test_data::Weights::none, 9, 0.1, 1.0, 0.0, false,
                                       c.binary};
        const Data train = test_data::make_data(spec, rng);
        BoostingParams p;
        p.tree = TreeParams{c.task, Criterion::mse, 3, 2, 1, 0.0};
        // Learned handling lets each split choose the side for NaN; without it the check for
        // splits that send NaN left could not be relied on.
        p.tree.missing = Missing::learned;
        p.n_estimators = 6;
        p.learning_rate = 0.3;
        p.subsample = 0.7;
        // Half of the columns per tree makes positions in a tree differ from caller columns, which
        // is confirmed below by the size of the first list.
        p.max_features = MaxFeaturesSpec::from_float(0.5);
        p.loss = c.loss;
        p.reg_alpha = c.reg_alpha;
        p.reg_lambda = c.reg_lambda;
        p.random_state = 4;
        GradientBoostingModel g(p);
        g.fit(train.X(), train.Y(), nullptr);
        ASSERT_NE(g.compiled, nullptr);
        bool nan_left = false;
        for (const QMVModel& tree : g.trees) {
            // Walks the nodes with an explicit stack until all are seen. A node has two children
            // or none, so testing the left one is enough before pushing both.
            std::vector<const Node*> stack{tree.root.get()};
            while (!stack.empty()) {
                const Node* n = stack.back();
                stack.pop_back();
                nan_left = nan_left || n->missing_left;
                if (n->left) stack.insert(stack.end(), {n->left.get(), n->right.get()});
            }
        }
        // Guards the test itself: without such a split the NaN rows would not exercise the
        // left-going path.
        EXPECT_TRUE(nan_left);
        EXPECT_LT(g.feature_subsets_[0].size(), train.cols);

        test_data::DataSpec wider = spec;
        wider.n = 2500;
        // Two columns beyond the training ones must be ignored by every prediction path.
        wider.d = train.cols + 2;
        const Data fresh = test_data::make_data(wider, rng);
        const BoostingOutputs want = boosting_by_definition(g, fresh);
        const std::uint64_t K = g.trees_per_stage;
        // The compiled form has to come first: the reset in the second pass drops it for good,
        // after which predictions walk the nodes.
        for (bool compiled : {true, false}) {
            SCOPED_TRACE(compiled ? "compiled" : "nodes");
            if (!compiled) g.compiled.reset();
            const auto columns = g.raw_scores(fresh.X());
            ASSERT_EQ(columns.size(), K);
            // raw_scores returns one column per class, whereas the reference and raw_scores_into
            // are row by row, so the columns are interleaved before comparing.
            std::vector<double> raw;
            for (std::uint64_t r = 0; r < fresh.rows; ++r)
                for (std::uint64_t k = 0; k < K; ++k) raw.push_back(columns[k].at(r));
            test_data::expect_same_doubles(want.raw, raw);
            test_data::expect_same_doubles(want.labels, g.predict(fresh.X()));
            if (classification) {
                std::vector<double> proba;
                for (const auto& row : g.predict_proba(fresh.X())) proba.insert(proba.end(), row.begin(), row.end());
                test_data::expect_same_doubles(want.proba, proba);
            }
            for (std::int32_t jobs : {1, 3}) {
                // The callee writes into memory owned here, so the sizes have to be right
                // beforehand: K scores and one label per row, and as many probabilities as the
                // reference holds, which is none for regression.
                std::vector<double> scores(fresh.rows * K), labels(fresh.rows), proba(want.proba.size());
                raw_scores_into(g, fresh.X(), jobs, scores.data());
                test_data::expect_same_doubles(want.raw, scores);
                predict_into(g, fresh.X(), jobs, labels.data());
                test_data::expect_same_doubles(want.labels, labels);
                // Regression has no probabilities and predict_proba refuses it, so the last
                // comparison is left out.
                if (!classification) continue;
                predict_proba_into(g, fresh.X(), jobs, proba.data());
                test_data::expect_same_doubles(want.proba, proba);
            }
        }
    }
}

}  // namespace
}  // namespace qmv
