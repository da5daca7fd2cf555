// Blocks of rows over the thread pool, each block through every tree in
// turn: its rows copied out of X once, each tree's level-wise plan made once
// per block; when the rows make fewer blocks than there are threads, each
// block's groups of trees over the threads.
#include "explain/contributions.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "explain/level_shap.h"
#include "explain/tree_shap.h"
#include "parallel/thread_pool.h"

namespace qmv {

namespace {

// The largest block by default: its rows' outputs and values stay in cache
// while each tree is walked for all of them.
constexpr std::uint64_t kMostBlockRows = 256;
// The most a level-wise walk may keep per thread; a deeper tree with longer
// paths is taken through Algorithm 2.
constexpr std::uint64_t kMostLevelWalkBytes = std::uint64_t{16} << 20;

// Trees are summed in groups of this many, each group's values added to a
// row's in group order: a run of few rows can then spread the groups of a
// block over threads, and every run adds the same numbers in the same order.
constexpr std::uint64_t kGroupTrees = 8;

struct BlockScratch {
    std::vector<double> rows;  // the block's rows, row-major, n_features values each
    LevelPlan plan;
    LevelScratch level;
    TreeShapScratch paths;
};

// Rows [begin, end) of X, row-major, into s.rows.
void copy_rows(const MatrixView& X, std::uint64_t F, std::uint64_t begin, std::uint64_t end, BlockScratch& s) {
    const std::uint64_t n = end - begin;
    s.rows.resize(n * F);
    for (std::uint64_t r = 0; r < n; ++r)
        for (std::uint64_t c = 0; c < F; ++c) s.rows[r * F + c] = X(begin + r, c);
}

// The values of trees [first, last) for the rows in s.rows, added to `into`
// (a row's matrix after another's), which starts at 0.
void explain_trees(const ShapModel& m, ShapWalk walk, std::uint64_t n, std::uint64_t first, std::uint64_t last,
                   double* into, BlockScratch& s) {
    const std::uint64_t F = m.n_features, O = m.n_outputs, width = (F + 1) * O;
    for (std::uint64_t t = first; t < last; ++t) {
        const ShapTree& tree = m.trees[t];
        if (walk == ShapWalk::level && level_wise(tree) && level_walk_bytes(tree) <= kMostLevelWalkBytes) {
            make_level_plan(tree, s.plan);
            level_shap_rows(s.plan, s.rows.data(), n, F, into, width, O, s.level);
        } else {
            for (std::uint64_t r = 0; r < n; ++r) tree_shap_row(tree, s.rows.data() + r * F, into + r * width, O, s.paths);
        }
    }
}

// The block's rows scaled, and their expected values.
void finish_rows(const ShapModel& m, std::uint64_t n, double* block) {
    const std::uint64_t F = m.n_features, O = m.n_outputs, width = (F + 1) * O;
    for (std::uint64_t r = 0; r < n; ++r) {
        double* row = block + r * width;
        if (m.scale != 1.0)
            for (std::uint64_t j = 0; j < F * O; ++j) row[j] *= m.scale;
        std::copy(m.expected.begin(), m.expected.end(), row + F * O);
    }
}

void add_into(double* out, const std::vector<double>& group) {
    for (std::size_t j = 0; j < group.size(); ++j) out[j] += group[j];
}

}  // namespace

void contributions_into(const ShapModel& m, const MatrixView& X, const ExplainRun& run, double* out) {
    if (X.cols < m.n_features)
        throw std::invalid_argument("X has " + std::to_string(X.cols) + " columns but the model was fitted on " +
                                    std::to_string(m.n_features));
    if (m.expected.size() != m.n_outputs) throw std::invalid_argument("the model's trees are not explained");
    const std::uint64_t rows = X.rows, F = m.n_features, width = (F + 1) * m.n_outputs;
    if (rows == 0) return;
    const std::uint64_t groups = (m.trees.size() + kGroupTrees - 1) / kGroupTrees;
    // Blocks of at most kMostBlockRows rows, at least four per thread, and
    // no fewer rows than a batch of the level-wise walk takes at once.
    std::uint64_t size = run.block_rows;
    if (size == 0) {
        const std::uint64_t most = rows > kLevelLanes ? capped_thread_count(run.n_jobs, rows / kLevelLanes) : 1;
        size = std::clamp<std::uint64_t>(rows / (4 * most), kLevelLanes, kMostBlockRows);
    }
    const std::uint64_t blocks = (rows + size - 1) / size;
    const std::uint64_t jobs = blocks * std::max<std::uint64_t>(groups, 1);
    const std::uint64_t threads = jobs > 1 ? capped_thread_count(run.n_jobs, jobs) : 1;
    std::unique_ptr<ThreadPool> pool;
    if (threads > 1) pool = std::make_unique<ThreadPool>(threads - 1, WorkerStart::optional);
    std::vector<BlockScratch> scratch(threads);

    if (blocks >= threads || groups <= 1) {
        // Blocks over the threads, each through its groups in turn.
        std::vector<std::vector<double>> group(threads);
        auto body = [&](std::uint64_t b, std::uint64_t slot) {
            stop_if_requested(run.stop);
            const std::uint64_t begin = b * size, end = std::min(rows, begin + size), n = end - begin;
            BlockScratch& s = scratch[slot];
            copy_rows(X, F, begin, end, s);
            double* block = out + begin * width;
            std::fill(block, block + n * width, 0.0);
            for (std::uint64_t g = 0; g < groups; ++g) {
                const std::uint64_t first = g * kGroupTrees, last = std::min<std::uint64_t>(m.trees.size(), first + kGroupTrees);
                if (g == 0) {
                    explain_trees(m, run.walk, n, first, last, block, s);
                    continue;
                }
                group[slot].assign(n * width, 0.0);
                explain_trees(m, run.walk, n, first, last, group[slot].data(), s);
                add_into(block, group[slot]);
            }
            finish_rows(m, n, block);
        };
        parallel_for_helped(pool.get(), blocks, threads - 1, body);
        return;
    }
    // Few rows: every group of every block is a job of its own, and the
    // groups' values are added up afterwards, in group order.
    std::vector<std::vector<double>> parts(jobs);
    auto body = [&](std::uint64_t j, std::uint64_t slot) {
        stop_if_requested(run.stop);
        const std::uint64_t b = j / groups, g = j % groups;
        const std::uint64_t begin = b * size, end = std::min(rows, begin + size), n = end - begin;
        BlockScratch& s = scratch[slot];
        copy_rows(X, F, begin, end, s);
        parts[j].assign(n * width, 0.0);
        const std::uint64_t first = g * kGroupTrees, last = std::min<std::uint64_t>(m.trees.size(), first + kGroupTrees);
        explain_trees(m, run.walk, n, first, last, parts[j].data(), s);
    };
    parallel_for_helped(pool.get(), jobs, threads - 1, body);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t begin = b * size, n = std::min(rows, begin + size) - begin;
        double* block = out + begin * width;
        std::copy(parts[b * groups].begin(), parts[b * groups].end(), block);
        for (std::uint64_t g = 1; g < groups; ++g) add_into(block, parts[b * groups + g]);
        finish_rows(m, n, block);
    }
}

}  // namespace qmv
