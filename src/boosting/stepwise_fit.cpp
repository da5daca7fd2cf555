#include "boosting/stepwise_fit.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/boosting_run.h"
#include "data/training_set.h"
#include "parallel/thread_pool.h"
#include "search/finder_hook.h"
#include "search/presorted/level_scan.h"

namespace qmv {

// The owned columns of one stage tree and the presorted search over them.
struct TreeColumns {
    bool ready = false;
    std::vector<std::int32_t> positions;  // the tree's columns that are owned
    IndexList source;                     // their columns of X
    std::unique_ptr<QMVModel> scanned;    // the tree as the search sees it: those columns only
    LevelSplitFinder find;                // a presorted search of this tree alone
};

namespace {

// The group slot of the tree the calling thread grows, read when its search
// is made.
thread_local std::size_t grown_slot = 0;

}  // namespace

SteppedBoostingFit::SteppedBoostingFit(const BoostingParams& params, bool keep_training_rows,
                                       const MatrixView& X, const VectorView& y,
                                       const VectorView* sample_weight, std::vector<std::uint32_t> owned_columns,
                                       std::uint32_t threads)
    : model_(params),
      n_jobs_(params.n_jobs),
      X_(X),
      y_(y),
      owned_(std::move(owned_columns)),
      threads_(std::max<std::uint32_t>(threads, 1)) {
    model_.params.n_jobs = 1;
    model_.keep_training_rows = keep_training_rows;
    // Run for the estimators, whose fits measure the weighted importances.
    model_.weigh_importances = true;
    if (sample_weight) weights_ = *sample_weight;
    std::sort(owned_.begin(), owned_.end());
    owned_.erase(std::unique(owned_.begin(), owned_.end()), owned_.end());
    const std::uint64_t per_round = trees_per_round(X.rows, X.cols);
    stage_runner_ = [this, per_round](std::uint64_t trees, const std::function<void(std::uint64_t)>& grow) {
        for (std::uint64_t first = 0; first < trees; first += per_round)
            grow_group(first, std::min(per_round, trees - first), grow);
    };
}

std::uint64_t SteppedBoostingFit::trees_per_round(std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t r = std::max<std::uint64_t>(rows, 1);
    const std::uint64_t c = std::max<std::uint64_t>(cols, 1);
    if (r > kRoundBytes / 12 / c) return 1;  // one tree alone passes the bound (checked before multiplying)
    return std::clamp<std::uint64_t>(kRoundBytes / (r * c * 12), 1, kTreesPerRound);
}

SteppedBoostingFit::~SteppedBoostingFit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abort_all();
    }
    if (runner_.joinable()) runner_.join();
}

void SteppedBoostingFit::abort_all() {
    abort_ = true;
    stop_.store(true, std::memory_order_relaxed);
    for (Tree& t : trees_) t.changed.notify_all();
    changed_.notify_all();
}

void SteppedBoostingFit::take_turn(std::unique_lock<std::mutex>& lock, std::size_t slot) {
    if (abort_) throw FitStopped();
    if (free_turns_ > 0 && queued_.empty()) {
        --free_turns_;
        return;
    }
    Tree& t = trees_[slot];
    queued_.push_back(slot);
    t.changed.wait(lock, [&] { return t.has_turn || abort_; });
    if (abort_) throw FitStopped();
    t.has_turn = false;
}

void SteppedBoostingFit::pass_turn() {
    if (queued_.empty()) {
        ++free_turns_;
        return;
    }
    Tree& next = trees_[queued_.front()];
    queued_.pop_front();
    next.has_turn = true;
    next.changed.notify_one();
}

void SteppedBoostingFit::grow_group(std::uint64_t first, std::uint64_t count,
                                    const std::function<void(std::uint64_t)>& grow) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        trees_ = std::vector<Tree>(count);
        queued_.clear();
        free_turns_ = threads_;
        live_ = count;
        posted_ = 0;
        tree_failure_ = nullptr;
    }
    // Side by side, so that one round serves a depth of every tree; each
    // thread mostly waits for its tree's choice.
    std::vector<std::thread> threads;
    threads.reserve(count);
    try {
        for (std::uint64_t s = 0; s < count; ++s)
            threads.emplace_back([this, s, first, &grow] { grow_one(s, first + s, grow); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abort_all();
        }
        for (std::thread& t : threads) t.join();
        throw;
    }
    for (std::thread& t : threads) t.join();
    if (tree_failure_) std::rethrow_exception(tree_failure_);
}

void SteppedBoostingFit::grow_one(std::size_t slot, std::uint64_t k, const std::function<void(std::uint64_t)>& grow) {
    prepare_thread_for_failures();
    grown_slot = slot;
    std::exception_ptr failure;
    try {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            take_turn(lock, slot);
        }
        grow(k);
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
    if (failure) {
        // The fit fails with the first failure; the other trees stop where
        // they are, and no round is handed out meanwhile.
        if (!tree_failure_) tree_failure_ = failure;
        abort_all();
        return;
    }
    pass_turn();  // a tree ends during its turn
    if (round_ready()) changed_.notify_all();
}

LevelSplit SteppedBoostingFit::exchange(std::size_t slot, const QMVModel& tree, const SampleView& X,
                                        const VectorView& y, const VectorView* w,
                                        const std::vector<Node*>& expandable, TreeColumns& columns) {
    if (!columns.ready) {
        for (std::uint64_t c = 0; c < X.n_cols; ++c) {
            const auto source = static_cast<std::uint32_t>(X.source_col(c));
            if (!std::binary_search(owned_.begin(), owned_.end(), source)) continue;
            columns.positions.push_back(static_cast<std::int32_t>(c));
            columns.source.push_back(source);
        }
        columns.scanned = std::make_unique<QMVModel>(tree.params);
        columns.scanned->n_features = columns.source.size();
        columns.scanned->classes_ = tree.classes_;
        columns.find = presorted_level_split_finder(std::make_shared<SearchState>(presorted_.get(), nullptr, 0));
        columns.ready = true;
    }
    // The tree's rows by the owned columns: each column's improvements and
    // thresholds are those the search over all columns computes for it.
    SampleView mine_only = X;
    mine_only.cols = columns.source.data();
    mine_only.n_cols = columns.source.size();
    LevelSplit found = columns.source.empty()
                           ? LevelSplit{}
                           : columns.find(*columns.scanned, mine_only, y, w, expandable);
    if (found.feature >= 0) found.feature = columns.positions[static_cast<std::size_t>(found.feature)];
    DepthSplit mine = to_depth_split(found, expandable);

    std::unique_lock<std::mutex> lock(mutex_);
    Tree& t = trees_[slot];
    t.scan = std::move(mine);
    t.expandable = &expandable;
    t.posted = true;
    ++posted_;
    pass_turn();
    if (round_ready()) changed_.notify_all();
    t.changed.wait(lock, [&] { return t.chosen || abort_; });
    if (abort_) throw FitStopped();
    t.chosen = false;
    t.expandable = nullptr;
    LevelSplit choice = std::move(t.choice);
    take_turn(lock, slot);
    return choice;
}

void SteppedBoostingFit::run() noexcept {
    try {
        const SplitFinderSource source = [this] {
            auto hook = std::make_shared<SplitFinderHook>();
            auto columns = std::make_shared<TreeColumns>();
            const std::size_t slot = grown_slot;
            hook->find = [this, columns, slot](const QMVModel& tree, const SampleView& X, const VectorView& y,
                                               const VectorView* w, const std::vector<Node*>& expandable) {
                return exchange(slot, tree, X, y, w, expandable, *columns);
            };
            return hook;
        };
        presorted_ = std::make_unique<TrainingSet>(X_);
        prepare_thread_for_failures();
        const SearchScratchRelease release_scratch;
        FitControl control;
        control.stop = &stop_;
        control.split_finders = &source;
        BoostingRun run(model_, X_, y_, weights_ ? &*weights_ : nullptr, control);
        const std::function<void(std::uint64_t)> grow = [&run](std::uint64_t k) {
            BoostingRun::ClassTreeFit fit = run.setup_class_tree(k);
            fit.tree->fit_sample(fit.X, fit.y, fit.weights(), fit.context);
            run.finish_class_tree(k);
        };
        while (run.stages_left()) {
            run.begin_stage();
            stage_runner_(run.trees_per_stage(), grow);
            run.end_stage();
        }
        run.finish();
    } catch (...) {
        failure_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

std::optional<std::vector<DepthSplit>> SteppedBoostingFit::step(const std::vector<DepthSplit>* choices) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
        if (choices) throw std::logic_error("no split is awaited before the first step");
        started_ = true;
        runner_ = std::thread([this] { run(); });
    } else if (awaiting_choices_) {
        if (!choices) throw std::logic_error("each step after a round hands the splits chosen for it");
        if (choices->size() != round_.size())
            throw std::logic_error("the round awaits " + std::to_string(round_.size()) + " splits, got " +
                                   std::to_string(choices->size()));
        // Every choice is read before any tree takes one, so that a refused
        // step leaves the round awaited.
        std::vector<LevelSplit> levels;
        levels.reserve(round_.size());
        for (std::size_t i = 0; i < round_.size(); ++i)
            levels.push_back(to_level_split((*choices)[i], *trees_[round_[i]].expandable));
        for (std::size_t i = 0; i < round_.size(); ++i) {
            Tree& t = trees_[round_[i]];
            t.choice = std::move(levels[i]);
            t.chosen = true;
            t.changed.notify_one();
        }
        round_.clear();
        awaiting_choices_ = false;
    } else {
        if (choices) throw std::logic_error("the fit has ended: no split is awaited");
        if (failure_) std::rethrow_exception(failure_);
        return std::nullopt;
    }
    changed_.wait(lock, [&] { return round_ready() || done_; });
    if (!round_ready()) {
        if (failure_) std::rethrow_exception(failure_);
        return std::nullopt;
    }
    std::vector<DepthSplit> scans;
    scans.reserve(posted_);
    for (std::size_t s = 0; s < trees_.size(); ++s) {
        Tree& t = trees_[s];
        if (!t.posted) continue;
        t.posted = false;
        round_.push_back(s);
        scans.push_back(std::move(t.scan));
    }
    posted_ = 0;
    awaiting_choices_ = true;
    return scans;
}

GradientBoostingModel SteppedBoostingFit::take_model() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done_ || failure_) throw std::logic_error("the fit has not ended");
    model_.params.n_jobs = n_jobs_;
    return std::move(model_);
}

}  // namespace qmv
