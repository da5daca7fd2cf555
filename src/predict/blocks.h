// What the block predictions of every model share: trees seen through their
// column lists and walked node by node (tree/walk.h), the split of rows into
// blocks over threads, the choice of the compiled form and the lists the
// models' own predictions return. Internal to the predict folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "parallel/stop.h"
#include "parallel/thread_pool.h"
#include "predict/block_predict.h"
#include "predict/compiled.h"
#include "tree/model.h"
#include "tree/walk.h"

namespace qmv::predict_detail {

// A tree and the columns of X its features stand for (null: X's own).
struct TreeRef {
    const QMVModel* tree;
    const IndexList* columns;
};

inline std::vector<TreeRef> trees_of(const QMVModel& model) { return {TreeRef{&model, nullptr}}; }

inline std::vector<TreeRef> trees_of(const RandomForestModel& model) {
    std::vector<TreeRef> out;
    const auto& trees = model.trees();
    for (std::size_t i = 0; i < trees.size(); ++i) out.push_back({&trees[i], &model.feature_subsets_[i]});
    return out;
}

inline std::vector<TreeRef> trees_of(const GradientBoostingModel& model) {
    std::vector<TreeRef> out;
    for (std::size_t i = 0; i < model.trees.size(); ++i)
        out.push_back({&model.trees[i], &model.feature_subsets_[i]});
    return out;
}

// The leaf row r of X reaches in a tree, through the walk of its nodes.
inline const Node* leaf_of(const TreeRef& t, const MatrixView& X, std::uint64_t r) {
    return &row_leaf(*t.tree->root, X, r, t.columns);
}

// Runs body(begin, end) over blocks of rows on up to n_jobs threads; once a
// stop is asked for, no further block starts and the call ends with
// FitStopped.
template <class Body>
void for_row_blocks(std::uint64_t rows, const PredictRun& options, Body&& body) {
    // By default blocks grow with the rows, up to 8 times the smallest, as
    // long as every thread still gets several: each block brings every tree's
    // nodes into its core's cache once, so fewer, larger blocks read less.
    // Fewer rows than 8 smallest blocks make blocks of the smallest size
    // whatever the threads, and a single block runs here: neither asks for
    // the core count, which the system reads from a file each time (longer
    // than predicting a row).
    std::uint64_t size = options.block_rows;
    if (size == 0 && rows < 8 * kDefaultBlockRows) {
        size = kDefaultBlockRows;
    } else if (size == 0) {
        const std::uint64_t threads = capped_thread_count(options.n_jobs, rows / kDefaultBlockRows + 1);
        size = std::clamp<std::uint64_t>(rows / (8 * threads), kDefaultBlockRows, 8 * kDefaultBlockRows);
    }
    const std::uint64_t blocks = (rows + size - 1) / size;
    if (blocks == 0) return;
    const std::uint64_t threads = blocks == 1 ? 1 : capped_thread_count(options.n_jobs, blocks);
    auto run = [&](std::uint64_t b) {
        stop_if_requested(options.stop);
        body(b * size, std::min(rows, (b + 1) * size));
    };
    if (threads <= 1) {
        for (std::uint64_t b = 0; b < blocks; ++b) run(b);
        return;
    }
    ThreadPool pool(threads - 1, WorkerStart::optional);
    parallel_for_helped(&pool, blocks, threads - 1, run);
}
// The compiled form of a model when the run may use it and it is the form of
// exactly these trees, reading only columns X has.
template <class Model>
const CompiledTrees* usable_compiled(const Model& model, const MatrixView& X, const PredictRun& run) {
    const CompiledTrees* c = model.compiled.get();
    if (run.walk_nodes || !c) return nullptr;
    if (c->tree_count() != tree_count(model) || c->columns_read() > X.cols) return nullptr;
    return c;
}

// Leaves of a block's rows, one tree at a time, in a buffer of the block.
// Whether the block holds NaN is looked up once, on its first tree: a block
// without, which is most of them, skips the splits' NaN sides. A block of a
// matrix by rows is copied column by column once, for models of several
// trees: a depth then reads its column's values side by side instead of one
// value of each row's cache line.
//
// A block of at most kRowWalkRows rows, when the trees it will be asked for
// are given (first_tree, end_tree), is walked row by row instead, through
// all those trees on its first call: a step of a block through one tree
// costs about what a whole walk of one row does, so routing a row or two
// tree by tree spends most of its time starting and ending steps. Either
// way each row reaches the same leaves.
struct BlockLeaves {
    static constexpr std::uint64_t kTreesToCopy = 4;
    static constexpr std::uint64_t kRowWalkRows = 2;
    std::vector<std::int32_t> leaf, other;
    std::vector<double> by_column;  // the block's columns, when copied
    std::uint64_t checked_begin = 0, checked_end = 0;
    std::uint64_t first_tree = 0, end_tree = 0;  // the trees of the row walks; none when equal
    bool nan_free = false, copied = false, walked = false;

    BlockLeaves() = default;
    BlockLeaves(std::uint64_t first, std::uint64_t end) : first_tree(first), end_tree(end) {}

    const std::int32_t* route(const CompiledTrees& c, std::uint64_t t, const MatrixView& X,
                              std::uint64_t begin, std::uint64_t end) {
        const std::uint64_t n = end - begin, cols = c.columns_read();
        if (begin != checked_begin || end != checked_end || end == begin) {
            nan_free = rows_free_of_nan(c, X, begin, end);
            checked_begin = begin;
            checked_end = end;
            walked = n <= kRowWalkRows && first_tree < end_tree && end_tree <= c.tree_count();
            copied = !walked && X.row_major && cols > 1 && c.tree_count() >= kTreesToCopy;
            if (walked) {
                // Tree by tree, a row after the other: leaf[(t - first_tree) * n + i].
                leaf.resize((end_tree - first_tree) * n);
                for (std::uint64_t i = 0; i < n; ++i)
                    walk_row(c, X, begin + i, first_tree, end_tree, leaf.data() + i, n, nan_free);
            }
            if (copied) {
                by_column.resize(n * cols);
                for (std::uint64_t r = 0; r < n; ++r) {
                    const double* row = X.data + (begin + r) * X.cols;
                    for (std::uint64_t k = 0; k < cols; ++k) by_column[k * n + r] = row[k];
                }
            }
        }
        if (walked && t >= first_tree && t < end_tree) return leaf.data() + (t - first_tree) * n;
        std::vector<std::int32_t>& buffer = walked ? other : leaf;  // a tree outside the walks
        buffer.resize(n);
        std::int32_t* out = buffer.data();
        if (copied)
            route_rows(c, t, MatrixView{by_column.data(), n, cols, false}, 0, n, out, nan_free);
        else
            route_rows(c, t, X, begin, end, out, nan_free);
        return out;
    }
};

// A buffer of `rows` rows of `width` values as a list of rows, the form
// the models' own predictions return.
inline std::vector<std::vector<double>> rows_of(const std::vector<double>& values, std::uint64_t rows,
                                                std::size_t width) {
    std::vector<std::vector<double>> out;
    out.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r)
        out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(r * width),
                         values.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
    return out;
}

inline void require_classification(Task task) {
    if (task != Task::classification)
        throw std::invalid_argument("predict_proba needs a classification model");
}


}  // namespace qmv::predict_detail
