#include "tree/growth.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "parallel/progress.h"
#include "parallel/thread_pool.h"
#include "parts/part_exchange.h"
#include "search/level_search.h"
#include "search/split_limits.h"
#include "tree/covers.h"
#include "tree/criteria.h"

namespace qmv {
namespace {

// What decides whether a node is worth searching: its row count and
// whether all its targets are equal (weights do not matter). A node too
// small for min_samples_split, empty, or pure settles as a leaf. Without
// parts, a node the count decides is not read.
void node_facts(const Node& node, const VectorView& y, std::int32_t min_samples_split, bool parted,
                std::int64_t& count, std::int64_t& state, double& value) {
    const IndexList& rows = node.indices;
    count = static_cast<std::int64_t>(rows.size());
    state = kSameNone;
    value = 0.0;
    if (!parted && (count < min_samples_split || rows.empty())) return;
    for (std::uint32_t r : rows) {
        add_same(state, value, y[r]);
        if (state == kSameMixed) return;
    }
}

// Where a split whose node had no missing values sends later ones: to the
// child of more training weight (right on a tie), summed in order (exact
// searches); binned trees sum their sides exactly (TreeGrower::split_depth).
bool heavier_left(const RowPartition& part, const VectorView* sample_weight) {
    // Unweighted, the sums are the counts exactly (below 2^53 rows).
    if (!sample_weight) return part.left.size() > part.right.size();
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
    binned_ = model.params.max_bins != 0;
    monotone_ = monotone_applies(model);
    if (binned_) leaf_scales(rows);
    root_ = std::make_unique<Node>();
    root_->indices = std::move(rows);
    frontier_.push_back(root_.get());
    level_.pool = options.pool;
    if (options_.parts) defer_purity({root_.get()});
}

TreeGrower::~TreeGrower() {
    if (options_.parts && !ended_) options_.parts->exchange->discard(options_.parts->stream);
}

// In parts, whether nodes are pure is known once the parts' facts are
// merged: they ride with the next reduction (the search's), and the search
// passes the pure nodes over (growth then makes them leaves).
void TreeGrower::defer_purity(std::vector<Node*> nodes) {
    const std::size_t n = nodes.size();
    std::vector<std::int64_t> counts(n), states(n);
    std::vector<double> values(n);
    parallel_for_helped(level_.pool, n, level_.helpers, [&](std::uint64_t i) {
        node_facts(*nodes[i], y_, 0, true, counts[i], states[i], values[i]);
    });
    Reduction r;
    r.add_same(std::move(states), std::move(values));
    options_.parts->exchange->defer(options_.parts->stream, std::move(r),
                                    [this, nodes = std::move(nodes)](Reduction& merged) {
                                        const std::vector<std::int64_t>& states = merged.segments[0].ints;
                                        for (std::size_t i = 0; i < nodes.size(); ++i)
                                            if (states[i] == kSameOne) pure_.insert(nodes[i]);
                                    });
}

const LeafScales& TreeGrower::scales() {
    if (!exact_) options_.parts->exchange->flush(options_.parts->stream);
    return *exact_;
}

// The largest terms in chunks of rows on the pool: a maximum does not
// depend on how the rows are cut. In parts, the scales ride with the next
// reduction (the first search's); scales() waits for them.
void TreeGrower::leaf_scales(const IndexList& rows) {
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    const std::size_t chunks = (rows.size() + kChunk - 1) / kChunk;
    const bool regression = model_.params.task == Task::regression;
    std::vector<LeafScales> largest(chunks);
    parallel_for_helped(options_.pool, chunks, chunks > 1 ? options_.helpers : 0, [&](std::uint64_t c) {
        largest[c] = largest_leaf_terms(y_, weights_, rows, c * kChunk, std::min(rows.size(), (c + 1) * kChunk),
                                        regression);
    });
    double weight = 0.0, target = 0.0, square = 0.0;
    for (const LeafScales& l : largest) {
        raise_largest(weight, l.weight);
        raise_largest(target, l.target);
        raise_largest(square, l.square);
    }
    if (!options_.parts) {
        exact_ = LeafScales{exact_sum_scale(weight), exact_sum_scale(target), exact_sum_scale(square)};
        return;
    }
    Reduction r;
    r.add_largest({weight, target, square});
    options_.parts->exchange->defer(options_.parts->stream, std::move(r), [this](Reduction& merged) {
        const std::vector<double>& l = merged.segments[0].reals;
        exact_ = LeafScales{exact_sum_scale(l[0]), exact_sum_scale(l[1]), exact_sum_scale(l[2])};
    });
}

bool TreeGrower::next_depth() {
    if (!reach_search()) return false;
    return split_depth(search());
}

// Leaves are independent of each other: their values are made in parallel.
void TreeGrower::make_leaves(const std::vector<Node*>& nodes) {
    if (binned_) {
        make_exact_leaves(nodes);
        return;
    }
    const TreeParams& p = model_.params;
    parallel_for_helped(level_.pool, nodes.size(), level_.helpers, [&](std::uint64_t i) {
        Node* node = nodes[i];
        make_leaf(model_, *node, y_, weights_, exact_ ? &*exact_ : nullptr);
        if (options_.leaf_value && p.task == Task::regression) node->value = options_.leaf_value(*node);
        if (monotone_) clip_leaf(*node);
        if (options_.on_leaf) options_.on_leaf(*node);
        if (!model_.keep_training_rows) IndexList().swap(node->indices);
    });
    forget_bounds(nodes);
}

// A binned tree's leaves: every sum a leaf's values are made of is exact
// (exact_sums.h), summed over the leaf's rows, added over the parts when
// the rows are in parts, then turned into the values. Regression leaves
// hold their weight, weight times target and (for the importances) weight
// times target squared, then the leaf rule's own terms; classification
// leaves the weight of each class and the first row of each, so that a tie
// goes to the class met first, as make_leaf breaks it. Every leaf counts its
// rows (its bootstrap draws) too, a count added over the parts as well.
void TreeGrower::make_exact_leaves(const std::vector<Node*>& nodes) {
    if (nodes.empty()) return;
    const TreeParams& p = model_.params;
    const LeafScales& scales = options_.parts ? this->scales() : *exact_;
    const bool regression = p.task == Task::regression;
    const LeafTerms& terms = options_.leaf_terms;
    const std::size_t n_terms = terms ? terms.count : 0;
    const std::size_t K = regression ? 0 : model_.classes_.size();
    const std::size_t leaves = nodes.size();
    // Per leaf: regression w, wy, wy2 and the terms; classification a sum
    // and a first row per class.
    const std::size_t per_leaf = regression ? 3 + n_terms : K;
    const auto scale_of = [&](std::size_t j) {
        if (!regression) return scales.weight;
        if (j == 0) return scales.weight;
        if (j == 1) return scales.target;
        if (j == 2) return scales.square;
        return terms.scales[j - 3];
    };
    struct Sums {
        std::vector<ExactSum> sums;
        std::vector<std::int64_t> first;
        std::vector<double> first_label;  // the label as the class's first row holds it (0.0 or -0.0)
        std::vector<std::int64_t> rows;   // per leaf: its rows, each counted as often as drawn
    };
    auto made = std::make_shared<Sums>();
    std::vector<ExactSum>& sums = made->sums;
    sums.reserve(leaves * per_leaf);
    for (std::size_t i = 0; i < leaves; ++i)
        for (std::size_t j = 0; j < per_leaf; ++j) sums.emplace_back(scale_of(j));
    made->first.assign(regression ? 0 : leaves * K, kNoKey);
    made->first_label.assign(made->first.size(), 0.0);
    made->rows.assign(leaves, 0);
    const std::uint32_t* draws = options_.draw_counts;
    const std::uint64_t first_row = options_.parts ? options_.parts->first_row : 0;
    const std::vector<double>& classes = model_.classes_;
    parallel_for_helped(level_.pool, leaves, level_.helpers, [&](std::uint64_t i) {
        const Node& node = *nodes[i];
        ExactSum* out = sums.data() + i * per_leaf;
        std::int64_t drawn = static_cast<std::int64_t>(node.indices.size());
        if (draws) {
            drawn = 0;
            for (std::uint32_t r : node.indices) drawn += draws[r];
        }
        made->rows[i] = drawn;
        if (regression) {
            for (std::uint32_t r : node.indices) {
                const double w = weight_of(weights_, r), y = y_[r];
                out[0].add(w);
                out[1].add(w * y);
                out[2].add(w * (y * y));
            }
            if (n_terms) terms.partial(node, out + 3);
            return;
        }
        std::int64_t* keys = made->first.data() + i * K;
        for (std::uint32_t r : node.indices) {
            const double y = y_[r];
            const auto pos = std::lower_bound(classes.begin(), classes.end(), y, nan_last_less);
            if (pos == classes.end() || !(*pos == y)) continue;
            const auto c = static_cast<std::size_t>(pos - classes.begin());
            out[c].add(weight_of(weights_, r));
            // The class's first row: by position in the tree's rows, which
            // a fit in parts holds in the order of the rows of all parts.
            if (keys[c] == kNoKey) {
                keys[c] = static_cast<std::int64_t>(options_.parts ? first_row + X_.source_row(r) : r);
                made->first_label[i * K + c] = y;
            }
        }
    });
    // The values from the whole sums, then what sees the leaves.
    auto finish = [this, nodes, made, per_leaf, n_terms, K, regression]() {
        const std::vector<ExactSum>& sums = made->sums;
        const std::vector<double>& first_label = made->first_label;
        const LeafTerms& terms = options_.leaf_terms;
        parallel_for_helped(level_.pool, nodes.size(), level_.helpers, [&](std::uint64_t i) {
            Node* node = nodes[i];
            node->is_terminal = true;
            node->row_count = made->rows[i];
            const ExactSum* s = sums.data() + i * per_leaf;
            if (regression) {
                const double w = s[0].value();
                node->value = w > 0.0 ? s[1].value() / w : 0.0;
                node->weight = w;
                if (n_terms)
                    node->value = terms.finish(s + 3);
                else if (options_.leaf_value)
                    node->value = options_.leaf_value(*node);
                if (options_.on_leaf_sums) {
                    RegressionSums rs;
                    rs.w = w;
                    rs.wy = s[1].value();
                    rs.wy2 = s[2].value();
                    options_.on_leaf_sums(*node, rs);
                }
            } else {
                const std::int64_t* keys = made->first.data() + i * K;
                std::size_t best = K;
                for (std::size_t c = 0; c < K; ++c) {
                    if (keys[c] == kNoKey) continue;
                    if (best == K || s[c] > s[best] || (!(s[best] > s[c]) && keys[c] < keys[best])) best = c;
                }
                node->value = best == K ? 0.0 : first_label[i * K + best];
                node->class_counts.assign(K, 0.0);
                for (std::size_t c = 0; c < K; ++c)
                    if (keys[c] != kNoKey) node->class_counts[c] = s[c].value();
                double weight = 0.0;  // summed in class order, as make_leaf sums it
                for (double c : node->class_counts) weight += c;
                node->weight = weight;
            }
            if (monotone_) clip_leaf(*node);
            if (options_.on_leaf) options_.on_leaf(*node);
            if (!model_.keep_training_rows) IndexList().swap(node->indices);
        });
        forget_bounds(nodes);
    };
    if (!options_.parts) {
        finish();
        return;
    }
    // In parts, the leaves' sums ride with the tree's next reduction, and
    // the leaves are made once they come back merged. Their rows stay until
    // then; nothing reads a leaf before its tree ends.
    for (Node* node : nodes) node->is_terminal = true;
    Reduction r;
    std::vector<ExactSum> column;
    for (std::size_t j = 0; j < per_leaf; ++j) {
        column.clear();
        for (std::size_t i = 0; i < leaves; ++i) column.push_back(sums[i * per_leaf + j]);
        r.add_exact(column, scale_of(j));
    }
    if (!regression) r.add_first(made->first, made->first_label);
    const std::size_t rows_at = r.add_sums(made->rows);
    options_.parts->exchange->defer(
        options_.parts->stream, std::move(r),
        [made, finish = std::move(finish), per_leaf, leaves, regression, rows_at](Reduction& merged) {
            for (std::size_t j = 0; j < per_leaf; ++j) {
                const std::vector<ExactSum> whole = merged.exact(j);
                for (std::size_t i = 0; i < leaves; ++i) made->sums[i * per_leaf + j] = whole[i];
            }
            if (!regression) {
                made->first = merged.segments[per_leaf].ints;
                made->first_label = merged.segments[per_leaf].reals;
            }
            made->rows = merged.segments[rows_at].ints;
            finish();
        });
}

// Children made at the last allowed depth still need their values; after
// every other end the frontier is already all leaves.
void TreeGrower::end() {
    std::vector<Node*> last;
    for (Node* node : frontier_)
        if (!node->is_terminal) last.push_back(node);
    make_leaves(last);
    // In parts, every leaf's sums still riding are merged now.
    if (options_.parts) options_.parts->exchange->flush(options_.parts->stream);
    sum_split_covers(*root_);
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
    if (options_.parts) {
        // In parts, the search decides what settles, from the merged counts
        // and purity (see defer_purity): every node goes to it.
        expandable_ = frontier_;
        draw_columns();
        return &expandable_;
    }
    const std::size_t n_nodes = frontier_.size();
    const std::int32_t min_split = model_.params.min_samples_split;
    std::vector<std::int64_t> counts(n_nodes), states(n_nodes);
    std::vector<double> values(n_nodes);
    parallel_for_helped(level_.pool, n_nodes, level_.helpers, [&](std::uint64_t i) {
        node_facts(*frontier_[i], y_, min_split, false, counts[i], states[i], values[i]);
    });
    std::vector<std::uint8_t> settles(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i)
        settles[i] = counts[i] < min_split || counts[i] == 0 || states[i] == kSameOne;
    std::vector<Node*> leaves;
    expandable_.clear();
    for (std::size_t i = 0; i < frontier_.size(); ++i) (settles[i] ? leaves : expandable_).push_back(frontier_[i]);
    make_leaves(leaves);
    if (expandable_.empty()) {
        end();
        return nullptr;
    }
    draw_columns();
    return &expandable_;
}

// The columns the interaction constraints allow the depth, given the
// features of the depths above, and of those the ones the caller's draw
// picks.
void TreeGrower::draw_columns() {
    std::optional<IndexList> allowed =
        interaction_columns(model_.params.constraints, model_.depth_features_, depth_, model_.n_features);
    if (options_.depth_columns)
        columns_ = options_.depth_columns(allowed ? &*allowed : nullptr);
    else
        columns_ = std::move(allowed);
}

LevelSplit TreeGrower::search() {
    if (options_.parts) pure_.clear();  // filled by the riders of this search's reduction
    return search_.find(model_, X_, y_, weights_, expandable_, search_columns());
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
    // pool: each node's sums keep their own order (binned trees: exact).
    const std::size_t n_split = splitting.size();
    std::vector<std::uint8_t> nan_left(n_split, 0);
    std::vector<std::int64_t> sizes(2 * n_split);
    for (std::size_t s = 0; s < n_split; ++s) {
        sizes[2 * s] = static_cast<std::int64_t>(parts[s].left.size());
        sizes[2 * s + 1] = static_cast<std::int64_t>(parts[s].right.size());
    }
    const bool learned = p.missing == Missing::learned;
    const bool weigh_sides = learned && binned_ && weights_;
    std::vector<ExactSum> side_weights;
    if (weigh_sides) {
        const double scale = options_.parts ? scales().weight : exact_->weight;
        side_weights.assign(2 * n_split, ExactSum(scale));
        parallel_for_helped(level_.pool, n_split, level_.helpers, [&](std::uint64_t s) {
            if (missing_seen[s]) return;
            for (std::uint32_t r : parts[s].left) side_weights[2 * s].add(weight_of(weights_, r));
            for (std::uint32_t r : parts[s].right) side_weights[2 * s + 1].add(weight_of(weights_, r));
        });
    }
    if (options_.parts) {
        // The sides' sizes of all the parts, as the search counted them in
        // the merged histograms.
        for (std::size_t s = 0; s < n_split; ++s) {
            const auto found = split.sizes.find(splitting[s]);
            if (found == split.sizes.end()) throw std::logic_error("a search over parts gave no side sizes");
            sizes[2 * s] = found->second.first;
            sizes[2 * s + 1] = found->second.second;
        }
    }
    // In parts, where the later missing values of a node without any go
    // is known once the parts' side weights are merged: they ride with the
    // next reduction, and the nodes learn it then.
    std::vector<std::pair<Node*, std::size_t>> weighed_later;
    if (learned)
        parallel_for_helped(level_.pool, n_split, level_.helpers, [&](std::uint64_t s) {
            if (missing_seen[s])
                nan_left[s] = missing_left[s];
            else if (!weights_)
                nan_left[s] = sizes[2 * s] > sizes[2 * s + 1];
            else if (weigh_sides && !options_.parts)
                nan_left[s] = side_weights[2 * s] > side_weights[2 * s + 1];
            else if (weigh_sides)
                nan_left[s] = 0;  // learned from the merged weights
            else
                nan_left[s] = heavier_left(parts[s], weights_);
        });
    std::vector<double> means;
    std::vector<ExactSum> part_sums;
    if (options_.split_means) means = split_means(splitting, options_.parts ? &part_sums : nullptr);
    std::vector<std::pair<Node*, std::size_t>> summed_later;
    std::vector<Node*> next, split_nodes;
    for (std::size_t s = 0; s < n_split; ++s) {
        Node* node = splitting[s];
        if (sizes[2 * s] == 0 || sizes[2 * s + 1] == 0) {
            leaves.push_back(node);
            continue;
        }
        split_nodes.push_back(node);
        node->has_split = true;
        node->split_feature = split.feature;
        node->split_threshold = thresholds[s];
        if (learned) {
            node->missing_left = nan_left[s] != 0;
            node->missing_seen = missing_seen[s] ? MissingSeen::some : MissingSeen::none;
        }
        if (options_.split_means) node->mean = means[s];
        if (options_.split_means && options_.parts) summed_later.emplace_back(node, s);
        if (options_.parts && weigh_sides && !missing_seen[s]) weighed_later.emplace_back(node, s);
        node->left = std::make_unique<Node>();
        node->left->indices = std::move(parts[s].left);
        node->right = std::make_unique<Node>();
        node->right->indices = std::move(parts[s].right);
        if (!model_.keep_training_rows) IndexList().swap(node->indices);
        next.push_back(node->left.get());
        next.push_back(node->right.get());
    }
    if (!weighed_later.empty()) {
        std::vector<ExactSum> weights;
        for (const auto& [node, at] : weighed_later) {
            weights.push_back(side_weights[2 * at]);
            weights.push_back(side_weights[2 * at + 1]);
        }
        Reduction r;
        r.add_exact(weights, scales().weight);
        std::vector<Node*> nodes;
        for (const auto& [node, at] : weighed_later) nodes.push_back(node);
        options_.parts->exchange->defer(options_.parts->stream, std::move(r),
                                        [nodes = std::move(nodes)](Reduction& merged) {
                                            const std::vector<ExactSum> w = merged.exact(0);
                                            for (std::size_t i = 0; i < nodes.size(); ++i)
                                                nodes[i]->missing_left = w[2 * i] > w[2 * i + 1];
                                        });
    }
    if (!summed_later.empty()) defer_means(std::move(summed_later), part_sums);
    if (monotone_) bound_children(split_nodes, split.feature);
    make_leaves(leaves);
    if (options_.parts && !next.empty()) defer_purity(next);
    if (options_.progress) options_.progress->depth_done(next.size() / 2);
    frontier_ = std::move(next);
    ++depth_;
    expandable_.clear();
    if (depth_ >= p.max_depth || frontier_.empty()) {
        end();
        return false;
    }
    return true;
}

namespace {

double weighted_mean(double weight, double weighted_target) {
    return weight > 0.0 ? weighted_target / weight : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// The weighted mean target of each splitting node's rows, node by node on
// the pool. Exact trees add the terms in the rows' order; binned trees
// exactly, at the leaves' scales, so that in parts (where the sums go into
// `part_sums`, weight then weighted target per node, and the means are left
// to the merge) the parts' sums add up to those of all the rows.
std::vector<double> TreeGrower::split_means(const std::vector<Node*>& nodes, std::vector<ExactSum>* part_sums) {
    std::vector<double> means(nodes.size(), std::numeric_limits<double>::quiet_NaN());
    if (binned_) {
        const LeafScales& s = options_.parts ? scales() : *exact_;
        std::vector<ExactSum> sums;
        sums.reserve(2 * nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            sums.emplace_back(s.weight);
            sums.emplace_back(s.target);
        }
        parallel_for_helped(level_.pool, nodes.size(), level_.helpers, [&](std::uint64_t i) {
            for (std::uint32_t r : nodes[i]->indices) {
                const double w = weight_of(weights_, r);
                sums[2 * i].add(w);
                sums[2 * i + 1].add(w * y_[r]);
            }
            if (!part_sums) means[i] = weighted_mean(sums[2 * i].value(), sums[2 * i + 1].value());
        });
        if (part_sums) *part_sums = std::move(sums);
        return means;
    }
    parallel_for_helped(level_.pool, nodes.size(), level_.helpers, [&](std::uint64_t i) {
        double weight = 0.0, target = 0.0;
        for (std::uint32_t r : nodes[i]->indices) {
            const double w = weight_of(weights_, r);
            weight += w;
            target += w * y_[r];
        }
        means[i] = weighted_mean(weight, target);
    });
    return means;
}

// In parts, the split nodes' sums (split_means' part_sums, two per node of
// `at`) ride with the next reduction; the nodes learn their means once the
// sums of all the parts come back merged.
void TreeGrower::defer_means(std::vector<std::pair<Node*, std::size_t>> at, const std::vector<ExactSum>& sums) {
    std::vector<ExactSum> weight, target;
    std::vector<Node*> nodes;
    for (const auto& [node, s] : at) {
        nodes.push_back(node);
        weight.push_back(sums[2 * s]);
        target.push_back(sums[2 * s + 1]);
    }
    Reduction r;
    r.add_exact(weight, scales().weight);
    r.add_exact(target, scales().target);
    options_.parts->exchange->defer(options_.parts->stream, std::move(r),
                                    [nodes = std::move(nodes)](Reduction& merged) {
                                        const std::vector<ExactSum> w = merged.exact(0), wy = merged.exact(1);
                                        for (std::size_t i = 0; i < nodes.size(); ++i)
                                            nodes[i]->mean = weighted_mean(w[i].value(), wy[i].value());
                                    });
}

std::unique_ptr<Node> TreeGrower::take_root() { return std::move(root_); }

}  // namespace qmv
