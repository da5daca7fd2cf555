#include "boosting/gradient_boosting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "boosting/leaf_values.h"
#include "data/sampling.h"
#include "data/training_set.h"
#include "parallel/machine_memory.h"
#include "parallel/thread_pool.h"
#include "search/presorted/level_scan.h"
#include "search/presorted/node_partitions.h"

namespace qmv {

namespace {

// Engine stream of the validation split; the stage jobs use 1000 * s + k + 2.
// The two meet with 240 classes or more: class 239's stream at stage 0 is
// this one. From 1001 classes on, class k >= 1000 of stage s also shares its
// stream with class k - 1000 of stage s + 1. Both are kept: other numbers
// would change the draws, and so the models, of every fit.
constexpr std::uint64_t kValidationStream = 241;

std::uint64_t stage_stream(std::uint64_t stage, std::uint64_t k) { return 1000 * stage + k + 2; }

// The leaf that row r of X reaches.
const Node& leaf_of(const QMVModel& tree, const SampleView& X, std::uint64_t r) {
    const Node* node = tree.root.get();
    while (!node->is_leaf())
        node = node->sends_left(X(r, static_cast<std::uint64_t>(node->split_feature))) ? node->left.get()
                                                                                       : node->right.get();
    return *node;
}

IndexList iota_rows(std::uint32_t n) {
    IndexList rows(n);
    for (std::uint32_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

}  // namespace

GradientBoostingModel::GradientBoostingModel(GradientBoostingModel&& other) noexcept
    : params(other.params),
      classes_(std::move(other.classes_)),
      n_features(other.n_features),
      trees_per_stage(other.trees_per_stage),
      trees(std::move(other.trees)),
      feature_subsets_(std::move(other.feature_subsets_)),
      init_scores(std::move(other.init_scores)),
      feature_importances_(std::move(other.feature_importances_)),
      train_score_(std::move(other.train_score_)),
      validation_score_(std::move(other.validation_score_)),
      n_estimators_fitted_(other.n_estimators_fitted_),
      keep_training_rows(other.keep_training_rows),
      weigh_importances(other.weigh_importances),
      lock(other.lock),
      compiled(std::move(other.compiled)) {
    // Moved-from vectors are only "valid but unspecified"; the source must
    // read as an unfitted model.
    other.classes_.clear();
    other.trees.clear();
    other.feature_subsets_.clear();
    other.init_scores.clear();
    other.feature_importances_.clear();
    other.train_score_.clear();
    other.validation_score_.clear();
    other.n_features = 0;
    other.trees_per_stage = 1;
    other.n_estimators_fitted_ = 0;
}

GradientBoostingModel& GradientBoostingModel::operator=(GradientBoostingModel&& other) noexcept {
    // Same transfer as the move constructor, so both leave the source empty.
    if (this != &other) {
        std::destroy_at(this);
        std::construct_at(this, std::move(other));
    }
    return *this;
}

void GradientBoostingModel::clear_fitted_state() noexcept {
    classes_.clear();
    n_features = 0;
    trees_per_stage = 1;
    trees.clear();
    feature_subsets_.clear();
    init_scores.clear();
    feature_importances_.clear();
    train_score_.clear();
    validation_score_.clear();
    n_estimators_fitted_ = 0;
    compiled.reset();
}

LossParams GradientBoostingModel::loss_params() const {
    return LossParams{params.loss, params.huber_delta, params.quantile_alpha, trees_per_stage};
}

void regularize_outputs(std::vector<double>& outputs, double reg_alpha, double reg_lambda) {
    if (reg_lambda == 0.0 && reg_alpha == 0.0) return;
    for (double& v : outputs) v = regularized_output(v, reg_alpha, reg_lambda);
}

std::vector<double> boosting_feature_importances(const std::vector<QMVModel>& trees,
                                                 const std::vector<IndexList>& feature_subsets,
                                                 std::uint64_t n_features) {
    if (feature_subsets.size() != trees.size())
        throw std::out_of_range("feature importances: one column list per tree is needed");
    std::vector<double> importances(n_features, 0.0);
    double total = 0.0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const IndexList& cols = feature_subsets[t];
        for (const auto& [depth, f] : trees[t].depth_features_) {
            const auto it = trees[t].depth_improvements_.find(depth);
            if (it == trees[t].depth_improvements_.end())
                throw std::out_of_range("feature importances: depth without an improvement");
            if (f < 0 || static_cast<std::uint64_t>(f) >= cols.size())
                throw std::out_of_range("feature importances: feature outside the column list");
            const std::uint32_t column = cols[static_cast<std::size_t>(f)];
            if (column >= n_features)
                throw std::out_of_range("feature importances: column outside the fitted matrix");
            importances[column] += it->second;
            total += it->second;
        }
    }
    if (total > 0.0)
        for (double& v : importances) v /= total;
    return importances;
}

void GradientBoostingModel::fit(const MatrixView& X, const VectorView& y,
                                const VectorView* sample_weight, const StopFlag* stop,
                                LevelSearchSource* tree_searches) {
    prepare_thread_for_failures();
    const SearchScratchRelease release_scratch;
    // Preconditions first, so that a refused call leaves the model as it was.
    if (params.n_estimators < 0)
        throw std::invalid_argument("n_estimators must not be negative, got " +
                                    std::to_string(params.n_estimators));
    if (X.rows == 0) throw std::invalid_argument("fit needs at least one row of X");
    check_targets_and_weights(X, y, sample_weight, params.tree.task);
    const std::uint32_t n = narrow_count(X.rows, "rows of X");
    const std::uint32_t d = narrow_count(X.cols, "columns of X");
    if (params.loss == Loss::quantile && !(params.quantile_alpha >= 0.0 && params.quantile_alpha <= 1.0))
        throw std::invalid_argument("quantile_alpha must lie in [0, 1] for the quantile loss");
    const bool classification = params.tree.task == Task::classification;
    std::vector<double> classes;
    if (classification) {
        classes = sorted_labels(y);
        if (classes.size() < 2)
            throw std::invalid_argument(
                "classification needs two distinct labels: there is no second class to boost "
                "against");
    }

    // Whatever fails from here on (out of memory, stopped) leaves the model
    // unfitted: none of the stages already run stays to predict with.
    try {
        // Reset. The initial scores go too, so that a fit that fails before
        // they are rebuilt leaves a model that refuses to predict.
        n_features = d;
        classes_.clear();
        trees.clear();
        feature_subsets_.clear();
        train_score_.clear();
        validation_score_.clear();
        init_scores.clear();
        n_estimators_fitted_ = 0;
        compiled.reset();

        // Classes and class columns.
        classes_ = std::move(classes);
        trees_per_stage = classes_.size() > 2 ? classes_.size() : 1;
        const std::uint64_t K = trees_per_stage;
        const LossParams lp = loss_params();

        // Targets over all rows.
        const ScoreColumns targets = encode_targets(y, classification, classes_, lp);

        // Training and validation rows.
        const bool early_stopping = params.n_iter_no_change > 0 && params.validation_fraction > 0.0;
        if (progress) progress->set_total(static_cast<std::uint64_t>(params.n_estimators));
        IndexList training;
        IndexList validation;
        if (early_stopping) {
            Engine engine = make_engine(params.random_state, kValidationStream);
            HoldoutSplit split = holdout_split(engine, n, params.validation_fraction);
            training = std::move(split.training);
            validation = std::move(split.validation);
        } else {
            training = iota_rows(n);
        }

        // Initial scores and the running raw scores of every row.
        std::vector<double> inits(K);
        for (std::uint64_t k = 0; k < K; ++k) inits[k] = initial_raw_score(lp, targets[k], training);
        ScoreColumns raw(K);
        for (std::uint64_t k = 0; k < K; ++k) raw[k].assign(n, inits[k]);
        init_scores = std::move(inits);
        if (resume) {
            // The stages taken over are this fit's first ones, the scores
            // they give are where the next stage starts.
            raw = std::move(resume->raw);
            init_scores = std::move(resume->init_scores);
            trees = std::move(resume->trees);
            feature_subsets_ = std::move(resume->feature_subsets);
            train_score_ = std::move(resume->train_score);
            validation_score_ = std::move(resume->validation_score);
            n_estimators_fitted_ = resume->stages;
        }

        TreeParams stage_params = params.tree;
        stage_params.task = Task::regression;
        stage_params.criterion = Criterion::mse;
        const std::uint32_t n_columns = params.max_features.resolve(d);
        const std::uint32_t n_training = static_cast<std::uint32_t>(training.size());
        const bool all_rows = n_training == n && params.subsample >= 1.0;  // every tree sees rows 0 .. n-1

        // The threads: the caller and the pool's workers, for the presort, the
        // residuals, the class trees of a stage and the features inside each.
        const std::uint64_t threads = capped_thread_count(params.n_jobs, K * std::max<std::uint64_t>(d, 1));
        ThreadPool pool(threads - 1, WorkerStart::optional);
        const std::uint64_t helpers = threads - 1;
        const TrainingSet data(X, &pool);

        // Buffers of every stage, reused from stage to stage. Like everything the
        // jobs read, they are declared before the per-stage slots and outlive
        // every job (parallel_for_helped returns only once all have ended).
        ScoreColumns residuals(K, std::vector<double>(n));
        ScoreColumns stage_outputs(K, std::vector<double>(n));
        std::vector<std::unique_ptr<PresortedLevelSearch>> searches(K);
        for (auto& search : searches) search = std::make_unique<PresortedLevelSearch>(&data, &pool, helpers);
        // One tree at a time: its entries kept by node cost one copy of the
        // columns; K trees side by side would hold K. Not where that copy
        // would crowd the memory.
        if (K == 1 && partitions_affordable(n, d, sample_weight != nullptr, threads, available_memory()))
            searches[0]->keep_node_partitions();
        std::vector<QMVModel> stage_trees;
        std::vector<IndexList> stage_columns;
        std::uint64_t stage = resume ? resume->stages : 0;

        // One job per class column: draw the rows and columns, grow the tree on
        // the pseudo-residuals and write its output for every row. Writes only
        // slot k.
        auto fit_class_tree = [&](std::uint64_t k) {
            Engine engine = make_engine(params.random_state, stage_stream(stage, k));

            IndexList drawn;
            const IndexList* rows = &training;
            if (params.subsample < 1.0) {
                const std::uint32_t m =
                    narrow_count(count_from_fraction(n_training, params.subsample), "subsampled rows");
                const IndexList positions = sample_without_replacement(engine, n_training, m);
                drawn.reserve(positions.size());
                for (std::uint32_t p : positions) drawn.push_back(training[p]);
                rows = &drawn;
            }

            IndexList& columns = stage_columns[k];
            if (n_columns >= d) {
                columns = iota_rows(d);
            } else {
                columns = sample_without_replacement(engine, d, n_columns);
            }

            // Targets and weights per row of the tree, read through its rows.
            const std::uint32_t* index = all_rows ? nullptr : rows->data();
            const VectorView y_view{residuals[k].data(), rows->size(), index};
            const VectorView w_view{sample_weight ? sample_weight->data : nullptr, rows->size(), index};

            // The tree's rows take their outputs from the leaves they end in;
            // the other rows walk the tree.
            std::vector<double>& outputs = stage_outputs[k];
            TreeFitContext context;
            context.data = &data;
            context.pool = &pool;
            context.helpers = helpers;
            context.search = searches[k].get();
            context.stop = stop;
            std::unique_ptr<LevelSearch> handed;  // outlives the tree's fit below
            if (tree_searches) context.search = (handed = tree_searches->tree_search()).get();
            if (params.tree.leaf_values == LeafValues::loss)
                context.leaf_value = boosting_leaf_rule(lp, StageColumns{targets[k], raw[k], residuals[k]},
                                                        all_rows ? nullptr : rows, sample_weight);
            context.on_leaf = [&](const Node& leaf) {  // leaves hold disjoint rows
                std::vector<double> value{leaf.value};
                regularize_outputs(value, params.reg_alpha, params.reg_lambda);
                for (std::uint32_t i : leaf.indices) outputs[all_rows ? i : (*rows)[i]] = value[0];
            };
            QMVModel& tree = stage_trees[k];
            const SampleView sample(X, all_rows ? nullptr : rows, &columns);
            tree.fit_sample(sample, y_view, sample_weight ? &w_view : nullptr, context);
            if (!all_rows) {
                const SampleView every_row(X, nullptr, &columns);
                std::vector<double> value(1);
                for (std::uint32_t r : complement_rows(n, *rows)) {
                    value[0] = leaf_of(tree, every_row, r).value;
                    regularize_outputs(value, params.reg_alpha, params.reg_lambda);
                    outputs[r] = value[0];
                }
            }
        };

        double best = resume ? resume->best : std::numeric_limits<double>::infinity();
        std::int32_t without_improvement = resume ? resume->without_improvement : 0;
        // Stages taken over from a fit that early stopping had already ended.
        const bool stopped = early_stopping && without_improvement >= params.n_iter_no_change;

        constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;
        const std::uint64_t chunks = (std::uint64_t{n} + kChunk - 1) / kChunk;
        for (; !stopped && stage < static_cast<std::uint64_t>(params.n_estimators); ++stage) {
            stop_if_requested(stop);
            stage_trees.clear();
            stage_trees.reserve(K);
            for (std::uint64_t k = 0; k < K; ++k) {
                stage_trees.emplace_back(stage_params);
                stage_trees.back().owned_by_ensemble = true;
                stage_trees.back().keep_training_rows = keep_training_rows;
                stage_trees.back().weigh_importances = weigh_importances;
            }
            stage_columns.assign(K, IndexList{});

            parallel_for_helped(&pool, chunks, helpers, [&](std::uint64_t c) {
                pseudo_residuals(lp, targets, raw, c * kChunk, std::min<std::uint64_t>(n, (c + 1) * kChunk),
                                 residuals);
            });
            if (stage_runner)
                (*stage_runner)(K, fit_class_tree);
            else
                parallel_for_helped(&pool, K, helpers, fit_class_tree);

            for (std::uint64_t k = 0; k < K; ++k) {
                std::vector<double>& column = raw[k];
                const std::vector<double>& out = stage_outputs[k];
                for (std::uint32_t j = 0; j < n; ++j) column[j] += params.learning_rate * out[j];
            }
            for (std::uint64_t k = 0; k < K; ++k) {
                trees.push_back(std::move(stage_trees[k]));
                feature_subsets_.push_back(std::move(stage_columns[k]));
            }
            n_estimators_fitted_ = stage + 1;
            train_score_.push_back(mean_loss(lp, targets, raw, training));
            if (progress && !early_stopping)
                progress->stage_done(train_score_.back(), std::numeric_limits<double>::quiet_NaN());

            if (early_stopping) {
                const double v = mean_loss(lp, targets, raw, validation);
                validation_score_.push_back(v);
                if (progress) progress->stage_done(train_score_.back(), v);
                if (v < best - params.tol) {
                    best = v;
                    without_improvement = 0;
                } else {
                    ++without_improvement;
                }
                if (without_improvement >= params.n_iter_no_change) break;
            }
        }

        feature_importances_ = boosting_feature_importances(trees, feature_subsets_, n_features);
        compiled = compile(*this);
    } catch (...) {
        clear_fitted_state();
        throw;
    }
}

void GradientBoostingModel::check_predict_input(const MatrixView& X) const {
    if (init_scores.empty())
        throw std::invalid_argument("the model is not fitted: call fit before predicting");
    if (init_scores.size() != trees_per_stage || trees.size() != feature_subsets_.size() ||
        trees.size() % trees_per_stage != 0)
        throw std::invalid_argument("the model holds an incomplete fit: fit it again");
    if (X.cols < n_features)
        throw std::invalid_argument("X has " + std::to_string(X.cols) +
                                    " columns but the model was fitted on " +
                                    std::to_string(n_features));
}

std::vector<std::vector<double>> GradientBoostingModel::raw_scores(const MatrixView& X) const {
    check_predict_input(X);
    const std::uint64_t K = trees_per_stage;
    std::vector<std::vector<double>> scores(K);
    for (std::uint64_t k = 0; k < K; ++k) scores[k].assign(X.rows, init_scores[k]);
    for (std::size_t t = 0; t < trees.size(); ++t) {
        std::vector<double> outputs;
        {
            const OwnedMatrix sub = select_submatrix(X, nullptr, feature_subsets_[t]);
            outputs = trees[t].predict(sub.view);
        }
        regularize_outputs(outputs, params.reg_alpha, params.reg_lambda);
        std::vector<double>& column = scores[t % K];
        for (std::uint64_t j = 0; j < X.rows; ++j) column[j] += params.learning_rate * outputs[j];
    }
    return scores;
}

std::vector<double> GradientBoostingModel::predict(const MatrixView& X) const {
    std::vector<std::vector<double>> scores = raw_scores(X);
    if (params.tree.task != Task::classification) return std::move(scores[0]);

    const std::uint64_t K = trees_per_stage;
    if (classes_.size() < std::max<std::uint64_t>(K, 2))
        throw std::invalid_argument("the model holds fewer classes than its class columns");
    std::vector<double> labels(X.rows);
    for (std::uint64_t j = 0; j < X.rows; ++j) {
        if (K == 1) {
            const double p = sigmoid(scores[0][j]);
            labels[j] = p >= 0.5 ? classes_[1] : classes_[0];
        } else {
            std::uint64_t best = 0;
            for (std::uint64_t k = 1; k < K; ++k)
                if (scores[k][j] > scores[best][j]) best = k;
            labels[j] = classes_[best];
        }
    }
    return labels;
}

std::vector<std::vector<double>> GradientBoostingModel::predict_proba(const MatrixView& X) const {
    if (params.tree.task != Task::classification)
        throw std::invalid_argument("predict_proba needs a classification model");
    const std::vector<std::vector<double>> scores = raw_scores(X);
    const std::uint64_t K = trees_per_stage;
    const std::size_t n_cls = classes_.size();
    if (n_cls < std::max<std::uint64_t>(K, 2))
        throw std::invalid_argument("the model holds fewer classes than its class columns");
    std::vector<std::vector<double>> proba(X.rows, std::vector<double>(n_cls, 0.0));
    for (std::uint64_t j = 0; j < X.rows; ++j) {
        std::vector<double>& row = proba[j];
        if (K == 1) {
            const double p = sigmoid(scores[0][j]);
            row[0] = 1.0 - p;
            row[1] = p;
            continue;
        }
        double M = scores[0][j];
        for (std::uint64_t k = 1; k < K; ++k)
            if (scores[k][j] > M) M = scores[k][j];
        double sum = 0.0;
        for (std::uint64_t k = 0; k < K; ++k) {
            row[k] = std::exp(scores[k][j] - M);
            sum += row[k];
        }
        for (std::uint64_t k = 0; k < K; ++k) row[k] /= sum;
    }
    return proba;
}

}  // namespace qmv
