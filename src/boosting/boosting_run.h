// One boosting fit as a run: begun once (targets, held-out rows, initial
// scores, the threads and buffers every stage reuses), advanced a stage at a
// time, finished once (importances, compiled form, the fitted state handed
// to the model). The model holds nothing while the run is under way, so a
// run that fails or is dropped before its end leaves the model unfitted.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "tree/fit_control.h"
#include "boosting/gradient_boosting.h"
#include "data/views.h"
#include "parts/part_exchange.h"
#include "tree/model.h"

namespace qmv {

class BinnedMatrix;
class LevelSearch;

class BoostingLoss;
class ThreadPool;
class TrainingSet;

class BoostingRun {
public:
    // Checks the fit's input (see GradientBoostingModel::fit) before touching
    // the model, then clears its fitted state and begins. With `kept`, the
    // run continues the stages held there (taken over: its arrays move into
    // the run) instead of starting from the initial scores. X, y, the
    // weights and everything `control` points at must outlive the run.
    BoostingRun(GradientBoostingModel& model, const MatrixView& X, const VectorView& y,
                const VectorView* sample_weight, const FitControl& control, BoostingResume* kept = nullptr);
    ~BoostingRun();
    BoostingRun(const BoostingRun&) = delete;
    BoostingRun& operator=(const BoostingRun&) = delete;

    // Another stage is to run: the stage count is not reached and early
    // stopping has not ended the run.
    bool stages_left() const;
    // One stage: begin_stage, every class tree (on the run's threads), end_stage.
    void run_stage();
    // The model takes the fitted stages, their importances and compiled form.
    void finish();
    // Every stage left, then finish: a whole fit.
    void run_to_end();

    // The pieces of one stage, for a caller that grows the class trees its own
    // way: begin_stage, then for every class k in [0, trees_per_stage) the
    // tree's setup and growth and finish_class_tree(k) (in any order and on
    // any threads, each touching only what belongs to k), then end_stage.
    void begin_stage();
    void end_stage();
    std::uint64_t trees_per_stage() const { return K_; }
    // The run's binned columns, for a binned model; null otherwise.
    const BinnedMatrix* bins() const { return bins_.get(); }

    // What a class tree of the current stage is grown from, drawn by
    // setup_class_tree from the stage's own random stream.
    struct ClassTreeFit {
        QMVModel* tree = nullptr;  // the stage's tree of this class, unfitted
        SampleView X;              // its rows and columns of X
        VectorView y;              // the stage's pseudo-residuals at its rows
        VectorView w;              // the weights at its rows, when there are weights
        bool weighted = false;     // there are weights
        TreeFitContext context;    // threads, search, leaf rule and output writer
        std::unique_ptr<LevelSearch> handed;  // the search FitControl::tree_searches gave, if any
        const VectorView* weights() const { return weighted ? &w : nullptr; }
    };
    ClassTreeFit setup_class_tree(std::uint64_t k);
    // After the tree has grown: the outputs of the rows it was not grown on.
    void finish_class_tree(std::uint64_t k);

private:
    // Draws of one class tree, kept until its stage ends.
    struct ClassDraws {
        IndexList rows;         // training rows drawn by subsample; empty when every training row is used
        IndexList columns;      // X's columns the tree sees, ascending
        const IndexList* used;  // the tree's rows: &rows, or &training_
    };

    void check_input(const VectorView& y);
    void check_parts() const;
    void split_rows();
    void start_scores(BoostingResume* kept);
    void make_buffers();
    void grow_class_tree(std::uint64_t k);
    void draw_class_tree(std::uint64_t k);
    void score_stage();
    bool defers_losses() const;
    std::pair<double, double> stage_losses();

    GradientBoostingModel& model_;
    const BoostingParams& params_;  // the model's, fixed
    MatrixView X_;
    const VectorView* weights_;  // null: every row weighs 1.0
    FitControl control_;
    std::uint32_t n_ = 0;   // rows of X
    std::uint32_t d_ = 0;   // columns of X
    std::uint64_t K_ = 1;   // class columns
    std::vector<double> classes_;  // classification: sorted distinct labels
    std::unique_ptr<const BoostingLoss> loss_;  // the fit's loss, chosen once
    bool early_stopping_ = false;
    ScoreColumns targets_;  // encoded targets over all rows
    IndexList training_;    // rows the trees grow on
    IndexList validation_;  // rows early stopping scores; empty without it
    // In parts: training rows of all parts, and those before this part's
    // first row (a subsample draws positions among all the training rows).
    std::uint64_t all_training_ = 0, training_before_ = 0;
    std::uint64_t total_rows_ = 0;  // in parts: the rows of all parts
    std::vector<PartLink> tree_links_;  // in parts: each class tree's stream
    bool all_rows_ = false;  // every tree grows on rows 0 .. n-1
    std::uint32_t n_columns_ = 0;  // columns each tree sees
    TreeParams stage_params_;      // the stage trees' settings: regression by squared error

    // What the finished run gives the model, built stage by stage.
    BoostingResume fitted_;
    ScoreColumns& raw_ = fitted_.raw;  // running raw scores of every row
    bool ended_early_ = false;         // early stopping has ended the run

    // Threads and the buffers every stage reuses.
    std::uint64_t threads_ = 1;
    std::uint64_t helpers_ = 0;
    std::unique_ptr<ThreadPool> pool_;
    std::unique_ptr<TrainingSet> data_;   // the presorted columns (exact search)
    std::unique_ptr<BinnedMatrix> bins_;  // or the binned ones (max_bins > 0)
    ScoreColumns residuals_;       // this stage's pseudo-residuals, per class column
    std::vector<double> loss_terms_;  // the rows' terms of the stage's mean losses
    std::vector<std::unique_ptr<LevelSearch>> searches_;  // one search per class column
    std::vector<QMVModel> stage_trees_;  // this stage's trees, by class
    std::vector<ClassDraws> draws_;      // this stage's draws, by class
};

}  // namespace qmv
