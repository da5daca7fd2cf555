// Columns drawn per depth: the presorted search restricted to a depth's
// columns finds what the reference finds with the same restriction, the
// forest's draws do not depend on the thread count, and the per-tree mode
// keeps every native draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "forest/depth_columns.h"
#include "model_fixtures.h"
#include "search/reference/exhaustive_search.h"
#include "tree/growth.h"
#include "search/presorted/level_scan.h"

namespace qmv {
namespace {

using test_data::Data;
using test_data::expect_same_tree;
using test_data::ForestSettings;
using test_data::make_forest;
using test_data::three_label_data;

// The reference search, noting the columns every depth hands it.
struct NotingSearch final : LevelSearch {
    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* w,
                    const std::vector<Node*>& nodes, const IndexList* columns) override {
        seen.push_back(columns ? *columns : IndexList{});
        return reference.find(model, X, y, w, nodes, columns);
    }
    ReferenceSearch reference;
    std::vector<IndexList> seen;  // per call, the columns handed in (none: empty)
};

TEST(DepthColumns, RestrictedSearchMatchesTheReferenceAndKeepsToTheDrawnColumns) {
    for (bool classification : {true, false}) {
        const Data data = three_label_data(400, 9, classification);
        for (Criterion c : classification ? std::vector<Criterion>{Criterion::gini, Criterion::entropy}
                                          : std::vector<Criterion>{Criterion::mse, Criterion::mae}) {
            SCOPED_TRACE(static_cast<int>(c));
            const TreeParams p{classification ? Task::classification : Task::regression, c, 6, 2, 1, 0.0};
            QMVModel a(p), b(p);
            a.n_features = b.n_features = data.cols;
            if (classification) a.classes_ = b.classes_ = sorted_labels(data.Y());
            IndexList rows(data.rows);
            for (std::uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
            std::vector<IndexList> drawn;
            GrowOptions oa, ob;
            oa.depth_columns = depth_column_draws(5, 3, 9, MaxFeaturesSpec::from_int(3));
            ob.depth_columns = depth_column_draws(5, 3, 9, MaxFeaturesSpec::from_int(3));
            const auto recorder = oa.depth_columns;
            oa.depth_columns = [&drawn, recorder](const IndexList* allowed) {
                return drawn.emplace_back(recorder(allowed));
            };
            NotingSearch reference;
            PresortedLevelSearch presorted;
            const auto ta = grow_tree(a, data.X(), data.Y(), nullptr, rows, reference, oa);
            const auto tb = grow_tree(b, data.X(), data.Y(), nullptr, rows, presorted, ob);
            EXPECT_EQ(a.depth_features_, b.depth_features_);
            EXPECT_EQ(a.depth_improvements_, b.depth_improvements_);
            ASSERT_FALSE(a.depth_features_.empty());
            std::uint64_t distinct = 0;
            for (const auto& [depth, f] : a.depth_features_) {
                const IndexList& cols = drawn.at(static_cast<std::size_t>(depth));
                ASSERT_EQ(cols.size(), 3u);
                EXPECT_TRUE(std::find(cols.begin(), cols.end(), static_cast<std::uint32_t>(f)) != cols.end());
                distinct += depth > 0 && drawn[depth] != drawn[depth - 1];
            }
            EXPECT_GT(distinct, 0u);  // the depths drew subsets of their own
            EXPECT_EQ(reference.seen, drawn);  // every depth's draw, and only it, reaches its search
        }
    }
}

TEST(DepthColumns, ADepthHeldToSomeColumnsDrawsItsShareOfThem) {
    // max_features 0.5 of 10 columns: 5 of all of them, 3 of the six a
    // depth's interaction groups allow, every one among those.
    const auto draws = depth_column_draws(5, 2, 10, MaxFeaturesSpec::from_float(0.5));
    const IndexList allowed = {1, 2, 4, 6, 7, 9};
    EXPECT_EQ(draws(nullptr).size(), 5u);
    std::set<std::uint32_t> seen;
    for (int depth = 0; depth < 20; ++depth) {
        const IndexList drawn = draws(&allowed);
        ASSERT_EQ(drawn.size(), 3u);
        EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()));
        for (std::uint32_t c : drawn) {
            EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), c) != allowed.end());
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), allowed.size());
}

TEST(DepthColumns, ForestIsTheSameForEveryThreadCountAndKeepsItsRows) {
    const Data data = three_label_data(120, 8, false);
    ForestSettings s;
    s.classification = false;
    s.n_estimators = 8;
    s.max_features = MaxFeaturesSpec::from_int(2);
    {
        // One leaf per tree: its value is the mean of the tree's bootstrap
        // rows, the same in both modes as the per-depth draws have a stream
        // of their own.
        ForestSettings leaves = s;
        leaves.max_depth = 0;
        RandomForestModel per_tree = make_forest(leaves), per_depth = make_forest(leaves);
        per_depth.params.max_features_per = MaxFeaturesPer::depth;
        per_tree.fit(data.X(), data.Y(), nullptr);
        per_depth.fit(data.X(), data.Y(), nullptr);
        for (std::size_t i = 0; i < per_tree.trees().size(); ++i)
            EXPECT_EQ(per_depth.trees()[i].root->value, per_tree.trees()[i].root->value);
    }
    RandomForestModel serial = make_forest(s);
    serial.params.max_features_per = MaxFeaturesPer::depth;
    serial.keep_training_rows = true;
    serial.fit(data.X(), data.Y(), nullptr);
    for (const IndexList& cols : serial.feature_subsets_) EXPECT_EQ(cols.size(), 8u);
    for (std::int32_t jobs : {3, -1}) {
        s.n_jobs = jobs;
        RandomForestModel parallel = make_forest(s);
        parallel.params.max_features_per = MaxFeaturesPer::depth;
        parallel.keep_training_rows = true;
        parallel.fit(data.X(), data.Y(), nullptr);
        for (std::size_t i = 0; i < serial.trees().size(); ++i) expect_same_tree(serial.trees()[i], parallel.trees()[i]);
        EXPECT_EQ(parallel.predict(data.X()), serial.predict(data.X()));
    }
}

}  // namespace
}  // namespace qmv
