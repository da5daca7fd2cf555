// What split nodes record of their training rows: whether those had NaN
// values of the split feature (Node::missing_seen) and, in regression, their
// weighted mean target (Node::mean); grown by the exact and the binned
// search, saved from format version 6 and unknown in older blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model_fixtures.h"
#include "state/model_state.h"
#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

// Column 1 missing in some rows, all of them in the low half of column 0, so
// that the splits on column 1 below a split on column 0 see NaN on one side
// only; targets from both columns and weights that are not all 1.
Data nan_in_one_branch(std::uint64_t rows) {
    Data d = uniform_data(rows, 3, 11, [](const double* x, auto& noise) {
        return 3.0 * x[0] + 2.0 * x[1] + 0.1 * noise();
    });
    d.weighted = true;
    d.w.resize(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        d.w[r] = 0.5 + static_cast<double>(r % 4);
        if (d.x[r * 3] < 0.4 && r % 3 == 0) d.x[r * 3 + 1] = std::nan("");
    }
    return d;
}

QMVModel learned_tree(Task task, std::int32_t max_bins, Missing missing = Missing::learned) {
    TreeParams p{task, task == Task::regression ? Criterion::mse : Criterion::gini, 4, 2, 1, 0.0, missing};
    p.max_bins = max_bins;
    QMVModel m(p);
    m.keep_training_rows = true;  // the rows tell what each node saw
    return m;
}

std::vector<const Node*> split_nodes(const QMVModel& tree) {
    std::vector<const Node*> out, stack{tree.root.get()};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (!n->left) continue;
        out.push_back(n);
        stack.insert(stack.end(), {n->right.get(), n->left.get()});
    }
    return out;
}

struct GrowthCase {
    const char* name;
    Task task;
    std::int32_t max_bins;
};

class SplitRecords : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(SplitRecords, SayWhatEachSplitsRowsHeld) {
    const GrowthCase& c = GetParam();
    Data d = nan_in_one_branch(600);
    if (c.task == Task::classification)
        for (double& y : d.y) y = y > 2.5 ? 1.0 : 0.0;
    QMVModel tree = learned_tree(c.task, c.max_bins);
    const VectorView w = d.W();
    tree.fit(d.X(), d.Y(), &w);
    const std::vector<const Node*> splits = split_nodes(tree);
    ASSERT_GT(splits.size(), 3u);
    std::size_t seen = 0, unseen_left = 0;
    for (const Node* n : splits) {
        bool nan = false;
        double weight = 0.0, target = 0.0;
        for (std::uint32_t r : n->indices) {
            nan = nan || std::isnan(d.x[r * d.cols + static_cast<std::size_t>(n->split_feature)]);
            weight += d.w[r];
            target += d.w[r] * d.y[r];
        }
        EXPECT_EQ(n->missing_seen, nan ? MissingSeen::some : MissingSeen::none);
        seen += nan;
        // The case the record is for: NaN sent left without any in training.
        unseen_left += !nan && n->missing_left;
        if (c.task == Task::regression)
            EXPECT_NEAR(n->mean, target / weight, 1e-12 * (1.0 + std::abs(target / weight)));
        else
            EXPECT_TRUE(std::isnan(n->mean));
    }
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, splits.size());
    EXPECT_GT(unseen_left, 0u);

    // Nothing of it changes the tree: the same fit without rows kept, and a
    // tree that sends NaN right knows nothing of what its splits saw.
    QMVModel rowless = learned_tree(c.task, c.max_bins);
    rowless.keep_training_rows = false;
    rowless.fit(d.X(), d.Y(), &w);
    expect_same_split_records(tree, rowless);
    QMVModel right = learned_tree(c.task, c.max_bins, Missing::right);
    right.fit(d.X(), d.Y(), &w);
    for (const Node* n : split_nodes(right)) EXPECT_EQ(n->missing_seen, MissingSeen::unknown);
}

// (In a tree that does not know its covers, which take version 7.)
TEST_P(SplitRecords, AreSavedInVersion6AndLoadBack) {
    const GrowthCase& c = GetParam();
    const Data d = nan_in_one_branch(400);
    QMVModel tree = learned_tree(c.task, c.max_bins);
    tree.keep_training_rows = false;
    const VectorView w = d.W();
    tree.fit(d.X(), d.Y(), &w);
    forget_covers(tree);
    const StateBytes blob = save_state(tree);
    EXPECT_EQ(blob[8], 6u);
    EXPECT_EQ(blob.size(), state_size(tree));
    const QMVModel loaded = load_tree_state(blob);
    expect_same_tree(tree, loaded);
    expect_same_split_records(tree, loaded);
    EXPECT_EQ(save_state(loaded), blob);
}

INSTANTIATE_TEST_SUITE_P(Searches, SplitRecords,
                         ::testing::Values(GrowthCase{"exact_regression", Task::regression, 0},
                                           GrowthCase{"binned_regression", Task::regression, 32},
                                           GrowthCase{"exact_classification", Task::classification, 0},
                                           GrowthCase{"binned_classification", Task::classification, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

void forget_records(QMVModel& tree) {
    std::vector<Node*> stack{tree.root.get()};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        n->missing_seen = MissingSeen::unknown;
        n->mean = std::nan("");
        if (n->left) stack.insert(stack.end(), {n->left.get(), n->right.get()});
    }
}

// A tree without records is written as builds before version 6 wrote it,
// and such blobs load with every record unknown.
TEST(SplitRecordsState, OlderBlobsLoadWithTheRecordsUnknown) {
    const Data d = nan_in_one_branch(400);
    const VectorView w = d.W();
    for (const std::int32_t max_bins : {0, 32}) {
        SCOPED_TRACE(max_bins);
        QMVModel tree = learned_tree(Task::regression, max_bins);
        tree.keep_training_rows = false;
        tree.fit(d.X(), d.Y(), &w);
        forget_covers(tree);
        const StateBytes with = save_state(tree);
        forget_records(tree);
        const StateBytes without = save_state(tree);
        EXPECT_EQ(without[8], max_bins ? 4u : 3u);
        // The missing-value-seen bits and one double per split are all that
        // version 6 adds (and, to an exact tree, max_bins of version 4).
        const std::size_t splits = split_nodes(tree).size();
        EXPECT_EQ(with.size(), without.size() + (splits + 7) / 8 + 8 * splits + (max_bins ? 0 : 4));
        const QMVModel loaded = load_tree_state(without);
        expect_same_tree(tree, loaded);
        for (const Node* n : split_nodes(loaded)) {
            EXPECT_EQ(n->missing_seen, MissingSeen::unknown);
            EXPECT_TRUE(std::isnan(n->mean));
        }
    }
    // The kept blobs of version 1 too.
    const QMVModel v1 = load_tree_state(read_v1_blob("tree.bin"));
    for (const Node* n : split_nodes(v1)) EXPECT_EQ(n->missing_seen, MissingSeen::unknown);
}

// A version 6 tree relabelled as an older version is refused: the flags of
// the records are unknown there.
TEST(SplitRecordsState, OlderVersionsRefuseTheRecordFlags) {
    const Data d = nan_in_one_branch(300);
    QMVModel tree = learned_tree(Task::regression, 0);
    tree.keep_training_rows = false;
    tree.fit(d.X(), d.Y(), nullptr);
    forget_covers(tree);
    StateBytes blob = save_state(tree);
    ASSERT_EQ(blob[8], 6u);
    blob[8] = 5;
    reseal_state(blob);
    try {
        load_tree_state(blob);
        ADD_FAILURE() << "a version 5 blob with split records was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("unknown flags"), std::string::npos) << e.what();
    }
}

// Saving refuses records that would not load back as they are.
TEST(SplitRecordsState, SavingRefusesRecordsThatCouldNotLoadBack) {
    const Data d = nan_in_one_branch(300);
    QMVModel tree = learned_tree(Task::regression, 0);
    tree.fit(d.X(), d.Y(), nullptr);
    tree.root->left->missing_seen = MissingSeen::unknown;  // only some splits know
    EXPECT_THROW(save_state(tree), std::invalid_argument);

    QMVModel right = learned_tree(Task::regression, 0, Missing::right);
    right.fit(d.X(), d.Y(), nullptr);
    right.root->missing_seen = MissingSeen::some;
    EXPECT_THROW(save_state(right), std::invalid_argument);
}

}  // namespace
}  // namespace qmv
