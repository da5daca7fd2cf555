#include "forest/random_forest.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "forest/class_balance.h"
#include "forest/depth_columns.h"
#include "forest/forest_scores.h"
#include "data/sampling.h"
#include "data/training_set.h"
#include "parallel/thread_pool.h"

namespace qmv {

namespace {

// What one tree job reads; shared by all jobs of a fit, never written.
struct TreeJobInputs {
    const MatrixView& X;
    const VectorView& y;
    const VectorView* weights;
    const TrainingSet& data;
    ThreadPool& pool;
    std::uint64_t helpers;      // pool workers that may help inside a tree
    std::uint32_t n;            // training rows
    std::uint32_t d;            // training columns
    std::uint32_t n_columns;    // resolved feature count
    std::uint32_t n_draw;       // bootstrap draws per tree
    bool bootstrap;
    bool depth_columns;         // max_features_per = depth: columns drawn per depth
    bool balanced_subsample;    // class weights from each tree's own draws
    const std::vector<double>& classes;  // the forest's classes (classification)
    bool oob_score;
    std::uint64_t random_state;
    const StopFlag* stop;
};

IndexList iota_list(std::uint32_t n) {
    IndexList v(n);
    std::iota(v.begin(), v.end(), std::uint32_t{0});
    return v;
}

// Grows tree i on its own sample of the shared training set, copying
// nothing of X, y or the weights. Writes only tree, columns_out and oob_out.
void fit_tree(std::uint64_t i, const TreeJobInputs& in, QMVModel& tree, IndexList& columns_out,
              IndexList& oob_out) {
    stop_if_requested(in.stop);
    Engine engine = make_engine(in.random_state, i + 1);

    // Rows first, then columns, on the same engine.
    IndexList rows;
    if (in.bootstrap) {
        rows = bootstrap_rows(engine, in.n, in.n_draw);
        if (in.oob_score) oob_out = complement_rows(in.n, rows);
    }
    const bool all_columns = in.n_columns >= in.d;
    columns_out = all_columns || in.depth_columns ? iota_list(in.d)
                                                  : sample_without_replacement(engine, in.d, in.n_columns);

    TreeFitContext context;
    if (in.depth_columns && !all_columns)
        context.depth_columns = depth_column_draws(in.random_state, i, in.d, in.n_columns);
    context.data = &in.data;
    context.pool = &in.pool;
    context.helpers = in.helpers;
    context.stop = in.stop;
    if (!in.bootstrap) {
        // Every row in order: the targets and weights are used as given.
        tree.fit_sample(SampleView(in.X, nullptr, &columns_out), in.y, in.weights, context);
        return;
    }

    // The sample's targets and weights, read through its rows.
    const VectorView yv{in.y.data, rows.size(), rows.data()};
    const VectorView wv{in.weights ? in.weights->data : nullptr, rows.size(), rows.data()};
    if (in.balanced_subsample) {
        const std::vector<double> balanced = balanced_sample_weights(in.classes, in.y, in.weights, rows);
        const VectorView bv{balanced.data(), balanced.size()};
        tree.fit_sample(SampleView(in.X, &rows, &columns_out), yv, &bv, context);
        return;
    }
    tree.fit_sample(SampleView(in.X, &rows, &columns_out), yv, in.weights ? &wv : nullptr, context);
}

}  // namespace

const RandomForestModel::Trees& RandomForestModel::trees() const {
    static const Trees none;
    return tree_generation ? *tree_generation : none;
}

void RandomForestModel::fit(const MatrixView& X, const VectorView& y,
                            const VectorView* sample_weight, const StopFlag* stop) {
    prepare_thread_for_failures();
    // Inputs are checked before anything changes: a refused call leaves the
    // model as it was.
    if (X.rows == 0) throw std::invalid_argument("RandomForestModel.fit: X has no rows");
    const std::uint32_t n = narrow_count(X.rows, "training rows");
    const std::uint32_t d = narrow_count(X.cols, "training columns");
    check_targets_and_weights(X, y, sample_weight, params.tree.task);

    // Size of the training matrix and the forest's classes.
    n_features = X.cols;
    n_samples = X.rows;
    classes_.clear();
    if (params.tree.task == Task::classification) classes_ = sorted_labels(y);

    // Columns per tree and bootstrap draws per tree; there is no upper
    // cap on the draws, only the 32-bit range of a row count.
    const std::uint32_t n_columns = params.max_features.resolve(d);
    const std::uint32_t n_draw =
        params.bootstrap ? narrow_count(count_from_fraction(n, params.max_samples), "bootstrap draws per tree")
                         : n;

    // Release the previous generation and what was computed from it,
    // then build the new one. It is published only once complete: a fit that
    // fails on the way (out of memory, stopped) leaves a forest without trees.
    compiled.reset();
    tree_generation.reset();
    feature_subsets_.clear();
    feature_importances_.clear();
    oob_score_ = 0.0;
    if (params.n_estimators < 0) throw std::length_error("vector too long");
    const auto count = static_cast<std::size_t>(params.n_estimators);
    auto generation = std::make_shared<Trees>();
    generation->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Millions of trees take a while to set up: a stop is heard here too.
        if (i % 4096 == 0) stop_if_requested(stop);
        generation->emplace_back(params.tree);
        generation->back().owned_by_ensemble = true;
        generation->back().keep_training_rows = keep_training_rows;
        generation->back().weigh_importances = weigh_importances;
    }
    std::vector<IndexList> subsets(count);
    std::vector<IndexList> oob_rows(count);

    // One job per tree, on a pool declared after everything the jobs touch,
    // so that unwinding joins the workers before that data goes away. The
    // caller and the pool's workers take the trees in turn; a tree's features
    // are scanned by workers left idle, once fewer trees remain than threads.
    const std::uint64_t threads =
        capped_thread_count(params.n_jobs, std::max<std::uint64_t>(count, 1) * std::max<std::uint64_t>(n_columns, 1));
    ThreadPool pool(threads - 1, WorkerStart::optional);
    const TrainingSet data(X, &pool);
    const TreeJobInputs inputs{X, y, sample_weight, data, pool, threads - 1, n, d, n_columns, n_draw,
                               params.bootstrap, params.max_features_per == MaxFeaturesPer::depth,
                               params.balanced_subsample && params.tree.task == Task::classification,
                               classes_, params.oob_score, params.random_state, stop};
    Trees& trees_out = *generation;
    parallel_for_helped(&pool, count, threads - 1, [&](std::uint64_t i) {
        fit_tree(i, inputs, trees_out[i], subsets[i], oob_rows[i]);
    });

    // Summaries on the calling thread.
    std::vector<double> importances = compute_feature_importances(trees_out, subsets, d);
    std::shared_ptr<const CompiledTrees> flat = compile_forest(trees_out, subsets, classes_, params.tree.task);
    const double oob = params.oob_score ? compute_oob_score(params.tree.task, classes_, trees_out, subsets,
                                                            oob_rows, X, y, n, flat.get(), &pool, threads - 1)
                                        : 0.0;
    // Nothing below can fail.
    tree_generation = std::move(generation);
    feature_subsets_ = std::move(subsets);
    feature_importances_ = std::move(importances);
    oob_score_ = oob;
    compiled = std::move(flat);
    // The pool, then oob_rows, are destroyed on return.
}

void RandomForestModel::check_predict_input(const MatrixView& X) const {
    if (!tree_generation || tree_generation->empty())
        throw std::invalid_argument("RandomForestModel: the forest has no trees; call fit first");
    if (feature_subsets_.size() != tree_generation->size())
        throw std::invalid_argument("RandomForestModel: the forest is not fitted; call fit again");
    if (X.cols < n_features)
        throw std::invalid_argument(
            "RandomForestModel: X has fewer columns than the training matrix");
}

std::vector<std::vector<double>> RandomForestModel::predict_proba(const MatrixView& X) const {
    check_predict_input(X);
    const Trees& forest = *tree_generation;
    const std::size_t K = classes_.size();
    std::vector<std::vector<double>> out(X.rows, std::vector<double>(K, 0.0));
    if (K == 0) return out;  // regression: one empty list per row
    for (std::size_t i = 0; i < forest.size(); ++i) {
        const OwnedMatrix M = select_submatrix(X, nullptr, feature_subsets_[i]);
        const auto P = forest[i].predict_proba(M.view);
        const auto pos = class_positions(forest[i].classes_, classes_);
        for (std::uint64_t j = 0; j < X.rows; ++j) {
            const std::vector<double>& row = P[j];
            const std::size_t q_end = std::min(pos.size(), row.size());
            for (std::size_t q = 0; q < q_end; ++q)
                if (pos[q] >= 0) out[j][static_cast<std::size_t>(pos[q])] += row[q];
        }
    }
    const double T = static_cast<double>(forest.size());
    for (auto& row : out)
        for (double& v : row) v /= T;
    return out;
}

std::vector<double> RandomForestModel::predict(const MatrixView& X) const {
    check_predict_input(X);
    std::vector<double> out(X.rows, 0.0);
    if (params.tree.task == Task::classification) {
        if (classes_.empty())
            throw std::invalid_argument("RandomForestModel: the forest has no classes; call fit first");
        const auto P = predict_proba(X);
        for (std::uint64_t j = 0; j < X.rows; ++j) {
            std::size_t best = 0;
            for (std::size_t k = 1; k < classes_.size(); ++k)
                if (P[j][k] > P[j][best]) best = k;
            out[j] = classes_[best];
        }
        return out;
    }
    const Trees& forest = *tree_generation;
    for (std::size_t i = 0; i < forest.size(); ++i) {
        const OwnedMatrix M = select_submatrix(X, nullptr, feature_subsets_[i]);
        const auto p = forest[i].predict(M.view);
        for (std::uint64_t j = 0; j < X.rows; ++j) out[j] += p[j];
    }
    const double T = static_cast<double>(forest.size());
    for (double& v : out) v /= T;
    return out;
}

}  // namespace qmv
