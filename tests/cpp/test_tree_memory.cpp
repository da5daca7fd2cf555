// The memory counts of the models: every node's row list is counted by its
// capacity, and an ensemble counts each of its trees. And the memory a fit
// asks of the machine: a tree keeps its entries divided by node only where
// they fit.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "boosting/model_memory.h"
#include "forest/model_memory.h"
#include "parallel/machine_memory.h"
#include "tree/model_memory.h"
#include "search/presorted/node_partitions.h"

namespace qmv {
namespace {

struct Sample {
    std::vector<double> x, y;
    std::uint64_t rows, cols;
    MatrixView X() const { return MatrixView{x.data(), rows, cols, true}; }
    VectorView Y() const { return VectorView{y.data(), y.size()}; }
};

Sample sample(std::uint64_t rows, std::uint64_t cols) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Sample s{std::vector<double>(rows * cols), std::vector<double>(rows), rows, cols};
    for (double& v : s.x) v = u(gen);
    for (std::uint64_t r = 0; r < rows; ++r) s.y[r] = s.x[r * cols] + s.x[r * cols + 1] > 1.0 ? 1.0 : 0.0;
    return s;
}

std::size_t row_list_bytes(const QMVModel& m, std::size_t* nodes) {
    std::size_t total = 0;
    std::vector<const Node*> stack{m.root.get()};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        ++*nodes;
        total += n->indices.capacity() * sizeof(std::uint32_t);
        if (n->left) stack.push_back(n->left.get());
        if (n->right) stack.push_back(n->right.get());
    }
    return total;
}

TEST(TreeMemory, RowListsAreCountedByCapacity) {
    const Sample s = sample(300, 3);
    QMVModel kept(TreeParams{Task::classification, Criterion::gini, 5, 2, 1, 0.0});
    QMVModel dropped(kept.params);
    dropped.keep_training_rows = false;
    kept.fit(s.X(), s.Y(), nullptr);
    dropped.fit(s.X(), s.Y(), nullptr);
    std::size_t nodes = 0, none = 0;
    const std::size_t rows = row_list_bytes(kept, &nodes);
    EXPECT_EQ(row_list_bytes(dropped, &none), 0u);
    ASSERT_EQ(nodes, none);
    ASSERT_GT(nodes, 3u);
    EXPECT_GE(rows, 4u * 300u);
    EXPECT_EQ(model_memory_bytes(kept), model_memory_bytes(dropped) + rows);
    EXPECT_GE(model_memory_bytes(dropped), sizeof(QMVModel) + nodes * sizeof(Node));
}

TEST(TreeMemory, EnsemblesCountEachTree) {
    const Sample s = sample(200, 4);
    ForestParams fp;
    fp.tree = TreeParams{Task::classification, Criterion::gini, 4, 2, 1, 0.0};
    fp.n_estimators = 3;
    fp.max_features = MaxFeaturesSpec::all();
    RandomForestModel forest(fp);
    forest.fit(s.X(), s.Y(), nullptr);
    std::size_t trees = 0;
    for (const QMVModel& t : forest.trees()) trees += model_memory_bytes(t);
    EXPECT_GE(model_memory_bytes(forest), sizeof(RandomForestModel) + trees);
    EXPECT_LE(model_memory_bytes(forest), sizeof(RandomForestModel) + trees + 4096);

    BoostingParams bp;
    bp.tree = TreeParams{Task::regression, Criterion::mse, 3, 2, 1, 0.0};
    bp.n_estimators = 4;
    bp.learning_rate = 0.5;
    bp.max_features = MaxFeaturesSpec::all();
    GradientBoostingModel boosting(bp);
    boosting.fit(s.X(), s.Y(), nullptr);
    ASSERT_EQ(boosting.trees.size(), 4u);
    std::size_t stages = 0;
    for (const QMVModel& t : boosting.trees) stages += model_memory_bytes(t);
    EXPECT_GE(model_memory_bytes(boosting), sizeof(GradientBoostingModel) + stages);
    EXPECT_LE(model_memory_bytes(boosting), sizeof(GradientBoostingModel) + stages + 4096);
}

// Kept partitions hold 20 bytes an entry (28 with weights) and 13 bytes a
// row for each thread's side in waiting; they are kept when that is at most
// half the memory available, or when the machine cannot tell.
TEST(TreeMemory, PartitionsAreKeptOnlyWhereTheyFit) {
    EXPECT_EQ(NodePartitions::bytes_needed(1000, 3, false, 2), 1000u * (3 * 20 + 2 * 13));
    EXPECT_EQ(NodePartitions::bytes_needed(1000, 3, true, 2), 1000u * (3 * 28 + 2 * 13));
    struct Case {
        std::uint64_t rows, features;
        bool weighted;
        std::uint64_t threads, available;
        bool kept;
    };
    const std::uint64_t need = 1000u * (3 * 20 + 2 * 13);
    const Case cases[] = {
        {1000, 3, false, 2, 0, true},             // unknown: as before
        {1000, 3, false, 2, 2 * need, true},      // exactly half
        {1000, 3, false, 2, 2 * need - 1, false},
        {1000, 3, true, 2, 2 * need, false},      // the weights take more
        {std::uint64_t{1} << 32, std::uint64_t{1} << 31, false, 64, std::uint64_t{24} << 30, false},  // past 64 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(partitions_affordable(c.rows, c.features, c.weighted, c.threads, c.available), c.kept)
            << c.rows << " rows, " << c.features << " features, " << c.available << " bytes";
#if defined(__linux__)
    EXPECT_GT(available_memory(), 0u);
#endif
}

}  // namespace
}  // namespace qmv
