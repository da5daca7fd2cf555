// Split constraints on single trees: the presorted search (alone, keeping
// its partitions, on a pool, on a shared training set) grows the
// reference's constrained trees bit for bit; the trees of every search keep
// the weight floor, the monotonic order and the interaction groups.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "constraint_checks.h"
#include "data/training_set.h"
#include "model_fixtures.h"
#include "parallel/thread_pool.h"
#include "search/binned/binned_search.h"
#include "search/binned/bins.h"
#include "search/presorted/level_scan.h"
#include "search/reference/exhaustive_search.h"
#include "search/split_limits.h"
#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

// One set-up of tree settings. Both search tests take theirs from kCases, where spec also
// describes the data to generate; tests that make their own data pass an empty spec, of which
// constrained_tree reads nothing but classes, to choose between classification and regression.
struct ConstrainedCase {
    Criterion criterion;
    DataSpec spec;
    Missing missing;
    // Becomes min_weight_fraction_leaf, the share of the weight that each side of a split must
    // keep. At 0.0 the tests skip the floor check.
    double fraction;
    // One direction per column: 1 for rising, -1 for falling, 0 for free. An empty vector
    // constrains no column, and the order checks are then skipped.
    std::vector<std::int8_t> monotonic;
};

// Column 0 carries the signal (see make_data): a direction of -1 on it
// works against the data, +1 with it.
const ConstrainedCase kCases[] = {
    {Criterion::gini, {500, 4, true, Weights::none, 7, 0.0, 1.0, 0.0, false, true}, Missing::right, 0.0, {1, -1, 0, 1}},
    {Criterion::gini, {500, 4, true, Weights::continuous, 0, 0.05, 1.0, 0.0, false, true}, Missing::learned, 0.04, {-1, 0, 1, 0}},
    {Criterion::entropy, {500, 3, true, Weights::dyadic, 9, 0.05, 1.0, 0.0, false, true}, Missing::learned, 0.02, {1, 1, -1}},
    {Criterion::gini, {500, 4, true, Weights::continuous, 0, 0.0}, Missing::right, 0.05, {}},  // three classes
    {Criterion::mse, {500, 4, false, Weights::none, 0, 0.05}, Missing::learned, 0.03, {1, 0, -1, 1}},
    {Criterion::mse, {500, 4, false, Weights::continuous, 11, 0.0}, Missing::right, 0.0, {-1, 1, 0, 0}},
    {Criterion::mse, {500, 3, false, Weights::dyadic, 0, 0.05}, Missing::learned, 0.1, {}},
    {Criterion::mae, {300, 3, false, Weights::none, 9, 0.05}, Missing::learned, 0.02, {1, -1, 0}},
    {Criterion::mae, {300, 3, false, Weights::continuous, 0, 0.0}, Missing::right, 0.05, {1, 0, -1}},
};

// Returns an unfitted tree. The row-count limits are at their loosest (split from 2 rows, leaves
// of 1), so that they do not hide the effect of the constraints under test. A max_bins of 0 asks
// for the exact search; the binned tests pass 16 or 32. Absolute error takes its leaf values from
// the loss, every other criterion uses means.
QMVModel constrained_tree(const ConstrainedCase& c, std::int32_t max_bins = 0) {
    TreeParams p;
    p.task = c.spec.classes ? Task::classification : Task::regression;
    p.criterion = c.criterion;
    p.max_depth = 7;
    p.min_samples_split = 2;
    p.min_samples_leaf = 1;
    p.missing = c.missing;
    p.max_bins = max_bins;
    p.leaf_values = c.criterion == Criterion::mae ? LeafValues::loss : LeafValues::mean;
    p.constraints.min_weight_fraction_leaf = c.fraction;
    p.constraints.monotonic = c.monotonic;
    return QMVModel(p);
}

// Fits through fit_sample so that the caller decides which search grows the tree, where a plain
// fit takes no search. The context holds bare pointers, so search, data and pool must outlive the
// call.
void fit_with(QMVModel& tree, const Data& d, LevelSearch& search, const TrainingSet* data = nullptr,
              ThreadPool* pool = nullptr) {
    // Named rather than passed as a temporary, because fit_sample takes its address. Unweighted
    // data passes null instead, so the fit sees no weights at all.
    const VectorView w = d.W();
    TreeFitContext context;
    context.search = &search;
    context.data = data;
    context.pool = pool;
    context.helpers = pool ? 3 : 0;
    tree.fit_sample(SampleView(d.X()), d.Y(), d.weighted ? &w : nullptr, context);
}

// Each case is fitted once by the exhaustive search, and that tree is the yardstick for four
// set-ups of the presorted search. Since all four must equal it, the properties checked afterwards
// on the reference hold for them too.
TEST(ConstrainedTrees, PresortedSearchesGrowTheReferenceTrees) {
    ThreadPool pool(3);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const ConstrainedCase& c = kCases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        std::mt19937_64 rng(70 + i);
        const Data d = make_data(c.spec, rng);
        QMVModel reference = constrained_tree(c);
        ReferenceSearch exhaustive;
        fit_with(reference, d, exhaustive);

        PresortedLevelSearch alone, kept, pooled;
        // Has to be switched on before the fit. The tree must come out the same whether or not the
        // partitions are kept.
        kept.keep_node_partitions();
        const TrainingSet shared(d.X(), &pool);
        PresortedLevelSearch on_shared(&shared, &pool, 3);
        struct Run {
            const char* name;
            LevelSearch* search;
            const TrainingSet* data;
            ThreadPool* pool;
        };
        // The shared run gives the same TrainingSet to the search's constructor and to the fit
        // context; the other three pass none. The pooled search is built without a pool and gets
        // it from the context alone.
        for (const Run& run : {Run{"alone", &alone, nullptr, nullptr}, Run{"partitions", &kept, nullptr, nullptr},
                               Run{"pooled", &pooled, nullptr, &pool}, Run{"shared", &on_shared, &shared, &pool}}) {
            SCOPED_TRACE(run.name);
            QMVModel tree = constrained_tree(c);
            fit_with(tree, d, *run.search, run.data, run.pool);
            expect_same_tree(reference, tree);
        }

        const VectorView w = d.W();
        const VectorView* weights = d.weighted ? &w : nullptr;
        const bool two_classes = c.spec.classes && reference.n_classes() == 2;
        // The order checks need a single number per node: the mean in regression, the positive
        // class in a two-class fit. The three-class case gives no directions, so it skips this
        // block but still has its weight floor checked.
        if (!c.monotonic.empty() && (two_classes || !c.spec.classes)) {
            EXPECT_GT(expect_monotone(reference, c.spec.classes), 0);
            const double positive = c.spec.classes ? reference.classes_[1] : 0.0;
            EXPECT_GT(expect_ordered_sides(*reference.root, d.Y(), weights, c.monotonic, c.spec.classes, positive), 0);
        }
        // Without weights the pointer is null and each row counts as 1: a fraction of 0.03 over
        // 500 rows makes a floor of about 15.
        if (c.fraction > 0.0) {
            EXPECT_GT(expect_weight_floor(*reference.root, weights, side_weight_floor(c.fraction, weights, d.rows)), 0);
        }
        // The constraints bind: the tree differs from the free one.
        QMVModel free_tree = constrained_tree({c.criterion, c.spec, c.missing, 0.0, {}});
        ReferenceSearch again;
        fit_with(free_tree, d, again);
        // If both trees were equal, the constraints would have changed nothing and the comparisons
        // above would say nothing about them.
        EXPECT_NE(free_tree.depth_improvements_, reference.depth_improvements_);
    }
}

// No reference tree is compared here, since splits between 16 bins need not match the exact ones.
// What must hold are the properties themselves: order and weight floor.
TEST(ConstrainedTrees, BinnedTreesKeepTheConstraints) {
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const ConstrainedCase& c = kCases[i];
        if (c.criterion == Criterion::mae) continue;  // not a binned criterion
        SCOPED_TRACE("case " + std::to_string(i));
        std::mt19937_64 rng(90 + i);
        const Data d = make_data(c.spec, rng);
        // Declared before the search and the context that refer to it, so it outlives both. Its
        // limit of 16 is the max_bins given to the tree.
        const BinnedMatrix bins = bin_matrix(d.X(), 16, 3, nullptr, 0);
        QMVModel tree = constrained_tree(c, 16);
        BinnedSearch search(bins);
        const VectorView w = d.W();
        const VectorView* weights = d.weighted ? &w : nullptr;
        TreeFitContext context;
        context.bins = &bins;
        context.search = &search;
        tree.fit_sample(SampleView(d.X()), d.Y(), weights, context);
        // Asked after the fit, because the classes come from the fitted tree. The test for two
        // classes also makes classes_[1] below a valid index.
        if (!c.monotonic.empty() && (tree.n_classes() == 2 || !c.spec.classes)) {
            EXPECT_GT(expect_monotone(tree, c.spec.classes), 0);
            const double positive = c.spec.classes ? tree.classes_[1] : 0.0;
            EXPECT_GT(expect_ordered_sides(*tree.root, d.Y(), weights, c.monotonic, c.spec.classes, positive), 0);
        }
        if (c.fraction > 0.0) {
            EXPECT_GT(expect_weight_floor(*tree.root, weights, side_weight_floor(c.fraction, weights, d.rows)), 0);
        }
    }
}

TEST(ConstrainedTrees, AFloorWithoutWeightsIsALeafRowCount) {
    // Rows of weight 1: a side keeps 1/16 of 320 rows, i.e. 20 rows, exactly
    // when it has min_samples_leaf = 20, whichever search.
    std::mt19937_64 rng(5);
    const Data d = make_data({320, 3, false, Weights::none, 0, 0.05}, rng);
    for (const bool binned : {false, true}) {
        // 0.0625 is a power of two, so 0.0625 * 320 is exactly 20.0 and no rounding can turn away
        // a side of just 20 rows.
        ConstrainedCase floor{Criterion::mse, {}, Missing::learned, 0.0625, {}};
        QMVModel by_weight = constrained_tree(floor, binned ? 32 : 0);
        QMVModel by_count = constrained_tree({Criterion::mse, {}, Missing::learned, 0.0, {}}, binned ? 32 : 0);
        by_count.params.min_samples_leaf = 20;
        by_weight.fit(d.X(), d.Y(), nullptr);
        by_count.fit(d.X(), d.Y(), nullptr);
        by_count.params.min_samples_leaf = 1;  // the settings apart, the same tree
        expect_same_tree(by_count, by_weight);
        // Two trees that never split would be equal whatever their settings, so at least one split
        // is required.
        ASSERT_FALSE(by_weight.depth_features_.empty());
    }
}

TEST(ConstrainedTrees, LeavesOfOtherRulesAreClippedToTheirBounds) {
    // Absolute error with median leaves and a direction against the data:
    // the splits keep the order of the means, and the medians are clipped
    // where they would break it.
    std::mt19937_64 rng(8);
    const Data d = make_data({400, 2, false, Weights::none, 0, 0.0}, rng);
    QMVModel tree = constrained_tree({Criterion::mae, {}, Missing::right, 0.0, {-1, 1}});
    tree.fit(d.X(), d.Y(), nullptr);
    EXPECT_GT(expect_monotone(tree, false), 0);
}

TEST(ConstrainedTrees, EveryTreeKeepsToOneInteractionGroup) {
    // Column 0 carries the signal and may act with column 1 or with column
    // 3; column 2 only alone.
    const std::vector<IndexList> groups = {{0, 1}, {0, 3}, {2}};
    std::mt19937_64 rng(12);
    const Data d = make_data({600, 4, false, Weights::continuous, 0, 0.05}, rng);
    const BinnedMatrix bins = bin_matrix(d.X(), 32, 3, nullptr, 0);
    for (const bool binned : {false, true}) {
        SCOPED_TRACE(binned ? "binned" : "exact");
        QMVModel tree = constrained_tree({Criterion::mse, {}, Missing::learned, 0.0, {}}, binned ? 32 : 0);
        tree.params.constraints.interaction_groups = groups;
        const VectorView w = d.W();
        tree.fit(d.X(), d.Y(), &w);
        expect_one_group(tree, groups);
        // A set, because a column may be split on at several depths: columns 0, 1, 0 count as two.
        std::set<std::int32_t> used;
        for (const auto& [depth, f] : tree.depth_features_) used.insert(f);
        EXPECT_GE(used.size(), 2u);  // the tree goes on within a group
        // One group of every column constrains nothing.
        QMVModel one = constrained_tree({Criterion::mse, {}, Missing::learned, 0.0, {}}, binned ? 32 : 0);
        QMVModel none = constrained_tree({Criterion::mse, {}, Missing::learned, 0.0, {}}, binned ? 32 : 0);
        one.params.constraints.interaction_groups = {{0, 1, 2, 3}};
        one.fit(d.X(), d.Y(), &w);
        none.fit(d.X(), d.Y(), &w);
        expect_same_tree(none, one);
    }
}

TEST(ConstrainedTrees, AFitRefusesConstraintsOfOtherColumns) {
    const Data d = three_label_data(50, 3, false);
    QMVModel tree = constrained_tree({Criterion::mse, {}, Missing::right, 0.0, {1, 0}});
    EXPECT_THROW(tree.fit(d.X(), d.Y(), nullptr), std::invalid_argument);
    // Cleared so that the second throw can come from the groups alone. The data has columns 0 to
    // 2, so a group naming column 3 must be refused, just as two directions for three columns
    // were.
    tree.params.constraints.monotonic.clear();
    tree.params.constraints.interaction_groups = {{0, 3}};
    EXPECT_THROW(tree.fit(d.X(), d.Y(), nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace qmv
