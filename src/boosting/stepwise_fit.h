// A boosting fit run a depth at a time, for a fit spread over processes by
// columns. Every process holds all training rows and runs the same fit; at
// each depth of each stage tree it scans only its own columns and hands its
// best split out (step); the caller gathers the bests of all processes,
// chooses the depth's split (choose_depth_split) and hands that back to every
// process (the next step), which then partitions its rows as the local fit
// would. Since the fit is the same everywhere and the chosen split is the one
// the presorted search finds over all columns, the model is the local fit's,
// bit for bit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "data/views.h"
#include "search/depth_split.h"

namespace qmv {

struct TreeColumns;
class TrainingSet;

class SteppedBoostingFit {
public:
    // Fits a model with `params` (n_jobs is kept in the model but the fit
    // runs on one thread, so that the trees and depths come in the same
    // order in every process) on X, y and the weights, which must outlive
    // this object; owned_columns are this process's columns of X. The fit
    // starts with the first step.
    SteppedBoostingFit(const BoostingParams& params, bool keep_training_rows, const MatrixView& X,
                       const VectorView& y, const VectorView* sample_weight, std::vector<std::uint32_t> owned_columns);
    // Stops a fit still waiting for a step and waits for it to end.
    ~SteppedBoostingFit();
    SteppedBoostingFit(const SteppedBoostingFit&) = delete;
    SteppedBoostingFit& operator=(const SteppedBoostingFit&) = delete;

    // Hands the fit the split chosen for the depth last returned (null for
    // the first step), then runs it to its next depth: that depth's best
    // split over the owned columns, or nothing once the fit has ended. A fit
    // that failed rethrows its failure here; a choice given when none is
    // awaited, or none given when one is, throws std::logic_error.
    std::optional<DepthSplit> step(const DepthSplit* choice);

    // The fitted model, once step has returned nothing; std::logic_error
    // before.
    GradientBoostingModel take_model();

private:
    void run() noexcept;
    LevelSplit exchange(const QMVModel& tree, const SampleView& X, const VectorView& y, const VectorView* w,
                        const std::vector<Node*>& expandable, TreeColumns& columns);

    GradientBoostingModel model_;
    std::int32_t n_jobs_;  // the settings' thread count, put back in the model at the end
    MatrixView X_;
    VectorView y_;
    std::optional<VectorView> weights_;
    std::vector<std::uint32_t> owned_;  // ascending
    std::unique_ptr<TrainingSet> presorted_;  // X's columns sorted once, for every tree's search
    StopFlag stop_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread runner_;
    bool started_ = false;
    bool awaiting_choice_ = false;  // a scan was handed out; its choice is due
    bool has_scan_ = false;
    bool has_choice_ = false;
    bool done_ = false;
    bool abort_ = false;
    DepthSplit scan_;
    DepthSplit choice_;
    std::exception_ptr failure_;
};

}  // namespace qmv
