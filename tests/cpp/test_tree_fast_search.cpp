// The presorted level search against the exhaustive one: same features, same
// thresholds, same improvements (bit for bit), per depth and for whole trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel/thread_pool.h"
#include "tree/growth.h"
#include "search/presorted/level_scan.h"
#include "tree/model.h"
#include "search/reference/exhaustive_search.h"
#include "test_data.h"

namespace qmv {
namespace {

using namespace test_data;
QMVModel model_for(Criterion criterion, bool classes, std::int32_t max_depth, std::int32_t mss,
                   std::int32_t msl, const Data& data, Missing missing = Missing::right) {
    TreeParams p;
    p.missing = missing;
    p.task = classes ? Task::classification : Task::regression;
    p.criterion = criterion;
    p.max_depth = max_depth;
    p.min_samples_split = mss;
    p.min_samples_leaf = msl;
    p.min_impurity_decrease = -kInf;  // split every depth that can be split
    QMVModel m(p);
    m.n_features = data.cols;
    if (classes) {
        m.classes_ = data.y;
        std::sort(m.classes_.begin(), m.classes_.end());
        m.classes_.erase(std::unique(m.classes_.begin(), m.classes_.end(),
                                     [](double a, double b) { return a == b; }),
                         m.classes_.end());
    }
    return m;
}

std::string describe(const LevelSplit& s) {
    std::ostringstream out;
    out.precision(17);
    out << "feature " << s.feature << " improvement " << s.improvement << " thresholds {";
    std::vector<std::pair<const Node*, double>> t(s.thresholds.begin(), s.thresholds.end());
    std::sort(t.begin(), t.end());
    for (const auto& [node, threshold] : t) out << " " << node << ":" << threshold;
    out << " }";
    return out.str();
}

void expect_same_split(const LevelSplit& want, const LevelSplit& got, const std::string& what) {
    EXPECT_EQ(want.feature, got.feature) << what << "\nwant " << describe(want) << "\ngot  " << describe(got);
    EXPECT_TRUE(same_bits(want.improvement, got.improvement))
        << what << "\nwant " << describe(want) << "\ngot  " << describe(got);
    ASSERT_EQ(want.thresholds.size(), got.thresholds.size()) << what;
    for (const auto& [node, threshold] : want.thresholds) {
        const auto it = got.thresholds.find(node);
        ASSERT_NE(it, got.thresholds.end()) << what;
        EXPECT_TRUE(same_bits(threshold, it->second)) << what << " " << threshold << " vs " << it->second;
    }
    EXPECT_EQ(want.missing_left, got.missing_left) << what;
}

// Disjoint ascending row lists covering a random share of the rows.
std::vector<std::unique_ptr<Node>> random_nodes(std::size_t n, std::size_t k, std::mt19937_64& rng) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (std::size_t i = 0; i < k; ++i) nodes.push_back(std::make_unique<Node>());
    std::uniform_int_distribution<std::size_t> pick(0, k);  // k: the row is in no node
    for (std::uint32_t r = 0; r < n; ++r) {
        const std::size_t s = pick(rng);
        if (s < k) nodes[s]->indices.push_back(r);
    }
    return nodes;
}

std::vector<Node*> pointers(const std::vector<std::unique_ptr<Node>>& nodes) {
    std::vector<Node*> out;
    for (const auto& n : nodes) out.push_back(n.get());
    return out;
}

void expect_same_tree(const Node& a, const Node& b, const std::string& where) {
    ASSERT_EQ(a.indices, b.indices) << where;
    ASSERT_EQ(a.has_split, b.has_split) << where;
    EXPECT_EQ(a.split_feature, b.split_feature) << where;
    EXPECT_TRUE(same_bits(a.split_threshold, b.split_threshold)) << where;
    EXPECT_EQ(a.is_terminal, b.is_terminal) << where;
    EXPECT_TRUE(same_bits(a.value, b.value)) << where;
    EXPECT_EQ(a.class_counts, b.class_counts) << where;
    EXPECT_EQ(a.missing_left, b.missing_left) << where;
    ASSERT_EQ(static_cast<bool>(a.left), static_cast<bool>(b.left)) << where;
    if (a.left) {
        expect_same_tree(*a.left, *b.left, where + "L");
        expect_same_tree(*a.right, *b.right, where + "R");
    }
}

std::unique_ptr<LevelSearch> reference_search() { return std::make_unique<ReferenceSearch>(); }
std::unique_ptr<LevelSearch> presorted_search() { return std::make_unique<PresortedLevelSearch>(); }

// A search that keeps every feature's entries divided by node between the
// depths (the boosting stages' search), optionally helped by a pool.
std::unique_ptr<LevelSearch> partitioned_search(ThreadPool* pool = nullptr, std::uint64_t helpers = 0) {
    auto search = std::make_unique<PresortedLevelSearch>(nullptr, pool, helpers);
    search->keep_node_partitions();
    return search;
}

const Criterion kCriteria[] = {Criterion::gini, Criterion::entropy, Criterion::mse, Criterion::mae};
// Both rules for NaN values: always right (the native one), or learned per split.
const Missing kMissing[] = {Missing::right, Missing::learned};

const char* name_of(Criterion c) {
    switch (c) {
        case Criterion::gini: return "gini";
        case Criterion::entropy: return "entropy";
        case Criterion::mse: return "mse";
        default: return "mae";
    }
}

// Settings of one comparison.
struct Setting {
    std::int32_t max_depth, mss, msl;
};
const Setting kSettings[] = {{1, 2, 1}, {3, 2, 1}, {6, 0, 0}, {4, 5, 2}, {5, 20, 5}, {3, 2, -3}};

std::vector<DataSpec> data_specs(std::size_t n) {
    return {
        {n, 3, true, Weights::none, 6, 0.0},
        {n, 4, true, Weights::dyadic, 10, 0.05},
        {n, 2, true, Weights::continuous, 0, 0.1},
        {n, 3, false, Weights::none, 8, 0.0},
        {n, 3, false, Weights::dyadic, 0, 0.05},
        {n, 4, false, Weights::continuous, 5, 0.1},
        {n, 3, false, Weights::none, 0, 0.0, 1e-3, 1e6},  // large offset, small spread
        {n, 2, true, Weights::dyadic, 4, 0.2, 1.0, 0.0, true},  // column-major matrix
        {n, 3, true, Weights::none, 0, 0.0, 1.0, 0.0, false, true},        // two classes
        {n, 3, true, Weights::dyadic, 12, 0.05, 1.0, 0.0, false, true},
        {n, 2, true, Weights::continuous, 0, 0.1, 1.0, 0.0, false, true},
    };
}

// ---- One depth's split of a list of nodes ----

TEST(PresortedLevelSearch, MatchesReferenceOnRandomNodeLists) {
    std::mt19937_64 rng(7);
    for (Criterion criterion : kCriteria) {
        const std::size_t n = criterion == Criterion::mae ? 90 : 240;
        int trial = 0;
        for (const DataSpec& spec : data_specs(n)) {
            const Data data = make_data(spec, rng);
            for (const Setting& st : kSettings) {
                for (std::size_t k : {1, 2, 5}) {
                    for (Missing missing : kMissing) {
                        const auto nodes = random_nodes(data.rows, k, rng);
                        const std::vector<Node*> list = pointers(nodes);
                        const QMVModel m =
                            model_for(criterion, spec.classes, st.max_depth, st.mss, st.msl, data, missing);
                        const VectorView wv = data.W();
                        const VectorView* w = data.weighted ? &wv : nullptr;
                        const LevelSplit want = find_level_split(m, data.X(), data.Y(), w, list);
                        const LevelSplit got = presorted_search()->find(m, data.X(), data.Y(), w, list, nullptr);
                        expect_same_split(want, got, std::string(name_of(criterion)) + " trial " + std::to_string(trial) + " nodes " + std::to_string(k) + (missing == Missing::learned ? " learned" : ""));
                        ++trial;
                    }
                }
            }
        }
    }
}

// Targets on a few levels with all rows at unit weight: many boundaries
// score exactly alike, and the first of them must win.
TEST(PresortedLevelSearch, EqualImprovementsKeepTheFirstBoundary) {
    std::vector<double> x, y;
    for (int i = 0; i < 64; ++i) {
        x.push_back(i % 16);
        x.push_back(15 - i % 16);  // mirror image: equal sums, the lower feature must win
        y.push_back((i / 2) % 2);
    }
    const Data data{x, y, {}, 64, 2, false, false};
    for (Criterion criterion : kCriteria) {
        QMVModel m = model_for(criterion, true, 3, 2, 1, data);
        Node root;
        for (std::uint32_t r = 0; r < 64; ++r) root.indices.push_back(r);
        const std::vector<Node*> list{&root};
        const LevelSplit want = find_level_split(m, data.X(), data.Y(), nullptr, list);
        const LevelSplit got = presorted_search()->find(m, data.X(), data.Y(), nullptr, list, nullptr);
        expect_same_split(want, got, name_of(criterion));
        EXPECT_EQ(got.feature, 0) << name_of(criterion);
    }
}

// Inputs handed to the exhaustive search itself, and a search reused across
// unrelated calls: rows dropped at a deeper depth asked for again, other
// data, other settings.
TEST(PresortedLevelSearch, OddCallsGiveTheReferenceResult) {
    std::mt19937_64 rng(5);
    const Data data = make_data({150, 3, false, Weights::dyadic, 7, 0.05}, rng);
    const Data other = make_data({90, 3, false, Weights::none, 0, 0.0}, rng);
    const VectorView wv = data.W();

    Node root;
    for (std::uint32_t r = 0; r < data.rows; ++r) root.indices.push_back(r);
    Node low, high, reversed;
    for (std::uint32_t r = 0; r < data.rows; ++r) (r < 60 ? low : high).indices.push_back(r);
    reversed.indices.assign(low.indices.rbegin(), low.indices.rend());

    const std::vector<std::vector<Node*>> lists = {
        {&low, &high},   // a depth below the root
        {&root},         // rows the previous call dropped come back
        {&low, &low},    // one node twice
        {&root, &low},   // shared rows
        {&reversed},     // not ascending
        {&high},
    };
    for (Criterion criterion : kCriteria) {
        for (bool partitioned : {false, true}) {
            const std::unique_ptr<LevelSearch> search = partitioned ? partitioned_search() : presorted_search();
            for (std::size_t i = 0; i < lists.size(); ++i) {
                const QMVModel m = model_for(criterion, false, 3, 2, 1 + static_cast<std::int32_t>(i % 2), data);
                const LevelSplit want = find_level_split(m, data.X(), data.Y(), &wv, lists[i]);
                const LevelSplit got = search->find(m, data.X(), data.Y(), &wv, lists[i], nullptr);
                expect_same_split(want, got, std::string(name_of(criterion)) + " list " + std::to_string(i));
            }
            // The same search on other data (no weights) starts over.
            Node other_root;
            for (std::uint32_t r = 0; r < other.rows; ++r) other_root.indices.push_back(r);
            const QMVModel m = model_for(criterion, false, 3, 2, 1, other);
            expect_same_split(find_level_split(m, other.X(), other.Y(), nullptr, {&other_root}),
                              search->find(m, other.X(), other.Y(), nullptr, {&other_root}, nullptr), name_of(criterion));
        }
    }
}

// Each NaN target is a class of its own for gini and entropy, and NaN targets
// make every mae and mse improvement NaN.
TEST(PresortedLevelSearch, NanTargetsGiveTheReferenceResult) {
    std::mt19937_64 rng(9);
    Data data = make_data({120, 3, false, Weights::none, 5, 0.0}, rng);
    for (std::size_t r = 0; r < data.rows; r += 5) data.y[r] = kNaN;
    Node a, b;
    for (std::uint32_t r = 0; r < data.rows; ++r) (r % 3 ? a : b).indices.push_back(r);
    for (Criterion criterion : kCriteria) {
        const QMVModel m = model_for(criterion, false, 3, 2, 1, data);
        expect_same_split(find_level_split(m, data.X(), data.Y(), nullptr, {&a, &b}),
                          presorted_search()->find(m, data.X(), data.Y(), nullptr, {&a, &b}, nullptr),
                          name_of(criterion));
    }
}

TEST(PresortedLevelSearch, EmptyAndRowlessInputs) {
    const Data empty{{}, {}, {}, 0, 2, false, false};
    for (Criterion criterion : kCriteria) {
        QMVModel m = model_for(criterion, true, 3, 0, 0, empty);
        Node root;
        const LevelSplit s = presorted_search()->find(m, empty.X(), empty.Y(), nullptr, {&root}, nullptr);
        EXPECT_EQ(s.feature, -1);
        EXPECT_EQ(s.improvement, -kInf);
        EXPECT_TRUE(s.thresholds.empty());
        EXPECT_EQ(presorted_search()->find(m, empty.X(), empty.Y(), nullptr, {}, nullptr).feature, -1);
    }
}

TEST(PresortedLevelSearch, RefusesRowsOutsideTheMatrixAndMissingColumns) {
    const Data data{{1, 2, 3, 4}, {0, 1, 0, 1}, {}, 4, 1, false, false};
    QMVModel m = model_for(Criterion::gini, true, 3, 2, 1, data);
    Node bad;
    bad.indices = {0, 1, 4};
    EXPECT_THROW(presorted_search()->find(m, data.X(), data.Y(), nullptr, {&bad}, nullptr), std::out_of_range);
    Node root;
    root.indices = {0, 1, 2, 3};
    m.n_features = 2;
    EXPECT_THROW(presorted_search()->find(m, data.X(), data.Y(), nullptr, {&root}, nullptr), std::invalid_argument);
}

// ---- Whole trees ----

TEST(PresortedLevelSearch, GrownTreesMatchReferenceNodeByNode) {
    std::mt19937_64 rng(11);
    for (Criterion criterion : kCriteria) {
        const std::size_t n = criterion == Criterion::mae ? 120 : 400;
        int trial = 0;
        for (const DataSpec& spec : data_specs(n)) {
            const Data data = make_data(spec, rng);
            for (const Setting& st : kSettings)
                for (Missing missing : kMissing) {
                    const std::string what = std::string(name_of(criterion)) + " trial " + std::to_string(trial++) +
                                             (missing == Missing::learned ? " learned" : "");
                    QMVModel a = model_for(criterion, spec.classes, st.max_depth, st.mss, st.msl, data, missing);
                    QMVModel b = model_for(criterion, spec.classes, st.max_depth, st.mss, st.msl, data, missing);
                    const VectorView wv = data.W();
                    const VectorView* w = data.weighted ? &wv : nullptr;
                    IndexList rows(data.rows);
                    for (std::uint32_t r = 0; r < data.rows; ++r) rows[r] = r;
                    const auto ta = grow_tree(a, data.X(), data.Y(), w, rows, *reference_search());
                    const auto tb = grow_tree(b, data.X(), data.Y(), w, rows, *presorted_search());
                    EXPECT_EQ(a.depth_features_, b.depth_features_) << what;
                    ASSERT_EQ(a.depth_improvements_.size(), b.depth_improvements_.size()) << what;
                    for (const auto& [depth, imp] : a.depth_improvements_)
                        EXPECT_TRUE(same_bits(imp, b.depth_improvements_.at(depth)))
                            << what << " depth " << depth << ": " << imp << " vs " << b.depth_improvements_.at(depth);
                    expect_same_tree(*ta, *tb, what + " root");
                    // Entries kept by node from depth to depth.
                    QMVModel c = model_for(criterion, spec.classes, st.max_depth, st.mss, st.msl, data, missing);
                    const auto tc = grow_tree(c, data.X(), data.Y(), w, rows, *partitioned_search());
                    EXPECT_EQ(a.depth_features_, c.depth_features_) << what << " partitioned";
                    expect_same_tree(*ta, *tc, what + " partitioned root");
                }
        }
    }
}

// mae with tied targets, where most boundaries tie with the best: targets
// on a coarse grid (signs, three labels, halves, a fine power-of-two grid,
// and one just too fine for exact sums), with and without positive weights.
TEST(PresortedLevelSearch, MaeWithTiedTargetsMatchesReference) {
    std::mt19937_64 rng(41);
    struct TiedCase {
        const char* name;
        int labels;      // targets: labels distinct values ...
        double step;     // ... this far apart, from 0
        bool alternate;  // +1/-1 by row, the classic worst case
        bool weighted;   // weights 0.5, 1, 2
    };
    const TiedCase cases[] = {
        {"alternating signs", 2, 2.0, true, false},
        {"three labels", 3, 1.0, false, false},
        {"three labels, weights", 3, 1.0, false, true},
        {"halves", 9, 0.5, false, true},
        {"grid 2^-30", 5, 0x1p-30, false, false},
        {"too fine for exact sums", 5, 0x1p-52 + 0x1p-53, false, false},
    };
    for (const TiedCase& c : cases) {
        Data data = make_data({800, 3, false, Weights::none, 0, 0.0}, rng);
        std::uniform_int_distribution<int> label(0, c.labels - 1);
        const double dyadic[] = {0.5, 1.0, 2.0};
        data.w.assign(data.rows, 1.0);
        data.weighted = c.weighted;
        for (std::size_t r = 0; r < data.rows; ++r) {
            data.y[r] = c.alternate ? (r % 2 ? 1.0 : -1.0) : c.step * label(rng);
            if (c.weighted) data.w[r] = dyadic[label(rng) % 3];
        }
        QMVModel a = model_for(Criterion::mae, false, 3, 2, 1, data);
        QMVModel b = model_for(Criterion::mae, false, 3, 2, 1, data);
        const VectorView wv = data.W();
        const VectorView* w = data.weighted ? &wv : nullptr;
        IndexList rows(data.rows);
        for (std::uint32_t r = 0; r < data.rows; ++r) rows[r] = r;
        const auto ta = grow_tree(a, data.X(), data.Y(), w, rows, *reference_search());
        const auto tb = grow_tree(b, data.X(), data.Y(), w, rows, *presorted_search());
        EXPECT_EQ(a.depth_features_, b.depth_features_) << c.name;
        ASSERT_EQ(a.depth_improvements_.size(), b.depth_improvements_.size()) << c.name;
        for (const auto& [depth, imp] : a.depth_improvements_)
            EXPECT_TRUE(same_bits(imp, b.depth_improvements_.at(depth))) << c.name << " depth " << depth;
        expect_same_tree(*ta, *tb, std::string(c.name) + " root");
    }
}

// Data on which the cheap screens are switched off (targets too large to
// square safely, negative weights) or find many equal candidates.
TEST(PresortedLevelSearch, MatchesReferenceWhereScreensDoNotApply) {
    std::mt19937_64 rng(3);
    struct Case {
        const char* what;
        double y_scale;
        double weight_sign;  // -1: some weights negative
    };
    const Case cases[] = {{"huge targets", 1e80, 1.0}, {"tiny targets", 1e-80, 1.0}, {"negative weights", 1.0, -1.0}};
    for (const Case& c : cases) {
        for (Criterion criterion : kCriteria) {
            DataSpec spec{criterion == Criterion::mae ? 80u : 200u, 3, criterion <= Criterion::entropy,
                          Weights::continuous, 6, 0.05, c.y_scale};
            Data data = make_data(spec, rng);
            for (std::size_t r = 0; r < data.rows; r += 7) data.w[r] *= c.weight_sign;
            const VectorView wv = data.W();
            QMVModel a = model_for(criterion, spec.classes, 4, 2, 1, data);
            QMVModel b = model_for(criterion, spec.classes, 4, 2, 1, data);
            IndexList rows(data.rows);
            for (std::uint32_t r = 0; r < data.rows; ++r) rows[r] = r;
            const auto ta = grow_tree(a, data.X(), data.Y(), &wv, rows, *reference_search());
            const auto tb = grow_tree(b, data.X(), data.Y(), &wv, rows, *presorted_search());
            const std::string what = std::string(c.what) + " " + name_of(criterion);
            EXPECT_EQ(a.depth_features_, b.depth_features_) << what;
            for (const auto& [depth, imp] : a.depth_improvements_)
                EXPECT_TRUE(same_bits(imp, b.depth_improvements_.at(depth))) << what;
            expect_same_tree(*ta, *tb, what);
        }
    }
}

// QMVModel::fit grows with the presorted search: the fitted tree is the one
// the exhaustive search grows.
TEST(PresortedLevelSearch, FitGrowsTheReferenceTree) {
    std::mt19937_64 rng(13);
    for (Criterion criterion : kCriteria) {
        const bool classes = criterion <= Criterion::entropy;
        const Data data = make_data({criterion == Criterion::mae ? 100u : 300u, 4, classes, Weights::dyadic, 9, 0.05}, rng);
        const VectorView wv = data.W();
        QMVModel fitted = model_for(criterion, classes, 5, 2, 1, data);
        fitted.params.min_impurity_decrease = 0.0;
        fitted.fit(data.X(), data.Y(), &wv);
        QMVModel ref = model_for(criterion, classes, 5, 2, 1, data);
        ref.params.min_impurity_decrease = 0.0;
        IndexList rows(data.rows);
        for (std::uint32_t r = 0; r < data.rows; ++r) rows[r] = r;
        const auto tree = grow_tree(ref, data.X(), data.Y(), &wv, rows, *reference_search());
        EXPECT_EQ(ref.depth_features_, fitted.depth_features_) << name_of(criterion);
        EXPECT_EQ(ref.depth_improvements_, fitted.depth_improvements_) << name_of(criterion);
        expect_same_tree(*tree, *fitted.root, name_of(criterion));
        // On three threads, from the shared presorted columns.
        QMVModel threaded = model_for(criterion, classes, 5, 2, 1, data);
        threaded.params.min_impurity_decrease = 0.0;
        threaded.fit(data.X(), data.Y(), &wv, 3);
        EXPECT_EQ(ref.depth_features_, threaded.depth_features_) << name_of(criterion) << " threaded";
        expect_same_tree(*tree, *threaded.root, std::string(name_of(criterion)) + " threaded");
    }
}

// ---- Large data, many classes and flat screens ----

// Tens of thousands of rows reach the radix sort and the screens that small
// data never does; 80 labels pass the 64 classes a node's counts fit in a
// word. Both trees are grown to the end and compared node by node.
TEST(PresortedLevelSearch, LargeDataAndManyClassesMatchReference) {
    struct Case {
        Criterion criterion;
        std::size_t n;
        int labels;  // 0: regression targets
        std::int32_t depth;
    };
    // The reference mae scan is quadratic: it gets fewer rows.
    // clang-format off: a table laid out by hand
    const Case cases[] = {{Criterion::gini, 30000, 3, 5},   {Criterion::entropy, 12000, 80, 4},
                          {Criterion::gini, 12000, 80, 3},  {Criterion::mse, 30000, 0, 5},
                          {Criterion::mae, 2500, 0, 3}};
    // clang-format on
    std::mt19937_64 rng(97);
    for (const Case& c : cases) {
        const bool classes = c.labels > 0;
        Data data = make_data(DataSpec{c.n, 4, classes, Weights::dyadic, c.n > 20000 ? 0 : 400, 0.02}, rng);
        if (c.labels > 3)
            for (std::size_t r = 0; r < data.rows; ++r)
                data.y[r] = static_cast<double>((r * 7 + static_cast<std::size_t>(data.y[r] * 13)) % c.labels);
        for (Missing missing : kMissing) {
            QMVModel a = model_for(c.criterion, classes, c.depth, 2, 1, data, missing);
            QMVModel b = model_for(c.criterion, classes, c.depth, 2, 1, data, missing);
            if (classes) {
                a.classes_ = sorted_labels(data.Y());
                b.classes_ = a.classes_;
            }
            const VectorView wv = data.W();
            IndexList rows(data.rows);
            for (std::uint32_t r = 0; r < data.rows; ++r) rows[r] = r;
            const std::string what = std::string(name_of(c.criterion)) + " n " + std::to_string(c.n) +
                                     " labels " + std::to_string(c.labels) +
                                     (missing == Missing::learned ? " learned" : "");
            const auto ta = grow_tree(a, data.X(), data.Y(), &wv, rows, *reference_search());
            const auto tb = grow_tree(b, data.X(), data.Y(), &wv, rows, *presorted_search());
            EXPECT_EQ(a.depth_features_, b.depth_features_) << what;
            expect_same_tree(*ta, *tb, what + " root");
            // Entries kept by node, divided on four threads.
            ThreadPool pool(3);
            QMVModel e = model_for(c.criterion, classes, c.depth, 2, 1, data, missing);
            if (classes) e.classes_ = a.classes_;
            const auto te = grow_tree(e, data.X(), data.Y(), &wv, rows, *partitioned_search(&pool, 3));
            EXPECT_EQ(a.depth_features_, e.depth_features_) << what << " partitioned";
            expect_same_tree(*ta, *te, what + " partitioned root");
        }
    }
}

// Screens that cannot tell the boundaries apart: nearly constant targets for
// mse, and for gini two classes alternating along a feature, whose boundaries
// all score within a rounding of each other. Too many stay within reach of the
// best to be kept in a list, so the scans screen a second time; the split is
// still the exhaustive search's, decided by the last bits of its arithmetic.
TEST(PresortedLevelSearch, FlatScreensMatchReference) {
    const std::size_t n = 40000;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Criterion criterion : {Criterion::mse, Criterion::gini}) {
        const bool classes = criterion == Criterion::gini;
        Data data;
        data.rows = n;
        data.cols = 2;
        for (std::size_t r = 0; r < n; ++r) {
            data.x.push_back(unit(rng));
            data.x.push_back(static_cast<double>(r));
            data.y.push_back(classes ? static_cast<double>(r % 2) : 1.0 + 1e-9 * unit(rng));
        }
        for (Missing missing : kMissing) {
            QMVModel m = model_for(criterion, classes, 2, 2, 1, data, missing);
            Node root;
            for (std::uint32_t r = 0; r < n; ++r) root.indices.push_back(r);
            const std::vector<Node*> list{&root};
            const std::string what = std::string(name_of(criterion)) + (missing == Missing::learned ? " learned" : "");
            const LevelSplit want = find_level_split(m, data.X(), data.Y(), nullptr, list);
            expect_same_split(want, presorted_search()->find(m, data.X(), data.Y(), nullptr, list, nullptr), what);
            ThreadPool pool(2);
            expect_same_split(want, partitioned_search(&pool, 2)->find(m, data.X(), data.Y(), nullptr, list, nullptr),
                              what + " partitioned");
            // Whole trees, so that the nodes below the root (of 10000 rows
            // and more, still too flat to keep) are searched too.
            QMVModel a = model_for(criterion, classes, 3, 2, 1, data, missing);
            QMVModel b = model_for(criterion, classes, 3, 2, 1, data, missing);
            const auto ta = grow_tree(a, data.X(), data.Y(), nullptr, root.indices, *reference_search());
            const auto tb = grow_tree(b, data.X(), data.Y(), nullptr, root.indices, *presorted_search());
            expect_same_tree(*ta, *tb, what + " tree root");
        }
    }
}

}  // namespace
}  // namespace qmv
