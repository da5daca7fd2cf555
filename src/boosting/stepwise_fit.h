// A boosting fit run a round at a time, for a fit spread over processes by
// columns. Every process holds all training rows and runs the same fit; the
// class trees of a stage grow side by side, and at each depth every tree still
// growing scans only the process's own columns and hands its best split out,
// all of them in one round (step); the caller gathers the bests of all
// processes, chooses each tree's split (choose_depth_split) and hands those
// back to every process (the next step), which then partitions each tree's
// rows as the local fit would. The trees of a stage depend only on the
// stage's residuals, not on each other, and the chosen splits are those the
// presorted search finds over all columns, so the model is the local fit's,
// bit for bit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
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
    // At most this many class trees of a stage grow side by side, each on a
    // thread of its own that mostly waits: a stage of more classes takes its
    // trees in groups, a round serving one group.
    static constexpr std::uint64_t kTreesPerRound = 256;
    // What the trees growing side by side may hold of their own copies of the
    // columns, at most (a tree's search may hold up to 12 bytes per row and
    // column); fewer trees share a round on data too large for it. Reckoned
    // from X's size alone, so that every process forms the same groups.
    static constexpr std::uint64_t kRoundBytes = std::uint64_t{1} << 30;
    static std::uint64_t trees_per_round(std::uint64_t rows, std::uint64_t cols);

    // Fits a model with `params` on X, y and the weights, which must outlive
    // this object; owned_columns are this process's columns of X. n_jobs is
    // kept in the model, but at most `threads` trees compute at a time (at
    // least one), each on one thread, so that the fit takes the cores it is
    // given whatever the class count. The fit starts with the first step.
    SteppedBoostingFit(const BoostingParams& params, bool keep_training_rows, const MatrixView& X,
                       const VectorView& y, const VectorView* sample_weight, std::vector<std::uint32_t> owned_columns,
                       std::uint32_t threads = 1);
    // Stops a fit still waiting for a step and waits for it to end.
    ~SteppedBoostingFit();
    SteppedBoostingFit(const SteppedBoostingFit&) = delete;
    SteppedBoostingFit& operator=(const SteppedBoostingFit&) = delete;

    // Hands the fit the splits chosen for the round last returned, one per
    // tree in the round's order (null for the first step), then runs it to its
    // next round: the best split over the owned columns of every tree that
    // reached a depth to search, in class order (the same trees in every
    // process), or nothing once the fit has ended. A fit that failed rethrows
    // its failure here; choices given when none are awaited, none given when
    // some are, or a count other than the round's throw std::logic_error; a
    // split that does not hold one entry per node of its tree throws
    // std::invalid_argument, and the round is still awaited.
    std::optional<std::vector<DepthSplit>> step(const std::vector<DepthSplit>* choices);

    // The fitted model, once step has returned nothing; std::logic_error
    // before.
    GradientBoostingModel take_model();

private:
    // A class tree growing in the current group.
    struct Tree {
        bool posted = false;    // its scan waits in `scan` to be handed out
        bool chosen = false;    // its choice waits in `choice`
        bool has_turn = false;  // handed the turn while it queued for it
        DepthSplit scan;
        LevelSplit choice;
        const std::vector<Node*>* expandable = nullptr;  // the nodes of its depth, while it waits
        std::condition_variable changed;  // its own, so that a change wakes only the trees it concerns
    };

    void run() noexcept;
    void grow_group(std::uint64_t first, std::uint64_t count, const std::function<void(std::uint64_t)>& grow);
    void grow_one(std::size_t slot, std::uint64_t k, const std::function<void(std::uint64_t)>& grow);
    LevelSplit exchange(std::size_t slot, const QMVModel& tree, const SampleView& X, const VectorView& y,
                        const VectorView* w, const std::vector<Node*>& expandable, TreeColumns& columns);
    // Waits for a turn to compute (`threads` trees at a time, in the order
    // they asked); FitStopped once the fit is aborted. pass_turn hands it on.
    void take_turn(std::unique_lock<std::mutex>& lock, std::size_t slot);
    void pass_turn();
    // Ends the fit where it is: every wait throws FitStopped or returns.
    void abort_all();
    // Every tree of the group still growing waits with its scan.
    bool round_ready() const { return !abort_ && live_ > 0 && posted_ == live_; }

    GradientBoostingModel model_;
    std::int32_t n_jobs_;  // the settings' thread count, put back in the model at the end
    MatrixView X_;
    VectorView y_;
    std::optional<VectorView> weights_;
    std::vector<std::uint32_t> owned_;  // ascending
    std::unique_ptr<TrainingSet> presorted_;  // X's columns sorted once, for every tree's search
    StopFlag stop_{false};
    // Grows the class trees of one stage, grow(k) for every k, in groups.
    std::function<void(std::uint64_t trees, const std::function<void(std::uint64_t)>& grow)> stage_runner_;

    std::mutex mutex_;
    std::condition_variable changed_;  // the step's: a round ready, or the fit done
    std::thread runner_;
    bool started_ = false;
    bool done_ = false;
    bool abort_ = false;
    std::exception_ptr failure_;
    // The current group's trees, by slot (class k - the group's first).
    std::vector<Tree> trees_;
    std::deque<std::size_t> queued_;  // trees waiting for the turn
    std::uint64_t live_ = 0;    // trees of the group not yet ended
    std::uint64_t posted_ = 0;  // of those, the ones whose scan waits
    std::uint32_t threads_;
    std::uint32_t free_turns_ = 0;
    std::vector<std::size_t> round_;  // slots of the round handed out, awaiting their choices
    bool awaiting_choices_ = false;
    std::exception_ptr tree_failure_;  // the first failure of a tree of the group
};

}  // namespace qmv
