#include "forest/tree_range.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <utility>

#include "data/sampling.h"
#include "data/training_set.h"
#include "forest/class_balance.h"
#include "forest/depth_columns.h"
#include "forest/forest_scores.h"
#include "parallel/thread_pool.h"
#include "search/binned/bins.h"

namespace qmv {

namespace {

// What one tree job reads; shared by all jobs of a fit, never written.
struct TreeJobInputs {
    const MatrixView& X;
    const VectorView& y;
    const VectorView* weights;
    const TrainingSet* data;    // the presorted columns (exact search)
    const BinnedMatrix* bins;   // or the binned ones
    ThreadPool& pool;
    std::uint64_t helpers;      // pool workers that may help inside a tree
    const ForestSample& sample;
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
    const ForestSample& s = in.sample;

    // Rows first, then columns, on the same engine.
    IndexList rows;
    if (in.bootstrap) {
        rows = bootstrap_rows(engine, s.n, s.n_draw);
        if (in.oob_score) oob_out = complement_rows(s.n, rows);
    }
    const bool all_columns = s.n_columns >= s.d;
    columns_out = all_columns || in.depth_columns ? iota_list(s.d)
                                                  : sample_without_replacement(engine, s.d, s.n_columns);

    TreeFitContext context;
    if (in.depth_columns && !all_columns)
        context.depth_columns = depth_column_draws(in.random_state, i, s.d, s.n_columns);
    context.data = in.data;
    context.bins = in.bins;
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

ForestSample resolve_sample(const ForestParams& params, const MatrixView& X) {
    ForestSample s;
    s.n = narrow_count(X.rows, "training rows");
    s.d = narrow_count(X.cols, "training columns");
    // There is no upper cap on the draws, only the 32-bit range of a row count.
    s.n_columns = params.max_features.resolve(s.d);
    s.n_draw = params.bootstrap
                   ? narrow_count(count_from_fraction(s.n, params.max_samples), "bootstrap draws per tree")
                   : s.n;
    return s;
}

GrownTrees grow_trees(const RandomForestModel& forest, const MatrixView& X, const VectorView& y,
                      const VectorView* sample_weight, const ForestSample& sample, std::uint64_t first,
                      std::uint64_t last, const StopFlag* stop, FitProgress* progress) {
    const ForestParams& params = forest.params;
    const std::size_t count = static_cast<std::size_t>(last - first);
    GrownTrees grown;
    grown.trees = std::make_shared<RandomForestModel::Trees>();
    RandomForestModel::Trees& trees = *grown.trees;
    trees.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Millions of trees take a while to set up: a stop is heard here too.
        if (i % 4096 == 0) stop_if_requested(stop);
        trees.emplace_back(params.tree);
        trees.back().owned_by_ensemble = true;
        trees.back().keep_training_rows = forest.keep_training_rows;
        trees.back().weigh_importances = forest.weigh_importances;
    }
    grown.subsets.resize(count);
    grown.oob_rows.resize(count);

    // One job per tree, on a pool declared after everything the jobs touch,
    // so that unwinding joins the workers before that data goes away. The
    // caller and the pool's workers take the trees in turn; a tree's features
    // are scanned by workers left idle, once fewer trees remain than threads.
    const std::uint64_t threads = capped_thread_count(
        params.n_jobs, std::max<std::uint64_t>(count, 1) * std::max<std::uint64_t>(sample.n_columns, 1));
    ThreadPool pool(threads - 1, WorkerStart::optional);
    // Either search's columns, made once for every tree.
    std::unique_ptr<const TrainingSet> data;
    std::unique_ptr<const BinnedMatrix> bins;
    if (params.tree.max_bins != 0)
        bins = std::make_unique<const BinnedMatrix>(
            bin_matrix(X, params.tree.max_bins, params.random_state, &pool, threads - 1));
    else
        data = std::make_unique<const TrainingSet>(X, &pool);
    const TreeJobInputs inputs{X,
                               y,
                               sample_weight,
                               data.get(),
                               bins.get(),
                               pool,
                               threads - 1,
                               sample,
                               params.bootstrap,
                               params.max_features_per == MaxFeaturesPer::depth,
                               params.balanced_subsample && params.tree.task == Task::classification,
                               forest.classes_,
                               params.oob_score,
                               params.random_state,
                               stop};
    if (progress) progress->set_total(count);
    parallel_for_helped(&pool, count, threads - 1, [&](std::uint64_t j) {
        // Once stopped, the trees not yet begun are passed over rather than
        // each throwing: a stopped fit of a million trees ends at once.
        if (stop_requested(stop)) return;
        fit_tree(first + j, inputs, trees[j], grown.subsets[j], grown.oob_rows[j]);
        if (progress) progress->unit_done();
    });
    stop_if_requested(stop);
    return grown;
}

IndexList out_of_bag_rows(const ForestParams& params, const ForestSample& sample, std::uint64_t i) {
    if (!params.bootstrap) return {};
    Engine engine = make_engine(params.random_state, i + 1);
    return complement_rows(sample.n, bootstrap_rows(engine, sample.n, sample.n_draw));
}

void install_trees(RandomForestModel& model, GrownTrees&& grown, const MatrixView& X,
                   const VectorView& y, const ForestSample& sample) {
    const ForestParams& params = model.params;
    const RandomForestModel::Trees& trees = *grown.trees;
    std::vector<double> importances = compute_feature_importances(trees, grown.subsets, sample.d);
    std::shared_ptr<const CompiledTrees> flat =
        compile_forest(trees, grown.subsets, model.classes_, params.tree.task);
    double oob = 0.0;
    std::vector<double> oob_rows_mean;
    if (params.oob_score) {
        // The rows are split among threads; the score does not depend on how many.
        const std::uint64_t threads = capped_thread_count(
            params.n_jobs, std::max<std::uint64_t>(trees.size(), 1) * std::max<std::uint64_t>(sample.n_columns, 1));
        ThreadPool pool(threads - 1, WorkerStart::optional);
        const OobSums sums = compute_oob_sums(params.tree.task, model.classes_, trees, grown.subsets, grown.oob_rows,
                                              X, sample.n, flat.get(), &pool, threads - 1);
        oob = oob_score_from_sums(params.tree.task, model.classes_, sums, y, sample.n);
        oob_rows_mean = oob_means(sums);
    }
    // Nothing below can fail.
    model.tree_generation = std::move(grown.trees);
    model.feature_subsets_ = std::move(grown.subsets);
    model.feature_importances_ = std::move(importances);
    model.oob_score_ = oob;
    model.oob_predictions_ = std::move(oob_rows_mean);
    model.compiled = std::move(flat);
}

}  // namespace qmv
