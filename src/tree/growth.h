// Level-wise growth: one feature per depth, chosen over all nodes of that
// depth that may still be split; each node keeps its own threshold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tree/model.h"
#include "tree/level_split.h"
#include "data/views.h"

namespace qmv {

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
    // may split on, which the search is handed with the depth's nodes.
    // Null: every column.
    std::function<IndexList()> depth_columns;
    // Workers that may help with the per-node work of a depth (partitions,
    // leaf values), and at most how many of them.
    ThreadPool* pool = nullptr;
    std::uint64_t helpers = 0;
    // Looked at before every depth; once set, growth throws FitStopped.
    const StopFlag* stop = nullptr;
};

// Grows a tree over `rows` (which become the root's indices) and records the
// feature and summed improvement of every split depth in the model's depth
// maps; `search` finds the split of every depth (search/level_search.h).
// Reads the model's settings, n_features and classes_. Without the
// model's keep_training_rows, every node lets go of its rows as soon as its
// children or its leaf values are made (after on_leaf has seen a leaf's).
std::unique_ptr<Node> grow_tree(QMVModel& model, const SampleView& X, const VectorView& y,
                                const VectorView* sample_weight, IndexList rows,
                                LevelSearch& search, const GrowOptions& options = {});

struct RowPartition {
    IndexList left;   // rows with X(r, feature) <= threshold, in the node's order
    IndexList right;  // the others, NaN values included
};

RowPartition partition_rows(const SampleView& X, const Node& node, std::int32_t feature,
                            double threshold);

}  // namespace qmv
