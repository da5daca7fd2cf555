// Blocks of rows over the thread pool, each block through every tree in
// turn: its rows copied out of X once, each tree's level-wise plan made once.
#include "explain/contributions.h"

#include <algorithm>
#include <cstdint>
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

struct BlockScratch {
    std::vector<double> rows;  // the block's rows, row-major, n_features values each
    LevelPlan plan;
    LevelScratch level;
    TreeShapScratch paths;
};

void explain_block(const ShapModel& m, const MatrixView& X, ShapWalk walk, std::uint64_t begin,
                   std::uint64_t end, double* out, BlockScratch& s) {
    const std::uint64_t F = m.n_features, O = m.n_outputs, width = (F + 1) * O;
    const std::uint64_t n = end - begin;
    s.rows.resize(n * F);
    for (std::uint64_t r = 0; r < n; ++r)
        for (std::uint64_t c = 0; c < F; ++c) s.rows[r * F + c] = X(begin + r, c);
    double* block = out + begin * width;
    std::fill(block, block + n * width, 0.0);
    for (const ShapTree& tree : m.trees) {
        if (walk == ShapWalk::level && level_wise(tree) && level_walk_bytes(tree) <= kMostLevelWalkBytes) {
            make_level_plan(tree, s.plan);
            level_shap_rows(s.plan, s.rows.data(), n, F, block, width, O, s.level);
        } else {
            for (std::uint64_t r = 0; r < n; ++r)
                tree_shap_row(tree, s.rows.data() + r * F, block + r * width, O, s.paths);
        }
    }
    for (std::uint64_t r = 0; r < n; ++r) {
        double* row = block + r * width;
        if (m.scale != 1.0)
            for (std::uint64_t j = 0; j < F * O; ++j) row[j] *= m.scale;
        std::copy(m.expected.begin(), m.expected.end(), row + F * O);
    }
}

}  // namespace

void contributions_into(const ShapModel& m, const MatrixView& X, const ExplainRun& run, double* out) {
    if (X.cols < m.n_features)
        throw std::invalid_argument("X has " + std::to_string(X.cols) + " columns but the model was fitted on " +
                                    std::to_string(m.n_features));
    if (m.expected.size() != m.n_outputs) throw std::invalid_argument("the model's trees are not explained");
    const std::uint64_t rows = X.rows;
    if (rows == 0) return;
    // Blocks of at most kMostBlockRows rows, at least four per thread, and
    // no fewer rows than a batch of the level-wise walk takes at once.
    std::uint64_t size = run.block_rows;
    std::uint64_t threads = 1;
    if (size == 0) {
        threads = rows > kLevelLanes ? capped_thread_count(run.n_jobs, rows / kLevelLanes) : 1;
        size = std::clamp<std::uint64_t>(rows / (4 * threads), kLevelLanes, kMostBlockRows);
    }
    const std::uint64_t blocks = (rows + size - 1) / size;
    if (run.block_rows != 0) threads = blocks > 1 ? capped_thread_count(run.n_jobs, blocks) : 1;
    threads = std::min(threads, blocks);
    std::vector<BlockScratch> scratch(threads);
    auto body = [&](std::uint64_t b, std::uint64_t slot) {
        stop_if_requested(run.stop);
        explain_block(m, X, run.walk, b * size, std::min(rows, (b + 1) * size), out, scratch[slot]);
    };
    if (threads <= 1) {
        for (std::uint64_t b = 0; b < blocks; ++b) body(b, 0);
        return;
    }
    ThreadPool pool(threads - 1, WorkerStart::optional);
    parallel_for_helped(&pool, blocks, threads - 1, body);
}

}  // namespace qmv
