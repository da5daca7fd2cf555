// The tree payload of format versions 2 to 7: the settings, the fitted attributes
// and the nodes in preorder as a few columns without per-node overhead. The
// shape is one bit per node; a node's split feature, its two flags and the
// lengths of its lists follow from the shape, the depth features and the
// classes, so they are not stored. Internal nodes store their threshold and
// leaves their value and class counts (from version 7 their covers too,
// which give the split nodes' as sums); the row lists, when the tree holds
// them, come last.
#include "state/tree_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "state/settings_fields.h"
#include "state/tree_parts.h"
#include "tree/covers.h"

namespace qmv::state_detail {
namespace {

// Bits of a tree's flags byte.
constexpr std::uint8_t kKeepsRows = 1;      // the tree's keep_training_rows
constexpr std::uint8_t kHasRows = 2;        // row lists follow the nodes
constexpr std::uint8_t kHasOddValues = 4;   // so do internal values and leaf thresholds
// The tree learns where missing values go; one bit per internal node, set
// where they go left, follows the class counts.
constexpr std::uint8_t kLearnsMissing = 8;
// The fit measured the tree's weighted importances; n_features doubles
// follow (after the missing-value sides).
constexpr std::uint8_t kHasImportances = 16;
// From version 6. The tree knows which splits saw missing values in
// training: one bit per internal node, set where the node's rows had NaN
// values of its feature, follows the missing-value sides (only with
// kLearnsMissing).
constexpr std::uint8_t kHasMissingSeen = 32;
// From version 6. A regression tree's split nodes' means follow (one double
// per internal node, after the missing-value bits).
constexpr std::uint8_t kHasSplitMeans = 64;
// From version 7. The leaves' covers follow the split means (see
// put_covers); the split nodes' are the sums of their children's.
constexpr std::uint8_t kHasCovers = 128;
constexpr std::uint8_t kKnownTreeFlagsV2 = kKeepsRows | kHasRows | kHasOddValues | kLearnsMissing | kHasImportances;
constexpr std::uint8_t kKnownTreeFlagsV6 = kKnownTreeFlagsV2 | kHasMissingSeen | kHasSplitMeans;
constexpr std::uint8_t kKnownTreeFlags = kKnownTreeFlagsV6 | kHasCovers;

// Bits of the byte that opens the covers: the row counts are u64 (else
// u32); the weights follow the counts (else every leaf's weight is its row
// count, as in a fit without sample weights, bootstrap or class weights).
constexpr std::uint8_t kWideRowCounts = 1;
constexpr std::uint8_t kOwnWeights = 2;
constexpr std::uint8_t kKnownCoverForms = kWideRowCounts | kOwnWeights;
constexpr std::uint64_t kMax63 = std::numeric_limits<std::int64_t>::max();

// Smallest possible tree payloads: settings, n_features and three counts,
// from version 2 the flags byte, from version 3 the leaf_values setting and
// from version 4 max_bins.
constexpr std::size_t kMinTreeBytesV1 = 28 + 8 + 8 + 8 + 8;
constexpr std::size_t kMinTreeBytesV2 = 28 + 1 + 8 + 8 + 8 + 8;
constexpr std::size_t kMinTreeBytesV3 = kMinTreeBytesV2 + 4;
constexpr std::size_t kMinTreeBytesV4 = kMinTreeBytesV3 + 4;

bool is_plus_zero(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == 0;
}

// What a tree's nodes hold beyond what the format derives from its shape.
struct NodeSummary {
    bool has_rows = false;
    bool has_odd_values = false;  // an internal value or a leaf threshold other than +0.0
    bool has_missing_seen = false;  // every internal node (there is one at least) knows it
    bool has_split_means = false;   // an internal node's mean is not NaN
    bool has_covers = false;        // every node's cover is known
    std::uint8_t cover_form = 0;    // with covers: kWideRowCounts, kOwnWeights
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the node's cover would load back as it is: known on every node or
// on none, a split node's the sums of its children's (as loading makes it),
// an unknown one without a weight. Sets the form the leaves' covers take.
void check_cover(const Node& n, std::size_t& known, std::size_t& unknown, NodeSummary& summary) {
    if (!has_cover(n)) {
        ++unknown;
        if (!std::isnan(n.weight)) refuse_save("a node holds a weight but no row count");
        return;
    }
    ++known;
    if (n.left) {
        const Node& l = *n.left;
        const Node& r = *n.right;
        if (!has_cover(l) || !has_cover(r) || l.row_count > static_cast<std::int64_t>(kMax63) - r.row_count ||
            n.row_count != l.row_count + r.row_count || !same_bits(n.weight, l.weight + r.weight))
            refuse_save("a split node's cover is not the sum of its children's");
        return;
    }
    if (static_cast<std::uint64_t>(n.row_count) > kMax32) summary.cover_form |= kWideRowCounts;
    if (!same_bits(n.weight, static_cast<double>(n.row_count))) summary.cover_form |= kOwnWeights;
}

// Whether internal nodes know if their rows had missing values, and whether
// they hold means: refused when only some know, or in a tree that does not
// learn where missing values go, or a classification tree with means, since
// none would load back as it is.
void split_records(const QMVModel& m, const Node& n, std::size_t& known, std::size_t& unknown,
                   NodeSummary& summary) {
    if (n.missing_seen == MissingSeen::unknown) {
        ++unknown;
    } else {
        ++known;
        if (m.params.missing != Missing::learned)
            refuse_save("a node knows whether its rows had missing values in a tree that does not learn where they go");
    }
    if (!std::isnan(n.mean)) {
        if (m.params.task != Task::regression) refuse_save("a classification tree's node holds a mean");
        summary.has_split_means = true;
    }
}

// The depth features as a vector, depths 0 .. m-1; a tree whose two depth
// maps disagree or skip a depth is refused.
std::vector<std::int32_t> depth_features(const QMVModel& m) {
    if (m.depth_features_.size() != m.depth_improvements_.size())
        refuse_save("the tree's two depth maps differ in size");
    std::vector<std::int32_t> features;
    features.reserve(m.depth_features_.size());
    auto imp = m.depth_improvements_.begin();
    for (const auto& [depth, feature] : m.depth_features_) {
        if (imp->first != depth) refuse_save("the tree's two depth maps have different depths");
        if (depth != static_cast<std::int32_t>(features.size()))
            refuse_save("the tree's split depths are not 0, 1, 2, ...");
        features.push_back(feature);
        ++imp;
    }
    return features;
}

// Nodes in preorder (node, left subtree, right subtree). A node whose stored
// form would not give it back as it is (one child, flags or a split feature
// that disagree with its place, class counts that do not match the classes)
// is refused here, since the loader could only refuse or change it.
NodeSummary preorder(const QMVModel& m, const std::vector<std::int32_t>& features,
                     std::vector<const Node*>& order) {
    NodeSummary summary;
    order.clear();
    if (!m.root) return summary;
    const std::size_t n_counts = m.params.task == Task::classification ? m.classes_.size() : 0;
    std::size_t seen_known = 0, seen_unknown = 0, covers_known = 0, covers_unknown = 0;
    std::vector<std::pair<const Node*, std::size_t>> stack{{m.root.get(), 0}};
    while (!stack.empty()) {
        const auto [n, depth] = stack.back();
        stack.pop_back();
        order.push_back(n);
        if (!n->left != !n->right) refuse_save("a tree node has only one child");
        const bool internal = n->left != nullptr;
        if (n->has_split != internal || n->is_terminal == internal)
            refuse_save("a node's split and leaf flags disagree with its children");
        if (internal) {
            if (depth >= features.size() || n->split_feature != features[depth])
                refuse_save("an internal node's feature is not its depth's feature");
            if (!n->class_counts.empty()) refuse_save("an internal node has class counts");
            if (n->missing_left && m.params.missing != Missing::learned)
                refuse_save("a node sends missing values left in a tree that does not learn where they go");
            if (!is_plus_zero(n->value)) summary.has_odd_values = true;
            split_records(m, *n, seen_known, seen_unknown, summary);
        } else {
            if (n->missing_left) refuse_save("a leaf sends missing values left");
            if (n->missing_seen != MissingSeen::unknown || !std::isnan(n->mean))
                refuse_save("a leaf holds what only split nodes record");
            if (n->split_feature != -1) refuse_save("a leaf has a split feature");
            if (n->class_counts.size() != n_counts) refuse_save("a leaf's class counts do not match the classes");
            if (!is_plus_zero(n->split_threshold)) summary.has_odd_values = true;
        }
        check_cover(*n, covers_known, covers_unknown, summary);
        if (n->indices.size() > kMax32) refuse_save("a node's row list exceeds 32 bits");
        if (!n->indices.empty()) summary.has_rows = true;
        if (n->right) stack.emplace_back(n->right.get(), depth + 1);
        if (n->left) stack.emplace_back(n->left.get(), depth + 1);
    }
    if (seen_known != 0 && seen_unknown != 0)
        refuse_save("some split nodes know whether their rows had missing values and others do not");
    summary.has_missing_seen = seen_known != 0;
    if (covers_known != 0 && covers_unknown != 0) refuse_save("some nodes know their cover and others do not");
    summary.has_covers = covers_known != 0;
    return summary;
}

// The nodes' doubles: internal nodes' `internal_field` then leaves'
// `leaf_field`, each group in preorder.
template <class Out>
void put_by_kind(Out& o, const std::vector<const Node*>& order, double Node::* internal_field,
                 double Node::* leaf_field) {
    for (const Node* n : order)
        if (n->left) o.put(n->*internal_field);
    for (const Node* n : order)
        if (!n->left) o.put(n->*leaf_field);
}

// One bit per internal node, in preorder, set where `bit` holds; bits past
// the last internal node 0.
template <class Out, class Bit>
void put_split_bits(Out& o, const std::vector<const Node*>& order, Bit bit) {
    std::uint8_t byte = 0;
    std::size_t k = 0;
    for (const Node* n : order) {
        if (!n->left) continue;
        if (bit(*n)) byte = static_cast<std::uint8_t>(byte | (1u << (k % 8)));
        if (++k % 8 == 0) {
            o.put(byte);
            byte = 0;
        }
    }
    if (k % 8 != 0) o.put(byte);
}

// The leaves' covers, in preorder: the form byte, every leaf's row count
// (u32, or u64 with kWideRowCounts), then with kOwnWeights every leaf's f64
// weight.
template <class Out> void put_covers(Out& o, const std::vector<const Node*>& order, std::uint8_t form) {
    o.put(form);
    for (const Node* n : order) {
        if (n->left) continue;
        if (form & kWideRowCounts)
            o.put(static_cast<std::uint64_t>(n->row_count));
        else
            o.put(static_cast<std::uint32_t>(n->row_count));
    }
    if (form & kOwnWeights)
        for (const Node* n : order)
            if (!n->left) o.put(n->weight);
}

// The leaves' covers as put_covers wrote them, checked: their row counts
// summed over the whole tree stay within 63 bits, so no split node's sum
// can overflow.
struct LeafCovers {
    std::vector<std::int64_t> rows;
    std::vector<double> weights;
};

LeafCovers read_covers(Reader& r, std::uint64_t n_leaves) {
    const auto form = r.get<std::uint8_t>("the covers' form");
    if (form & ~kKnownCoverForms) refuse("a tree's covers have an unknown form");
    LeafCovers c;
    const std::size_t width = (form & kWideRowCounts) ? 8 : 4;
    if (n_leaves > r.remaining() / width) refuse("the leaves' row counts exceed the blob");
    c.rows.resize(n_leaves);
    if (form & kWideRowCounts) {
        const auto counts = r.raw<std::uint64_t>(n_leaves, "the leaves' row counts");
        for (std::size_t k = 0; k < n_leaves; ++k) {
            if (counts[k] > kMax63) refuse("a leaf's row count exceeds 63 bits");
            c.rows[k] = static_cast<std::int64_t>(counts[k]);
        }
    } else {
        const auto counts = r.raw<std::uint32_t>(n_leaves, "the leaves' row counts");
        for (std::size_t k = 0; k < n_leaves; ++k) c.rows[k] = counts[k];
    }
    std::uint64_t total = 0;
    for (const std::int64_t rows : c.rows) {
        total += static_cast<std::uint64_t>(rows);
        if (total > kMax63) refuse("the leaves' row counts exceed 63 bits together");
    }
    c.weights.resize(n_leaves);
    if (form & kOwnWeights) {
        r.raw<double>(n_leaves, "the leaves' weights").copy_to(c.weights.data(), 0, n_leaves);
    } else {
        for (std::size_t k = 0; k < n_leaves; ++k) c.weights[k] = static_cast<double>(c.rows[k]);
    }
    return c;
}

QMVModel read_tree_v2(Reader& r, std::uint32_t version) {
    // Settings and fitted attributes.
    TreeParams params = read_settings<TreeParams>(r, version);
    const auto flags = r.get<std::uint8_t>("the tree flags");
    const std::uint8_t known_flags = version >= 7 ? kKnownTreeFlags : version >= 6 ? kKnownTreeFlagsV6
                                                                                   : kKnownTreeFlagsV2;
    if (flags & ~known_flags) refuse("a tree has unknown flags");
    if ((flags & kHasMissingSeen) && !(flags & kLearnsMissing))
        refuse("a tree records missing values seen but does not learn where they go");
    if ((flags & kHasSplitMeans) && params.task != Task::regression)
        refuse("a classification tree has split means");
    if (flags & kLearnsMissing) params.missing = Missing::learned;
    const auto n_features = r.get<std::uint64_t>("n_features");
    check_column_count(n_features);
    std::vector<double> classes = r.array<double>("the tree's classes");
    check_classes(classes, params.task, "a tree");
    const std::uint64_t n_counts = params.task == Task::classification ? classes.size() : 0;

    // Depth maps: depths 0, 1, ... without gaps, one feature each.
    const std::uint64_t n_depths = r.count(4 + 8, "the tree's depth count");
    const auto depth_feats = r.raw<std::int32_t>(n_depths, "the depth features");
    const auto depth_imps = r.raw<double>(n_depths, "the depth improvements");
    const std::int64_t depth_limit = std::max(params.max_depth, 0);
    if (static_cast<std::int64_t>(n_depths) > depth_limit)
        refuse("a tree records more split depths than its max_depth allows");
    for (std::size_t i = 0; i < n_depths; ++i) {
        const std::int32_t f = depth_feats[i];
        if (f < 0 || static_cast<std::uint64_t>(f) >= n_features)
            refuse("a tree's depth feature is outside its columns");
    }

    // Every node stores at least one double, its threshold or its value.
    const std::uint64_t n_nodes = r.count(8, "the node count");
    if (n_nodes > kMax32 - 1) refuse("a tree has too many nodes");

    QMVModel model(params);
    model.n_features = n_features;
    model.keep_training_rows = (flags & kKeepsRows) != 0;
    if (n_nodes == 0) {
        if (!classes.empty() || n_depths != 0 || n_features != 0 ||
            (flags & (kHasRows | kHasOddValues | kHasImportances | kHasMissingSeen | kHasSplitMeans | kHasCovers)))
            refuse("an unfitted tree carries fitted attributes");
        return model;
    }

    // Shape: one bit per node, set on internal nodes, and no bits past the
    // last node.
    const auto bits = r.raw<std::uint8_t>((n_nodes + 7) / 8, "the tree's shape");
    if (n_nodes % 8 != 0 && (bits[bits.n - 1] >> (n_nodes % 8)) != 0)
        refuse("a tree's shape has bits past its last node");
    auto internal = [&](std::uint32_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; };
    const Shape shape = link_preorder(static_cast<std::uint32_t>(n_nodes), internal, depth_limit);
    std::uint64_t n_internal = 0;
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        if (shape.left[i] == kNone) continue;
        if (static_cast<std::uint64_t>(shape.depth[i]) >= n_depths)
            refuse("an internal node's depth has no split feature");
        ++n_internal;
    }
    if (static_cast<std::int64_t>(n_depths) > static_cast<std::int64_t>(shape.height) + 1)
        refuse("a tree records split depths below its deepest node");
    const std::uint64_t n_leaves = n_nodes - n_internal;

    // The nodes' numbers; n_nodes was checked against the blob, so none of
    // these sizes overflows.
    const auto thresholds = r.raw<double>(n_internal, "the split thresholds");
    const auto values = r.raw<double>(n_leaves, "the leaf values");
    const bool odd_values = (flags & kHasOddValues) != 0;
    BlobArray<double> internal_values, leaf_thresholds;
    if (odd_values) {
        internal_values = r.raw<double>(n_internal, "the internal nodes' values");
        leaf_thresholds = r.raw<double>(n_leaves, "the leaves' thresholds");
    }
    if (n_counts != 0 && n_leaves > r.remaining() / 8 / n_counts) refuse("the class counts exceed the blob");
    const auto counts = r.raw<double>(n_leaves * n_counts, "the class counts");
    BlobArray<std::uint8_t> nan_left;
    if (flags & kLearnsMissing) {
        nan_left = r.raw<std::uint8_t>((n_internal + 7) / 8, "the missing-value sides");
        if (n_internal % 8 != 0 && (nan_left[nan_left.n - 1] >> (n_internal % 8)) != 0)
            refuse("a tree's missing-value sides have bits past its last split");
    }
    BlobArray<std::uint8_t> seen;
    if (flags & kHasMissingSeen) {
        if (n_internal == 0) refuse("a tree without splits records missing values seen");
        seen = r.raw<std::uint8_t>((n_internal + 7) / 8, "the splits' missing values seen");
        if (n_internal % 8 != 0 && (seen[seen.n - 1] >> (n_internal % 8)) != 0)
            refuse("a tree's missing values seen have bits past its last split");
    }
    BlobArray<double> means;
    if (flags & kHasSplitMeans) means = r.raw<double>(n_internal, "the split nodes' means");
    LeafCovers covers;
    if (flags & kHasCovers) covers = read_covers(r, n_leaves);
    if (flags & kHasImportances) {
        if (n_features > r.remaining() / 8) refuse("the tree's importances exceed the blob");
        const auto importances = r.raw<double>(n_features, "the tree's weighted importances");
        model.weighted_importances_.resize(n_features);
        importances.copy_to(model.weighted_importances_.data(), 0, n_features);
    }

    const bool has_rows = (flags & kHasRows) != 0;
    BlobArray<std::uint32_t> n_rows, rows;
    std::vector<std::uint64_t> row_at;
    if (has_rows) {
        n_rows = r.raw<std::uint32_t>(n_nodes, "the row list lengths");
        std::uint64_t total_rows = 0;
        for (std::uint32_t i = 0; i < n_nodes; ++i) total_rows += n_rows[i];
        if (total_rows > r.remaining() / 4) refuse("the row lists exceed the blob");
        rows = r.raw<std::uint32_t>(total_rows, "the row lists");
        row_at = check_rows(shape, n_rows, rows);
    }

    // Everything is checked: build the nodes.
    std::uint64_t next_internal = 0, next_leaf = 0;
    model.root = build_nodes(shape, [&](std::uint32_t i, Node& n) {
        if (shape.left[i] != kNone) {
            const std::uint64_t k = next_internal++;
            n.split_feature = depth_feats[static_cast<std::size_t>(shape.depth[i])];
            n.split_threshold = thresholds[k];
            if (odd_values) n.value = internal_values[k];
            if (flags & kLearnsMissing) n.missing_left = ((nan_left[k / 8] >> (k % 8)) & 1) != 0;
            if (flags & kHasMissingSeen)
                n.missing_seen = ((seen[k / 8] >> (k % 8)) & 1) != 0 ? MissingSeen::some : MissingSeen::none;
            if (flags & kHasSplitMeans) n.mean = means[k];
        } else {
            const std::uint64_t k = next_leaf++;
            n.value = values[k];
            if (odd_values) n.split_threshold = leaf_thresholds[k];
            n.class_counts.resize(n_counts);
            counts.copy_to(n.class_counts.data(), k * n_counts, n_counts);
            if (flags & kHasCovers) {
                n.row_count = covers.rows[k];
                n.weight = covers.weights[k];
            }
        }
        if (has_rows) {
            n.indices.resize(n_rows[i]);
            rows.copy_to(n.indices.data(), row_at[i], n_rows[i]);
        }
    });
    if (flags & kHasCovers) sum_split_covers(*model.root);
    model.classes_ = std::move(classes);
    set_depth_maps(model, depth_feats, depth_imps);
    return model;
}

// Column lists of an ensemble's trees: ascending, distinct, inside the
// training matrix.
void check_subset(const IndexList& cols, std::uint64_t n_features) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
        if (cols[j] >= n_features) refuse("a tree's column list names a column beyond n_features");
        if (j > 0 && !(cols[j - 1] < cols[j]))
            refuse("a tree's column list is not ascending and distinct");
    }
}

}  // namespace

template <class Out>
void encode_tree(Out& o, const QMVModel& m, std::vector<const Node*>& order, std::uint32_t version) {
    const std::vector<std::int32_t> features = depth_features(m);
    const NodeSummary summary = preorder(m, features, order);
    if (version < 4 && m.params.max_bins != 0)
        throw std::logic_error("model state: a binned tree written in format version " + std::to_string(version));
    if (version < 6 && (summary.has_missing_seen || summary.has_split_means))
        throw std::logic_error("model state: a tree's split records written in format version " +
                               std::to_string(version));
    if (version < 7 && summary.has_covers)
        throw std::logic_error("model state: a tree's covers written in format version " + std::to_string(version));
    write_settings(o, m.params, version);
    const bool learns_missing = m.params.missing == Missing::learned;
    const bool has_importances = !order.empty() && !m.weighted_importances_.empty();
    if (has_importances && m.weighted_importances_.size() != m.n_features)
        refuse_save("the tree's weighted importances are not one per column");
    o.put(static_cast<std::uint8_t>((m.keep_training_rows ? kKeepsRows : 0) | (summary.has_rows ? kHasRows : 0) |
                                    (summary.has_odd_values ? kHasOddValues : 0) |
                                    (learns_missing ? kLearnsMissing : 0) |
                                    (has_importances ? kHasImportances : 0) |
                                    (summary.has_missing_seen ? kHasMissingSeen : 0) |
                                    (summary.has_split_means ? kHasSplitMeans : 0) |
                                    (summary.has_covers ? kHasCovers : 0)));
    o.put(m.n_features);
    put_array(o, m.classes_);
    o.put(static_cast<std::uint64_t>(features.size()));
    o.put_raw(features.data(), features.size());
    for (const auto& [depth, improvement] : m.depth_improvements_) o.put(improvement);

    o.put(static_cast<std::uint64_t>(order.size()));
    if (order.empty()) return;
    for (std::size_t at = 0; at < order.size(); at += 8) {
        std::uint8_t byte = 0;
        for (std::size_t k = 0; k < 8 && at + k < order.size(); ++k)
            if (order[at + k]->left) byte = static_cast<std::uint8_t>(byte | (1u << k));
        o.put(byte);
    }
    put_by_kind(o, order, &Node::split_threshold, &Node::value);
    if (summary.has_odd_values) put_by_kind(o, order, &Node::value, &Node::split_threshold);
    for (const Node* n : order)
        if (!n->left) o.put_raw(n->class_counts.data(), n->class_counts.size());
    if (learns_missing) put_split_bits(o, order, [](const Node& n) { return n.missing_left; });
    if (summary.has_missing_seen)
        put_split_bits(o, order, [](const Node& n) { return n.missing_seen == MissingSeen::some; });
    if (summary.has_split_means)
        for (const Node* n : order)
            if (n->left) o.put(n->mean);
    if (summary.has_covers) put_covers(o, order, summary.cover_form);
    if (has_importances) o.put_raw(m.weighted_importances_.data(), m.weighted_importances_.size());
    if (!summary.has_rows) return;
    for (const Node* n : order) o.put(static_cast<std::uint32_t>(n->indices.size()));
    for (const Node* n : order) o.put_raw(n->indices.data(), n->indices.size());
}

template void encode_tree<Sizer>(Sizer&, const QMVModel&, std::vector<const Node*>&, std::uint32_t);
template void encode_tree<Writer>(Writer&, const QMVModel&, std::vector<const Node*>&, std::uint32_t);

std::uint32_t records_version(const QMVModel& tree) {
    std::vector<const Node*> order;
    const NodeSummary summary = preorder(tree, depth_features(tree), order);
    if (summary.has_covers) return 7;
    return summary.has_missing_seen || summary.has_split_means ? 6 : 0;
}

QMVModel read_tree(Reader& in, std::uint32_t version) {
    return version == 1 ? read_tree_v1(in) : read_tree_v2(in, version);
}

std::size_t min_tree_bytes(std::uint32_t version) {
    switch (version) {
        case 1: return kMinTreeBytesV1;
        case 2: return kMinTreeBytesV2;
        case 3: return kMinTreeBytesV3;
        default: return kMinTreeBytesV4;
    }
}

QMVModel read_member_tree(Reader& in, std::uint32_t version, IndexList& subset, std::uint64_t n_features) {
    subset = in.array<std::uint32_t>("a tree's column list");
    check_subset(subset, n_features);
    QMVModel tree = read_tree(in, version);
    if (tree.root && tree.n_features != subset.size())
        refuse("a tree's column count differs from its column list");
    tree.owned_by_ensemble = true;
    return tree;
}

}  // namespace qmv::state_detail
