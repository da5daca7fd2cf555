// The single decision tree: settings, nodes, fitted state, the fit on a
// sample of a shared training set through which the ensembles feed their
// trees, and the row/column copy that the tests keep as the oracle.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/views.h"
#include "parallel/model_lock.h"
#include "parallel/stop.h"
#include "tree/leaf_terms.h"
#include "tree/split_constraints.h"

namespace qmv {

class BinnedMatrix;
class CompiledTrees;
class FitProgress;
struct FitControl;
class LevelSearch;
class ThreadPool;
class TrainingSet;
struct Node;
struct PartLink;

// How one tree's fit is run; none of it changes the fitted tree.
struct TreeFitContext {
    // The presorted columns of the sample's source matrix, when the caller
    // has them (an ensemble shares one set among all its trees).
    const TrainingSet* data = nullptr;
    // The binned columns of the sample's source matrix, which a tree of
    // max_bins > 0 searches (an ensemble bins once for all its trees).
    const BinnedMatrix* bins = nullptr;
    // Workers that may help inside the tree, and at most how many of them.
    ThreadPool* pool = nullptr;
    std::uint64_t helpers = 0;
    // The split search of every depth (search/level_search.h), kept across
    // the fits of a sequence of trees or handed in from outside (a fit spread
    // over processes); it must outlive the fit. Null: a presorted search of
    // this fit alone, over the data (or the bins), pool and helpers above.
    LevelSearch* search = nullptr;
    // Sees every leaf once its values are final, with its rows in place;
    // with a pool, for several leaves at once.
    std::function<void(const Node& leaf)> on_leaf;
    // Gives a regression leaf its value from its rows in place of the tree's
    // own rule, before on_leaf sees it; null keeps the tree's rule.
    std::function<double(const Node& leaf)> leaf_value;
    // Draws, once per depth, the columns (of the tree's matrix, ascending)
    // that depth may be split on, among those the tree's interaction
    // constraints allow it (ascending; null: every column); null: the
    // allowed columns, at every depth.
    std::function<IndexList(const IndexList* allowed)> depth_columns;
    // Looked at before every depth; once set, the fit throws FitStopped.
    const StopFlag* stop = nullptr;
    // Told of every depth split, with its nodes split; null: nothing is.
    FitProgress* progress = nullptr;
    // Regression trees: give every split node its rows' weighted mean target
    // (Node::mean). Boosting's stage trees, fitted to gradients, do not.
    bool split_means = true;
    // Binned trees: a regression leaf's value as exact sums of its rows'
    // terms, in place of leaf_value (tree/leaf_terms.h).
    LeafTerms leaf_terms;
    // Binned trees: the sample is this part's rows of a fit spread over
    // parts (parts/part_exchange.h); null: all the rows.
    const PartLink* parts = nullptr;
    // Binned trees: how many times a bootstrap drew each row of the sample,
    // whose weights already count the draws; the nodes' row counts count
    // them too (Node::row_count). Null: each row once.
    const std::uint32_t* draw_counts = nullptr;
};

enum class Task : std::int32_t {
    classification = 0,
    regression = 1
};

// 0 and 1 are scored as class weights, 2 as variance, anything else as mae.
enum class Criterion : std::int32_t {
    gini = 0,
    entropy = 1,
    mse = 2,
    mae = 3
};

// Exactly "classification" selects classification; every other string, the
// empty one included, selects regression. Never fails.
Task parse_task(const std::string& name);

// Case-sensitive, untrimmed; throws std::invalid_argument("Unknown criterion: " + name).
Criterion parse_criterion(const std::string& name);

// Where a split sends the rows whose value is NaN: always right, or to the
// side each split learns from its training rows (see Node::missing_left).
enum class Missing : std::int32_t {
    right = 0,
    learned = 1
};

// What a leaf holds. `mean` is the weighted mean target of its rows (the
// label of its heaviest class in classification). `loss` is the value the
// tree's objective is smallest at over the leaf's rows: the weighted median
// under the mae criterion, the mean under mse; boosting gives its stage trees
// the step of its loss instead (see boosting/leaf_values.h).
enum class LeafValues : std::int32_t {
    mean = 0,
    loss = 1
};

// The six settings of one tree, where its splits send missing values and
// what its leaves hold. Nothing is validated or clamped: zero and negative
// values act only through the comparisons of growth and split search.
struct TreeParams {
    Task task = Task::classification;
    Criterion criterion = Criterion::gini;
    std::int32_t max_depth = 0;            // split levels allowed; <= 0 grows one leaf
    std::int32_t min_samples_split = 0;    // nodes with fewer rows are not split
    std::int32_t min_samples_leaf = 0;     // rows (counted, not weighted) each side needs
    double min_impurity_decrease = 0.0;    // a depth splits only if its summed improvement >= this
    Missing missing = Missing::right;      // not one of the six: set by the estimators only
    LeafValues leaf_values = LeafValues::mean;  // nor this: the native models always keep the mean
    // 0: the exact search over every distinct value; 2 to 255: the binned
    // search over at most this many value bins per feature (search/binned),
    // a model of its own. Set by the estimators only.
    std::int32_t max_bins = 0;
    // What every split must keep to (tree/split_constraints.h): none in the
    // native models. A setting of the fit alone, which the settings list
    // (and so a saved model) leaves out.
    SplitConstraints constraints{};
};

// What a split node knows of the NaN values of its feature among its
// training rows (see Node::missing_seen).
enum class MissingSeen : std::uint8_t {
    unknown = 0,
    none = 1,
    some = 2
};

struct Node {
    IndexList indices;              // training rows that reached this node, ascending
    std::unique_ptr<Node> left;     // rows with value <= split_threshold; null in a leaf
    std::unique_ptr<Node> right;    // the other rows (NaN too, unless missing_left); null in a leaf
    bool has_split = false;         // set when the node receives its children
    std::int32_t split_feature = -1;  // column of the fitted matrix, -1 if never split
    double split_threshold = 0.0;
    // NaN values go left at this split. Only trees that learn where missing
    // values go set it: to the side that scored better when the node's rows
    // had NaN values of the feature, else to the child of more training weight.
    bool missing_left = false;
    // Whether the node's training rows had NaN values of its split feature,
    // which is what tells a learned missing_left from the heavier child's.
    // Fits of trees that learn where missing values go record it on every
    // split; other trees, and trees loaded from blobs written before it was
    // saved, do not know.
    MissingSeen missing_seen = MissingSeen::unknown;
    bool is_terminal = false;       // leaf values computed
    double value = 0.0;             // leaf prediction; 0.0 in internal nodes
    // Regression split nodes: the weighted mean target of the node's
    // training rows, which the views of a tree show (predictions never read
    // it). NaN where not recorded: leaves, classification, boosting's stage
    // trees and trees loaded from blobs written before it was saved.
    double mean = std::numeric_limits<double>::quiet_NaN();
    // The training weight that reached the node, as the criterion weighed
    // its rows (sample weights times bootstrap draws times class weights; a
    // classification leaf's is the sum of its class_counts, a regression
    // leaf's the weight its value is made from, a boosting stage tree's the
    // rows' sample weights), and the training rows that reached it, a row
    // drawn twice by a bootstrap counted twice. Fits record both on every
    // leaf and give every split node the sums of its children's
    // (tree/covers.h). NaN and -1 where not known: trees loaded from blobs
    // written before they were saved, and trees built by hand.
    double weight = std::numeric_limits<double>::quiet_NaN();
    std::int64_t row_count = -1;
    std::vector<double> class_counts;  // classification leaf: weight per entry of classes_

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    Node(Node&&) = default;
    Node& operator=(Node&&) = default;
    // Takes the subtrees apart without recursion, so that no depth a tree
    // can reach in memory overflows the stack when it is destroyed.
    ~Node();

    bool is_leaf() const { return !left && !right; }
    // Whether a row with value x of the split feature goes left.
    bool sends_left(double x) const { return x <= split_threshold || (missing_left && x != x); }
};

class QMVModel {
public:
    TreeParams params;
    // The tree is held through a shared owner so that readers of a tree (node
    // objects handed out to callers) may keep it alive past a refit, which
    // only replaces this pointer. The model itself never shares or copies it.
    std::shared_ptr<Node> root;
    std::vector<double> classes_;                   // classification: sorted distinct targets
    std::map<std::int32_t, std::int32_t> depth_features_;
    std::map<std::int32_t, double> depth_improvements_;
    std::uint64_t n_features = 0;                   // column count of the last fit
    // Set on the trees an ensemble owns: their fits are driven by the
    // ensemble, which keeps its column lists in step with them.
    bool owned_by_ensemble = false;
    // Off: a fit lets every node's row list go as soon as the node is done,
    // so a fitted tree holds only its nodes. Not part of the tree's settings:
    // the models of the extension module always keep the rows.
    bool keep_training_rows = true;
    // On: a fit also measures weighted_importances_, which costs a pass over
    // every leaf's rows. Not part of the settings either: the estimators ask
    // for it, the models of the extension module do not.
    bool weigh_importances = false;
    // Threads of the estimators' fits, which build the model with it; the
    // tree is the same whatever it is, and the extension module's fit runs
    // on one.
    std::int32_t n_jobs = 1;
    // Per column of the fitted matrix, the weighted impurity decrease of the
    // nodes split on it over the root's weight (tree/importances.h); set by a
    // fit with weigh_importances, empty after any other fit and when loaded.
    std::vector<double> weighted_importances_;
    // Held alone by a fit and shared by readers of the fitted tree.
    ModelLock lock;
    // The flat form predictions use, made by fit and by loading (see
    // compile()); null for a tree built any other way, which predictions
    // then walk node by node.
    std::shared_ptr<const CompiledTrees> compiled;

    explicit QMVModel(const TreeParams& p);
    QMVModel(const std::string& task, const std::string& criterion, std::int32_t max_depth,
             std::int32_t min_samples_split, std::int32_t min_samples_leaf,
             double min_impurity_decrease);

    QMVModel(const QMVModel&) = delete;
    QMVModel& operator=(const QMVModel&) = delete;
    QMVModel(QMVModel&& other) noexcept;
    QMVModel& operator=(QMVModel&& other) noexcept;
    ~QMVModel() = default;

    std::size_t n_classes() const { return classes_.size(); }

    // sample_weight may be null (every row weighs 1.0). Refuses targets or
    // weights whose length differs from X's rows, and 2^31 rows or more.
    void fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight);
    // The same fit on threads: the tree is the same whatever n_jobs is.
    void fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
             std::int32_t n_jobs, const StopFlag* stop = nullptr);
    // The same, stopped by control.stop and reporting every depth split to
    // control.progress (tree/fit_control.h); neither changes the tree, and
    // the rest of the control is for the ensembles.
    void fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight,
             std::int32_t n_jobs, const FitControl& control);
    // The same fit on a sample picked out of a larger matrix, with y and the
    // weights given per row of the sample: the tree is the one fit would grow
    // on the sample copied out.
    void fit_sample(const SampleView& X, const VectorView& y, const VectorView* sample_weight,
                    const TreeFitContext& context);
    // Both refuse an unfitted model and X with fewer than n_features columns.
    // They are the block predictions on one thread (predict/tree_predict.cpp);
    // a regression tree's probabilities are rows of its classes_.size() values.
    std::vector<double> predict(const MatrixView& X) const;
    std::vector<std::vector<double>> predict_proba(const MatrixView& X) const;
    // What both predictions check first; for other ways of predicting.
    void check_predict_input(const MatrixView& X) const;
};

// Checks every model's fit starts with: one target, and one weight when
// weights are given, per row of X; and for classification no NaN label,
// which equals no class, not even itself. Throws std::invalid_argument.
void check_targets_and_weights(const MatrixView& X, const VectorView& y,
                               const VectorView* sample_weight, Task task);
// A float32 X (MatrixView::float32) is read by the binning alone: a fit
// with the exact search (max_bins 0) refuses it, std::invalid_argument.
void check_float32_binned(const MatrixView& X, std::int32_t max_bins);

// The distinct values of y in ascending order (NaN, if any, last).
std::vector<double> sorted_labels(const VectorView& y);

// Rows and columns copied out of a view, stored row-major.
struct OwnedMatrix {
    std::vector<double> storage;
    MatrixView view;  // over storage; valid while storage is neither changed nor destroyed

    OwnedMatrix() = default;
    OwnedMatrix(const OwnedMatrix&) = delete;
    OwnedMatrix& operator=(const OwnedMatrix&) = delete;
    OwnedMatrix(OwnedMatrix&&) noexcept = default;  // the buffer, and so view.data, moves along
    OwnedMatrix& operator=(OwnedMatrix&&) noexcept = default;
};

// rows may be null (all rows, in order); row numbers may repeat.
OwnedMatrix select_submatrix(const MatrixView& X, const IndexList* rows, const IndexList& cols);

}  // namespace qmv
