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

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "data/views.h"
#include "search/depth_split.h"

namespace qmv {

class BoostingRun;
class SampleFit;
class ThreadPool;
class TrainingSet;
struct TreeColumns;

class SteppedBoostingFit {
public:
    // At most this many class trees of a stage grow side by side: a stage of
    // more classes takes its trees in groups, a round serving one group.
    static constexpr std::uint64_t kTreesPerRound = 256;
    // What the trees growing side by side may hold of their own copies of the
    // columns, at most (a tree's search may hold up to 12 bytes per row and
    // column); fewer trees share a round on data too large for it. Reckoned
    // from X's size alone, so that every process forms the same groups.
    static constexpr std::uint64_t kRoundBytes = std::uint64_t{1} << 30;
    static std::uint64_t trees_per_round(std::uint64_t rows, std::uint64_t cols);

    // Fits a model with `params` on X, y and the weights, which must outlive
    // this object, keeping the training rows and measuring the weighted
    // importances as asked (see GradientBoostingModel's fields of those
    // names); owned_columns are this process's columns of X. n_jobs is
    // kept in the model, but at most `threads` trees compute at a time (at
    // least one), each on one thread, so that the fit takes the cores it is
    // given whatever the class count. The fit starts with the first step.
    SteppedBoostingFit(const BoostingParams& params, bool keep_training_rows, bool weigh_importances, const MatrixView& X,
                       const VectorView& y, const VectorView* sample_weight, std::vector<std::uint32_t> owned_columns,
                       std::uint32_t threads = 1);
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
    // A class tree of the current group, grown a depth a round.
    struct GroupTree;

    void apply_choices(const std::vector<DepthSplit>& choices);
    std::optional<std::vector<DepthSplit>> next_round();
    void start_group();
    void reach_searches(const std::vector<std::size_t>& slots);
    void reach_search(GroupTree& tree);
    DepthSplit scan_owned(GroupTree& tree);
    // Runs job(i) for every i in [0, count), `threads_` at a time.
    void side_by_side(std::size_t count, const std::function<void(std::size_t)>& job);

    GradientBoostingModel model_;
    std::int32_t n_jobs_;  // the settings' thread count, put back in the model at the end
    MatrixView X_;
    VectorView y_;
    std::optional<VectorView> weights_;
    std::vector<std::uint32_t> owned_;        // ascending
    std::uint32_t threads_;                   // trees computing at a time
    std::uint64_t per_round_;                 // trees of a group
    std::unique_ptr<TrainingSet> presorted_;  // X's columns sorted once, for every tree's search (exact model)
    std::unique_ptr<ThreadPool> pool_;        // threads_ - 1 workers for the trees of a round
    std::unique_ptr<BoostingRun> run_;        // the fit, begun by the first step

    bool started_ = false;
    bool done_ = false;
    bool in_stage_ = false;            // the run's current stage has begun and not ended
    std::uint64_t group_first_ = 0;    // class of the current group's first tree
    std::exception_ptr failure_;       // a failed fit's failure, rethrown by every later step
    // The current group's trees, by class - group_first_; held by pointer, as
    // their growth refers to their own views.
    std::vector<std::unique_ptr<GroupTree>> trees_;
    std::vector<std::size_t> round_;   // slots of the round handed out, awaiting their choices
};

}  // namespace qmv
