/*
 * Fits small decision trees on hand-made data and checks the result through the model's public
 * state and its predictions. Each test wraps local vectors in non-owning views, calls fit (or
 * fit_sample when a failure has to be injected), then reads the root, the per-depth maps and
 * predict or predict_proba. Expected values are exact, because the inputs are small enough to work
 * out by hand. Later tests cover ownership of the node tree across refits and moves. The last one
 * recomputes predictions by walking the nodes and compares them bit for bit with predict, first
 * with the compiled form and then without it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using test_data::kInf;
using test_data::kNaN;

// The view is built from the vector's own pointer, so the vector has to outlive it; the tests
// therefore use named vectors rather than temporaries. The last field marks row-major order, which
// makes no difference with one column.
MatrixView column(const std::vector<double>& x) { return {x.data(), x.size(), 1, true}; }
VectorView vec(const std::vector<double>& v) { return {v.data(), v.size()}; }

QMVModel classifier(std::int32_t max_depth = 3, Criterion c = Criterion::gini) {
    return QMVModel(TreeParams{Task::classification, c, max_depth, 2, 1, 0.0});
}
QMVModel regressor(std::int32_t max_depth = 3, Criterion c = Criterion::mse) {
    return QMVModel(TreeParams{Task::regression, c, max_depth, 2, 1, 0.0});
}

// Only invalid_argument is caught, so another exception type still fails the calling test. When
// nothing is thrown, the fixed text is returned, and a comparison with the expected message fails
// readably.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no invalid_argument>";
}

// The classes change between x = 2 and x = 3, so the one split needed sits at (2 + 3) / 2 = 2.5,
// and both leaves are pure.
TEST(Fit, FourRowsPredictions) {
    const std::vector<double> x = {1, 2, 3, 4}, y = {0, 0, 1, 1};
    QMVModel m = classifier();
    m.fit(column(x), vec(y), nullptr);
    EXPECT_EQ(m.n_features, 1u);
    EXPECT_EQ(m.classes_, (std::vector<double>{0.0, 1.0}));
    const std::vector<double> q = {1.5, 3.0, 2.5, -kInf, kNaN};
    // 2.5 equals the threshold and goes left; NaN fails <= and goes right.
    EXPECT_EQ(m.predict(column(q)), (std::vector<double>{0, 1, 0, 0, 1}));
    const auto proba = m.predict_proba(column(q));
    ASSERT_EQ(proba.size(), 5u);
    EXPECT_EQ(proba[0], (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(proba[1], (std::vector<double>{0.0, 1.0}));
}

TEST(Fit, SingleLeafClassesAndProbabilities) {
    const std::vector<double> x = {1, 2, 3}, y = {2.0, 5.0, 5.0};
    // Zero and a negative depth both have to stop at the root, so the two passes share the same
    // expectations. The leaf holds one label 2 and two labels 5, which gives the prediction 5 and
    // the probabilities 1/3 and 2/3.
    for (std::int32_t depth : {0, -4}) {
        QMVModel m = classifier(depth);
        m.fit(column(x), vec(y), nullptr);
        EXPECT_EQ(m.classes_, (std::vector<double>{2.0, 5.0}));
        EXPECT_EQ(m.n_classes(), 2u);
        EXPECT_TRUE(m.root->is_leaf());
        EXPECT_TRUE(m.depth_features_.empty());
        EXPECT_EQ(m.predict(column(x)), (std::vector<double>{5.0, 5.0, 5.0}));
        for (const auto& row : m.predict_proba(column(x)))
            EXPECT_EQ(row, (std::vector<double>{1.0 / 3.0, 2.0 / 3.0}));
    }
}

TEST(Fit, LabelsComeBackUnchangedAndTiesGoToTheLowestRow) {
    const std::vector<double> x = {1, 2}, y = {7.0, -1.5};
    QMVModel m = classifier();
    m.fit(column(x), vec(y), nullptr);
    EXPECT_EQ(m.predict(column(x)), (std::vector<double>{7.0, -1.5}));
    // classes_ is sorted ascending, not kept in row order, and the columns of predict_proba follow
    // it.
    EXPECT_EQ(m.classes_, (std::vector<double>{-1.5, 7.0}));

    // One row for each label, so the counts tie. Row 0 carries 1.0, and that wins although 0.0 is
    // the lower class.
    const std::vector<double> tie = {1.0, 0.0};
    QMVModel leaf = classifier(0);
    leaf.fit(column(x), vec(tie), nullptr);
    EXPECT_EQ(leaf.predict(column(x)), (std::vector<double>{1.0, 1.0}));
}

// The labels alternate along x, so two cuts are needed to fit them exactly. Infinities sort to the
// two ends of classes_ and are handed back unchanged.
TEST(Fit, InfiniteLabelsAreOrdinaryClasses) {
    const std::vector<double> x = {1, 2, 3}, y = {kInf, -kInf, kInf};
    QMVModel m = classifier();
    m.fit(column(x), vec(y), nullptr);
    EXPECT_EQ(m.classes_, (std::vector<double>{-kInf, kInf}));
    EXPECT_EQ(m.predict(column(x)), y);
}

TEST(Fit, ZeroWeightsCountAsRowsButNotAsWeight) {
    // Row 1 weighs nothing: it still bounds the threshold (midpoint 3 rather
    // than 1.5 between the others) and counts for min_samples_leaf.
    const std::vector<double> x = {1, 5, 9}, y = {0, 1, 1}, w = {1, 0, 1};
    const VectorView wv = vec(w);
    QMVModel m = classifier(1);
    m.fit(column(x), vec(y), &wv);
    // 3 is (1 + 5) / 2; with row 1 dropped, the cut between 1 and 9 would be 5. A cut at 7 also
    // leaves both sides pure by weight, so this relies on the lower cut being chosen.
    EXPECT_EQ(m.root->split_threshold, 3.0);
    // class_counts sums weights rather than rows: the right side holds rows 1 and 2, both of class
    // 1, and counts 0 + 1 = 1.
    EXPECT_EQ(m.root->right->class_counts, (std::vector<double>{0.0, 1.0}));

    // A leaf whose weights sum to 0 gives an all-zero probability row.
    const std::vector<double> zero = {0, 0, 0};
    const VectorView zv = vec(zero);
    QMVModel z = classifier(0);
    z.fit(column(x), vec(y), &zv);
    EXPECT_EQ(z.predict_proba(column(x))[0], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(z.predict(column(x))[0], 0.0);  // row 0's label wins the tie of zeros
}

TEST(Fit, RegressionLeavesAndEmptyProbabilities) {
    const std::vector<double> x = {1, 2, 3, 4}, y = {0, 0, 10, 10};
    QMVModel m = regressor();
    m.fit(column(x), vec(y), nullptr);
    EXPECT_TRUE(m.classes_.empty());
    EXPECT_EQ(m.predict(column(x)), y);
    // The targets have mean 5 and variance 25, and both children have variance 0, so the split at
    // depth 0 improves mse by 25 - 0.
    EXPECT_EQ(m.depth_improvements_.at(0), 25.0);
    const auto proba = m.predict_proba(column(x));
    ASSERT_EQ(proba.size(), 4u);
    // Regression has no classes, so there is still one row for each input row, but with nothing in
    // it.
    for (const auto& row : proba) EXPECT_TRUE(row.empty());
}

// With no rows there is no label to take a value from, so both tasks have to fall back to a leaf
// of value 0 and still count as fitted. The null data pointers must not be read.
TEST(Fit, ZeroRows) {
    for (Task t : {Task::classification, Task::regression}) {
        QMVModel m(TreeParams{t, Criterion::gini, 3, 0, 0, 0.0});
        m.fit(MatrixView{nullptr, 0, 2, true}, VectorView{nullptr, 0}, nullptr);
        ASSERT_NE(m.root, nullptr);
        EXPECT_TRUE(m.root->is_leaf());
        EXPECT_EQ(m.root->value, 0.0);
        EXPECT_TRUE(m.root->class_counts.empty());
        EXPECT_TRUE(m.classes_.empty());
        // One row of two cells, since the model was fitted on a view with two columns even though
        // it had no rows.
        const std::vector<double> q = {1, 2};
        EXPECT_EQ(m.predict(MatrixView{q.data(), 1, 2, true}), (std::vector<double>{0.0}));
    }
}

// Without a column there is nothing to split on, so the root stays a leaf with the majority label,
// 1 in two rows of three. Prediction then works from the row count alone, and the null pointer is
// never needed.
TEST(Fit, ZeroColumnsGiveOneLeaf) {
    const std::vector<double> y = {0, 1, 1};
    QMVModel m = classifier();
    m.fit(MatrixView{nullptr, 3, 0, true}, vec(y), nullptr);
    EXPECT_TRUE(m.root->is_leaf());
    EXPECT_EQ(m.root->value, 1.0);
    EXPECT_TRUE(m.depth_features_.empty());
    EXPECT_EQ(m.predict(MatrixView{nullptr, 2, 0, true}), (std::vector<double>{1.0, 1.0}));
}

TEST(Fit, SecondFitLeavesNothingOfTheFirst) {
    // First fit: 8 rows, two split depths, classes {0, 1}.
    const std::vector<double> x8 = {12, 1, 14, 10, 2, 5, 6, 20, 11, 8, 9, 11, 13, 4, 20, 14};
    const std::vector<double> y8 = {1, 0, 1, 0, 1, 0, 0, 1};
    QMVModel m = classifier(2);
    m.fit(MatrixView{x8.data(), 8, 2, true}, vec(y8), nullptr);
    ASSERT_EQ(m.depth_features_.size(), 2u);
    // Second fit: one column, one split depth, other classes.
    const std::vector<double> x = {1, 2, 3, 4}, y = {3, 3, 9, 9};
    m.fit(column(x), vec(y), nullptr);
    EXPECT_EQ(m.n_features, 1u);
    EXPECT_EQ(m.classes_, (std::vector<double>{3.0, 9.0}));
    // The key is the depth and the value the split column. An entry for depth 1 here would be left
    // over from the first fit.
    EXPECT_EQ(m.depth_features_, (std::map<std::int32_t, std::int32_t>{{0, 0}}));
    // Two classes in equal parts have gini 1 - (0.25 + 0.25) = 0.5 and the children are pure, so
    // the whole 0.5 is gained.
    EXPECT_EQ(m.depth_improvements_, (std::map<std::int32_t, double>{{0, 0.5}}));
    EXPECT_EQ(m.root->indices, (IndexList{0, 1, 2, 3}));
}

TEST(Fit, FailedFitLeavesTheModelAsItWas) {
    // A fit that fails part of the way, out of memory at its first leaf (its
    // first depth recorded by then) or stopped before its first depth, must
    // leave the fitted tree and everything read with it as they were.
    const std::vector<double> x8 = {12, 1, 14, 10, 2, 5, 6, 20, 11, 8, 9, 11, 13, 4, 20, 14};
    const std::vector<double> y8 = {1, 0, 1, 0, 1, 0, 0, 1};
    const MatrixView X8{x8.data(), 8, 2, true};
    const std::vector<double> x = {1, 2, 3, 4}, y = {3, 3, 9, 9};
    struct Failure {
        const char* name;
        bool out_of_memory;  // else stopped
    };
    for (const Failure failure : {Failure{"out of memory", true}, Failure{"stopped", false}}) {
        QMVModel m = classifier(2);
        m.fit(X8, vec(y8), nullptr);
        // Holding a reference keeps the old root allocated, so its address cannot be reused by a
        // new node and the pointer comparison below proves identity.
        const std::shared_ptr<Node> root = m.root;
        const auto features = m.depth_features_;
        const auto improvements = m.depth_improvements_;
        const std::vector<double> predicted = m.predict(X8);
        ASSERT_EQ(features.size(), 2u);

        // In the stopped case the flag is already up before fitting begins, so the fit has to end
        // with FitStopped. In the other case it stays down and the exception comes from on_leaf.
        StopFlag stop{!failure.out_of_memory};
        TreeFitContext context;
        context.stop = &stop;
        bool depth_recorded = false;
        if (failure.out_of_memory)
            context.on_leaf = [&](const Node&) {
                depth_recorded = !m.depth_features_.empty();
                throw std::bad_alloc();
            };
        if (failure.out_of_memory)
            EXPECT_THROW(m.fit_sample(SampleView(column(x)), vec(y), nullptr, context), std::bad_alloc);
        else
            EXPECT_THROW(m.fit_sample(SampleView(column(x)), vec(y), nullptr, context), FitStopped);
        // Without the on_leaf hook nothing sets depth_recorded, so it must still be false in the
        // stopped case; in the other case a true value also shows that the hook ran.
        EXPECT_EQ(depth_recorded, failure.out_of_memory) << failure.name;
        EXPECT_EQ(m.root, root) << failure.name;
        EXPECT_EQ(m.n_features, 2u) << failure.name;
        EXPECT_EQ(m.classes_, (std::vector<double>{0.0, 1.0})) << failure.name;
        EXPECT_EQ(m.depth_features_, features) << failure.name;
        EXPECT_EQ(m.depth_improvements_, improvements) << failure.name;
        EXPECT_EQ(m.predict(X8), predicted) << failure.name;
        // Too few columns for the tree it still holds.
        EXPECT_THROW(m.predict(column(x)), std::invalid_argument) << failure.name;
    }
}

TEST(Fit, ColumnMajorViewGivesTheSameTree) {
    // The seed is fixed and the generator's output is set by the C++ standard, so the data is the
    // same on each run and platform.
    std::mt19937_64 rng(11);
    std::vector<double> rm(30 * 3), cm(30 * 3), y(30);
    for (std::size_t r = 0; r < 30; ++r) {
        // One draw is stored at both positions: row r, column c is r * 3 + c by rows and r + c *
        // 30 by columns. Cell (2, 1) thus lands at 7 and at 32. Taking values modulo 7 forces many
        // equal values among 30 rows, so ties are exercised too.
        for (std::size_t c = 0; c < 3; ++c) rm[r * 3 + c] = cm[r + c * 30] = static_cast<double>(rng() % 7);
        y[r] = static_cast<double>(rng() % 3);
    }
    QMVModel a = classifier(4, Criterion::entropy), b = classifier(4, Criterion::entropy);
    a.fit(MatrixView{rm.data(), 30, 3, true}, vec(y), nullptr);
    b.fit(MatrixView{cm.data(), 30, 3, false}, vec(y), nullptr);
    EXPECT_EQ(a.depth_features_, b.depth_features_);
    EXPECT_EQ(a.depth_improvements_, b.depth_improvements_);
    EXPECT_EQ(a.predict(MatrixView{rm.data(), 30, 3, true}), b.predict(MatrixView{cm.data(), 30, 3, false}));
}

// Neighbouring doubles, an overflowing sum and an infinite pair: each row must
// land on the side it was scored on, so the training rows are fitted exactly.
TEST(Fit, ThresholdsNeverMoveARowAcrossTheBoundary) {
    const double a = 1.0 + std::ldexp(1.0, -52), b = 1.0 + std::ldexp(1.0, -51);
    // A plain midpoint breaks on each pair. Between a and b there is no double, and the halfway
    // point rounds to b, so b <= b would send row 1 left. 1e308 + 1.5e308 overflows to infinity,
    // which also sends both rows left. -inf + inf is NaN, and no value is <= NaN, so both would go
    // right.
    const std::vector<std::vector<double>> pairs = {{a, b}, {1e308, 1.5e308}, {-kInf, kInf}};
    for (const auto& x : pairs) {
        const std::vector<double> y = {0, 1};
        QMVModel m = classifier();
        m.fit(column(x), vec(y), nullptr);
        // Has to be an ASSERT: the lines below dereference both children, which a leaf does not
        // have.
        ASSERT_FALSE(m.root->is_leaf()) << x[0];
        EXPECT_EQ(m.root->left->indices, (IndexList{0}));
        EXPECT_EQ(m.root->right->indices, (IndexList{1}));
        EXPECT_EQ(m.predict(column(x)), y) << x[0];
    }
}

TEST(Fit, NanFeatureValuesGoRight) {
    const std::vector<double> x = {kNaN, 1, 2, kNaN}, y = {1, 0, 0, 1};
    QMVModel m = classifier();
    m.fit(column(x), vec(y), nullptr);
    // The useful cut lies between the numbers and the NaN rows, where no midpoint exists. The
    // threshold is therefore the largest number, 2: rows 1 and 2 pass <=, and rows 0 and 3 fail
    // it.
    EXPECT_EQ(m.root->split_threshold, 2.0);
    EXPECT_EQ(m.root->right->indices, (IndexList{0, 3}));
    EXPECT_EQ(m.predict(column(x)), y);
}

TEST(Fit, NanLabelIsRefusedForClassification) {
    const std::vector<double> x = {1, 2, 3}, y = {0, kNaN, 1}, good = {0, 1, 1};
    QMVModel m = classifier();
    m.fit(column(x), vec(good), nullptr);
    const auto before = m.root;
    // The position in the message counts from 0: the NaN is y[1], the second label.
    EXPECT_EQ(message_of([&] { m.fit(column(x), vec(y), nullptr); }),
              "y contains NaN at position 1; classification labels must be numbers");
    // Nothing of the refused fit shows.
    EXPECT_EQ(m.root, before);
    EXPECT_EQ(m.classes_, (std::vector<double>{0.0, 1.0}));
}

// A NaN target makes every variance and median NaN, so mse and mae trees
// stay one leaf of value NaN; the class criteria take NaN for a class of
// its own, so their trees set the NaN rows apart from the labelled ones.
TEST(Fit, NanTargetsInRegressionGiveNanLeavesOrSetThemApart) {
    const std::vector<double> x = {1, 2, 3, 4, 5, 6}, y = {kNaN, 1, kNaN, 2, 3, kNaN};
    for (Criterion c : {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae}) {
        SCOPED_TRACE(static_cast<int>(c));
        QMVModel m = regressor(4, c);
        m.fit(column(x), vec(y), nullptr);
        const std::vector<double> p = m.predict(column(x));
        ASSERT_EQ(p.size(), 6u);
        // A regression tree accepts the class criteria as well as mse and mae, and these two
        // groups are expected to treat NaN targets differently.
        const bool class_criterion = c == Criterion::gini || c == Criterion::entropy;
        EXPECT_EQ(m.root->has_split, class_criterion);
        // NaN is unequal to itself, so these rows need isnan rather than EXPECT_EQ.
        for (std::size_t r : {0u, 2u, 5u}) EXPECT_TRUE(std::isnan(p[r])) << r;
        if (class_criterion) {
            EXPECT_EQ(p[1], 1.0);
            EXPECT_EQ(p[3], 2.0);
        } else {
            for (double v : p) EXPECT_TRUE(std::isnan(v));
        }
    }
}

TEST(Fit, RefusesMismatchedLengthsAndTooManyRows) {
    const std::vector<double> x = {1, 2, 3, 4}, y3 = {0, 1, 0}, y4 = {0, 1, 0, 1}, w5 = {1, 1, 1, 1, 1};
    QMVModel m = classifier();
    EXPECT_EQ(message_of([&] { m.fit(column(x), vec(y3), nullptr); }), "y has 3 values but X has 4 rows");
    // y has the right length in this call, so the weights are the only mismatch that can be
    // reported.
    const VectorView wv = vec(w5);
    EXPECT_EQ(message_of([&] { m.fit(column(x), vec(y4), &wv); }),
              "sample_weight has 5 values but X has 4 rows");
    // 2^31 rows: refused before anything is read.
    const MatrixView huge{nullptr, std::uint64_t{1} << 31, 1, true};
    // One row more than the limit of 2^31 - 1. The y view has the same length, so the length check
    // cannot be what refuses it.
    EXPECT_EQ(message_of([&] { m.fit(huge, VectorView{nullptr, std::uint64_t{1} << 31}, nullptr); }),
              "X has 2147483648 rows but at most 2147483647 are supported");
    // After three refused fits the model still looks as if fit had never been called.
    EXPECT_EQ(m.root, nullptr);
    EXPECT_TRUE(m.classes_.empty());
}

TEST(Predict, RefusesUnfittedModelsAndMissingColumns) {
    QMVModel m = classifier();
    const std::vector<double> q = {1, 2};
    EXPECT_EQ(message_of([&] { m.predict(column(q)); }),
              "this model is not fitted yet; call fit before predicting");
    EXPECT_THROW(m.predict_proba(column(q)), std::invalid_argument);

    // Six values read as three rows of two columns, so the one-column q is now too narrow for the
    // fitted tree.
    const std::vector<double> x = {1, 2, 3, 4, 5, 6}, y = {0, 1, 0};
    m.fit(MatrixView{x.data(), 3, 2, true}, vec(y), nullptr);
    EXPECT_EQ(message_of([&] { m.predict(column(q)); }), "X has 1 columns but the model was fitted on 2");
    EXPECT_THROW(m.predict_proba(column(q)), std::invalid_argument);
    // Extra columns are fine: only the fitted ones are read.
    const std::vector<double> wide = {1, 2, 99};
    EXPECT_EQ(m.predict(MatrixView{wide.data(), 1, 3, true}).size(), 1u);
}

// A reader that holds the root keeps the whole tree it was read from alive
// across a later fit, which only lets go of the model's own reference.
TEST(FitOwnership, HeldRootSurvivesARefitAndCanBeWalked) {
    const std::vector<double> x8 = {12, 1, 14, 10, 2, 5, 6, 20, 11, 8, 9, 11, 13, 4, 20, 14};
    const std::vector<double> y8 = {1, 0, 1, 0, 1, 0, 0, 1};
    QMVModel m = classifier(2);
    m.fit(MatrixView{x8.data(), 8, 2, true}, vec(y8), nullptr);
    // A second owner next to the model. Children are reached through their parent, so holding the
    // root is enough to keep all nodes below it.
    std::shared_ptr<Node> held = m.root;
    const Node* old_left_child = held->left.get();

    const std::vector<double> x = {1, 2}, y = {5, 6};
    m.fit(column(x), vec(y), nullptr);
    m.fit(column(x), vec(y), nullptr);
    ASSERT_NE(m.root, held);
    // A count of 1 shows that nothing in the model still shares ownership of the old root after
    // the refits.
    EXPECT_EQ(held.use_count(), 1);

    // Walk the old tree: every node and row list is intact.
    EXPECT_EQ(held->split_feature, 1);
    // Column 1 holds 1, 4, 5, 8, 10, 11, 14, 20 when sorted, and the cut falls between 8 and 10.
    // Rows 0, 2, 4 and 6 go left, the others right.
    EXPECT_EQ(held->split_threshold, 9.0);
    EXPECT_EQ(held->left.get(), old_left_child);
    std::vector<const Node*> stack{held.get()};
    std::size_t leaves = 0, rows_in_leaves = 0;
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (n->is_leaf()) {
            ++leaves;
            rows_in_leaves += n->indices.size();
            // Counts are kept for both classes even where a leaf holds only one of them.
            EXPECT_EQ(n->class_counts.size(), 2u);
        } else {
            stack.push_back(n->left.get());
            stack.push_back(n->right.get());
        }
    }
    // The root's children have labels 1, 1, 1, 0 and 0, 0, 0, 1. Neither is pure, so each splits
    // once more, and max_depth 2 ends it at four leaves that share the 8 rows without overlap.
    EXPECT_EQ(leaves, 4u);
    EXPECT_EQ(rows_in_leaves, 8u);

    // The model's own tree is the new one.
    EXPECT_EQ(m.root->indices, (IndexList{0, 1}));
    held.reset();  // the old tree goes now, not before
    EXPECT_EQ(m.predict(column(x)), y);
}

TEST(FitOwnership, MovedModelCarriesItsTree) {
    const std::vector<double> x = {1, 2, 3, 4}, y = {0, 0, 1, 1};
    QMVModel a = classifier();
    a.fit(column(x), vec(y), nullptr);
    const Node* root = a.root.get();
    // The move hands over the node tree itself, hence the same root address in b. The source has
    // to be emptied as well, so that using a afterwards is refused like an unfitted model instead
    // of mixing a null root with old classes.
    QMVModel b(std::move(a));
    EXPECT_EQ(b.root.get(), root);
    EXPECT_EQ(a.root, nullptr);
    EXPECT_TRUE(a.classes_.empty());
    EXPECT_TRUE(a.depth_features_.empty());
    EXPECT_EQ(b.predict(column(x)), y);
    EXPECT_THROW(a.predict(column(x)), std::invalid_argument);

    QMVModel c = classifier();
    // Move assignment has to keep the same rules as the move constructor, including n_features
    // going back to 0 in the source.
    c = std::move(b);
    EXPECT_EQ(c.root.get(), root);
    EXPECT_EQ(b.root, nullptr);
    EXPECT_TRUE(b.classes_.empty());
    EXPECT_TRUE(b.depth_improvements_.empty());
    EXPECT_EQ(b.n_features, 0u);
    EXPECT_EQ(c.predict(column(x)), y);
}

// ---- The tree's own predictions against their definition ----

// A tree fitted where NaN goes (some splits send it left), asked about rows
// with NaN and infinities over several blocks and a column it was not
// fitted on: predict and predict_proba are the leaves the definition of a
// split reaches, bit for bit, with the compiled form and without it.
TEST(Predict, EqualsTheLeavesTheSplitsSendTheRowsTo) {
    for (bool classification : {true, false}) {
        SCOPED_TRACE(classification ? "classification" : "regression");
        std::mt19937_64 rng(31);
        const test_data::Data train =
            test_data::make_data({3000, 4, classification, test_data::Weights::none, 9, 0.1}, rng);
        TreeParams p{classification ? Task::classification : Task::regression,
                     classification ? Criterion::gini : Criterion::mse, 7, 2, 1, 0.0};
        // This setting lets a split send NaN left through missing_left; the walk below needs such
        // splits to test both routes.
        p.missing = Missing::learned;
        QMVModel m(p);
        m.fit(train.X(), train.Y(), nullptr);
        // If there were no compiled form, both passes of the loop at the end would run the same
        // path and compare nothing new.
        ASSERT_NE(m.compiled, nullptr);
        // Drawn from the same generator after the training data, so these are new rows. The fifth
        // column must have no effect on the predictions.
        const test_data::Data fresh =
            test_data::make_data({2500, 5, classification, test_data::Weights::none, 9, 0.1}, rng);
        std::vector<double> values, proba;
        // K is 0 for regression, so proba stays empty there and predict_proba must return empty
        // rows.
        const std::size_t K = m.n_classes();
        bool nan_left = false;
        for (std::uint64_t r = 0; r < fresh.rows; ++r) {
            const Node* n = m.root.get();
            while (n->left) {
                // The stride is the 5 columns of the fresh data, not the 4 the tree was fitted on;
                // with 4, each row after the first would read shifted cells.
                const double x = fresh.x[r * fresh.cols + static_cast<std::uint64_t>(n->split_feature)];
                // NaN fails <=, so it goes left only where missing_left is set. Infinities need no
                // special case: -inf passes any threshold that is a number.
                const bool left = x <= n->split_threshold || (n->missing_left && std::isnan(x));
                nan_left = nan_left || (left && std::isnan(x));
                n = left ? n->left.get() : n->right.get();
            }
            values.push_back(n->value);
            double weight = 0.0;
            for (double c : n->class_counts) weight += c;
            // Same rule as for a leaf of zero weight: the shares become 0 instead of 0 / 0, which
            // would be NaN.
            for (std::size_t k = 0; k < K; ++k) proba.push_back(weight > 0.0 ? n->class_counts[k] / weight : 0.0);
        }
        // Guards the test itself: if no NaN had gone left, the missing_left route would have been
        // left untested.
        EXPECT_TRUE(nan_left);
        // Comparing bytes is stricter than ==, as it tells -0.0 from 0.0. The empty check comes
        // first because an empty vector may return a null pointer, which memcmp must not be given
        // even for zero bytes.
        const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
            return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
        };
        // The compiled pass has to come first, since the second drops that form for good. The
        // model must then give the same bits from its nodes alone.
        for (bool compiled : {true, false}) {
            SCOPED_TRACE(compiled ? "compiled" : "nodes");
            if (!compiled) m.compiled.reset();
            EXPECT_TRUE(same_bits(values, m.predict(fresh.X())));
            std::vector<double> got;
            for (const auto& row : m.predict_proba(fresh.X())) {
                ASSERT_EQ(row.size(), K);
                got.insert(got.end(), row.begin(), row.end());
            }
            EXPECT_TRUE(same_bits(proba, got));
        }
    }
}

}  // namespace
}  // namespace qmv
