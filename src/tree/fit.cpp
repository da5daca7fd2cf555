// QMVModel's fit and its two predictions.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/training_set.h"
#include "parallel/machine_memory.h"
#include "parallel/thread_pool.h"
#include "predict/compiled.h"
#include "tree/fit_control.h"
#include "tree/growth.h"
#include "tree/importances.h"
#include "tree/leaf_rules.h"
#include "search/binned/binned_search.h"
#include "search/binned/bins.h"
#include "search/presorted/level_scan.h"
#include "tree/model.h"
#include "parts/part_exchange.h"
#include "tree/sample_fit.h"
#include "search/presorted/node_partitions.h"

namespace qmv {
namespace {

// Row numbers are unsigned 32-bit and row counts meet the settings as signed
// 32-bit numbers, so a training matrix must stay below 2^31 rows.
constexpr std::uint64_t kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

void check_fit_input(const TreeParams& params, const SampleView& X, const VectorView& y,
                     const VectorView* sample_weight) {
    if (X.n_rows > kMaxRows)
        throw std::invalid_argument("X has " + std::to_string(X.n_rows) + " rows but at most " +
                                    std::to_string(kMaxRows) + " are supported");
    check_targets_and_weights(MatrixView{nullptr, X.n_rows, X.n_cols, true}, y, sample_weight,
                              params.task);
    const SplitConstraints& c = params.constraints;
    if (!c.monotonic.empty() && c.monotonic.size() != X.n_cols)
        throw std::invalid_argument("monotonic constraints are given for " + std::to_string(c.monotonic.size()) +
                                    " columns but X has " + std::to_string(X.n_cols));
    for (const IndexList& group : c.interaction_groups)
        for (std::uint32_t col : group)
            if (col >= X.n_cols)
                throw std::invalid_argument("an interaction group holds column " + std::to_string(col) +
                                            " but X has " + std::to_string(X.n_cols) + " columns");
}

}  // namespace

void QMVModel::fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight) {
    fit(X, y, sample_weight, 1);
}

void QMVModel::fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
                   std::int32_t n_jobs, const StopFlag* stop) {
    FitControl control;
    control.stop = stop;
    fit(X, y, sample_weight, n_jobs, control);
}

void QMVModel::fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
                   std::int32_t n_jobs, const FitControl& control) {
    prepare_thread_for_failures();
    const SearchScratchRelease release_scratch;
    const LargeBlocksKept keep_blocks;
    check_fit_input(params, SampleView(X), y, sample_weight);
    check_float32_binned(X, params.max_bins);
    // The search splits its work by feature, and the presort by column.
    const std::uint64_t threads = capped_thread_count(n_jobs, X.cols);
    TreeFitContext context;
    context.stop = control.stop;
    context.progress = control.progress;
    if (params.max_bins != 0) {
        // The binned search needs no presort: the bins are all it reads.
        std::unique_ptr<ThreadPool> pool;
        if (threads > 1) pool = std::make_unique<ThreadPool>(threads - 1, WorkerStart::optional);
        const BinnedMatrix bins = bin_matrix(X, params.max_bins, 0, pool.get(), threads - 1);
        BinnedSearch search(bins, pool.get(), threads - 1);
        context.search = &search;
        context.pool = pool.get();
        context.helpers = threads - 1;
        fit_sample(SampleView(X), y, sample_weight, context);
        compiled = compile(*this);
        return;
    }
    // A tree fitted alone keeps its entries divided by node from depth to
    // depth (see PresortedLevelSearch::keep_node_partitions), where they fit.
    const bool keep_partitions =
        partitions_affordable(X.rows, X.cols, sample_weight != nullptr, threads, available_memory());
    // The compiled form is replaced only once the new tree is made: a failed
    // fit leaves the model, its compiled form included, as it was.
    if (threads <= 1) {
        PresortedLevelSearch search;
        if (keep_partitions) search.keep_node_partitions();
        context.search = &search;
        fit_sample(SampleView(X), y, sample_weight, context);
        compiled = compile(*this);
        return;
    }
    ThreadPool pool(threads - 1, WorkerStart::optional);  // the calling thread works too
    const TrainingSet data(X, &pool);
    context.data = &data;
    context.pool = &pool;
    context.helpers = threads - 1;
    PresortedLevelSearch search(&data, &pool, threads - 1);
    if (keep_partitions) search.keep_node_partitions();
    context.search = &search;
    fit_sample(SampleView(X), y, sample_weight, context);
    compiled = compile(*this);
}

void QMVModel::fit_sample(const SampleView& X, const VectorView& y, const VectorView* sample_weight,
                          const TreeFitContext& context) {
    SampleFit fit(*this, X, y, sample_weight, context);
    while (fit.grower().next_depth()) {
    }
    fit.finish();
}

SampleFit::SampleFit(QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* sample_weight,
                     const TreeFitContext& context)
    : model_(model), context_(context) {
    prepare_thread_for_failures();
    // Everything is checked before any fitted state changes, so a refused fit
    // leaves the model as it was.
    check_fit_input(model.params, X, y, sample_weight);

    // Growth reads and writes the fitted state in place; what it replaces is
    // put aside, so that a fit that fails on the way (out of memory, stopped)
    // puts it back and leaves the model as it was. Only moves, which cannot
    // fail, are needed for that.
    old_classes_ = std::move(model.classes_);
    old_depth_features_ = std::move(model.depth_features_);
    old_depth_improvements_ = std::move(model.depth_improvements_);
    old_n_features_ = model.n_features;
    old_importances_ = std::move(model.weighted_importances_);
    try {
        begin(X, y, sample_weight);
    } catch (...) {
        restore();
        throw;
    }
}

void SampleFit::begin(const SampleView& X, const VectorView& y, const VectorView* sample_weight) {
    QMVModel& model = model_;
    const TreeFitContext& context = context_;
    model.n_features = X.n_cols;
    model.weighted_importances_.clear();
    model.depth_features_.clear();
    model.depth_improvements_.clear();
    model.classes_.clear();
    if (model.params.task == Task::classification) {
        model.classes_ = sorted_labels(y);
        if (context.parts) {
            // Every part's tree has the classes of all the parts' rows.
            Reduction r;
            r.add_labels(std::move(model.classes_));
            reduce_parts(context.parts, r);
            model.classes_ = std::move(r.segments[0].reals);
        }
    }

    IndexList rows(X.n_rows);
    for (std::uint64_t r = 0; r < X.n_rows; ++r) rows[r] = static_cast<std::uint32_t>(r);
    options_.on_leaf = context.on_leaf;
    options_.leaf_value = context.leaf_value ? context.leaf_value : tree_leaf_rule(model.params, y, sample_weight);
    options_.depth_columns = context.depth_columns;
    options_.leaf_terms = context.leaf_terms;
    options_.parts = context.parts;
    options_.draw_counts = context.draw_counts;
    options_.split_means = context.split_means && model.params.task == Task::regression;
    const bool binned = model.params.max_bins != 0;
    if (model.weigh_importances) {
        impurities_ = std::make_unique<LeafImpurities>(model.params, y, sample_weight);
        if (binned && model.params.task == Task::regression) {
            // From the leaves' exact sums, as every part of the rows has them.
            options_.on_leaf_sums = [this](const Node& leaf, const RegressionSums& sums) {
                impurities_->add_sums(leaf, sums);
            };
        } else {
            options_.on_leaf = [this](const Node& leaf) {
                impurities_->add(leaf);
                if (context_.on_leaf) context_.on_leaf(leaf);
            };
        }
    }
    options_.pool = context.pool;
    options_.helpers = context.helpers;
    options_.stop = context.stop;
    options_.progress = context.progress;
    search_ = context.search;
    if (!search_ && model.params.max_bins != 0) {
        if (!context.bins) throw std::logic_error("a binned tree's fit needs the bins of its matrix");
        own_search_ = std::make_unique<BinnedSearch>(*context.bins, context.pool, context.helpers);
        search_ = own_search_.get();
    } else if (!search_) {
        own_search_ = std::make_unique<PresortedLevelSearch>(context.data, context.pool, context.helpers);
        search_ = own_search_.get();
    }
    auto* binned_search = dynamic_cast<BinnedSearch*>(search_);
    if (binned_search) binned_search->set_parts(context.parts, nullptr);
    grower_ = std::make_unique<TreeGrower>(model, X, y, sample_weight, std::move(rows), *search_, options_);
    if (binned_search && context.parts) binned_search->set_parts(context.parts, &grower_->pure_nodes());
}

SampleFit::~SampleFit() {
    if (!finished_) restore();
}

void SampleFit::restore() noexcept {
    model_.weighted_importances_ = std::move(old_importances_);
    model_.classes_ = std::move(old_classes_);
    model_.depth_features_ = std::move(old_depth_features_);
    model_.depth_improvements_ = std::move(old_depth_improvements_);
    model_.n_features = old_n_features_;
}

void SampleFit::finish() {
    // Readers still holding the previous tree keep it alive; the model lets go.
    std::unique_ptr<Node> grown = grower_->take_root();
    if (impurities_) model_.weighted_importances_ = impurities_->decreases(*grown, model_.n_features);
    model_.root = std::move(grown);
    finished_ = true;
}

void QMVModel::check_predict_input(const MatrixView& X) const {
    if (!root) throw std::invalid_argument("this model is not fitted yet; call fit before predicting");
    if (X.cols < n_features)
        throw std::invalid_argument("X has " + std::to_string(X.cols) +
                                    " columns but the model was fitted on " +
                                    std::to_string(n_features));
}

}  // namespace qmv
