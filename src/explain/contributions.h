// SHAP contributions of a model for the rows of X, written into a buffer the
// caller owns: per row, (n_features + 1) x n_outputs values, row-major, the
// path-dependent SHAP value of every feature for every output and, in the
// last feature row, the expected value; a row's entries for one output add
// up to its raw output (explain/shap_trees.h).
//
// The rows are cut into blocks spread over up to n_jobs threads (joblib's
// meaning: -1 for every core); a block takes the trees one after the other,
// each tree's row-independent part worked out once for the block's rows.
// The trees are summed in fixed groups, the groups in order, so that rows
// too few to give every thread a block spread their groups of trees over
// the threads instead. A row's values never depend on the other rows, the
// block or the thread: they are the same bit for bit for every thread
// count and block size.
#pragma once

#include <cstdint>

#include "data/views.h"
#include "explain/shap_trees.h"
#include "parallel/stop.h"

namespace qmv {

// How each tree is walked: `level` takes level-wise trees (every tree the
// estimators fit) through explain/level_shap.h, unless their walk would keep
// more than 16 MiB per thread (hundreds of levels with as many distinct
// features on a path), and any other through explain/tree_shap.h; `paths`
// takes every tree through explain/tree_shap.h. Both give the same values
// up to rounding.
enum class ShapWalk {
    level,
    paths
};

// How contributions run; none of it changes a value but the walk's rounding.
// Once `stop` is set (from another thread), no further block of rows starts
// and the call ends with FitStopped, its output partly written.
struct ExplainRun {
    std::int32_t n_jobs = 1;
    std::uint64_t block_rows = 0;  // rows per block; 0 for a size chosen by the rows and threads
    ShapWalk walk = ShapWalk::level;
    const StopFlag* stop = nullptr;
};

// Refuses an X of fewer columns than the model's (std::invalid_argument)
// before writing anything.
void contributions_into(const ShapModel& model, const MatrixView& X, const ExplainRun& run, double* out);

}  // namespace qmv
