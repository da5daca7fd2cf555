#include "forest/tree_range.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "data/row_draws.h"
#include "data/sampling.h"
#include "data/training_set.h"
#include "forest/class_balance.h"
#include "forest/depth_columns.h"
#include "forest/forest_scores.h"
#include "parallel/thread_pool.h"
#include "parts/part_bins.h"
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
    // A binned forest's bootstrap: per-row counts at this rate (null: the
    // exact forests' list of draws, or no bootstrap).
    const PoissonCounts* row_counts;
    bool depth_columns;         // max_features_per = depth: columns drawn per depth
    MaxFeaturesSpec max_features;  // how many, of the columns a depth may split on
    bool balanced_subsample;    // class weights from each tree's own draws
    const std::vector<double>& classes;  // the forest's classes (classification)
    bool oob_score;
    std::uint64_t random_state;
    const StopFlag* stop;
    const PartLink* parts;      // a fit in parts: the run's link
};

IndexList iota_list(std::uint32_t n) {
    IndexList v(n);
    std::iota(v.begin(), v.end(), std::uint32_t{0});
    return v;
}

// A binned forest's bootstrap of tree i: its rows of count > 0, ascending,
// and their counts, each row's count drawn on its own from the tree's seed
// and the row (data/row_draws.h), so that any part of the rows can draw its
// own. A draw that holds no row (its chance is about exp(-n_draw), so it
// happens only with few draws) is replaced by the exact forests' draw, n_draw
// rows with replacement from the tree's engine, counted per row: every tree
// is grown on at least one row, as in the exact forests. Parts of the rows
// tell that case by the total of their counts, and can each make the
// replacement (n_draw draws, few) whole and keep their own rows of it.
struct CountedDraw {
    IndexList rows;
    std::vector<std::uint32_t> counts;
};

// In parts, `sample.own` rows from `sample.first` on, by their numbers among
// all; the tree's `parts` link tells whether any part drew a row.
CountedDraw counted_draw(const PoissonCounts& poisson, const ForestSample& sample, std::uint64_t random_state,
                         std::uint64_t i, Engine& engine, const PartLink* parts = nullptr) {
    CountedDraw d;
    const std::uint64_t seed = tree_draw_seed(random_state, i);
    const std::uint64_t first = sample.first;
    for (std::uint32_t r = 0; r < sample.own; ++r) {
        const std::uint32_t c = poisson.count(seed, first + r);
        if (c == 0) continue;
        d.rows.push_back(r);
        d.counts.push_back(c);
    }
    std::int64_t drawn = static_cast<std::int64_t>(d.rows.size());
    if (parts) {
        Reduction r;
        r.add_sums({drawn});
        reduce_parts(parts, r);
        drawn = r.segments[0].ints[0];
    }
    if (drawn > 0) return d;
    IndexList draws = bootstrap_rows(engine, sample.n, sample.n_draw);
    std::sort(draws.begin(), draws.end());
    for (std::uint32_t global : draws) {
        if (global < first || global >= first + sample.own) continue;
        const auto r = static_cast<std::uint32_t>(global - first);
        if (!d.rows.empty() && d.rows.back() == r) {
            ++d.counts.back();
        } else {
            d.rows.push_back(r);
            d.counts.push_back(1);
        }
    }
    return d;
}

// Grows tree i on its own sample of the shared training set, copying
// nothing of X, y or the weights. Writes only tree, columns_out and oob_out.
void fit_tree(std::uint64_t i, const TreeJobInputs& in, QMVModel& tree, IndexList& columns_out,
              IndexList& oob_out) {
    stop_if_requested(in.stop);
    Engine engine = make_engine(in.random_state, i + 1);
    const ForestSample& s = in.sample;

    // Rows first, then columns, on the same engine (a binned forest's rows
    // take from it only when they fall back, see counted_draw).
    // A fit in parts: this tree reduces on a stream of its own, and lets go
    // of it once grown.
    std::optional<PartLink> link;
    if (in.parts) link = in.parts->on(in.parts->stream + 1 + i);
    const PartLink* parts = link ? &*link : nullptr;
    struct Leave {
        const PartLink* l;
        ~Leave() {
            if (l) l->exchange->leave(l->stream);
        }
    } leave{parts};
    IndexList rows;
    std::vector<std::uint32_t> counts;  // a binned forest's: per entry of rows
    if (in.row_counts) {
        CountedDraw draw = counted_draw(*in.row_counts, s, in.random_state, i, engine, parts);
        rows = std::move(draw.rows);
        counts = std::move(draw.counts);
        if (in.oob_score) oob_out = complement_rows(s.own, rows);
    } else if (in.bootstrap) {
        rows = bootstrap_rows(engine, s.n, s.n_draw);
        if (in.oob_score) oob_out = complement_rows(s.n, rows);
    }
    const bool all_columns = s.n_columns >= s.d;
    columns_out = all_columns || in.depth_columns ? iota_list(s.d)
                                                  : sample_without_replacement(engine, s.d, s.n_columns);

    // The constraints of the tree's own columns (a draw per tree holds some).
    if (!all_columns && !in.depth_columns) tree.params.constraints = constraints_on_columns(tree.params.constraints, columns_out);
    TreeFitContext context;
    if (in.depth_columns && !all_columns)
        context.depth_columns = depth_column_draws(in.random_state, i, s.d, in.max_features);
    context.data = in.data;
    context.bins = in.bins;
    context.pool = &in.pool;
    context.helpers = in.helpers;
    context.stop = in.stop;
    context.parts = parts;
    if (!in.bootstrap) {
        // Every row in order: the targets and weights are used as given.
        tree.fit_sample(SampleView(in.X, nullptr, &columns_out), in.y, in.weights, context);
        return;
    }

    // The sample's targets and weights, read through its rows.
    const VectorView yv{in.y.data, rows.size(), rows.data()};
    if (in.row_counts) {
        // Each distinct row once, weighing its sample weight times its count.
        // min_samples_split and min_samples_leaf thus count distinct rows, as
        // scikit-learn's forests do with their bootstrap weights, where the
        // exact forests count draws.
        std::vector<double> weights;
        if (in.balanced_subsample) {
            weights = balanced_count_weights(in.classes, in.y, in.weights, rows, counts, parts);
        } else {
            weights.resize(rows.size());
            for (std::size_t j = 0; j < rows.size(); ++j)
                weights[j] = (in.weights ? (*in.weights)[rows[j]] : 1.0) * static_cast<double>(counts[j]);
        }
        const VectorView cv{weights.data(), weights.size()};
        context.draw_counts = counts.data();  // the nodes' row counts count the draws
        tree.fit_sample(SampleView(in.X, &rows, &columns_out), yv, &cv, context);
        return;
    }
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

ForestSample resolve_sample(const ForestParams& params, const MatrixView& X, const PartLink* parts) {
    ForestSample s;
    s.own = narrow_count(X.rows, "training rows");
    s.n = s.own;
    if (parts) {
        Reduction r;
        r.add_sums({static_cast<std::int64_t>(X.rows)});
        reduce_parts(parts, r);
        s.n = narrow_count(static_cast<std::uint64_t>(r.segments[0].ints[0]), "training rows");
        s.first = parts->first_row;
        if (s.first + s.own > s.n) throw std::invalid_argument("a part's rows lie beyond the rows of all the parts");
    }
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
                      std::uint64_t last, const StopFlag* stop, FitProgress* progress, const PartLink* parts) {
    const ForestParams& params = forest.params;
    if (parts && params.tree.max_bins == 0)
        throw std::invalid_argument(
            "a fit over parts of the rows needs the binned search (set max_bins): the exact search needs each "
            "node's rows together");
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
            parts ? bin_part(X, *parts, sample.n, params.tree.max_bins, params.random_state, &pool, threads - 1)
                  : bin_matrix(X, params.tree.max_bins, params.random_state, &pool, threads - 1));
    else
        data = std::make_unique<const TrainingSet>(X, &pool);
    // A binned forest draws its bootstrap as per-row counts (counted_draw).
    std::optional<PoissonCounts> row_counts;
    if (params.bootstrap && params.tree.max_bins != 0 && sample.n > 0)
        row_counts.emplace(bootstrap_rate(sample.n, sample.n_draw));
    const TreeJobInputs inputs{X,
                               y,
                               sample_weight,
                               data.get(),
                               bins.get(),
                               pool,
                               threads - 1,
                               sample,
                               params.bootstrap,
                               row_counts ? &*row_counts : nullptr,
                               params.max_features_per == MaxFeaturesPer::depth,
                               params.max_features,
                               params.balanced_subsample && params.tree.task == Task::classification,
                               forest.classes_,
                               params.oob_score,
                               params.random_state,
                               stop,
                               parts};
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
    if (params.tree.max_bins != 0 && sample.n > 0) {
        // The rows of count 0, as the tree's fit drew them (counted_draw).
        const PoissonCounts poisson(bootstrap_rate(sample.n, sample.n_draw));
        return complement_rows(sample.n, counted_draw(poisson, sample, params.random_state, i, engine).rows);
    }
    return complement_rows(sample.n, bootstrap_rows(engine, sample.n, sample.n_draw));
}

void install_trees(RandomForestModel& model, GrownTrees&& grown, const MatrixView& X,
                   const VectorView& y, const ForestSample& sample, const PartLink* parts) {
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
                                              X, sample.own, flat.get(), &pool, threads - 1);
        oob = params.tree.max_bins != 0
                  ? binned_oob_score(params.tree.task, model.classes_, sums, y, sample.own, parts)
                  : oob_score_from_sums(params.tree.task, model.classes_, sums, y, sample.n);
        if (!parts) oob_rows_mean = oob_means(sums);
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
