#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tree/model.h"

namespace qmv {
namespace {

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

class SelectSubmatrix : public ::testing::Test {
protected:
    // 3 x 2, row-major: X(r, c) = 10 r + c
    const double data[6] = {0, 1, 10, 11, 20, 21};
    MatrixView X{data, 3, 2, true};
};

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

}  // namespace
}  // namespace qmv

namespace qmv {
namespace {

// The labels as a stable sort of y with NaN last, keeping the first of each
// run of equal values, written out plainly.
std::vector<double> labels_by_stable_sort(std::vector<double> v) {
    std::stable_sort(v.begin(), v.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    v.erase(std::unique(v.begin(), v.end(), [](double a, double b) { return a == b; }), v.end());
    return v;
}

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
