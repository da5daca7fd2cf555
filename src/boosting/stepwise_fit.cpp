#include "boosting/stepwise_fit.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/boosting_run.h"
#include "data/training_set.h"
#include "parallel/thread_pool.h"
#include "search/level_search.h"
#include "search/binned/binned_search.h"
#include "search/presorted/level_scan.h"
#include "tree/sample_fit.h"

namespace qmv {

// The owned columns of one stage tree and the search over them (presorted,
// or binned for a binned model).
struct TreeColumns {
    bool ready = false;
    std::vector<std::int32_t> positions;  // the tree's columns that are owned
    IndexList source;                     // their columns of X
    std::unique_ptr<QMVModel> scanned;    // the tree as the search sees it: those columns only
    std::unique_ptr<LevelSearch> search;  // a search of this tree alone
};

struct SteppedBoostingFit::GroupTree {
    std::uint64_t k = 0;                             // its class column
    BoostingRun::ClassTreeFit fit;                   // its rows, residuals and leaf rule in the stage
    std::unique_ptr<SampleFit> growth;               // its growth, a depth a round
    const std::vector<Node*>* expandable = nullptr;  // the nodes its depth searches; null once grown
    TreeColumns columns;
    DepthSplit scan;  // its best split over the owned columns, to be handed out
};

namespace {

// The stage trees' depths are searched by step, never by growth itself.
class SearchedByStep final : public LevelSearch {
public:
    LevelSplit find(const QMVModel&, const SampleView&, const VectorView&, const VectorView*,
                    const std::vector<Node*>&, const IndexList*) override {
        throw std::logic_error("a stepped fit's trees are searched by its steps");
    }
};

class SearchedBySteps final : public LevelSearchSource {
public:
    std::unique_ptr<LevelSearch> tree_search() override { return std::make_unique<SearchedByStep>(); }
};

}  // namespace

SteppedBoostingFit::SteppedBoostingFit(const BoostingParams& params, bool keep_training_rows, bool weigh_importances,
                                       const MatrixView& X, const VectorView& y,
                                       const VectorView* sample_weight, std::vector<std::uint32_t> owned_columns,
                                       std::uint32_t threads)
    : model_(params),
      n_jobs_(params.n_jobs),
      X_(X),
      y_(y),
      owned_(std::move(owned_columns)),
      threads_(std::max<std::uint32_t>(threads, 1)),
      per_round_(trees_per_round(X.rows, X.cols)) {
    model_.params.n_jobs = 1;
    model_.keep_training_rows = keep_training_rows;
    model_.weigh_importances = weigh_importances;
    if (sample_weight) weights_ = *sample_weight;
    std::sort(owned_.begin(), owned_.end());
    owned_.erase(std::unique(owned_.begin(), owned_.end()), owned_.end());
}

SteppedBoostingFit::~SteppedBoostingFit() = default;

std::uint64_t SteppedBoostingFit::trees_per_round(std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t r = std::max<std::uint64_t>(rows, 1);
    const std::uint64_t c = std::max<std::uint64_t>(cols, 1);
    if (r > kRoundBytes / 12 / c) return 1;  // one tree alone passes the bound (checked before multiplying)
    return std::clamp<std::uint64_t>(kRoundBytes / (r * c * 12), 1, kTreesPerRound);
}

void SteppedBoostingFit::side_by_side(std::size_t count, const std::function<void(std::size_t)>& job) {
    parallel_for_helped(pool_.get(), count, threads_ - 1, [&job](std::uint64_t i) {
        prepare_thread_for_failures();
        job(static_cast<std::size_t>(i));
    });
}

std::optional<std::vector<DepthSplit>> SteppedBoostingFit::step(const std::vector<DepthSplit>* choices) {
    if (done_ || (started_ && round_.empty())) {
        if (choices) throw std::logic_error("the fit has ended: no split is awaited");
        if (failure_) std::rethrow_exception(failure_);
        return std::nullopt;
    }
    std::vector<LevelSplit> levels;
    if (!started_) {
        if (choices) throw std::logic_error("no split is awaited before the first step");
    } else {
        if (!choices) throw std::logic_error("each step after a round hands the splits chosen for it");
        if (choices->size() != round_.size())
            throw std::logic_error("the round awaits " + std::to_string(round_.size()) + " splits, got " +
                                   std::to_string(choices->size()));
        // Every choice is read before any tree takes one, so that a refused
        // step leaves the round awaited.
        levels.reserve(round_.size());
        for (std::size_t i = 0; i < round_.size(); ++i)
            levels.push_back(to_level_split((*choices)[i], *trees_[round_[i]]->expandable));
    }
    try {
        if (!started_) {
            started_ = true;
            pool_ = std::make_unique<ThreadPool>(threads_ - 1, WorkerStart::optional);
            if (model_.params.tree.max_bins == 0) presorted_ = std::make_unique<TrainingSet>(X_);
            static SearchedBySteps searched_by_steps;  // keeps no state: shared by every fit
            FitControl control;
            control.tree_searches = &searched_by_steps;
            run_ = std::make_unique<BoostingRun>(model_, X_, y_, weights_ ? &*weights_ : nullptr, control);
        } else {
            side_by_side(round_.size(), [&](std::size_t i) {
                GroupTree& tree = *trees_[round_[i]];
                tree.growth->grower().split_depth(levels[i]);
                reach_search(tree);
            });
            round_.clear();
        }
        return next_round();
    } catch (...) {
        // A failed fit stays failed; the model it leaves is unfitted.
        failure_ = std::current_exception();
        done_ = true;
        round_.clear();
        trees_.clear();
        run_.reset();
        throw;
    }
}

std::optional<std::vector<DepthSplit>> SteppedBoostingFit::next_round() {
    const std::uint64_t K = run_->trees_per_stage();
    for (;;) {
        if (trees_.empty()) {
            if (in_stage_ && group_first_ >= K) {
                run_->end_stage();
                in_stage_ = false;
            }
            if (!in_stage_) {
                if (!run_->stages_left()) {
                    run_->finish();
                    run_.reset();
                    done_ = true;
                    return std::nullopt;
                }
                run_->begin_stage();
                in_stage_ = true;
                group_first_ = 0;
            }
            start_group();
        }
        std::vector<DepthSplit> scans;
        for (std::size_t s = 0; s < trees_.size(); ++s) {
            if (!trees_[s]->expandable) continue;
            round_.push_back(s);
            scans.push_back(std::move(trees_[s]->scan));
        }
        if (!scans.empty()) return scans;
        group_first_ += trees_.size();
        trees_.clear();
    }
}

// The next group of the stage's class trees, each grown to its first search.
void SteppedBoostingFit::start_group() {
    const std::uint64_t count = std::min(per_round_, run_->trees_per_stage() - group_first_);
    trees_.clear();
    for (std::uint64_t s = 0; s < count; ++s) {
        trees_.push_back(std::make_unique<GroupTree>());
        trees_.back()->k = group_first_ + s;
    }
    side_by_side(trees_.size(), [&](std::size_t s) {
        GroupTree& tree = *trees_[s];
        tree.fit = run_->setup_class_tree(tree.k);
        tree.growth = std::make_unique<SampleFit>(*tree.fit.tree, tree.fit.X, tree.fit.y, tree.fit.weights(),
                                                  tree.fit.context);
        reach_search(tree);
    });
}

// Grows the tree to its next search and scans it, or ends it.
void SteppedBoostingFit::reach_search(GroupTree& tree) {
    tree.expandable = tree.growth->grower().reach_search();
    if (tree.expandable) {
        tree.scan = scan_owned(tree);
        return;
    }
    tree.growth->finish();
    run_->finish_class_tree(tree.k);
}

DepthSplit SteppedBoostingFit::scan_owned(GroupTree& tree) {
    const SampleView& X = tree.fit.X;
    TreeColumns& columns = tree.columns;
    if (!columns.ready) {
        for (std::uint64_t c = 0; c < X.n_cols; ++c) {
            const auto source = static_cast<std::uint32_t>(X.source_col(c));
            if (!std::binary_search(owned_.begin(), owned_.end(), source)) continue;
            columns.positions.push_back(static_cast<std::int32_t>(c));
            columns.source.push_back(source);
        }
        columns.scanned = std::make_unique<QMVModel>(tree.fit.tree->params);
        // Its constraints on the owned columns; which of them a depth may
        // split on, the tree's growth says (see below).
        const IndexList owned(columns.positions.begin(), columns.positions.end());
        columns.scanned->params.constraints = constraints_on_columns(tree.fit.tree->params.constraints, owned);
        columns.scanned->params.constraints.interaction_groups.clear();
        columns.scanned->n_features = columns.source.size();
        columns.scanned->classes_ = tree.fit.tree->classes_;
        if (run_->bins())
            columns.search = std::make_unique<BinnedSearch>(*run_->bins());
        else
            columns.search = std::make_unique<PresortedLevelSearch>(presorted_.get(), nullptr, 0);
        columns.search->begin_tree();
        columns.ready = true;
    }
    // The tree's rows by the owned columns: each column's improvements and
    // thresholds are those the search over all columns computes for it.
    SampleView mine_only = X;
    mine_only.cols = columns.source.data();
    mine_only.n_cols = columns.source.size();
    // The owned columns among those the depth may split on.
    const IndexList* allowed = tree.growth->grower().search_columns();
    IndexList owned_allowed;
    if (allowed)
        for (std::size_t i = 0; i < columns.positions.size(); ++i)
            if (std::binary_search(allowed->begin(), allowed->end(), static_cast<std::uint32_t>(columns.positions[i])))
                owned_allowed.push_back(static_cast<std::uint32_t>(i));
    const bool none = columns.source.empty() || (allowed && owned_allowed.empty());
    LevelSplit found = none ? LevelSplit{}
                            : columns.search->find(*columns.scanned, mine_only, tree.fit.y, tree.fit.weights(),
                                                   *tree.expandable, allowed ? &owned_allowed : nullptr);
    if (found.feature >= 0) found.feature = columns.positions[static_cast<std::size_t>(found.feature)];
    return to_depth_split(found, *tree.expandable);
}

GradientBoostingModel SteppedBoostingFit::take_model() {
    if (!done_ || failure_) throw std::logic_error("the fit has not ended");
    model_.params.n_jobs = n_jobs_;
    return std::move(model_);
}

}  // namespace qmv
