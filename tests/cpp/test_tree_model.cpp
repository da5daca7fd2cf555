// The tree model's pieces around the fit: names of criteria and tasks,
// construction, destroying deep trees, submatrices and sorted labels.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tree/model.h"

namespace qmv {
namespace {

// Runs fn on a thread with a stack of `bytes`; false if no such thread could
// be started.
template <class Fn>
bool run_on_small_stack(std::size_t bytes, Fn fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<Fn*>(arg))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attr, body, &fn) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
}

// A chain of `levels` splits: at every level one child is a leaf and the
// other goes on, on the side `go_left` picks for that level.
template <class GoLeft>
std::unique_ptr<Node> make_chain(std::uint64_t levels, GoLeft go_left) {
    auto root = std::make_unique<Node>();
    Node* at = root.get();
    for (std::uint64_t level = 0; level < levels; ++level) {
        at->left = std::make_unique<Node>();
        at->right = std::make_unique<Node>();
        at->has_split = true;
        at->indices.assign(2, static_cast<std::uint32_t>(level));
        at = go_left(level) ? at->left.get() : at->right.get();
    }
    return root;
}

class SelectSubmatrix : public ::testing::Test {
protected:
    // 3 x 2, row-major: X(r, c) = 10 r + c
    const double data[6] = {0, 1, 10, 11, 20, 21};
    MatrixView X{data, 3, 2, true};
};

// The labels as a stable sort of y with NaN last, keeping the first of each
// run of equal values, written out plainly.
std::vector<double> labels_by_stable_sort(std::vector<double> v) {
    std::stable_sort(v.begin(), v.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    v.erase(std::unique(v.begin(), v.end(), [](double a, double b) { return a == b; }), v.end());
    return v;
}

// ---- Names of criteria and tasks ----

TEST(ParseCriterion, KnownNames) {
    EXPECT_EQ(parse_criterion("gini"), Criterion::gini);
    EXPECT_EQ(parse_criterion("entropy"), Criterion::entropy);
    EXPECT_EQ(parse_criterion("mse"), Criterion::mse);
    EXPECT_EQ(parse_criterion("mae"), Criterion::mae);
}

TEST(ParseCriterion, UnknownNamesCarryTheNameVerbatim) {
    for (const std::string name : {"Gini", "gini ", "", "MSE"}) {
        try {
            parse_criterion(name);
            FAIL() << "accepted '" << name << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown criterion: " + name);
        }
    }
}

TEST(ParseTask, OnlyTheExactWordIsClassification) {
    EXPECT_EQ(parse_task("classification"), Task::classification);
    for (const std::string name : {"Classification", "classification ", "", "regression", "x"})
        EXPECT_EQ(parse_task(name), Task::regression) << name;
}

// ---- Construction ----

TEST(QMVModelConstruction, StoresSettingsUnclamped) {
    QMVModel m("classification", "entropy", -5, 0, -1, -0.5);
    EXPECT_EQ(m.params.task, Task::classification);
    EXPECT_EQ(m.params.criterion, Criterion::entropy);
    EXPECT_EQ(m.params.max_depth, -5);
    EXPECT_EQ(m.params.min_samples_split, 0);
    EXPECT_EQ(m.params.min_samples_leaf, -1);
    EXPECT_EQ(m.params.min_impurity_decrease, -0.5);
    EXPECT_EQ(m.root, nullptr);
    EXPECT_TRUE(m.classes_.empty());
    EXPECT_TRUE(m.depth_features_.empty());
    EXPECT_EQ(m.n_features, 0u);
}

TEST(QMVModelConstruction, UnknownCriterionThrows) {
    EXPECT_THROW(QMVModel("regression", "Gini", 1, 2, 1, 0.0), std::invalid_argument);
}

// ---- Destroying deep trees ----

TEST(NodeDestruction, ChainsFarDeeperThanTheStackAreDestroyedOnASmallStack) {
    // Destroying a node recursively takes a stack frame or more per level:
    // 300000 levels need megabytes, the thread has 256 KiB.
    constexpr std::uint64_t kLevels = 300000;
    constexpr std::size_t kStack = std::size_t{256} << 10;
    struct Shape {
        const char* name;
        bool (*go_left)(std::uint64_t);
    };
    for (const Shape shape : {Shape{"left", [](std::uint64_t) { return true; }},
                              Shape{"right", [](std::uint64_t) { return false; }},
                              Shape{"zigzag", [](std::uint64_t l) { return l % 2 == 0; }},
                              Shape{"runs", [](std::uint64_t l) { return (l / 1000) % 2 == 0; }}}) {
        std::unique_ptr<Node> root = make_chain(kLevels, shape.go_left);
        bool destroyed = false;
        ASSERT_TRUE(run_on_small_stack(kStack, [&] {
            root.reset();
            destroyed = true;
        })) << shape.name;
        EXPECT_TRUE(destroyed) << shape.name;
        EXPECT_EQ(root, nullptr) << shape.name;
    }
}

TEST(NodeDestruction, FittedDeepChainIsReleasedOnASmallStack) {
    // One column 0 .. n-1 with alternating labels: every depth cuts off one
    // row, so the tree is a chain of n - 1 splits; the last model holding it
    // lets it go on a small stack.
    constexpr std::uint64_t kRows = 6000;
    std::vector<double> x(kRows), y(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) {
        x[i] = static_cast<double>(i);
        y[i] = static_cast<double>(i % 2);
    }
    auto model = std::make_unique<QMVModel>("classification", "gini", 1 << 30, 2, 1, 0.0);
    model->keep_training_rows = false;
    model->fit(MatrixView{x.data(), kRows, 1, true}, VectorView{y.data(), kRows}, nullptr);
    EXPECT_EQ(model->depth_features_.size(), kRows - 1);
    ASSERT_TRUE(run_on_small_stack(std::size_t{64} << 10, [&] { model.reset(); }));
    EXPECT_EQ(model, nullptr);
}

// ---- Submatrices ----

TEST_F(SelectSubmatrix, RepeatedRowsOneColumn) {
    IndexList rows{2, 2, 0}, cols{1};
    OwnedMatrix M = select_submatrix(X, &rows, cols);
    EXPECT_EQ(M.view.rows, 3u);
    EXPECT_EQ(M.view.cols, 1u);
    EXPECT_EQ(M.storage, (std::vector<double>{21, 21, 1}));
    EXPECT_EQ(M.view.data, M.storage.data());
}

TEST_F(SelectSubmatrix, AllRowsSwappedColumns) {
    IndexList cols{1, 0};
    OwnedMatrix M = select_submatrix(X, nullptr, cols);
    EXPECT_EQ(M.view.rows, 3u);
    EXPECT_EQ(M.view.cols, 2u);
    EXPECT_EQ(M.storage, (std::vector<double>{1, 0, 11, 10, 21, 20}));
}

TEST_F(SelectSubmatrix, ColumnMajorSourceAndBounds) {
    const double cm[6] = {0, 10, 20, 1, 11, 21};  // same matrix, column-major
    MatrixView Xc{cm, 3, 2, false};
    IndexList cols{1, 0};
    EXPECT_EQ(select_submatrix(Xc, nullptr, cols).storage, (std::vector<double>{1, 0, 11, 10, 21, 20}));
    IndexList bad_rows{3}, bad_cols{2};
    EXPECT_THROW(select_submatrix(X, &bad_rows, cols), std::out_of_range);
    EXPECT_THROW(select_submatrix(X, nullptr, bad_cols), std::out_of_range);
}

// ---- Labels ----

TEST(SortedLabels, FewLabelsManyLabelsAndNaNAsAStableSortGivesThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937_64 rng(5);
    std::vector<std::vector<double>> cases = {
        {},
        {1.0, 0.0, 1.0, 1.0},
        {-0.0, 1.0, 0.0, -0.0},  // the first zero's sign is kept
        {0.0, -0.0, 2.0},
        {3.0, nan, 1.0, nan, 3.0},
    };
    std::vector<double> many(2000);
    for (double& v : many) v = static_cast<double>(std::uniform_int_distribution<int>(-400, 400)(rng));
    cases.push_back(many);
    std::vector<double> few(5000);
    for (double& v : few) v = static_cast<double>(std::uniform_int_distribution<int>(0, 9)(rng)) * 0.5;
    cases.push_back(few);
    for (const std::vector<double>& y : cases) {
        const std::vector<double> got = sorted_labels(VectorView{y.data(), y.size()});
        const std::vector<double> want = labels_by_stable_sort(y);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << i;
            EXPECT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) << i;
        }
    }
    EXPECT_TRUE(std::signbit(sorted_labels(VectorView{cases[2].data(), 4})[0]));
}

}  // namespace
}  // namespace qmv
