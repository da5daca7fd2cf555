// Level-wise growth: one feature per depth, chosen over all nodes of that
// depth that may still be split; each node keeps its own threshold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tree/criteria.h"
#include "tree/exact_sums.h"
#include "tree/leaf_terms.h"
#include "tree/model.h"
#include "tree/level_split.h"
#include "data/views.h"

namespace qmv {

class FitProgress;
class LevelSearch;
class ThreadPool;

// How growth runs; none of it changes the tree.
struct GrowOptions {
    // Called with every leaf once its values are final, its rows still in
    // place; with a pool, for several leaves at once.
    std::function<void(const Node& leaf)> on_leaf;
    // Replaces a regression leaf's value once make_leaf has made it, before
    // on_leaf sees the leaf; null keeps make_leaf's.
    std::function<double(const Node& leaf)> leaf_value;
    // Called once per depth before its split search: the columns that depth
    // may split on, drawn among those the interaction constraints allow
    // (ascending; null: every column), which the search is handed with the
    // depth's nodes. Null: the allowed columns themselves.
    std::function<IndexList(const IndexList* allowed)> depth_columns;
    // Workers that may help with the per-node work of a depth (partitions,
    // leaf values), and at most how many of them.
    ThreadPool* pool = nullptr;
    std::uint64_t helpers = 0;
    // Looked at before every depth; once set, growth throws FitStopped.
    const StopFlag* stop = nullptr;
    // Told of every depth split, with its nodes split.
    FitProgress* progress = nullptr;
    // Binned trees only. A regression leaf's value from exact sums of its
    // rows' terms, in place of leaf_value; and a regression leaf's exact
    // weight, weight times target and weight times target squared, handed
    // over before on_leaf sees the leaf.
    LeafTerms leaf_terms;
    std::function<void(const Node& leaf, const RegressionSums& sums)> on_leaf_sums;
    // Binned trees only: the tree's rows are one part of a fit spread over
    // parts, and every value of all the rows growth needs (a node's count
    // and purity, its sides' sizes and weights, its leaf sums) is reduced
    // over the parts through this link (parts/part_exchange.h), so that
    // every part grows the tree a fit of all the rows would.
    const PartLink* parts = nullptr;
    // Binned trees only: how many times the bootstrap drew each row of the
    // tree (its weight already counts the draws), which the leaves' row
    // counts add up; null: once each, every row's draws being in the rows.
    const std::uint32_t* draw_counts = nullptr;
    // Regression trees: give every split node the weighted mean target of
    // its rows (Node::mean), which the views of the tree show. Binned trees
    // sum it exactly, so that a fit in parts gives what a local one does.
    bool split_means = false;
};

// Grows a tree over `rows` (which become the root's indices) and records the
// feature and summed improvement of every split depth in the model's depth
// maps; `search` finds the split of every depth (search/level_search.h).
// Records every node's cover (tree/covers.h) once its leaves are whole.
// Reads the model's settings, n_features and classes_. Without the
// model's keep_training_rows, every node lets go of its rows as soon as its
// children or its leaf values are made (after on_leaf has seen a leaf's).
// A TreeGrower run to its end.
std::unique_ptr<Node> grow_tree(QMVModel& model, const SampleView& X, const VectorView& y,
                                const VectorView* sample_weight, IndexList rows,
                                LevelSearch& search, const GrowOptions& options = {});

// The same growth a depth at a time, for a caller that interleaves the depths
// of several trees. Everything passed must outlive the grower; the tree is
// the one grow_tree gives.
class TreeGrower {
public:
    TreeGrower(QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* sample_weight,
               IndexList rows, LevelSearch& search, const GrowOptions& options = {});
    // In parts, a grower dropped before its end takes its riders with it.
    ~TreeGrower();
    TreeGrower(const TreeGrower&) = delete;
    TreeGrower& operator=(const TreeGrower&) = delete;

    // Grows one depth; false once growth has ended (the tree is then whole).
    bool next_depth();
    // A depth in two halves, for a caller that finds its split itself:
    // reach_search makes the leaves of the depth's nodes that settle and
    // gives the others, the nodes to search, or null once growth has ended;
    // split_depth then splits them as `split` says (after which nodes may
    // hold other rows) and says whether growth may go on.
    const std::vector<Node*>* reach_search();
    bool split_depth(const LevelSplit& split);
    // The grown tree, once growth has ended.
    std::unique_ptr<Node> take_root();
    // In parts: the nodes of the depth being searched that the merged facts
    // found pure (filled while the search reduces), which it passes over.
    const std::unordered_set<const Node*>& pure_nodes() const { return pure_; }
    // Once reach_search has given the depth's nodes: the columns the depth
    // may split on (ascending), null for every column.
    const IndexList* search_columns() const { return columns_ ? &*columns_ : nullptr; }

private:
    LevelSplit search();
    void make_leaves(const std::vector<Node*>& nodes);
    void make_exact_leaves(const std::vector<Node*>& nodes);
    // The scales of a binned tree's exact leaf sums over its rows, into
    // exact_ (in parts: once the first reduction comes back).
    void leaf_scales(const IndexList& rows);
    const LeafScales& scales();
    void defer_purity(std::vector<Node*> nodes);
    std::vector<double> split_means(const std::vector<Node*>& nodes, std::vector<ExactSum>* part_sums);
    void defer_means(std::vector<std::pair<Node*, std::size_t>> at, const std::vector<ExactSum>& sums);
    void end();
    // The depth's columns (interaction constraints, then the draw), once
    // per searched depth.
    void draw_columns();
    // Monotonic constraints (growth_bounds.cpp): the bounds of the children
    // of the nodes just split, and a leaf's values held to its bounds.
    void bound_children(const std::vector<Node*>& split, std::int32_t feature);
    void set_child_bounds(Node* node, std::int8_t direction, double left, double right);
    void exact_child_values(const std::vector<Node*>& split, std::int8_t direction);
    double child_value(const Node& child) const;
    void clip_leaf(Node& leaf) const;
    void forget_bounds(const std::vector<Node*>& leaves);

    QMVModel& model_;
    const SampleView& X_;
    const VectorView& y_;
    const VectorView* weights_;
    LevelSearch& search_;
    const GrowOptions& options_;
    std::unique_ptr<Node> root_;
    std::vector<Node*> frontier_;    // nodes of the current depth, owned by the tree
    std::vector<Node*> expandable_;  // of those, the ones the depth searches
    GrowOptions level_;              // the pool and helpers of the current depth
    // A binned tree's leaves sum exactly (exact_sums.h), at these scales.
    std::optional<LeafScales> exact_;
    bool binned_ = false;
    std::unordered_set<const Node*> pure_;
    std::optional<IndexList> columns_;  // the current depth's columns; none: every column
    // Monotonic constraints apply to the tree: the bounds of the nodes of
    // the current depth and of the leaves still to be made (a node without
    // an entry is unbounded).
    bool monotone_ = false;
    std::unordered_map<const Node*, ValueBounds> bounds_;
    std::int32_t depth_ = 0;
    bool ended_ = false;
};

struct RowPartition {
    IndexList left;   // rows with X(r, feature) <= threshold, in the node's order
    IndexList right;  // the others, NaN values included
};

RowPartition partition_rows(const SampleView& X, const Node& node, std::int32_t feature,
                            double threshold);

}  // namespace qmv
