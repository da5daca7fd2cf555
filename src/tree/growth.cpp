#include "tree/growth.h"

#include <algorithm>
#include <utility>

#include "parallel/thread_pool.h"
#include "search/level_search.h"
#include "tree/criteria.h"

namespace qmv {
namespace {

// A node is not worth searching when it is too small, empty, or pure (all
// targets equal to the first one; weights do not matter).
bool settles_as_leaf(const Node& node, const VectorView& y, std::int32_t min_samples_split) {
    const IndexList& rows = node.indices;
    if (static_cast<std::int64_t>(rows.size()) < min_samples_split || rows.empty()) return true;
    const double first = y[rows.front()];
    for (std::uint32_t r : rows)
        if (!(y[r] == first)) return false;
    return true;
}

// Where a split whose node had no missing values sends later ones: to the
// child of more training weight (right on a tie). With `exact`, the
// weights are summed exactly (binned trees).
bool heavier_left(const RowPartition& part, const VectorView* sample_weight, const LeafScales* exact) {
    // Unweighted, the sums are the counts exactly (below 2^53 rows).
    if (!sample_weight) return part.left.size() > part.right.size();
    if (exact) {
        ExactSum left(exact->weight), right(exact->weight);
        for (std::uint32_t r : part.left) left.add(weight_of(sample_weight, r));
        for (std::uint32_t r : part.right) right.add(weight_of(sample_weight, r));
        return left > right;
    }
    double left = 0.0, right = 0.0;
    for (std::uint32_t r : part.left) left += weight_of(sample_weight, r);
    for (std::uint32_t r : part.right) right += weight_of(sample_weight, r);
    return left > right;
}

}  // namespace

RowPartition partition_rows(const SampleView& X, const Node& node, std::int32_t feature,
                            double threshold) {
    RowPartition out;
    const auto column = static_cast<std::uint64_t>(feature);
    for (std::uint32_t r : node.indices)
        (X(r, column) <= threshold ? out.left : out.right).push_back(r);
    return out;
}

namespace {

// The nodes of one depth split on `feature`: every node's rows cut into
// chunks that are sorted to the sides in parallel, each chunk's rows keeping
// their order, so the sides come out as partition_rows gives them.
std::vector<RowPartition> partition_level(const SampleView& X, const std::vector<Node*>& nodes,
                                          const std::vector<double>& thresholds,
                                          const std::vector<std::uint8_t>& missing_left, std::int32_t feature,
                                          const std::vector<std::uint8_t>& goes_left,
                                          const std::vector<std::uint8_t>& given_sides, const GrowOptions& options) {
    constexpr std::size_t kRowsPerChunk = std::size_t{1} << 15;
    struct Chunk {
        std::size_t node, begin, end, left = 0;  // left: rows of the chunk going left
    };
    std::vector<Chunk> chunks;
    for (std::size_t s = 0; s < nodes.size(); ++s)
        for (std::size_t b = 0; b < nodes[s]->indices.size(); b += kRowsPerChunk)
            chunks.push_back({s, b, std::min(nodes[s]->indices.size(), b + kRowsPerChunk)});
    const auto column = static_cast<std::uint64_t>(feature);
    // Each chunk's sides: those the search gave by position, read in place;
    // else its goes_left by row, or the column itself, copied out.
    std::vector<std::size_t> node_at(nodes.size() + 1, 0);
    for (std::size_t s = 0; s < nodes.size(); ++s) node_at[s + 1] = node_at[s] + nodes[s]->indices.size();
    std::vector<std::vector<std::uint8_t>> sides(given_sides.empty() ? chunks.size() : 0);
    const auto flags_of = [&](std::size_t c) -> const std::uint8_t* {
        if (given_sides.empty()) return sides[c].data();
        return given_sides.data() + node_at[chunks[c].node] + chunks[c].begin;
    };
    parallel_for_helped(options.pool, chunks.size(), options.helpers, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        if (given_sides.empty()) {
            const IndexList& rows = nodes[ch.node]->indices;
            const double t = thresholds[ch.node];
            const bool nan_left = missing_left[ch.node] != 0;
            std::vector<std::uint8_t>& flags = sides[c];
            flags.resize(ch.end - ch.begin);
            if (!goes_left.empty()) {
                for (std::size_t i = ch.begin; i < ch.end; ++i) flags[i - ch.begin] = goes_left[rows[i]];
            } else {
                for (std::size_t i = ch.begin; i < ch.end; ++i) {
                    const double x = X(rows[i], column);
                    flags[i - ch.begin] = x <= t || (nan_left && x != x);
                }
            }
        }
        const std::uint8_t* flags = flags_of(c);
        std::size_t left = 0;
        for (std::size_t i = 0; i < ch.end - ch.begin; ++i) left += flags[i];
        ch.left = left;
    });
    std::vector<RowPartition> parts(nodes.size());
    std::vector<std::size_t> left_at(chunks.size()), right_at(chunks.size());
    std::vector<std::size_t> lefts(nodes.size(), 0), rights(nodes.size(), 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const Chunk& ch = chunks[c];
        left_at[c] = lefts[ch.node];
        right_at[c] = rights[ch.node];
        lefts[ch.node] += ch.left;
        rights[ch.node] += ch.end - ch.begin - ch.left;
    }
    // Sized on this thread: sides allocated by the pool's threads would be
    // kept by their own allocator arenas once freed, tens of megabytes more.
    for (std::size_t s = 0; s < nodes.size(); ++s) {
        parts[s].left.resize(lefts[s]);
        parts[s].right.resize(rights[s]);
    }
    parallel_for_helped(options.pool, chunks.size(), options.helpers, [&](std::uint64_t c) {
        const Chunk& ch = chunks[c];
        const IndexList& rows = nodes[ch.node]->indices;
        std::uint32_t* left = parts[ch.node].left.data() + left_at[c];
        std::uint32_t* right = parts[ch.node].right.data() + right_at[c];
        const std::uint8_t* flags = flags_of(c);
        for (std::size_t i = ch.begin; i < ch.end; ++i) *(flags[i - ch.begin] ? left++ : right++) = rows[i];
    });
    return parts;
}

}  // namespace

std::unique_ptr<Node> grow_tree(QMVModel& model, const SampleView& X, const VectorView& y,
                                const VectorView* sample_weight, IndexList rows,
                                LevelSearch& search, const GrowOptions& options) {
    TreeGrower grower(model, X, y, sample_weight, std::move(rows), search, options);
    while (grower.next_depth()) {
    }
    return grower.take_root();
}

TreeGrower::TreeGrower(QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* sample_weight,
                       IndexList rows, LevelSearch& search, const GrowOptions& options)
    : model_(model), X_(X), y_(y), weights_(sample_weight), search_(search), options_(options) {
    search_.begin_tree();
    if (model.params.max_bins != 0) exact_ = leaf_scales(rows);
    root_ = std::make_unique<Node>();
    root_->indices = std::move(rows);
    frontier_.push_back(root_.get());
    level_.pool = options.pool;
}

// The largest terms in chunks of rows on the pool: a maximum does not
// depend on how the rows are cut.
LeafScales TreeGrower::leaf_scales(const IndexList& rows) const {
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    const std::size_t chunks = (rows.size() + kChunk - 1) / kChunk;
    const bool regression = model_.params.task == Task::regression;
    std::vector<LeafScales> largest(chunks);
    parallel_for_helped(options_.pool, chunks, chunks > 1 ? options_.helpers : 0, [&](std::uint64_t c) {
        largest[c] = largest_leaf_terms(y_, weights_, rows, c * kChunk, std::min(rows.size(), (c + 1) * kChunk),
                                        regression);
    });
    double weight = 0.0, target = 0.0;
    for (const LeafScales& l : largest) {
        raise_largest(weight, l.weight);
        raise_largest(target, l.target);
    }
    return LeafScales{exact_sum_scale(weight), exact_sum_scale(target)};
}

bool TreeGrower::next_depth() {
    if (!reach_search()) return false;
    return split_depth(search());
}

// Leaves are independent of each other: their values are made in parallel.
void TreeGrower::make_leaves(const std::vector<Node*>& nodes) {
    const TreeParams& p = model_.params;
    parallel_for_helped(level_.pool, nodes.size(), level_.helpers, [&](std::uint64_t i) {
        Node* node = nodes[i];
        make_leaf(model_, *node, y_, weights_, exact_ ? &*exact_ : nullptr);
        if (options_.leaf_value && p.task == Task::regression) node->value = options_.leaf_value(*node);
        if (options_.on_leaf) options_.on_leaf(*node);
        if (!model_.keep_training_rows) IndexList().swap(node->indices);
    });
}

// Children made at the last allowed depth still need their values; after
// every other end the frontier is already all leaves.
void TreeGrower::end() {
    std::vector<Node*> last;
    for (Node* node : frontier_)
        if (!node->is_terminal) last.push_back(node);
    make_leaves(last);
    ended_ = true;
}

const std::vector<Node*>* TreeGrower::reach_search() {
    if (ended_) return nullptr;
    if (depth_ >= model_.params.max_depth || frontier_.empty()) {
        end();
        return nullptr;
    }
    stop_if_requested(options_.stop);
    // A depth of few rows is not worth handing to other threads.
    std::uint64_t rows_at_depth = 0;
    for (const Node* node : frontier_) rows_at_depth += node->indices.size();
    level_.helpers = rows_at_depth >= min_shared_rows() ? options_.helpers : 0;
    std::vector<std::uint8_t> settles(frontier_.size());
    parallel_for_helped(level_.pool, frontier_.size(), level_.helpers, [&](std::uint64_t i) {
        settles[i] = settles_as_leaf(*frontier_[i], y_, model_.params.min_samples_split);
    });
    std::vector<Node*> leaves;
    expandable_.clear();
    for (std::size_t i = 0; i < frontier_.size(); ++i) (settles[i] ? leaves : expandable_).push_back(frontier_[i]);
    make_leaves(leaves);
    if (expandable_.empty()) {
        end();
        return nullptr;
    }
    return &expandable_;
}

LevelSplit TreeGrower::search() {
    IndexList columns;
    if (options_.depth_columns) columns = options_.depth_columns();
    return search_.find(model_, X_, y_, weights_, expandable_, options_.depth_columns ? &columns : nullptr);
}

bool TreeGrower::split_depth(const LevelSplit& split) {
    const TreeParams& p = model_.params;
    if (split.feature < 0 || p.min_impurity_decrease > split.improvement) {
        // No depth below is examined either: growth of the whole tree ends.
        make_leaves(expandable_);
        end();
        return false;
    }
    // Recorded before partitioning, so the keys stay 0, 1, ... without gaps
    // even if every node of this depth ends up with an empty side.
    model_.depth_features_[depth_] = split.feature;
    model_.depth_improvements_[depth_] = split.improvement;

    std::vector<Node*> splitting, leaves;
    std::vector<double> thresholds;
    std::vector<std::uint8_t> missing_left;  // NaN goes left; decided by the split search
    std::vector<std::uint8_t> missing_seen;  // the node's rows have NaN values of the feature
    for (Node* node : expandable_) {
        const auto found = split.thresholds.find(node);
        if (found == split.thresholds.end()) {
            leaves.push_back(node);  // no split on this depth's feature, whatever others offered
            continue;
        }
        splitting.push_back(node);
        thresholds.push_back(found->second);
        const auto missing = split.missing_left.find(node);
        missing_seen.push_back(missing != split.missing_left.end());
        missing_left.push_back(missing != split.missing_left.end() && missing->second);
    }
    std::vector<RowPartition> parts =
        partition_level(X_, splitting, thresholds, missing_left, split.feature, split.goes_left, split.sides, level_);
    // Where the later missing values of each split go, node by node on the
    // pool: each node's sums keep their own order.
    std::vector<std::uint8_t> nan_left(splitting.size(), 0);
    if (p.missing == Missing::learned)
        parallel_for_helped(level_.pool, splitting.size(), level_.helpers, [&](std::uint64_t s) {
            nan_left[s] =
                missing_seen[s] ? missing_left[s] : heavier_left(parts[s], weights_, exact_ ? &*exact_ : nullptr);
        });
    std::vector<Node*> next;
    for (std::size_t s = 0; s < splitting.size(); ++s) {
        Node* node = splitting[s];
        if (parts[s].left.empty() || parts[s].right.empty()) {
            leaves.push_back(node);
            continue;
        }
        node->has_split = true;
        node->split_feature = split.feature;
        node->split_threshold = thresholds[s];
        if (p.missing == Missing::learned) node->missing_left = nan_left[s] != 0;
        node->left = std::make_unique<Node>();
        node->left->indices = std::move(parts[s].left);
        node->right = std::make_unique<Node>();
        node->right->indices = std::move(parts[s].right);
        if (!model_.keep_training_rows) IndexList().swap(node->indices);
        next.push_back(node->left.get());
        next.push_back(node->right.get());
    }
    make_leaves(leaves);
    frontier_ = std::move(next);
    ++depth_;
    expandable_.clear();
    if (depth_ >= p.max_depth || frontier_.empty()) {
        end();
        return false;
    }
    return true;
}

std::unique_ptr<Node> TreeGrower::take_root() { return std::move(root_); }

}  // namespace qmv
