// Reading a tree payload of format version 1, which stores every field of
// every node (row lists included) in per-node columns.
#include <algorithm>
#include <string>

#include "state/settings_fields.h"
#include "state/tree_codec.h"
#include "state/tree_parts.h"

namespace qmv::state_detail {
namespace {

constexpr std::uint8_t kFlagInternal = 1;  // the node has both children
constexpr std::uint8_t kFlagHasSplit = 2;
constexpr std::uint8_t kFlagTerminal = 4;
constexpr std::uint8_t kKnownFlags = kFlagInternal | kFlagHasSplit | kFlagTerminal;

// Per-node bytes of the node table: flags, feature, threshold, value and the
// two list lengths.
constexpr std::size_t kNodeRecordBytes = 1 + 4 + 8 + 8 + 4 + 4;

}  // namespace

// Reads the blob's columns strictly in stored order, so moving a read shifts everything after it.
// The nodes are built once all checks have passed. Node::weight and Node::row_count have no column
// here and stay as Node's construction leaves them.
QMVModel read_tree_v1(Reader& r) {
    // Settings and fitted attributes.
    const TreeParams params = read_settings<TreeParams>(r, 1);
    const auto n_features = r.get<std::uint64_t>("n_features");
    check_column_count(n_features);
    std::vector<double> classes = r.array<double>("the tree's classes");
    check_classes(classes, params.task, "a tree");
    const bool classification = params.task == Task::classification;

    // Depth maps: depths 0, 1, ... without gaps, one feature each.
    const std::uint64_t n_depths = r.count(4 + 4 + 8, "the tree's depth count");
    const auto depth_keys = r.raw<std::int32_t>(n_depths, "the depth keys");
    const auto depth_feats = r.raw<std::int32_t>(n_depths, "the depth features");
    const auto depth_imps = r.raw<double>(n_depths, "the depth improvements");
    // A negative max_depth counts as 0, which allows a lone root leaf and no split depths. With
    // max_depth 3, splits may sit at depths 0, 1 and 2 and leaves as deep as 3, hence at most
    // three recorded depths.
    const std::int64_t depth_limit = std::max(params.max_depth, 0);
    if (static_cast<std::int64_t>(n_depths) > depth_limit)
        refuse("a tree records more split depths than its max_depth allows");
    for (std::size_t i = 0; i < n_depths; ++i) {
        // Each key has to equal its position, because the node checks below index depth_feats
        // directly by a node's depth.
        if (depth_keys[i] != static_cast<std::int32_t>(i))
            refuse("a tree's split depths are not 0, 1, 2, ...");
        const std::int32_t f = depth_feats[i];
        if (f < 0 || static_cast<std::uint64_t>(f) >= n_features)
            refuse("a tree's depth feature is outside its columns");
    }

    const std::uint64_t n_nodes = r.count(kNodeRecordBytes, "the node count");
    // Node numbers are 32-bit and the largest value, kNone, marks a leaf's absent child, so the
    // count must stay below it for the casts below to lose nothing.
    if (n_nodes > kMax32 - 1) refuse("a tree has too many nodes");

    QMVModel model(params);
    model.n_features = n_features;
    // An unfitted tree ends here, before the node columns. The return also keeps an empty shape
    // away from build_nodes, which takes its first node as the root.
    if (n_nodes == 0) {
        if (!classes.empty() || n_depths != 0 || n_features != 0)
            refuse("an unfitted tree carries fitted attributes");
        return model;
    }

    // The node table.
    const auto flags = r.raw<std::uint8_t>(n_nodes, "the node flags");
    const auto features = r.raw<std::int32_t>(n_nodes, "the node features");
    const auto thresholds = r.raw<double>(n_nodes, "the node thresholds");
    const auto values = r.raw<double>(n_nodes, "the node values");
    const auto n_rows = r.raw<std::uint32_t>(n_nodes, "the row list lengths");
    const auto n_counts = r.raw<std::uint32_t>(n_nodes, "the class count lengths");

    // Shape, then every node against it.
    const Shape shape = link_preorder(
        static_cast<std::uint32_t>(n_nodes), [&](std::uint32_t i) { return (flags[i] & kFlagInternal) != 0; },
        depth_limit);
    // The 64-bit totals cannot wrap: both the node count and each length are below 2^32.
    std::uint64_t total_rows = 0, total_counts = 0;
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        const std::uint8_t f = flags[i];
        if (f & ~kKnownFlags) refuse("a node has unknown flags");
        const bool internal = (f & kFlagInternal) != 0;
        // Has-split must equal internal and terminal must be its opposite, so just two flag bytes
        // pass: 3 (1 + 2) for a split and 4 for a leaf.
        if (((f & kFlagHasSplit) != 0) != internal || ((f & kFlagTerminal) != 0) == internal)
            refuse("a node's split and leaf flags disagree with its children");
        const std::int32_t feature = features[i];
        if (internal) {
            // All splits of one depth share that depth's feature. The bounds test has to come
            // first, since it guards the index into depth_feats.
            if (static_cast<std::uint64_t>(shape.depth[i]) >= n_depths ||
                feature != depth_feats[static_cast<std::size_t>(shape.depth[i])])
                refuse("an internal node's feature is not its depth's feature");
            if (n_counts[i] != 0) refuse("an internal node has class counts");
        } else {
            if (feature != -1) refuse("a leaf has a split feature");
            const std::uint64_t expected = classification ? classes.size() : 0;
            if (n_counts[i] != expected) refuse("a leaf's class counts do not match the classes");
        }
        total_rows += n_rows[i];
        total_counts += n_counts[i];
    }
    // One recorded depth beyond the deepest split is accepted. With height 2 the splits lie at
    // depths 0 and 1, so the check above demands at least two records and this one allows three.
    if (static_cast<std::int64_t>(n_depths) > static_cast<std::int64_t>(shape.height) + 1)
        refuse("a tree records split depths below its deepest node");

    // Dividing the remaining bytes avoids multiplying an unchecked total, which could wrap and
    // slip under the limit.
    if (total_rows > r.remaining() / 4) refuse("the row lists exceed the blob");
    const auto rows = r.raw<std::uint32_t>(total_rows, "the row lists");
    if (total_counts > r.remaining() / 8) refuse("the class counts exceed the blob");
    const auto counts = r.raw<double>(total_counts, "the class counts");
    const std::vector<std::uint64_t> row_at = check_rows(shape, n_rows, rows);

    // Everything is checked: build the nodes.
    std::uint64_t count_at = 0;
    // The running count_at works because build_nodes calls this once per node in preorder, the
    // order of the stored counts. For a root with two leaves and three classes, the root takes
    // nothing and the leaves start at 0 and 3.
    model.root = build_nodes(shape, [&](std::uint32_t i, Node& n) {
        n.split_feature = features[i];
        n.split_threshold = thresholds[i];
        n.value = values[i];
        n.indices.resize(n_rows[i]);
        rows.copy_to(n.indices.data(), row_at[i], n_rows[i]);
        n.class_counts.resize(n_counts[i]);
        counts.copy_to(n.class_counts.data(), count_at, n_counts[i]);
        count_at += n_counts[i];
    });
    model.classes_ = std::move(classes);
    set_depth_maps(model, depth_feats, depth_imps);
    return model;
}

}  // namespace qmv::state_detail
