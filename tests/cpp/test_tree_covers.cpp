// What every node of a fitted tree knows of the training rows that reached
// it (Node::weight and Node::row_count): its leaves' the weight their values
// are made from and their rows, counted as often as drawn; its split nodes'
// the sums of their children's. The same for any thread count and with or
// without the row lists kept; forests count their bootstrap draws, and
// boosting's stage trees weigh their rows' sample weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "data/row_draws.h"
#include "data/sampling.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "test_data.h"
#include "tree/covers.h"
#include "tree/model.h"

namespace qmv::test_data {
namespace {

std::vector<const Node*> nodes_of(const QMVModel& tree) {
    std::vector<const Node*> out, stack{tree.root.get()};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        out.push_back(n);
        if (n->left) stack.insert(stack.end(), {n->right.get(), n->left.get()});
    }
    return out;
}

// Split nodes hold the sums of their children's covers, bit for bit, and
// every node knows its cover.
void expect_split_sums(const QMVModel& tree) {
    for (const Node* n : nodes_of(tree)) {
        ASSERT_TRUE(has_cover(*n));
        if (!n->left) continue;
        EXPECT_EQ(n->row_count, n->left->row_count + n->right->row_count);
        EXPECT_TRUE(same_bits(n->weight, n->left->weight + n->right->weight));
    }
}

double weight_at(const Data& d, std::uint32_t r) { return d.weighted ? d.w[r] : 1.0; }

struct CoverCase {
    const char* name;
    bool classification;
    const char* criterion;
    std::int32_t max_bins;
    Weights weights;
};

class TreeCovers : public ::testing::TestWithParam<CoverCase> {};

// A tree fitted on all its rows: each leaf's cover is its rows' count and
// weight (exact trees: summed as make_leaf sums it; binned ones exactly, so
// near the plain sum), the root's those of the training rows.
TEST_P(TreeCovers, AreTheLeavesRowsAndTheirSums) {
    const CoverCase& c = GetParam();
    std::mt19937_64 rng(3);
    const Data d = make_data({500, 4, c.classification, c.weights, 0, 0.1}, rng);
    const VectorView w = d.W();
    const VectorView* weights = d.weighted ? &w : nullptr;
    QMVModel tree(c.classification ? "classification" : "regression", c.criterion, 5, 2, 1, 0.0);
    tree.params.max_bins = c.max_bins;
    tree.params.missing = Missing::learned;
    tree.fit(d.X(), d.Y(), weights);
    expect_split_sums(tree);
    double total = 0.0;
    for (std::uint32_t r = 0; r < d.rows; ++r) total += weight_at(d, r);
    EXPECT_EQ(tree.root->row_count, static_cast<std::int64_t>(d.rows));
    EXPECT_NEAR(tree.root->weight, total, 1e-12 * total);
    std::size_t leaves = 0;
    for (const Node* n : nodes_of(tree)) {
        if (n->left) continue;
        ++leaves;
        EXPECT_EQ(n->row_count, static_cast<std::int64_t>(n->indices.size()));
        double sum = 0.0;
        for (std::uint32_t r : n->indices) sum += weight_at(d, r);
        if (c.classification) {
            double counts = 0.0;
            for (double k : n->class_counts) counts += k;
            EXPECT_TRUE(same_bits(n->weight, counts));
        } else if (c.max_bins == 0) {
            EXPECT_TRUE(same_bits(n->weight, sum));
        }
        EXPECT_NEAR(n->weight, sum, 1e-12 * total);
    }
    EXPECT_GT(leaves, 4u);

    // Whatever the threads, and without the row lists.
    QMVModel threaded(tree.params), rowless(tree.params);
    threaded.fit(d.X(), d.Y(), weights, 4);
    rowless.keep_training_rows = false;
    rowless.fit(d.X(), d.Y(), weights);
    expect_same_covers(tree, threaded);
    expect_same_covers(tree, rowless);
    // And saved: the blob holds them.
    expect_same_covers(tree, load_tree_state(save_state(rowless)));
}

INSTANTIATE_TEST_SUITE_P(
    Fits, TreeCovers,
    ::testing::Values(CoverCase{"exact_gini_weighted", true, "gini", 0, Weights::continuous},
                      CoverCase{"exact_mse", false, "mse", 0, Weights::none},
                      CoverCase{"exact_mae_weighted", false, "mae", 0, Weights::dyadic},
                      CoverCase{"binned_entropy", true, "entropy", 32, Weights::none},
                      CoverCase{"binned_mse_weighted", false, "mse", 64, Weights::continuous}),
    [](const auto& info) { return std::string(info.param.name); });

// A forest's trees count their bootstrap draws and weigh each row by its
// sample weight times its draws: an exact forest's tree i its draws from
// its stream, a binned forest's each row's count (data/row_draws.h), which
// it grows on once each.
TEST(ForestCovers, CountTheBootstrapDraws) {
    std::mt19937_64 rng(8);
    const Data d = make_data({400, 5, false, Weights::continuous, 0, 0.1}, rng);
    const VectorView w = d.W();
    for (const std::int32_t max_bins : {0, 32}) {
        SCOPED_TRACE(max_bins);
        ForestSettings s;
        s.classification = false;
        s.n_estimators = 4;
        s.max_samples = 0.7;
        s.max_bins = max_bins;
        RandomForestModel f = make_forest(s);
        f.fit(d.X(), d.Y(), &w);
        const auto n = static_cast<std::uint32_t>(d.rows);
        const std::uint32_t n_draw = narrow_count(count_from_fraction(n, s.max_samples), "draws");
        const PoissonCounts poisson(bootstrap_rate(n, n_draw));
        for (std::size_t i = 0; i < f.trees().size(); ++i) {
            SCOPED_TRACE(i);
            const QMVModel& tree = f.trees()[i];
            expect_split_sums(tree);
            // Each row's draws, and the rows the tree holds (its sample's).
            std::vector<std::uint32_t> draws(n, 0);
            IndexList sample;
            if (max_bins == 0) {
                Engine engine = make_engine(s.random_state, i + 1);
                sample = bootstrap_rows(engine, n, n_draw);
                for (std::uint32_t r : sample) ++draws[r];
            } else {
                draws = poisson.counts(tree_draw_seed(s.random_state, i), 0, n);
                for (std::uint32_t r = 0; r < n; ++r)
                    if (draws[r] > 0) sample.push_back(r);
            }
            std::int64_t drawn = 0;
            double weight = 0.0;
            for (std::uint32_t r = 0; r < n; ++r) {
                drawn += draws[r];
                weight += d.w[r] * draws[r];
            }
            if (max_bins == 0) {
                EXPECT_EQ(drawn, n_draw);
            }
            EXPECT_EQ(tree.root->row_count, drawn);
            EXPECT_NEAR(tree.root->weight, weight, 1e-12 * weight);
            for (const Node* leaf : nodes_of(tree)) {
                if (leaf->left) continue;
                std::int64_t rows = 0;
                for (std::uint32_t k : leaf->indices) rows += max_bins == 0 ? 1 : draws[sample[k]];
                EXPECT_EQ(leaf->row_count, rows);
            }
        }
    }
}

// A stage tree weighs its rows by their sample weights, not by the loss's
// hessians, and counts the rows it was grown on (its subsample's).
TEST(BoostingCovers, WeighTheSampleWeights) {
    std::mt19937_64 rng(12);
    const Data d = make_data({300, 4, true, Weights::continuous, 0, 0.1, 1.0, 0.0, false, true}, rng);
    const VectorView w = d.W();
    for (const std::int32_t max_bins : {0, 32}) {
        for (const double subsample : {1.0, 0.6}) {
            SCOPED_TRACE(std::to_string(max_bins) + ", subsample " + std::to_string(subsample));
            BoostingSettings s;
            s.task = "classification";
            s.loss = "log_loss";
            s.n_estimators = 4;
            s.subsample = subsample;
            s.max_bins = max_bins;
            GradientBoostingModel g = make_boosting(s);
            g.fit(d.X(), d.Y(), &w);
            ASSERT_EQ(g.trees.size(), 4u);
            for (std::size_t t = 0; t < g.trees.size(); ++t) {
                const QMVModel& tree = g.trees[t];
                expect_split_sums(tree);
                EXPECT_EQ(tree.root->row_count,
                          static_cast<std::int64_t>(count_from_fraction(d.rows, subsample)));
                if (subsample < 1.0) continue;
                // All the rows: each leaf's are those routed to it.
                std::map<const Node*, std::pair<std::int64_t, double>> routed;
                for (std::uint32_t r = 0; r < d.rows; ++r) {
                    const Node& leaf = leaf_by_definition(tree, g.feature_subsets_[t], d.x.data() + r * d.cols);
                    routed[&leaf].first += 1;
                    routed[&leaf].second += d.w[r];
                }
                double total = 0.0;
                for (double v : d.w) total += v;
                EXPECT_NEAR(tree.root->weight, total, 1e-12 * total);
                for (const auto& [leaf, seen] : routed) {
                    EXPECT_EQ(leaf->row_count, seen.first);
                    EXPECT_NEAR(leaf->weight, seen.second, 1e-12 * total);
                }
            }
        }
    }
}

// Hand-built trees and the nodes' defaults know no cover; a split node with
// a child of unknown cover gets none.
TEST(Covers, UnknownBelowIsUnknownAbove) {
    Node root;
    EXPECT_FALSE(has_cover(root));
    EXPECT_TRUE(std::isnan(root.weight));
    root.left = std::make_unique<Node>();
    root.right = std::make_unique<Node>();
    root.left->row_count = 3;
    root.left->weight = 1.5;
    sum_split_covers(root);
    EXPECT_FALSE(has_cover(root));
    EXPECT_TRUE(std::isnan(root.weight));
    root.right->row_count = 2;
    root.right->weight = 0.25;
    sum_split_covers(root);
    EXPECT_EQ(root.row_count, 5);
    EXPECT_EQ(root.weight, 1.75);
}

// Saving refuses covers that would not load back as they are.
TEST(Covers, SavingRefusesCoversThatCouldNotLoadBack) {
    const Data d = banded_data(120, 3, 0);
    const auto refused = [&](auto&& spoil) {
        QMVModel tree = fitted_tree(false, "mse", 3, d);
        ASSERT_TRUE(tree.root->left);
        spoil(tree);
        EXPECT_THROW(save_state(tree), std::invalid_argument);
    };
    refused([](QMVModel& t) { t.root->weight += 1.0; });       // not its children's sum
    refused([](QMVModel& t) { t.root->row_count += 1; });
    refused([](QMVModel& t) { t.root->left->row_count = -1; });  // only some nodes know
    refused([](QMVModel& t) {
        forget_covers(t);
        t.root->weight = 2.0;  // a weight without a row count
    });
}

// A version 7 tree relabelled as version 6 is refused: the covers' flag is
// unknown there.
TEST(Covers, OlderVersionsRefuseTheCoversFlag) {
    QMVModel tree = fitted_tree(true, "gini", 3, banded_data(100, 3, 2));
    StateBytes blob = save_state(tree);
    ASSERT_EQ(blob[8], 7u);
    blob[8] = 6;
    reseal_state(blob);
    try {
        load_tree_state(blob);
        ADD_FAILURE() << "a version 6 blob with covers was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("unknown flags"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace qmv::test_data
