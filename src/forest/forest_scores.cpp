/*
 * Computes a forest's feature importances and out-of-bag scores from its fitted trees. Scoring has
 * two stages: one adds up, per training row, the outputs of the trees that left it out and counts
 * those trees, and the other turns the sums and counts into accuracy or R². Sums come from the
 * compiled forest if it fits the trees, otherwise from walking the nodes, with trees added in the
 * same order either way. A separate scorer can also merge its totals over parts, and the sums can
 * be turned into per-row means.
 */
#include "forest/forest_scores.h"

#include "data/wide_sum.h"
#include "parts/part_exchange.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "parallel/thread_pool.h"
#include "predict/compiled.h"
#include "tree/walk.h"

namespace qmv {

// Gives, for each class of the tree, its index among the forest's classes or -1 if it is not
// there. forest_classes must be ascending for the binary search: tree classes {2, 7} against {1,
// 2, 5} give {1, -1}.
std::vector<std::int64_t> class_positions(const std::vector<double>& tree_classes,
                                          const std::vector<double>& forest_classes) {
    std::vector<std::int64_t> pos(tree_classes.size(), -1);
    for (std::size_t q = 0; q < tree_classes.size(); ++q) {
        const double label = tree_classes[q];
        auto it = std::lower_bound(forest_classes.begin(), forest_classes.end(), label);
        if (it != forest_classes.end() && *it == label)
            pos[q] = static_cast<std::int64_t>(it - forest_classes.begin());
    }
    return pos;
}

namespace {

// Adds the aligned values of one probability row to `acc` (K entries).
// Columns beyond the tree's labels, or labels the forest lacks, add nothing.
void add_aligned(const std::vector<std::int64_t>& pos, const std::vector<double>& tree_row,
                 double* acc) {
    const std::size_t q_end = std::min(pos.size(), tree_row.size());
    for (std::size_t q = 0; q < q_end; ++q)
        if (pos[q] >= 0) acc[pos[q]] += tree_row[q];
}

void check_lists(const std::vector<QMVModel>& trees, const std::vector<IndexList>& lists,
                 const char* what) {
    if (lists.size() != trees.size())
        throw std::invalid_argument(std::string(what) + ": one list per tree expected");
}

}  // namespace

// Classes the tree never saw keep probability 0: a row {0.3, 0.7} for tree classes {0, 2} becomes
// {0.3, 0, 0.7} for forest classes {0, 1, 2}.
std::vector<double> align_probabilities(const std::vector<double>& tree_classes,
                                        const std::vector<double>& tree_row,
                                        const std::vector<double>& forest_classes) {
    std::vector<double> out(forest_classes.size(), 0.0);
    add_aligned(class_positions(tree_classes, forest_classes), tree_row, out.data());
    return out;
}

// Scales each tree's improvements to sum to 1 before averaging, so a tree with large improvements
// does not outweigh the others. A tree without splits adds nothing but still counts in the
// divisor, so the result can sum to less than 1.
std::vector<double> mean_tree_importances(const std::vector<QMVModel>& trees,
                                          const std::vector<IndexList>& column_lists,
                                          std::uint64_t n_columns) {
    check_lists(trees, column_lists, "compute_feature_importances");
    std::vector<double> result(n_columns, 0.0);
    std::vector<double> local(n_columns, 0.0);
    for (std::size_t i = 0; i < trees.size(); ++i) {
        const QMVModel& tree = trees[i];
        const IndexList& cols = column_lists[i];
        std::fill(local.begin(), local.end(), 0.0);
        double s = 0.0;
        for (const auto& [depth, feature] : tree.depth_features_) {
            const double v = tree.depth_improvements_.at(depth);
            // The sign is tested before the cast, which would turn a negative feature into a large
            // index.
            if (feature < 0 || static_cast<std::uint64_t>(feature) >= cols.size())
                throw std::out_of_range("compute_feature_importances: split feature outside the tree's columns");
            // Split features are positions in the tree's own column list; `cols` turns them into
            // columns of the training matrix.
            const std::uint32_t column = cols[static_cast<std::size_t>(feature)];
            if (column >= n_columns)
                throw std::out_of_range("compute_feature_importances: column outside the training matrix");
            // Added rather than assigned, because a tree may split on the same column at several
            // depths.
            local[column] += v;
            s += v;
        }
        if (!tree.depth_features_.empty() && s > 0.0)
            for (std::uint64_t j = 0; j < n_columns; ++j) result[j] += local[j] / s;
    }
    // Without trees there is nothing to average; every importance stays 0.
    if (trees.empty()) return result;
    const double count = static_cast<double>(trees.size());
    for (double& v : result) v /= count;
    return result;
}

// Rescales the means to sum to 1, making up for trees without splits. If one tree gives {0.75,
// 0.25} and another has no split, the mean {0.375, 0.125} totals 0.5 and becomes {0.75, 0.25}
// again. If no tree improved anything, the zeros are kept, avoiding a division by 0.
std::vector<double> compute_feature_importances(const std::vector<QMVModel>& trees,
                                                const std::vector<IndexList>& column_lists,
                                                std::uint64_t n_columns) {
    std::vector<double> result = mean_tree_importances(trees, column_lists, n_columns);
    double total = 0.0;
    for (double v : result) total += v;  // in column order
    if (total > 0.0)
        for (double& v : result) v /= total;
    return result;
}

namespace {

template <class Matrix>
OobSums oob_sums_of(Task task, const std::vector<double>& forest_classes, const std::vector<QMVModel>& trees,
                    const std::vector<IndexList>& column_lists, const std::vector<IndexList>& oob_lists,
                    const Matrix& X, std::uint64_t n, const CompiledTrees* compiled, ThreadPool* pool,
                    std::uint64_t helpers) {
    check_lists(trees, column_lists, "compute_oob_score");
    check_lists(trees, oob_lists, "compute_oob_score");
    if (X.rows < n)
        throw std::invalid_argument("compute_oob_score: X and y need one entry per training row");
    const bool classification = task == Task::classification;
    // Regression uses one sum per row, so r * K is simply r.
    const std::size_t K = classification ? forest_classes.size() : 1;
    OobSums sums;
    sums.width = K;
    std::vector<double>& acc = sums.sums;
    std::vector<std::int32_t>& count = sums.counts;
    acc.assign(n * K, 0.0);
    count.assign(n, 0);
    // The row indices are checked here, before either path below uses them to index the sums and
    // counts.
    for (const IndexList& rows : oob_lists)
        for (std::uint32_t r : rows)
            if (r >= n) throw std::out_of_range("compute_oob_score: out-of-bag row outside the training rows");
    // The compiled form is used only if its tree count and width match and X has the columns it
    // reads. Otherwise the walk below does the work, and no error is raised.
    const bool use_compiled = compiled && compiled->tree_count() == trees.size() &&
                              compiled->width() == (classification ? K : 0) &&
                              compiled->columns_read() <= X.cols;
    if (use_compiled) {
        // Ranges of rows on the workers; within a range every tree in order,
        // so each row's sum is added as below. A leaf's row holds zeros at
        // the classes its tree lacks, and adding zero to these sums of
        // non-negative terms changes no bit.
        constexpr std::uint64_t kRange = 8192;
        // Rounded up, so the last range may be short: n = 20000 gives 3 ranges, the last covering
        // rows 16384 to 19999.
        const std::uint64_t ranges = (n + kRange - 1) / kRange;
        // Ranges share no rows, so workers write to separate entries of the sums and counts and
        // need no lock. The number of workers doesn't change the order in which a row's terms are
        // added.
        parallel_for_helped(pool, ranges, helpers, [&](std::uint64_t g) {
            const std::uint32_t lo = static_cast<std::uint32_t>(g * kRange);
            const std::uint32_t hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, (g + 1) * kRange));
            for (std::size_t i = 0; i < trees.size(); ++i) {
                const IndexList& rows = oob_lists[i];
                // Both searches need each out-of-bag list to be ascending; they cut out the tree's
                // rows in [lo, hi).
                auto it = std::lower_bound(rows.begin(), rows.end(), lo);
                const auto stop = std::lower_bound(it, rows.end(), hi);
                for (; it != stop; ++it) {
                    const std::uint32_t r = *it;
                    const std::int32_t leaf = leaf_of_row(*compiled, i, X, r);
                    if (classification) {
                        // The probabilities are stored leaf after leaf, K entries each, already in
                        // the forest's class order, so no position lookup is needed here.
                        const double* p = compiled->proba(i) + static_cast<std::uint64_t>(leaf) * K;
                        double* a = &acc[r * K];
                        for (std::size_t k = 0; k < K; ++k) a[k] += p[k];
                    } else {
                        acc[r] += compiled->values(i)[leaf];
                    }
                    ++count[r];
                }
            }
        });
    }

    // Otherwise each tree's rows walk its nodes, read through its column
    // list, tree after tree.
    std::vector<double> tree_row;
    // When the compiled path has run, the condition stops this loop at once, so no row is counted
    // twice.
    for (std::size_t i = 0; i < trees.size() && !use_compiled; ++i) {
        const IndexList& rows = oob_lists[i];
        // A tree that left no row out is passed over before the checks below, so it may even be
        // unfitted.
        if (rows.empty()) continue;
        const QMVModel& tree = trees[i];
        const IndexList& columns = column_lists[i];
        if (!tree.root) throw std::invalid_argument("compute_oob_score: a tree with rows left out is not fitted");
        // These two checks come before the walk, which reads X through `columns`.
        if (columns.size() < tree.n_features)
            throw std::invalid_argument("compute_oob_score: a tree reads more columns than its list holds");
        for (std::uint32_t c : columns)
            if (c >= X.cols) throw std::out_of_range("compute_oob_score: a tree's column outside X");
        const std::vector<std::int64_t> pos =
            classification ? class_positions(tree.classes_, forest_classes) : std::vector<std::int64_t>{};
        // The buffer is reused from tree to tree, and its size tells leaf_probabilities how many
        // classes this tree has.
        tree_row.resize(tree.n_classes());
        for (std::uint32_t r : rows) {
            const Node& leaf = row_leaf(*tree.root, X, r, &columns);
            if (classification) {
                leaf_probabilities(leaf, tree_row.size(), tree_row.data());
                add_aligned(pos, tree_row, &acc[r * K]);
            } else {
                acc[r] += leaf.value;
            }
            ++count[r];
        }
    }

    return sums;
}

}  // namespace

// A binned forest's X may be float32 (MatrixView::float32), read cell by
// cell; a float64 X is read directly.
OobSums compute_oob_sums(Task task, const std::vector<double>& forest_classes, const std::vector<QMVModel>& trees,
                         const std::vector<IndexList>& column_lists, const std::vector<IndexList>& oob_lists,
                         const MatrixView& X, std::uint64_t n, const CompiledTrees* compiled, ThreadPool* pool,
                         std::uint64_t helpers) {
    if (X.float32)
        return oob_sums_of(task, forest_classes, trees, column_lists, oob_lists, CellReader(X), n, compiled, pool,
                           helpers);
    return oob_sums_of(task, forest_classes, trees, column_lists, oob_lists, X, n, compiled, pool, helpers);
}

// Accuracy for classification, R² for regression, over the rows that at least one tree left out.
// It gives 0 when there are no such rows.
double oob_score_from_sums(Task task, const std::vector<double>& forest_classes, const OobSums& sums,
                           const VectorView& y, std::uint64_t n) {
    if (y.size < n || sums.counts.size() < n)
        throw std::invalid_argument("compute_oob_score: X and y need one entry per training row");
    const bool classification = task == Task::classification;
    const std::size_t K = sums.width;
    const std::vector<double>& acc = sums.sums;
    const std::vector<std::int32_t>& count = sums.counts;
    if (classification) {
        std::uint64_t covered = 0, correct = 0;
        for (std::uint64_t r = 0; r < n; ++r) {
            // A row that was in every tree's sample has no out-of-bag prediction, so it counts
            // neither as right nor as wrong.
            if (count[r] == 0 || K == 0) continue;
            const double* a = &acc[r * K];
            std::size_t best = 0;
            // The strict comparison gives a tie to the lowest class index. The sums needn't be
            // divided by the count, as that would not change which is largest.
            for (std::size_t k = 1; k < K; ++k)
                if (a[k] > a[best]) best = k;
            ++covered;
            if (forest_classes[best] == y[r]) ++correct;
        }
        return covered > 0 ? static_cast<double>(correct) / static_cast<double>(covered) : 0.0;
    }

    if (n == 0) return 0.0;
    double sum = 0.0;
    // The mean is taken over all n rows, while the squared errors and deviations below cover only
    // rows with a prediction. For y = {1, 3, 5} the mean is 3; if rows 0 and 2 are predicted as 2
    // and 5, e = 1, s = 8 and the score is 0.875.
    for (std::uint64_t r = 0; r < n; ++r) sum += y[r];
    const double mean = sum / static_cast<double>(n);
    double e = 0.0, s = 0.0;
    std::uint64_t covered = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        const double prediction = acc[r] / count[r];
        e += (y[r] - prediction) * (y[r] - prediction);
        s += (y[r] - mean) * (y[r] - mean);
        ++covered;
    }
    // When the covered targets all equal the mean, s is 0 and the ratio is undefined, so the score
    // is 0.
    return covered > 0 && s > 0.0 ? 1.0 - e / s : 0.0;
}

double compute_oob_score(Task task, const std::vector<double>& forest_classes,
                         const std::vector<QMVModel>& trees,
                         const std::vector<IndexList>& column_lists,
                         const std::vector<IndexList>& oob_lists, const MatrixView& X,
                         const VectorView& y, std::uint64_t n, const CompiledTrees* compiled,
                         ThreadPool* pool, std::uint64_t helpers) {
    // y is checked here as well, so that a short one is refused before the costly pass over the
    // trees.
    if (X.rows < n || y.size < n)
        throw std::invalid_argument("compute_oob_score: X and y need one entry per training row");
    const OobSums sums = compute_oob_sums(task, forest_classes, trees, column_lists, oob_lists, X, n,
                                          compiled, pool, helpers);
    return oob_score_from_sums(task, forest_classes, sums, y, n);
}

// Scores like oob_score_from_sums, but keeps the regression totals in WideSum and can cover a
// sample split over parts. Each part passes its own rows, and the totals are merged before any
// ratio is taken, so the score describes the whole sample.
double binned_oob_score(Task task, const std::vector<double>& forest_classes, const OobSums& sums,
                        const VectorView& y, std::uint64_t n, const PartLink* parts) {
    if (y.size < n || sums.counts.size() < n)
        throw std::invalid_argument("compute_oob_score: X and y need one entry per training row");
    const std::size_t K = sums.width;
    const std::vector<double>& acc = sums.sums;
    const std::vector<std::int32_t>& count = sums.counts;
    if (task == Task::classification) {
        std::int64_t covered = 0, correct = 0;
        for (std::uint64_t r = 0; r < n; ++r) {
            if (count[r] == 0 || K == 0) continue;
            const double* a = &acc[r * K];
            std::size_t best = 0;
            for (std::size_t k = 1; k < K; ++k)
                if (a[k] > a[best]) best = k;
            ++covered;
            if (forest_classes[best] == y[r]) ++correct;
        }
        if (parts) {
            // Counts are merged, not the parts' accuracies, which would give small parts too much
            // say: 3 right of 4 and 10 of 20 make 13 / 24, not the average of 0.75 and 0.5.
            Reduction red;
            red.add_sums({covered, correct});
            reduce_parts(parts, red);
            covered = red.segments[0].ints[0];
            correct = red.segments[0].ints[1];
        }
        return covered > 0 ? static_cast<double>(correct) / static_cast<double>(covered) : 0.0;
    }
    WideSum total;
    for (std::uint64_t r = 0; r < n; ++r) total.add(y[r]);
    std::int64_t rows = static_cast<std::int64_t>(n);
    // A first reduction is needed for the mean, because the deviations below must be taken from
    // the mean of all parts' rows, not of this part's.
    if (parts) {
        Reduction red;
        red.add_wide({total});
        red.add_sums({rows});
        reduce_parts(parts, red);
        // Segments are numbered in the order they were added: the wide sum is 0, the row count 1.
        total = red.wide(0)[0];
        rows = red.segments[1].ints[0];
    }
    // Tested after the reduction, so a part without rows still joins it and goes on if other parts
    // have rows.
    if (rows == 0) return 0.0;
    const double mean = total.value() / static_cast<double>(rows);
    WideSum e, s;
    std::int64_t covered = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        const double prediction = acc[r] / count[r];
        e.add((y[r] - prediction) * (y[r] - prediction));
        s.add((y[r] - mean) * (y[r] - mean));
        ++covered;
    }
    // Errors, deviations and the covered count are merged in one reduction; value() is called only
    // on the merged sums, so rounding to double comes last.
    if (parts) {
        Reduction red;
        red.add_wide({e, s});
        red.add_sums({covered});
        reduce_parts(parts, red);
        const std::vector<WideSum> merged = red.wide(0);
        e = merged[0];
        s = merged[1];
        covered = red.segments[1].ints[0];
    }
    const double ev = e.value(), sv = s.value();
    return covered > 0 && sv > 0.0 ? 1.0 - ev / sv : 0.0;
}

// Divides each row's sums by the number of trees behind them, keeping the layout of `width`
// entries per row. Rows without an out-of-bag tree stay NaN, which sets them apart from a true
// mean of 0.
std::vector<double> oob_means(const OobSums& sums) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> means(sums.sums.size(), nan);
    for (std::size_t r = 0; r < sums.counts.size(); ++r) {
        if (sums.counts[r] == 0) continue;
        for (std::size_t k = 0; k < sums.width; ++k)
            means[r * sums.width + k] = sums.sums[r * sums.width + k] / sums.counts[r];
    }
    return means;
}

}  // namespace qmv
