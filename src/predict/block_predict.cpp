// Prediction by row blocks: each model is seen as a list of trees, each read
// through its column list, and every block of rows goes through every tree
// in order, through the compiled form when the model has one, else by
// walking the nodes.
#include "predict/block_predict.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "boosting/loss.h"
#include "forest/forest_scores.h"
#include "parallel/thread_pool.h"
#include "tree/compiled.h"

namespace qmv {
namespace {

// Rows per block: enough to make handing a block to a thread worth it, few
// enough that a block's rows stay in cache while its trees are walked.
constexpr std::uint64_t kBlockRows = 2048;

// A tree and the columns of X its features stand for (null: X's own).
struct TreeRef {
    // Neither pointer is owned: both point into the model, or into vectors it holds, so a TreeRef
    // must not outlive the model or a resize of those vectors.
    const QMVModel* tree;
    const IndexList* columns;
};

std::vector<TreeRef> trees_of(const QMVModel& model) { return {TreeRef{&model, nullptr}}; }

// Tree i is paired with column list i, so the model must hold at least as many feature subsets as
// trees; the loop does not check it.
std::vector<TreeRef> trees_of(const RandomForestModel& model) {
    std::vector<TreeRef> out;
    const auto& trees = model.trees();
    for (std::size_t i = 0; i < trees.size(); ++i) out.push_back({&trees[i], &model.feature_subsets_[i]});
    return out;
}

// Keeps the model's own tree order. raw_scores_into depends on it, because it finds a tree's score
// column from the tree's position alone.
std::vector<TreeRef> trees_of(const GradientBoostingModel& model) {
    std::vector<TreeRef> out;
    for (std::size_t i = 0; i < model.trees.size(); ++i)
        out.push_back({&model.trees[i], &model.feature_subsets[i]});
    return out;
}

// f counts within the tree's column list when there is one: with the list {4, 7}, feature 1 reads
// column 7 of X. The cast turns a negative f into a huge index, so this is called for split nodes
// and not for leaves.
inline double value_at(const MatrixView& X, std::uint64_t r, const TreeRef& t, std::int32_t f) {
    const auto c = static_cast<std::uint64_t>(f);
    return X(r, t.columns ? (*t.columns)[c] : c);
}

// Growth gives every node both children or none; NaN fails <= and goes right.
inline const Node* leaf_of(const TreeRef& t, const MatrixView& X, std::uint64_t r) {
    // The root is dereferenced at once, so the tree must have one. The prediction functions call
    // the model's check_predict_input before they get here.
    const Node* node = t.tree->root.get();
    while (!node->is_leaf())
        node = value_at(X, r, t, node->split_feature) <= node->split_threshold ? node->left.get()
                                                                               : node->right.get();
    return node;
}

// Runs body(begin, end) over blocks of rows on up to n_jobs threads.
template <class Body>
void for_row_blocks(std::uint64_t rows, const PredictRun& options, Body&& body) {
    const std::uint64_t size = options.block_rows ? options.block_rows : kBlockRows;
    // Rounds up so that a short last block still counts: 5000 rows in blocks of 2048 make 3
    // blocks, the last holding rows 4096 to 4999. No rows make no blocks, and the body is not
    // called.
    const std::uint64_t blocks = (rows + size - 1) / size;
    if (blocks == 0) return;
    const std::uint64_t threads = capped_thread_count(options.n_jobs, blocks);
    // The min cuts the last block at the end of the rows. Blocks do not overlap, which is why the
    // bodies can write their own rows of a shared output without a lock.
    auto run = [&](std::uint64_t b) { body(b * size, std::min(rows, (b + 1) * size)); };
    // With a single thread the blocks run here in order and no pool is created, so threads - 1
    // below is at least 1.
    if (threads <= 1) {
        for (std::uint64_t b = 0; b < blocks; ++b) run(b);
        return;
    }
    ThreadPool pool(threads - 1);
    parallel_for_helped(&pool, blocks, threads - 1, run);
}

// A tree's class weights at a leaf as probabilities over its own classes.
inline void leaf_proba(const Node& leaf, std::size_t k_classes, double* row) {
    const std::vector<double>& counts = leaf.class_counts;
    // Clearing the row first settles the odd cases: a leaf without counts, or with a sum that is
    // not positive, leaves zeros instead of dividing by zero, and classes past the end of the
    // counts stay 0. Counts {3, 1} read with three classes give 0.75, 0.25, 0.
    std::fill(row, row + k_classes, 0.0);
    double sum = 0.0;
    for (double c : counts) sum += c;
    if (!counts.empty() && sum > 0.0)
        for (std::size_t k = 0; k < k_classes && k < counts.size(); ++k) row[k] = counts[k] / sum;
}

// The compiled form of a model when the run may use it and it is the form of
// exactly these trees, reading only columns X has.
template <class Model>
const CompiledTrees* usable_compiled(const Model& model, const MatrixView& X, const PredictRun& run) {
    // The pointer stays owned by the model. A null result is no error: it tells the caller to walk
    // the nodes instead.
    const CompiledTrees* c = model.compiled.get();
    if (run.walk_nodes || !c) return nullptr;
    // A different tree count means the compiled form does not describe the current trees, and a
    // form that reads more columns than X has would index past a row.
    if (c->tree_count() != tree_count(model) || c->columns_read() > X.cols) return nullptr;
    return c;
}

// Leaves of a block's rows, one tree at a time, in a buffer of the block.
struct BlockLeaves {
    // Holds the leaf ids of one tree at a time. Block bodies create their own BlockLeaves, so
    // threads do not share it, and for later trees of the block the resize keeps the same length.
    std::vector<std::int32_t> leaf;
    // Entry i of the result belongs to row begin + i, so callers index it with r - begin. The next
    // call overwrites it, so its values must be used before moving to another tree.
    const std::int32_t* route(const CompiledTrees& c, std::uint64_t t, const MatrixView& X,
                              std::uint64_t begin, std::uint64_t end) {
        leaf.resize(end - begin);
        route_rows(c, t, X, begin, end, leaf.data());
        return leaf.data();
    }
};

// Calls visit(id) for every node row r passes in compiled tree t, root first.
template <class Visit>
void compiled_path(const CompiledTrees& c, std::uint64_t t, const MatrixView& X, std::uint64_t r,
                   Visit&& visit) {
    // node.column indexes X directly here, with no column list in between as there is in value_at.
    const CompiledNode* nodes = c.nodes(t);
    std::int32_t at = 0;
    visit(at);
    // A leaf is marked by a right link that points to itself, which ends the loop. A left child
    // sits right after its parent, so only the right child needs a stored index. A NaN value fails
    // the comparison and follows right.
    while (nodes[at].right != at) {
        const CompiledNode& node = nodes[at];
        at = X(r, static_cast<std::uint64_t>(node.column)) <= node.threshold ? at + 1 : node.right;
        visit(at);
    }
}

// Called before any output is written, so a regression model leaves the caller's buffer as it was.
void require_classification(Task task) {
    if (task != Task::classification)
        throw std::invalid_argument("predict_proba needs a classification model");
}

// Preorder subtree sizes of a tree, indexed by preorder id, without recursion.
std::vector<std::uint64_t> subtree_sizes(const Node* root) {
    std::vector<std::uint64_t> sizes;
    // A tree without a root yields an empty list, which counts_of then reports as 0 nodes.
    if (!root) return sizes;
    // First the preorder, then sizes from the back: a node's size is one plus
    // its children's, whose ids follow its own.
    std::vector<const Node*> order;
    std::vector<const Node*> stack{root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        order.push_back(n);
        // The right child is pushed first so that the left one is popped first. That puts the
        // whole left subtree before the right one, which is what makes the order a preorder.
        if (n->right) stack.push_back(n->right.get());
        if (n->left) stack.push_back(n->left.get());
    }
    sizes.assign(order.size(), 1);
    // Testing i before the decrement lets the unsigned index run down to 0 without wrapping. Going
    // backwards means both children's sizes are final when their parent is reached.
    for (std::uint64_t i = order.size(); i-- > 0;) {
        const Node* n = order[i];
        if (n->is_leaf()) continue;
        // The left child is at i + 1 and the right one just after the left subtree. Take a root
        // whose left child splits into two leaves and whose right child is a leaf: node 1 gets 1 +
        // 1 + 1 = 3, and node 0 gets 1 + 3 + sizes[4] = 5.
        const std::uint64_t l = sizes[i + 1];
        sizes[i] = 1 + l + sizes[i + 1 + l];
    }
    return sizes;
}

// Walks row r through tree t, calling visit(id) for every node on its path
// (root first); returns the leaf's id.
template <class Visit>
std::int64_t walk_ids(const TreeRef& t, const std::vector<std::uint64_t>& sizes, const MatrixView& X,
                      std::uint64_t r, Visit&& visit) {
    const Node* node = t.tree->root.get();
    // The id is tracked beside the pointer, since the walk derives it from sizes. These sizes must
    // come from subtree_sizes of this same tree.
    std::uint64_t id = 0;
    visit(id);
    while (!node->is_leaf()) {
        if (value_at(X, r, t, node->split_feature) <= node->split_threshold) {
            id += 1;
            node = node->left.get();
        } else {
            // Going right skips the node itself and its whole left subtree. From root 0 with a
            // left subtree of 3 nodes, the right child is 0 + 1 + 3 = 4.
            id += 1 + sizes[id + 1];
            node = node->right.get();
        }
        visit(id);
    }
    return static_cast<std::int64_t>(id);
}

template <class Model>
void apply_trees(const Model& model, const MatrixView& X, const PredictRun& run, std::int64_t* out) {
    // Runs before either form is chosen, so bad input throws before out is touched.
    model.check_predict_input(X);
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        const std::uint64_t T = c->tree_count();
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block;
            // Trees are the outer loop here because route fills a whole block for one tree. The
            // output is still laid out by row: with 3 trees, row 2's leaf in tree 1 goes to out[2
            // * 3 + 1], that is entry 7.
            for (std::uint64_t t = 0; t < T; ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                for (std::uint64_t r = begin; r < end; ++r) out[r * T + t] = leaf[r - begin];
            }
        });
        return;
    }
    const std::vector<TreeRef> trees = trees_of(model);
    // Computed once before the blocks start and then only read, so the threads can share the
    // sizes.
    std::vector<std::vector<std::uint64_t>> sizes;
    for (const TreeRef& t : trees) sizes.push_back(subtree_sizes(t.tree->root.get()));
    const std::uint64_t T = trees.size();
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r)
            for (std::uint64_t t = 0; t < T; ++t)
                out[r * T + t] = walk_ids(trees[t], sizes[t], X, r, [](std::uint64_t) {});
    });
}

// Works in two passes over the rows: the first measures the paths, the second writes them. Both go
// through each_node, so the lengths counted and the entries written agree as long as the model and
// X do not change in between.
template <class Model>
DecisionPaths paths_of(const Model& model, const MatrixView& X, const PredictRun& run) {
    model.check_predict_input(X);
    const std::vector<TreeRef> trees = trees_of(model);
    const CompiledTrees* c = usable_compiled(model, X, run);
    std::vector<std::vector<std::uint64_t>> sizes;
    DecisionPaths out;
    // The offsets are running totals of node counts: trees of 5 and 3 nodes give 0, 5, 8. The last
    // entry is the number of columns of the whole indicator.
    out.offsets.push_back(0);
    for (std::size_t t = 0; t < trees.size(); ++t) {
        // Filled only when the nodes are walked. With a compiled form sizes stays empty, and
        // each_node must not index it.
        if (!c) sizes.push_back(subtree_sizes(trees[t].tree->root.get()));
        const std::uint64_t nodes = c ? c->node_count(t) : sizes.back().size();
        out.offsets.push_back(out.offsets.back() + static_cast<std::int64_t>(nodes));
    }
    // Every node a row passes, in either form.
    auto each_node = [&](std::size_t t, std::uint64_t r, auto&& visit) {
        if (c)
            compiled_path(*c, t, X, r, [&](std::int32_t id) { visit(static_cast<std::uint64_t>(id)); });
        else
            walk_ids(trees[t], sizes[t], X, r, visit);
    };
    // Path lengths first, so that every row knows where its entries go.
    out.indptr.assign(X.rows + 1, 0);
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            std::int64_t length = 0;
            for (std::size_t t = 0; t < trees.size(); ++t) each_node(t, r, [&](std::uint64_t) { ++length; });
            out.indptr[r + 1] = length;
        }
    });
    // Turns lengths into start positions: lengths 3, 2, 4 become 0, 3, 5, 9. Each entry needs the
    // finished one before it, so this runs on one thread after the first pass has ended.
    for (std::uint64_t r = 0; r < X.rows; ++r) out.indptr[r + 1] += out.indptr[r];
    // Must come before the second pass: the blocks write through raw pointers into this storage,
    // which may not move while they run.
    out.indices.resize(static_cast<std::size_t>(out.indptr[X.rows]));
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            // The row's own stretch of indices starts here and is exactly as long as the path
            // entries counted for it, so rows in other blocks are not overwritten.
            std::int64_t* slot = out.indices.data() + out.indptr[r];
            for (std::size_t t = 0; t < trees.size(); ++t) {
                // Shifts a tree's node ids into its own range of columns. Ids grow along a path
                // and offsets grow with the tree, so a row's indices come out ascending without a
                // sort.
                const std::int64_t base = out.offsets[t];
                each_node(t, r, [&](std::uint64_t id) { *slot++ = base + static_cast<std::int64_t>(id); });
            }
        }
    });
    return out;
}

}  // namespace

// --- single tree ----------------------------------------------------------

void predict_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, double* out) {
    model.check_predict_input(X);
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block;
            const std::int32_t* leaf = block.route(*c, 0, X, begin, end);
            // The table of tree 0's outputs is indexed by the leaf id that route returns.
            const double* value = c->values(0);
            for (std::uint64_t r = begin; r < end; ++r) out[r] = value[leaf[r - begin]];
        });
        return;
    }
    const TreeRef t{&model, nullptr};
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) out[r] = leaf_of(t, X, r)->value;
    });
}

void predict_proba_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, double* out) {
    model.check_predict_input(X);
    require_classification(model.params.task);
    const TreeRef t{&model, nullptr};
    const std::size_t K = model.n_classes();
    const CompiledTrees* c = usable_compiled(model, X, run);
    // The compiled table is read in strides of K, so its width must equal the model's class count.
    // If it does not, the leaves' own counts are used below.
    if (c && c->width() == K) {
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block;
            const std::int32_t* leaf = block.route(*c, 0, X, begin, end);
            const double* proba = c->proba(0);
            for (std::uint64_t r = begin; r < end; ++r)
                std::copy_n(proba + static_cast<std::uint64_t>(leaf[r - begin]) * K, K, out + r * K);
        });
        return;
    }
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) leaf_proba(*leaf_of(t, X, r), K, out + r * K);
    });
}

// --- forest -----------------------------------------------------------------

void predict_proba_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                        double* out) {
    model.check_predict_input(X);
    require_classification(model.params.tree.task);
    const std::vector<TreeRef> trees = trees_of(model);
    const std::size_t K = model.n_classes();
    const CompiledTrees* c = usable_compiled(model, X, run);
    if (c && c->width() == K) {
        const double T = static_cast<double>(c->tree_count());
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block;
            // Clears just this block's rows, since other threads may already be adding to theirs.
            std::fill(out + begin * K, out + end * K, 0.0);
            for (std::uint64_t t = 0; t < c->tree_count(); ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                const double* proba = c->proba(t);
                for (std::uint64_t r = begin; r < end; ++r) {
                    const double* p = proba + static_cast<std::uint64_t>(leaf[r - begin]) * K;
                    double* row = out + r * K;
                    for (std::size_t k = 0; k < K; ++k) row[k] += p[k];
                }
            }
            // Divides once after the last tree. Sums are built in tree order and divided at the
            // end in the walking path too, which keeps the rounding the same.
            for (double* v = out + begin * K; v < out + end * K; ++v) *v /= T;
        });
        return;
    }
    // A tree may know fewer classes than the forest, so its probabilities are moved to the
    // forest's columns. positions[i][q] is the column for class q of tree i: a tree with classes
    // {1, 3} in a forest with {1, 2, 3} needs positions {0, 2}.
    std::vector<std::vector<std::int64_t>> positions;
    std::size_t widest = 0;
    for (const TreeRef& t : trees) {
        positions.push_back(class_positions(t.tree->classes_, model.classes_));
        widest = std::max(widest, t.tree->n_classes());
    }
    const double T = static_cast<double>(trees.size());
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        // One scratch row per block, sized for the tree with the most classes so that it fits the
        // others too.
        std::vector<double> tree_row(widest);
        for (std::uint64_t r = begin; r < end; ++r) {
            double* row = out + r * K;
            std::fill(row, row + K, 0.0);
            for (std::size_t i = 0; i < trees.size(); ++i) {
                const std::size_t Ki = trees[i].tree->n_classes();
                leaf_proba(*leaf_of(trees[i], X, r), Ki, tree_row.data());
                const std::vector<std::int64_t>& pos = positions[i];
                // Stops at the shorter of the two lengths, and a negative position below drops
                // that class instead of writing outside the row.
                const std::size_t q_end = std::min(pos.size(), Ki);
                for (std::size_t q = 0; q < q_end; ++q)
                    if (pos[q] >= 0) row[static_cast<std::size_t>(pos[q])] += tree_row[q];
            }
            for (std::size_t k = 0; k < K; ++k) row[k] /= T;
        }
    });
}

void predict_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                  double* out) {
    model.check_predict_input(X);
    if (model.params.tree.task == Task::classification) {
        const std::size_t K = model.n_classes();
        // Without classes there is no label to pick, and reading classes_[0] below would go out of
        // range.
        if (K == 0)
            throw std::invalid_argument("RandomForestModel: the forest has no classes; call fit first");
        std::vector<double> proba(X.rows * K);
        predict_proba_into(model, X, run, proba.data());
        for (std::uint64_t j = 0; j < X.rows; ++j) {
            const double* row = proba.data() + j * K;
            // The strict comparison keeps the earlier class on a tie: {0.4, 0.4, 0.2} picks index
            // 0, and the result is the label stored there, not the index.
            std::size_t best = 0;
            for (std::size_t k = 1; k < K; ++k)
                if (row[k] > row[best]) best = k;
            out[j] = model.classes_[best];
        }
        return;
    }
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        const double T = static_cast<double>(c->tree_count());
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block;
            // Regression averages the trees' leaf values, so the block's outputs must start at
            // zero whatever the caller's buffer held.
            std::fill(out + begin, out + end, 0.0);
            for (std::uint64_t t = 0; t < c->tree_count(); ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                const double* value = c->values(t);
                for (std::uint64_t r = begin; r < end; ++r) out[r] += value[leaf[r - begin]];
            }
            for (std::uint64_t r = begin; r < end; ++r) out[r] /= T;
        });
        return;
    }
    const std::vector<TreeRef> trees = trees_of(model);
    const double T = static_cast<double>(trees.size());
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            double sum = 0.0;
            for (const TreeRef& t : trees) sum += leaf_of(t, X, r)->value;
            out[r] = sum / T;
        }
    });
}

// --- boosting ---------------------------------------------------------------

void raw_scores_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                     double* out) {
    model.check_predict_input(X);
    const std::uint64_t K = model.trees_per_stage;
    if (const CompiledTrees* c = usable_compiled(model, X, run)) {
        for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
            BlockLeaves block;
            // Scores start from the initial score of each column, so a model without trees returns
            // just these. init_scores must hold at least K values.
            for (std::uint64_t r = begin; r < end; ++r)
                std::copy_n(model.init_scores.data(), K, out + r * K);
            for (std::uint64_t t = 0; t < c->tree_count(); ++t) {
                const std::int32_t* leaf = block.route(*c, t, X, begin, end);
                const double* value = c->values(t);
                // Trees are stored stage by stage with one per score column, so the remainder
                // gives the column: with K = 3, tree 7 is in stage 2 and adds to column 1.
                const std::uint64_t k = t % K;
                // The compiled value is added as it stands. The learning rate and regularization,
                // which the walking path applies to each leaf, are not applied here, so a compiled
                // form must already include them.
                for (std::uint64_t r = begin; r < end; ++r) out[r * K + k] += value[leaf[r - begin]];
            }
        });
        return;
    }
    const std::vector<TreeRef> trees = trees_of(model);
    const BoostingParams& p = model.params;
    for_row_blocks(X.rows, run, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t r = begin; r < end; ++r) {
            double* row = out + r * K;
            for (std::uint64_t k = 0; k < K; ++k) row[k] = model.init_scores[k];
            for (std::size_t t = 0; t < trees.size(); ++t) {
                // The regularization is applied to the stored leaf value first and the learning
                // rate scales the result, so changing these parameters on a model changes what
                // this path predicts.
                const double v = regularized_output(leaf_of(trees[t], X, r)->value, p.reg_alpha, p.reg_lambda);
                row[t % K] += p.learning_rate * v;
            }
        }
    });
}

namespace {

void check_boosting_classes(const GradientBoostingModel& model) {
    // A single score column still stands for two classes, hence the minimum of 2; with K columns,
    // labels up to index K - 1 are read. Callers must check this before indexing classes_.
    if (model.classes_.size() < std::max<std::uint64_t>(model.trees_per_stage, 2))
        throw std::invalid_argument("the model holds fewer classes than its class columns");
}

}  // namespace

void predict_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                  double* out) {
    const std::uint64_t K = model.trees_per_stage;
    if (model.params.tree.task != Task::classification) {
        if (K != 1) {
            // out has room for one value per row, so several score columns go through a temporary
            // and the first one is copied.
            std::vector<double> scores(X.rows * K);
            raw_scores_into(model, X, run, scores.data());
            for (std::uint64_t j = 0; j < X.rows; ++j) out[j] = scores[j * K];
        } else {
            raw_scores_into(model, X, run, out);
        }
        return;
    }
    std::vector<double> scores(X.rows * K);
    raw_scores_into(model, X, run, scores.data());
    check_boosting_classes(model);
    for (std::uint64_t j = 0; j < X.rows; ++j) {
        const double* s = scores.data() + j * K;
        if (K == 1) {
            // One score decides between two labels, and a probability of exactly 0.5 goes to the
            // second: a raw score of 0 predicts classes_[1].
            out[j] = sigmoid(s[0]) >= 0.5 ? model.classes_[1] : model.classes_[0];
        } else {
            // As in the forest, a tie goes to the lower index because only a strictly larger score
            // replaces the best.
            std::uint64_t best = 0;
            for (std::uint64_t k = 1; k < K; ++k)
                if (s[k] > s[best]) best = k;
            out[j] = model.classes_[best];
        }
    }
}

void predict_proba_into(const GradientBoostingModel& model, const MatrixView& X,
                        const PredictRun& run, double* out) {
    require_classification(model.params.tree.task);
    const std::uint64_t K = model.trees_per_stage;
    std::vector<double> scores(X.rows * K);
    raw_scores_into(model, X, run, scores.data());
    check_boosting_classes(model);
    const std::size_t n_cls = model.classes_.size();
    for (std::uint64_t j = 0; j < X.rows; ++j) {
        const double* s = scores.data() + j * K;
        // Output rows are n_cls wide while score rows are K wide. With two classes and one score
        // column, row j starts at out + 2 * j but its score is scores[j].
        double* row = out + j * n_cls;
        // When the model holds more classes than score columns, the columns that get no value
        // below stay 0.
        std::fill(row, row + n_cls, 0.0);
        if (K == 1) {
            const double p = sigmoid(s[0]);
            row[0] = 1.0 - p;
            row[1] = p;
            continue;
        }
        // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow for
        // finite scores and the sum is at least 1. Scores 1000 and 1001 become exp(-1) = 0.368 and
        // 1, giving about 0.269 and 0.731, the same ratio as without the shift.
        double M = s[0];
        for (std::uint64_t k = 1; k < K; ++k)
            if (s[k] > M) M = s[k];
        double sum = 0.0;
        for (std::uint64_t k = 0; k < K; ++k) {
            row[k] = std::exp(s[k] - M);
            sum += row[k];
        }
        for (std::uint64_t k = 0; k < K; ++k) row[k] /= sum;
    }
}

// --- tree structure -----------------------------------------------------------

std::uint64_t tree_count(const QMVModel&) { return 1; }
// These counts are also what usable_compiled compares with the compiled form, so they must come
// from the trees the model holds now.
std::uint64_t tree_count(const RandomForestModel& model) { return model.trees().size(); }
std::uint64_t tree_count(const GradientBoostingModel& model) { return model.trees.size(); }

namespace {
// Counts nodes by traversing the trees themselves, so the result does not depend on a compiled
// form being present.
template <class Model>
std::vector<std::uint64_t> counts_of(const Model& model) {
    std::vector<std::uint64_t> out;
    for (const TreeRef& t : trees_of(model)) out.push_back(subtree_sizes(t.tree->root.get()).size());
    return out;
}
}  // namespace

std::vector<std::uint64_t> node_counts(const QMVModel& model) { return counts_of(model); }
std::vector<std::uint64_t> node_counts(const RandomForestModel& model) { return counts_of(model); }
std::vector<std::uint64_t> node_counts(const GradientBoostingModel& model) { return counts_of(model); }

// The overloads are thin so that the template can stay private to this source file; input checks
// and the choice of form happen in apply_trees.
void apply_into(const QMVModel& model, const MatrixView& X, const PredictRun& run, std::int64_t* out) {
    apply_trees(model, X, run, out);
}
void apply_into(const RandomForestModel& model, const MatrixView& X, const PredictRun& run,
                std::int64_t* out) {
    apply_trees(model, X, run, out);
}
void apply_into(const GradientBoostingModel& model, const MatrixView& X, const PredictRun& run,
                std::int64_t* out) {
    apply_trees(model, X, run, out);
}

// The result is returned by value and owns its arrays, so it stays valid after the model and X are
// gone.
DecisionPaths decision_paths(const QMVModel& model, const MatrixView& X, const PredictRun& run) {
    return paths_of(model, X, run);
}
DecisionPaths decision_paths(const RandomForestModel& model, const MatrixView& X, const PredictRun& run) {
    return paths_of(model, X, run);
}
DecisionPaths decision_paths(const GradientBoostingModel& model, const MatrixView& X,
                             const PredictRun& run) {
    return paths_of(model, X, run);
}

}  // namespace qmv
