#include "predict/compiled.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "tree/model.h"

namespace qmv {

void CompiledTrees::add_tree(const Node& root, const IndexList* columns,
                             const std::function<double(const Node& leaf)>& value_of,
                             const std::function<void(const Node& leaf, double* row)>& proba_of) {
    const std::uint64_t base = nodes_.size();
    // Preorder without recursion; each entry remembers where its parent's
    // right link goes and the parent's column (a leaf reads that one again,
    // which is already in cache).
    struct Pending {
        const Node* node;
        std::int64_t parent;  // tree-local index whose right link is this node, or -1
        std::int32_t column;
        std::uint32_t depth;
    };
    std::vector<Pending> stack{{&root, -1, 0, 0}};
    std::uint32_t height = 0;
    std::vector<std::int32_t> by_depth;  // the column of each depth's splits, -1 until one is seen
    bool level_wise = true;
    bool nan_left = false;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const std::uint64_t local = nodes_.size() - base;
        if (local > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::length_error("a tree has too many nodes to compile");
        const auto id = static_cast<std::int32_t>(local);
        if (p.parent >= 0) nodes_[base + static_cast<std::uint64_t>(p.parent)].right = id;
        height = std::max(height, p.depth);
        const Node& n = *p.node;
        if (n.is_leaf()) {
            nodes_.push_back({std::numeric_limits<double>::quiet_NaN(), id, p.column});
            nan_left_.push_back(0);
            values_.push_back(value_of(n));
            if (width_) {
                proba_.resize(proba_.size() + width_, 0.0);
                proba_of(n, proba_.data() + proba_.size() - width_);
            }
            continue;
        }
        if (!n.left || !n.right || n.split_feature < 0)
            throw std::invalid_argument("a split node without both children or a feature cannot be compiled");
        const auto f = static_cast<std::uint64_t>(n.split_feature);
        if (columns && f >= columns->size())
            throw std::invalid_argument("a split feature outside the tree's column list");
        const std::uint64_t c = columns ? (*columns)[f] : f;
        if (c > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::length_error("a split column beyond 32 bits");
        const auto column = static_cast<std::int32_t>(c);
        columns_read_ = std::max<std::uint64_t>(columns_read_, c + 1);
        if (by_depth.size() <= p.depth) by_depth.resize(p.depth + 1, -1);
        if (by_depth[p.depth] < 0) by_depth[p.depth] = column;
        level_wise = level_wise && by_depth[p.depth] == column;
        nodes_.push_back({n.split_threshold, -1, column});
        nan_left_.push_back(n.missing_left ? 1 : 0);
        nan_left = nan_left || n.missing_left;
        values_.push_back(0.0);
        if (width_) proba_.resize(proba_.size() + width_, 0.0);
        // The left child comes next; the right child after the left subtree.
        stack.push_back({n.right.get(), id, column, p.depth + 1});
        stack.push_back({n.left.get(), -1, column, p.depth + 1});
    }
    heights_.push_back(height);
    level_wise_.push_back(level_wise ? 1 : 0);
    tree_nan_left_.push_back(nan_left ? 1 : 0);
    depth_begin_.push_back(depth_columns_.size());
    by_depth.resize(height, 0);  // a depth without splits reads nothing that matters
    for (std::int32_t col : by_depth) depth_columns_.push_back(col < 0 ? 0 : col);
    tree_begin_.push_back(nodes_.size());
    add_complete_form(base, height, level_wise, nan_left);
}

// Trees up to this height get a complete form, when it holds at most
// kCompleteGrowth times as many slots as the tree has nodes: beyond, the
// form would cost more memory than the tree for little gain.
constexpr std::uint32_t kCompleteHeight = 12;
constexpr std::uint64_t kCompleteGrowth = 4;

void CompiledTrees::add_complete_form(std::uint64_t base, std::uint32_t height, bool level_wise,
                                      bool nan_left) {
    const std::uint64_t count = nodes_.size() - base;
    const std::uint64_t slots = std::uint64_t{1} << std::min(height, kCompleteHeight);
    if (!level_wise || height == 0 || height > kCompleteHeight || 2 * slots > kCompleteGrowth * count) {
        complete_thresholds_at_.push_back(kNoComplete);
        complete_leaves_at_.push_back(kNoComplete);
        return;
    }
    const std::uint64_t t_at = complete_thresholds_.size(), l_at = complete_leaves_.size();
    complete_thresholds_at_.push_back(t_at);
    complete_leaves_at_.push_back(l_at);
    complete_thresholds_.resize(t_at + slots - 1, 0.0);
    complete_nan_left_.resize(t_at + slots - 1, 0);
    complete_leaves_.resize(l_at + slots, 0);
    // Every slot from the root down, with the tree-local node it stands
    // for: a split node fills its slot and hands its children down, a leaf
    // above the last depth hands itself to both children.
    const CompiledNode* nodes = nodes_.data() + base;
    std::vector<std::pair<std::uint64_t, std::int32_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [slot, at] = stack.back();
        stack.pop_back();
        if (slot >= slots - 1) {
            complete_leaves_[l_at + slot - (slots - 1)] = at;
            continue;
        }
        const bool leaf = nodes[at].right == at;
        if (!leaf) {
            complete_thresholds_[t_at + slot] = nodes[at].threshold;
            if (nan_left) complete_nan_left_[t_at + slot] = nan_left_[base + static_cast<std::uint64_t>(at)];
        }
        stack.push_back({2 * slot + 1, leaf ? at : at + 1});
        stack.push_back({2 * slot + 2, leaf ? at : nodes[at].right});
    }
}

void leaf_probabilities(const Node& leaf, std::size_t k_classes, double* row) {
    const std::vector<double>& counts = leaf.class_counts;
    std::fill(row, row + k_classes, 0.0);
    double sum = 0.0;
    for (double c : counts) sum += c;
    if (!counts.empty() && sum > 0.0)
        for (std::size_t k = 0; k < k_classes && k < counts.size(); ++k) row[k] = counts[k] / sum;
}

std::shared_ptr<const CompiledTrees> compile(const QMVModel& model) {
    if (!model.root) throw std::invalid_argument("an unfitted tree cannot be compiled");
    const bool classification = model.params.task == Task::classification;
    const std::size_t K = model.n_classes();
    auto out = std::make_shared<CompiledTrees>(classification ? K : 0);
    out->add_tree(
        *model.root, nullptr, [](const Node& leaf) { return leaf.value; },
        [K](const Node& leaf, double* row) { leaf_probabilities(leaf, K, row); });
    return out;
}

std::uint64_t CompiledTrees::memory_bytes() const {
    return sizeof(*this) + tree_begin_.capacity() * sizeof(std::uint64_t) +
           heights_.capacity() * sizeof(std::uint32_t) + level_wise_.capacity() +
           depth_begin_.capacity() * sizeof(std::uint64_t) + depth_columns_.capacity() * sizeof(std::int32_t) +
           (complete_thresholds_at_.capacity() + complete_leaves_at_.capacity()) * sizeof(std::uint64_t) +
           complete_thresholds_.capacity() * sizeof(double) + complete_leaves_.capacity() * sizeof(std::int32_t) +
           complete_nan_left_.capacity() +
           nodes_.capacity() * sizeof(CompiledNode) + nan_left_.capacity() + tree_nan_left_.capacity() +
           (values_.capacity() + proba_.capacity()) * sizeof(double);
}

namespace {

// One step without a branch: whether a row goes left is data, and a branch
// on it would be mispredicted half of the time.
// With NanLeft, the nodes flagged in nan_left send NaN left.
template <bool NanLeft>
inline std::int32_t next_node(std::int32_t at, const CompiledNode& node, double x, const std::uint8_t* nan_left) {
    std::int32_t right = !(x <= node.threshold);
    if constexpr (NanLeft) right &= !(nan_left[at] & (x != x));
    return at + 1 + right * (node.right - at - 1);
}

template <bool NanLeft>
void route_block(const CompiledTrees& trees, std::uint64_t t, const MatrixView& X, std::uint64_t begin,
                 std::uint64_t end, std::int32_t* leaf) {
    const CompiledNode* nodes = trees.nodes(t);
    const std::uint8_t* nan_left = trees.nan_left(t);
    const std::uint64_t n = end - begin;
    std::fill(leaf, leaf + n, 0);
    const std::uint32_t height = trees.height(t);
    const std::int32_t* depth_columns = trees.depth_columns(t);
    // Row-major X: row r's values start at data + r * cols.
    if (depth_columns) {
        const std::uint64_t stride = X.row_major ? X.cols : 1;
        for (std::uint32_t step = 0; step < height; ++step) {
            // The value is read before the node, so the two loads overlap.
            const auto c = static_cast<std::uint64_t>(depth_columns[step]);
            const double* column = X.row_major ? X.data + begin * X.cols + c : X.data + begin + c * X.rows;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::int32_t at = leaf[i];
                leaf[i] = next_node<NanLeft>(at, nodes[at], column[i * stride], nan_left);
            }
            // Deep trees whose rows all end early stop early; looking costs
            // a pass, so only every few steps.
            if (step % 8 == 7 && step + 1 < height) {
                bool done = true;
                for (std::uint64_t i = 0; i < n && done; ++i) done = nodes[leaf[i]].right == leaf[i];
                if (done) break;
            }
        }
        return;
    }
    for (std::uint32_t step = 0; step < height; ++step) {
        bool moved = false;
        if (X.row_major) {
            const double* rows = X.data + begin * X.cols;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::int32_t at = leaf[i];
                const CompiledNode& node = nodes[at];
                const double x = rows[i * X.cols + static_cast<std::uint64_t>(node.column)];
                const std::int32_t next = next_node<NanLeft>(at, node, x, nan_left);
                moved |= next != at;
                leaf[i] = next;
            }
        } else {
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::int32_t at = leaf[i];
                const CompiledNode& node = nodes[at];
                const double x = X.data[(begin + i) + static_cast<std::uint64_t>(node.column) * X.rows];
                const std::int32_t next = next_node<NanLeft>(at, node, x, nan_left);
                moved |= next != at;
                leaf[i] = next;
            }
        }
        if (!moved) break;  // every row of the block is in its leaf
    }
}

// Through the complete form: `height` steps of one threshold read each.
template <bool NanLeft>
void route_complete(const CompiledTrees& trees, std::uint64_t t, const MatrixView& X, std::uint64_t begin,
                    std::uint64_t end, std::int32_t* leaf) {
    const CompiledTrees::Complete form = trees.complete(t);
    const std::uint64_t n = end - begin;
    const std::uint32_t height = trees.height(t);
    const std::int32_t* depth_columns = trees.depth_columns(t);
    const std::uint64_t stride = X.row_major ? X.cols : 1;
    std::fill(leaf, leaf + n, 0);
    const double* __restrict thresholds = form.thresholds;
    for (std::uint32_t step = 0; step < height; ++step) {
        const auto c = static_cast<std::uint64_t>(depth_columns[step]);
        const double* column = X.row_major ? X.data + begin * X.cols + c : X.data + begin + c * X.rows;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int32_t at = leaf[i];
            const double x = column[i * stride];
            std::int32_t right = !(x <= thresholds[at]);
            if constexpr (NanLeft) right &= !(form.nan_left[at] & (x != x));
            leaf[i] = 2 * at + 1 + right;
        }
    }
    const std::int32_t first_leaf = (std::int32_t{1} << height) - 1;
    for (std::uint64_t i = 0; i < n; ++i) leaf[i] = form.leaves[leaf[i] - first_leaf];
}

}  // namespace

namespace {

// One tree's complete form as a row walk reads it.
struct CompleteWalk {
    const double* thresholds;
    const std::uint8_t* nan_left;  // null: no NaN side to ask
    const std::int32_t* leaves;
    const std::int32_t* depth_columns;
    std::uint32_t height;
};

// Walks a row through kWalkLanes complete forms of one height side by side:
// the steps of different trees do not wait for each other, so their loads
// overlap where a walk through one tree waits for each threshold in turn.
constexpr std::uint64_t kWalkLanes = 8;

void walk_complete(const CompleteWalk* forms, std::uint64_t lanes, const double* row, std::uint64_t step,
                   std::int32_t* leaf, std::uint64_t stride) {
    std::int32_t at[kWalkLanes] = {};
    const std::uint32_t height = forms[0].height;
    for (std::uint32_t d = 0; d < height; ++d) {
        for (std::uint64_t j = 0; j < lanes; ++j) {
            const CompleteWalk& f = forms[j];
            const double x = row[static_cast<std::uint64_t>(f.depth_columns[d]) * step];
            std::int32_t right = !(x <= f.thresholds[at[j]]);
            if (f.nan_left) right &= !(f.nan_left[at[j]] & (x != x));
            at[j] = 2 * at[j] + 1 + right;
        }
    }
    const std::int32_t first_leaf = (std::int32_t{1} << height) - 1;
    for (std::uint64_t j = 0; j < lanes; ++j) leaf[j * stride] = forms[j].leaves[at[j] - first_leaf];
}

}  // namespace

void walk_row(const CompiledTrees& trees, const MatrixView& X, std::uint64_t r, std::uint64_t t_begin,
              std::uint64_t t_end, std::int32_t* leaf, std::uint64_t stride, bool nan_free) {
    // Column c of the row at row[c * step].
    const double* row = X.row_major ? X.data + r * X.cols : X.data + r;
    const std::uint64_t step = X.row_major ? 1 : X.rows;
    // Trees with a complete form wait in `pending` until kWalkLanes of one
    // height are there; a tree of another height, or without the form,
    // walks the pending ones first. Each leaf goes to its own tree's slot.
    CompleteWalk pending[kWalkLanes];
    std::uint64_t n_pending = 0;
    std::int32_t* pending_leaf = leaf;
    auto flush = [&] {
        if (n_pending) walk_complete(pending, n_pending, row, step, pending_leaf, stride);
        n_pending = 0;
    };
    for (std::uint64_t t = t_begin; t < t_end; ++t, leaf += stride) {
        const CompiledTrees::Complete form = trees.complete(t);
        const std::uint8_t* nan_left = nan_free ? nullptr : trees.nan_left(t);
        if (form.thresholds) {
            const std::uint32_t height = trees.height(t);
            if (n_pending && pending[0].height != height) flush();
            if (!n_pending) pending_leaf = leaf;
            pending[n_pending++] = {form.thresholds, nan_left ? form.nan_left : nullptr, form.leaves,
                                    trees.depth_columns(t), height};
            if (n_pending == kWalkLanes) flush();
            continue;
        }
        flush();
        // The nodes' own links, as compiled_path follows them.
        const CompiledNode* nodes = trees.nodes(t);
        std::int32_t at = 0;
        while (nodes[at].right != at) {
            const double x = row[static_cast<std::uint64_t>(nodes[at].column) * step];
            at = compiled_sends_left(nodes, nan_left, at, x) ? at + 1 : nodes[at].right;
        }
        *leaf = at;
    }
    flush();
}

bool rows_free_of_nan(const CompiledTrees& trees, const MatrixView& X, std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t cols = std::min<std::uint64_t>(trees.columns_read(), X.cols);
    bool nan = false;
    if (X.row_major && cols == X.cols) {
        const double* p = X.data + begin * X.cols;
        for (std::uint64_t i = 0, n = (end - begin) * X.cols; i < n; ++i) nan |= p[i] != p[i];
    } else if (X.row_major) {
        for (std::uint64_t r = begin; r < end; ++r)
            for (std::uint64_t c = 0; c < cols; ++c) nan |= X.data[r * X.cols + c] != X.data[r * X.cols + c];
    } else {
        for (std::uint64_t c = 0; c < cols; ++c)
            for (std::uint64_t r = begin; r < end; ++r) nan |= X.data[r + c * X.rows] != X.data[r + c * X.rows];
    }
    return !nan;
}

void route_rows(const CompiledTrees& trees, std::uint64_t t, const MatrixView& X, std::uint64_t begin,
                std::uint64_t end, std::int32_t* leaf, bool nan_free) {
    const CompiledTrees::Complete form = trees.complete(t);
    const bool ask_nan = !nan_free && trees.nan_left(t);
    if (form.thresholds && ask_nan)
        route_complete<true>(trees, t, X, begin, end, leaf);
    else if (form.thresholds)
        route_complete<false>(trees, t, X, begin, end, leaf);
    else if (ask_nan)
        route_block<true>(trees, t, X, begin, end, leaf);
    else
        route_block<false>(trees, t, X, begin, end, leaf);
}

}  // namespace qmv
