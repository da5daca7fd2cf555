#include "boosting/stepwise_fit.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "data/training_set.h"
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

SteppedBoostingFit::SteppedBoostingFit(const BoostingParams& params, bool keep_training_rows,
                                       const MatrixView& X, const VectorView& y,
                                       const VectorView* sample_weight, std::vector<std::uint32_t> owned_columns)
    : model_(params), n_jobs_(params.n_jobs), X_(X), y_(y), owned_(std::move(owned_columns)) {
    model_.params.n_jobs = 1;
    model_.keep_training_rows = keep_training_rows;
    // Run for the estimators, whose fits measure the weighted importances.
    model_.weigh_importances = true;
    if (sample_weight) weights_ = *sample_weight;
    std::sort(owned_.begin(), owned_.end());
    owned_.erase(std::unique(owned_.begin(), owned_.end()), owned_.end());
}

SteppedBoostingFit::~SteppedBoostingFit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abort_ = true;
        stop_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
    if (runner_.joinable()) runner_.join();
}

LevelSplit SteppedBoostingFit::exchange(const QMVModel& tree, const SampleView& X, const VectorView& y,
                                        const VectorView* w, const std::vector<Node*>& expandable,
                                        TreeColumns& columns) {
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
    scan_ = std::move(mine);
    has_scan_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return has_choice_ || abort_; });
    if (abort_) throw FitStopped();
    has_choice_ = false;
    const DepthSplit choice = std::move(choice_);
    lock.unlock();
    return to_level_split(choice, expandable);
}

void SteppedBoostingFit::run() noexcept {
    try {
        const SplitFinderSource source = [this] {
            auto hook = std::make_shared<SplitFinderHook>();
            auto columns = std::make_shared<TreeColumns>();
            hook->find = [this, columns](const QMVModel& tree, const SampleView& X, const VectorView& y,
                                         const VectorView* w, const std::vector<Node*>& expandable) {
                return exchange(tree, X, y, w, expandable, *columns);
            };
            return hook;
        };
        presorted_ = std::make_unique<TrainingSet>(X_);
        model_.fit(X_, y_, weights_ ? &*weights_ : nullptr, &stop_, &source);
    } catch (...) {
        failure_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

std::optional<DepthSplit> SteppedBoostingFit::step(const DepthSplit* choice) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_ && !awaiting_choice_ && started_) {
        if (choice) throw std::logic_error("the fit has ended: no split is awaited");
        if (failure_) std::rethrow_exception(failure_);
        return std::nullopt;
    }
    if (!started_) {
        if (choice) throw std::logic_error("no split is awaited before the first step");
        started_ = true;
        runner_ = std::thread([this] { run(); });
    } else {
        if (!choice || !awaiting_choice_) throw std::logic_error("each step after the first hands the chosen split");
        choice_ = *choice;
        has_choice_ = true;
        awaiting_choice_ = false;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return has_scan_ || done_; });
    if (has_scan_) {
        has_scan_ = false;
        awaiting_choice_ = true;
        return std::move(scan_);
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::nullopt;
}

GradientBoostingModel SteppedBoostingFit::take_model() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done_ || failure_) throw std::logic_error("the fit has not ended");
    model_.params.n_jobs = n_jobs_;
    return std::move(model_);
}

}  // namespace qmv
