// A boosting model's stage trees taken out as tree models of their own: what
// they predict, which nodes they share, that they outlive a refit, and what
// is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "boosting/stage_tree.h"
#include "model_fixtures.h"
#include "test_data.h"

namespace qmv {
namespace {

using test_data::banded_data;
using test_data::Data;
using test_data::PlainBoostingSettings;

// With n_classes 0 this sets up regression on squared error, with any other count classification
// on log loss. The 0.6 in max_features leaves each tree with a subset of the columns, so what a
// tree calls feature 0 need not be column 0 of the data.
PlainBoostingSettings settings(int n_classes, double reg_alpha, double reg_lambda) {
    PlainBoostingSettings s;
    s.task = n_classes ? "classification" : "regression";
    s.loss = n_classes ? "log_loss" : "squared_error";
    s.max_depth = 3;
    s.learning_rate = 0.3;
    s.max_features = MaxFeaturesSpec::from_float(0.6);
    s.reg_alpha = reg_alpha;
    s.reg_lambda = reg_lambda;
    return s;
}

// The init scores plus learning_rate times each stage tree's prediction on
// its own columns, added in tree order.
std::vector<std::vector<double>> summed_stage_trees(const GradientBoostingModel& m, const Data& d) {
    // The trees lie stage by stage, one for each score column in turn, so tree t adds to column t
    // % K: with K = 3, tree 7 belongs to stage 2 and adds to scores[1].
    const std::uint64_t K = m.trees_per_stage;
    std::vector<std::vector<double>> scores(K, std::vector<double>(d.rows));
    for (std::uint64_t k = 0; k < K; ++k) scores[k].assign(d.rows, m.init_scores[k]);
    for (std::uint64_t t = 0; t < m.trees.size(); ++t) {
        const QMVModel tree = stage_tree(m, t);
        // The tree numbers its features within its own subset, so it must be given just those
        // columns, in the subset's order. The matrix stays in a local because own.view is read in
        // the next statement.
        const OwnedMatrix own = select_submatrix(d.X(), nullptr, m.feature_subsets_[t]);
        const std::vector<double> out = tree.predict(own.view);
        for (std::uint64_t r = 0; r < d.rows; ++r) scores[t % K][r] += m.params.learning_rate * out[r];
    }
    return scores;
}

TEST(BoostingStageTree, TheTreesAddUpToTheRawScores) {
    struct Case {
        int n_classes;
        double reg_alpha, reg_lambda;
    };
    for (const Case c : {Case{0, 0.0, 0.0}, Case{0, 0.01, 0.7}, Case{2, 0.0, 0.0}, Case{3, 0.0, 0.0},
                         Case{3, 0.02, 1.5}}) {
        SCOPED_TRACE(testing::Message() << c.n_classes << " classes, alpha " << c.reg_alpha);
        const Data d = banded_data(240, 5, c.n_classes);
        const GradientBoostingModel m = test_data::fitted_boosting(settings(c.n_classes, c.reg_alpha, c.reg_lambda), d);
        // The comparison is exact, without a tolerance. Floating-point sums depend on their order,
        // so summed_stage_trees has to add in the order the model does.
        EXPECT_EQ(summed_stage_trees(m, d), m.raw_scores(d.X()));
        // One nonzero penalty is enough for a tree to be a copy with nodes of its own.
        const bool regularized = c.reg_alpha != 0.0 || c.reg_lambda != 0.0;
        for (std::uint64_t t = 0; t < m.trees.size(); ++t) {
            const QMVModel tree = stage_tree(m, t);
            // Shared nodes without regularisation, a copy with it.
            EXPECT_EQ(tree.root == m.trees[t].root, !regularized);
            EXPECT_TRUE(tree.owned_by_ensemble);
            EXPECT_EQ(tree.n_features, m.feature_subsets_[t].size());
            EXPECT_EQ(tree.depth_features_, m.trees[t].depth_features_);
            EXPECT_EQ(tree.params.task, Task::regression);
            ASSERT_NE(tree.compiled, nullptr);
            // The copy's nodes keep the covers of the stage tree's.
            std::vector<std::pair<const Node*, const Node*>> nodes{{tree.root.get(), m.trees[t].root.get()}};
            // The two trees are walked in step with an explicit stack of node pairs, the stage
            // tree's children deciding where the walk goes on.
            while (!nodes.empty()) {
                const auto [mine, stage] = nodes.back();
                nodes.pop_back();
                ASSERT_TRUE(test_data::same_bits(mine->weight, stage->weight));
                ASSERT_EQ(mine->row_count, stage->row_count);
                if (stage->left) nodes.push_back({mine->left.get(), stage->left.get()});
                if (stage->right) nodes.push_back({mine->right.get(), stage->right.get()});
            }
        }
    }
}

TEST(BoostingStageTree, ATreeOutlivesARefitOfItsModel) {
    const Data d = banded_data(200, 4, 0);
    GradientBoostingModel m = test_data::fitted_boosting(settings(0, 0.0, 0.0), d);
    const QMVModel tree = stage_tree(m, 2);
    const OwnedMatrix own = select_submatrix(d.X(), nullptr, m.feature_subsets_[2]);
    // Taken before the refit, as the values that the tree must still give afterwards.
    const std::vector<double> before = tree.predict(own.view);
    // Other rows from another seed, but still 4 columns.
    const Data other = banded_data(150, 4, 0, 99);
    m.fit(other.X(), other.Y(), nullptr);
    // The refit has to have replaced the model's own tree 2, or the equality below would show
    // nothing about outliving it.
    ASSERT_NE(m.trees[2].root, tree.root);
    EXPECT_EQ(tree.predict(own.view), before);
}

TEST(BoostingStageTree, RefusesAnUnfittedModelAndATreeBeyondItsTrees) {
    const GradientBoostingModel unfitted = settings(0, 0.0, 0.0).build();
    EXPECT_THROW(stage_tree(unfitted, 0), std::invalid_argument);
    const Data d = banded_data(100, 3, 0);
    const GradientBoostingModel m = test_data::fitted_boosting(settings(0, 0.0, 0.0), d);
    // The index trees.size() is the first one past the last tree, so this fixes the bound exactly.
    EXPECT_THROW(stage_tree(m, m.trees.size()), std::invalid_argument);
}

}  // namespace
}  // namespace qmv
