#include "boosting/boosting_run.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/loss_table.h"
#include "data/sampling.h"
#include "data/training_set.h"
#include "parallel/machine_memory.h"
#include "parts/part_bins.h"
#include "parallel/thread_pool.h"
#include "search/binned/binned_search.h"
#include "search/binned/bins.h"
#include "search/presorted/level_scan.h"
#include "search/presorted/node_partitions.h"
#include "tree/walk.h"

namespace qmv {

namespace {

// Engine stream of the validation split; the stage jobs use 1000 * s + k + 2.
// The two meet with 240 classes or more: class 239's stream at stage 0 is
// this one. From 1001 classes on, class k >= 1000 of stage s also shares its
// stream with class k - 1000 of stage s + 1. Both are kept: other numbers
// would change the draws, and so the models, of every fit.
constexpr std::uint64_t kValidationStream = 241;

std::uint64_t stage_stream(std::uint64_t stage, std::uint64_t k) { return 1000 * stage + k + 2; }

// Rows per job of the pseudo-residuals.
constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;

IndexList iota_rows(std::uint32_t n) {
    IndexList rows(n);
    for (std::uint32_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

}  // namespace

BoostingRun::BoostingRun(GradientBoostingModel& model, const MatrixView& X, const VectorView& y,
                         const VectorView* sample_weight, const FitControl& control, BoostingResume* kept)
    : model_(model), params_(model.params), X_(X), weights_(sample_weight), control_(control) {
    // Preconditions first, so that a refused run leaves the model as it was.
    check_parts();
    if (control_.parts && kept) throw std::invalid_argument("a fit over parts of the rows does not continue a fit");
    check_input(y);
    // The initial scores go too, so that a run that fails or is dropped
    // before its end leaves a model that refuses to predict.
    model_.clear_fitted_state();
    K_ = classes_.size() > 2 ? classes_.size() : 1;
    const LossParams lp{params_.loss, params_.huber_delta, params_.quantile_alpha, K_};
    loss_ = make_boosting_loss(lp);
    targets_ = encode_targets(y, params_.tree.task == Task::classification, classes_, lp);
    if (control_.progress) control_.progress->set_total(static_cast<std::uint64_t>(params_.n_estimators));
    split_rows();
    start_scores(kept);
    make_buffers();
}

BoostingRun::~BoostingRun() {
    // A run dropped before its end takes its deferred losses with it.
    if (control_.parts && control_.parts->exchange) control_.parts->exchange->discard(control_.parts->stream);
}

// What a fit in parts cannot do: every other setting gives the model of all
// the rows.
void BoostingRun::check_parts() const {
    if (!control_.parts) return;
    if (params_.tree.max_bins == 0)
        throw std::invalid_argument(
            "a fit over parts of the rows needs the binned search (set max_bins): the exact search needs each "
            "node's rows together");
    const Loss loss = params_.loss;
    if (loss == Loss::absolute_error || loss == Loss::quantile ||
        (loss == Loss::huber && params_.tree.leaf_values == LeafValues::loss))
        throw std::invalid_argument("the " + std::string(loss == Loss::absolute_error ? "absolute_error" : loss == Loss::quantile ? "quantile"
                                                                                                                                  : "huber") +
                                    " loss takes medians or quantiles of each leaf's rows, which a fit over parts "
                                    "of the rows does not bring together: fit it on one machine");
}

void BoostingRun::check_input(const VectorView& y) {
    if (params_.n_estimators < 0)
        throw std::invalid_argument("n_estimators must not be negative, got " +
                                    std::to_string(params_.n_estimators));
    if (X_.rows == 0 && !control_.parts) throw std::invalid_argument("fit needs at least one row of X");
    check_targets_and_weights(X_, y, weights_, params_.tree.task);
    check_float32_binned(X_, params_.tree.max_bins);
    n_ = narrow_count(X_.rows, "rows of X");
    d_ = narrow_count(X_.cols, "columns of X");
    if (params_.loss == Loss::quantile && !(params_.quantile_alpha >= 0.0 && params_.quantile_alpha <= 1.0))
        throw std::invalid_argument("quantile_alpha must lie in [0, 1] for the quantile loss");
    if (params_.tree.task == Task::classification) {
        classes_ = sorted_labels(y);
        if (control_.parts) {
            Reduction r;
            r.add_labels(std::move(classes_));
            reduce_parts(control_.parts, r);
            classes_ = std::move(r.segments[0].reals);
        }
        if (classes_.size() < 2)
            throw std::invalid_argument(
                "classification needs two distinct labels: there is no second class to boost "
                "against");
    }
}

void BoostingRun::split_rows() {
    early_stopping_ = params_.n_iter_no_change > 0 && params_.validation_fraction > 0.0;
    const PartLink* parts = control_.parts;
    std::uint64_t first = 0, all = n_;
    if (parts) {
        Reduction r;
        r.add_sums({static_cast<std::int64_t>(n_)});
        reduce_parts(parts, r);
        all = static_cast<std::uint64_t>(r.segments[0].ints[0]);
        total_rows_ = all;
        first = parts->first_row;
        if (first + n_ > all) throw std::invalid_argument("a part's rows lie beyond the rows of all the parts");
    }
    if (early_stopping_) {
        // The split of all the rows; a part keeps its own rows of it.
        Engine engine = make_engine(params_.random_state, kValidationStream);
        HoldoutSplit split = holdout_split(engine, narrow_count(all, "rows of all the parts"), params_.validation_fraction);
        if (!parts) {
            training_ = std::move(split.training);
            validation_ = std::move(split.validation);
        } else {
            const auto own = [&](const IndexList& rows, IndexList& out, std::uint64_t* before) {
                const auto lo = std::lower_bound(rows.begin(), rows.end(), first);
                const auto hi = std::lower_bound(rows.begin(), rows.end(), first + n_);
                if (before) *before = static_cast<std::uint64_t>(lo - rows.begin());
                for (auto it = lo; it != hi; ++it) out.push_back(static_cast<std::uint32_t>(*it - first));
            };
            own(split.training, training_, &training_before_);
            own(split.validation, validation_, nullptr);
            all_training_ = split.training.size();
        }
    } else {
        training_ = iota_rows(n_);
        all_training_ = all;
        training_before_ = first;
    }
    if (!parts) all_training_ = training_.size();
    all_rows_ = training_.size() == n_ && params_.subsample >= 1.0;
}

void BoostingRun::start_scores(BoostingResume* kept) {
    if (kept) {
        // The stages taken over are this run's first ones, the scores they
        // give are where the next stage starts.
        fitted_ = std::move(*kept);
        // Stages taken over from a fit that early stopping had already ended.
        ended_early_ = early_stopping_ && fitted_.without_improvement >= params_.n_iter_no_change;
        return;
    }
    fitted_.init_scores.resize(K_);
    const bool weighted = params_.weighted_initial_score && weights_;
    if (params_.tree.max_bins != 0 && loss_->starts_from_mean()) {
        // A binned fit's mean targets are exact: the same over any parts.
        // Weighted, each term is the product w * y (rounded once) and the
        // count is the exact sum of the weights.
        std::vector<WideSum> sums(K_ + (weighted ? 1 : 0));
        for (std::uint64_t k = 0; k < K_; ++k)
            for (std::uint32_t r : training_) sums[k].add(weighted ? (*weights_)[r] * targets_[k][r] : targets_[k][r]);
        if (weighted)
            for (std::uint32_t r : training_) sums[K_].add((*weights_)[r]);
        std::uint64_t count = training_.size();
        if (control_.parts) {
            Reduction r;
            r.add_wide(sums);
            r.add_sums({static_cast<std::int64_t>(count)});
            reduce_parts(control_.parts, r);
            sums = r.wide(0);
            count = static_cast<std::uint64_t>(r.segments[1].ints[0]);
        }
        if (count == 0) throw std::invalid_argument("initial_raw_score needs at least one training row");
        const double total = weighted ? sums[K_].value() : static_cast<double>(count);
        for (std::uint64_t k = 0; k < K_; ++k)
            fitted_.init_scores[k] = loss_->initial_from_mean(sums[k].value() / total);
    } else if (weighted) {
        for (std::uint64_t k = 0; k < K_; ++k)
            fitted_.init_scores[k] = loss_->weighted_initial_score(targets_[k], training_, *weights_);
    } else {
        for (std::uint64_t k = 0; k < K_; ++k) fitted_.init_scores[k] = loss_->initial_score(targets_[k], training_);
    }
    raw_.resize(K_);
    for (std::uint64_t k = 0; k < K_; ++k) raw_[k].assign(n_, fitted_.init_scores[k]);
    fitted_.best = std::numeric_limits<double>::infinity();
    fitted_.without_improvement = 0;
    fitted_.stages = 0;
}

void BoostingRun::make_buffers() {
    stage_params_ = params_.tree;
    stage_params_.task = Task::regression;
    stage_params_.criterion = Criterion::mse;
    n_columns_ = params_.max_features.resolve(d_);
    // The threads: the caller and the pool's workers, for the presort, the
    // residuals, the class trees of a stage and the features inside each.
    threads_ = capped_thread_count(params_.n_jobs, K_ * std::max<std::uint64_t>(d_, 1));
    helpers_ = threads_ - 1;
    pool_ = std::make_unique<ThreadPool>(helpers_, WorkerStart::optional);
    searches_.resize(K_);
    if (params_.tree.max_bins != 0) {
        // Binned before the stage buffers exist: the binning's own buffers
        // (the edges' samples) are gone by then.
        bins_ = std::make_unique<BinnedMatrix>(
            control_.parts ? bin_part(X_, *control_.parts, total_rows_, params_.tree.max_bins, params_.random_state,
                                      pool_.get(), helpers_)
                           : bin_matrix(X_, params_.tree.max_bins, params_.random_state, pool_.get(), helpers_));
        if (control_.parts) {
            // Stream 0 is the run's own; class tree k reduces on stream k + 1.
            for (std::uint64_t k = 0; k < K_; ++k) tree_links_.push_back(control_.parts->on(control_.parts->stream + 1 + k));
        }
        for (auto& search : searches_) search = std::make_unique<BinnedSearch>(*bins_, pool_.get(), helpers_);
    }
    residuals_.assign(K_, std::vector<double>(n_));
    if (bins_) return;
    data_ = std::make_unique<TrainingSet>(X_, pool_.get());
    std::vector<PresortedLevelSearch*> presorted;
    for (auto& search : searches_) {
        auto made = std::make_unique<PresortedLevelSearch>(data_.get(), pool_.get(), helpers_);
        presorted.push_back(made.get());
        search = std::move(made);
    }
    // One tree at a time: its entries kept by node cost one copy of the
    // columns; K trees side by side would hold K. Not where that copy would
    // crowd the memory.
    if (K_ == 1 && partitions_affordable(n_, d_, weights_ != nullptr, threads_, available_memory()))
        presorted[0]->keep_node_partitions();
}

bool BoostingRun::stages_left() const {
    return !ended_early_ && fitted_.stages < static_cast<std::uint64_t>(params_.n_estimators);
}

void BoostingRun::run_stage() {
    begin_stage();
    parallel_for_helped(pool_.get(), K_, helpers_, [this](std::uint64_t k) { grow_class_tree(k); });
    end_stage();
}

void BoostingRun::run_to_end() {
    while (stages_left()) run_stage();
    finish();
}

void BoostingRun::begin_stage() {
    stop_if_requested(control_.stop);
    stage_trees_.clear();
    stage_trees_.reserve(K_);
    for (std::uint64_t k = 0; k < K_; ++k) {
        QMVModel& tree = stage_trees_.emplace_back(stage_params_);
        tree.owned_by_ensemble = true;
        tree.keep_training_rows = model_.keep_training_rows;
        tree.weigh_importances = model_.weigh_importances;
    }
    draws_.assign(K_, ClassDraws{});
    const std::uint64_t chunks = (std::uint64_t{n_} + kChunk - 1) / kChunk;
    parallel_for_helped(pool_.get(), chunks, helpers_, [&](std::uint64_t c) {
        loss_->residuals(targets_, raw_, c * kChunk, std::min<std::uint64_t>(n_, (c + 1) * kChunk), residuals_);
    });
}

void BoostingRun::grow_class_tree(std::uint64_t k) {
    ClassTreeFit fit = setup_class_tree(k);
    fit.tree->fit_sample(fit.X, fit.y, fit.weights(), fit.context);
    finish_class_tree(k);
    if (control_.parts) control_.parts->exchange->leave(tree_links_[k].stream);
}

void BoostingRun::draw_class_tree(std::uint64_t k) {
    Engine engine = make_engine(params_.random_state, stage_stream(fitted_.stages, k));
    ClassDraws& draws = draws_[k];
    draws.used = &training_;
    if (params_.subsample < 1.0) {
        // Positions among the training rows of all the parts; a part keeps
        // those among its own, in the order drawn.
        const auto n_training = narrow_count(all_training_, "training rows");
        const std::uint32_t m = narrow_count(count_from_fraction(n_training, params_.subsample), "subsampled rows");
        const IndexList positions = sample_without_replacement(engine, n_training, m);
        const std::uint64_t lo = training_before_, hi = training_before_ + training_.size();
        for (std::uint32_t p : positions)
            if (p >= lo && p < hi) draws.rows.push_back(training_[p - lo]);
        draws.used = &draws.rows;
    }
    draws.columns = n_columns_ >= d_ ? iota_rows(d_) : sample_without_replacement(engine, d_, n_columns_);
}

BoostingRun::ClassTreeFit BoostingRun::setup_class_tree(std::uint64_t k) {
    draw_class_tree(k);
    const ClassDraws& draws = draws_[k];
    const IndexList* rows = all_rows_ ? nullptr : draws.used;
    const std::uint32_t* index = rows ? rows->data() : nullptr;
    ClassTreeFit fit;
    fit.tree = &stage_trees_[k];
    // The constraints of the tree's own columns, when it draws some.
    if (n_columns_ < d_) fit.tree->params.constraints = constraints_on_columns(stage_params_.constraints, draws.columns);
    fit.X = SampleView(X_, rows, &draws.columns);
    fit.y = VectorView{residuals_[k].data(), draws.used->size(), index};
    fit.w = VectorView{weights_ ? weights_->data : nullptr, draws.used->size(), index};
    fit.weighted = weights_ != nullptr;
    TreeFitContext& context = fit.context;
    context.data = data_.get();
    context.pool = pool_.get();
    context.helpers = helpers_;
    context.search = searches_[k].get();
    context.stop = control_.stop;
    context.split_means = false;
    if (control_.tree_searches) context.search = (fit.handed = control_.tree_searches->tree_search()).get();
    if (control_.parts) context.parts = &tree_links_[k];
    if (params_.tree.leaf_values == LeafValues::loss) {
        const StageColumns columns{targets_[k], raw_[k], residuals_[k]};
        if (bins_) context.leaf_terms = loss_->leaf_terms(columns, rows, weights_, context.parts);
        if (!context.leaf_terms) context.leaf_value = loss_->leaf_rule(columns, rows, weights_, bins_ != nullptr);
    }
    // The tree's rows add the outputs of the leaves they end in to their
    // scores as each leaf is made: leaves hold disjoint rows, and a leaf's
    // value is made before its rows' scores change. Each row adds one
    // output a stage, as a sum over the stage's outputs would.
    std::vector<double>& scores = raw_[k];
    context.on_leaf = [this, &scores, rows](const Node& leaf) {
        const double step = params_.learning_rate * regularized_output(leaf.value, params_.reg_alpha, params_.reg_lambda);
        for (std::uint32_t i : leaf.indices) scores[rows ? (*rows)[i] : i] += step;
    };
    return fit;
}

void BoostingRun::finish_class_tree(std::uint64_t k) {
    if (all_rows_) return;
    // The rows the tree was not grown on walk it, on their values: a binned
    // fit's X may be float32, read cell by cell.
    std::vector<double>& scores = raw_[k];
    const IndexList& columns = draws_[k].columns;
    const auto walk = [&](const auto& matrix) {
        for (std::uint32_t r : complement_rows(n_, *draws_[k].used)) {
            const double value = row_leaf(*stage_trees_[k].root, matrix, r, &columns).value;
            scores[r] += params_.learning_rate * regularized_output(value, params_.reg_alpha, params_.reg_lambda);
        }
    };
    if (X_.float32)
        walk(CellReader(X_));
    else
        walk(X_);
}

void BoostingRun::end_stage() {
    for (std::uint64_t k = 0; k < K_; ++k) {
        fitted_.trees.push_back(std::move(stage_trees_[k]));
        fitted_.feature_subsets.push_back(std::move(draws_[k].columns));
    }
    ++fitted_.stages;
    score_stage();
}

// The stage's mean losses over the training rows and, with early
// stopping, the held-out ones; a binned fit's are exact, over all the parts
// in one reduction.
std::pair<double, double> BoostingRun::stage_losses() {
    const double none = std::numeric_limits<double>::quiet_NaN();
    if (!bins_) {
        const double train = loss_->mean_loss(targets_, raw_, training_, pool_.get(), helpers_, loss_terms_);
        return {train, early_stopping_ ? loss_->mean_loss(targets_, raw_, validation_, pool_.get(), helpers_,
                                                          loss_terms_)
                                       : none};
    }
    std::vector<WideSum> totals{loss_->loss_total(targets_, raw_, training_, pool_.get(), helpers_)};
    std::vector<std::int64_t> counts{static_cast<std::int64_t>(training_.size())};
    if (early_stopping_) {
        totals.push_back(loss_->loss_total(targets_, raw_, validation_, pool_.get(), helpers_));
        counts.push_back(static_cast<std::int64_t>(validation_.size()));
    }
    if (control_.parts) {
        Reduction r;
        r.add_wide(totals);
        r.add_sums(counts);
        reduce_parts(control_.parts, r);
        totals = r.wide(0);
        counts = r.segments[1].ints;
    }
    const auto mean = [&](std::size_t i) {
        return counts[i] == 0 ? 0.0 : totals[i].value() / static_cast<double>(counts[i]);
    };
    return {mean(0), early_stopping_ ? mean(1) : none};
}

// In parts, a stage's training loss is not needed before the end of the
// fit unless it decides when to stop or is reported as it comes: it rides
// with the fit's next reduction, at the latest the one finish() makes.
bool BoostingRun::defers_losses() const { return control_.parts && !early_stopping_ && !control_.progress; }

void BoostingRun::score_stage() {
    if (defers_losses()) {
        Reduction r;
        r.add_wide({loss_->loss_total(targets_, raw_, training_, pool_.get(), helpers_)});
        r.add_sums({static_cast<std::int64_t>(training_.size())});
        const std::size_t at = fitted_.train_score.size();
        fitted_.train_score.push_back(std::numeric_limits<double>::quiet_NaN());
        control_.parts->exchange->defer(control_.parts->stream, std::move(r), [this, at](Reduction& merged) {
            const std::int64_t count = merged.segments[1].ints[0];
            fitted_.train_score[at] = count == 0 ? 0.0 : merged.wide(0)[0].value() / static_cast<double>(count);
        });
        return;
    }
    const auto [train, v] = stage_losses();
    fitted_.train_score.push_back(train);
    if (!early_stopping_) {
        if (control_.progress) control_.progress->stage_done(train, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    fitted_.validation_score.push_back(v);
    if (control_.progress) control_.progress->stage_done(train, v);
    if (v < fitted_.best - params_.tol) {
        fitted_.best = v;
        fitted_.without_improvement = 0;
    } else {
        ++fitted_.without_improvement;
    }
    ended_early_ = fitted_.without_improvement >= params_.n_iter_no_change;
}

void BoostingRun::finish() {
    if (control_.parts && control_.parts->exchange) control_.parts->exchange->flush(control_.parts->stream);
    GradientBoostingModel& m = model_;
    try {
        m.n_features = d_;
        m.classes_ = std::move(classes_);
        m.trees_per_stage = K_;
        m.init_scores = std::move(fitted_.init_scores);
        m.trees = std::move(fitted_.trees);
        m.feature_subsets_ = std::move(fitted_.feature_subsets);
        m.train_score_ = std::move(fitted_.train_score);
        m.validation_score_ = std::move(fitted_.validation_score);
        m.n_estimators_fitted_ = fitted_.stages;
        m.feature_importances_ = boosting_feature_importances(m.trees, m.feature_subsets_, m.n_features);
        m.compiled = compile(m);
    } catch (...) {
        m.clear_fitted_state();
        throw;
    }
}

}  // namespace qmv
