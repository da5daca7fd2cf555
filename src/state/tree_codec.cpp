#include "state/tree_codec.h"

#include <string>

#include "state/model_state.h"
#include "state/settings_fields.h"
#include "state/tree_parts.h"

namespace qmv::state_detail {
namespace {

constexpr std::uint8_t kFlagInternal = 1;  // the node has both children
constexpr std::uint8_t kFlagHasSplit = 2;
constexpr std::uint8_t kFlagTerminal = 4;

// Smallest possible tree payload of version 1 (settings, n_features and
// three counts).
constexpr std::size_t kMinTreeBytesV1 = 28 + 8 + 8 + 8 + 8;

// Nodes in preorder (node, left subtree, right subtree). Trees that the
// loader would refuse for their shape are refused here already.
void preorder(const Node* root, std::vector<const Node*>& order) {
    order.clear();
    if (!root) return;
    std::vector<std::pair<const Node*, std::int64_t>> stack{{root, 0}};
    while (!stack.empty()) {
        const auto [n, depth] = stack.back();
        stack.pop_back();
        order.push_back(n);
        if (!n->left != !n->right) refuse_save("a tree node has only one child");
        if (n->left && depth + 1 > kMaxStateTreeDepth)
            refuse_save("a tree is deeper than " + std::to_string(kMaxStateTreeDepth) + " levels");
        if (n->right) stack.emplace_back(n->right.get(), depth + 1);
        if (n->left) stack.emplace_back(n->left.get(), depth + 1);
    }
}

}  // namespace

template <class Out>
void encode_tree(Out& o, const QMVModel& m, std::vector<const Node*>& order) {
    write_settings(o, m.params);
    o.put(m.n_features);
    put_array(o, m.classes_);

    if (m.depth_features_.size() != m.depth_improvements_.size())
        refuse_save("the tree's two depth maps differ in size");
    o.put(static_cast<std::uint64_t>(m.depth_features_.size()));
    for (const auto& [depth, feature] : m.depth_features_) o.put(depth);
    for (const auto& [depth, feature] : m.depth_features_) o.put(feature);
    auto f = m.depth_features_.begin();
    for (const auto& [depth, improvement] : m.depth_improvements_) {
        if (f->first != depth) refuse_save("the tree's two depth maps have different depths");
        o.put(improvement);
        ++f;
    }

    preorder(m.root.get(), order);
    o.put(static_cast<std::uint64_t>(order.size()));
    if (order.empty()) return;
    for (const Node* n : order) {
        std::uint8_t flags = 0;
        if (n->left) flags |= kFlagInternal;
        if (n->has_split) flags |= kFlagHasSplit;
        if (n->is_terminal) flags |= kFlagTerminal;
        o.put(flags);
    }
    for (const Node* n : order) o.put(n->split_feature);
    for (const Node* n : order) o.put(n->split_threshold);
    for (const Node* n : order) o.put(n->value);
    for (const Node* n : order) {
        if (n->indices.size() > kMax32) refuse_save("a node's row list exceeds 32 bits");
        o.put(static_cast<std::uint32_t>(n->indices.size()));
    }
    for (const Node* n : order) {
        if (n->class_counts.size() > kMax32) refuse_save("a node's class counts exceed 32 bits");
        o.put(static_cast<std::uint32_t>(n->class_counts.size()));
    }
    for (const Node* n : order) o.put_raw(n->indices.data(), n->indices.size());
    for (const Node* n : order) o.put_raw(n->class_counts.data(), n->class_counts.size());
}

template void encode_tree<Sizer>(Sizer&, const QMVModel&, std::vector<const Node*>&);
template void encode_tree<Writer>(Writer&, const QMVModel&, std::vector<const Node*>&);

QMVModel read_tree(Reader& in, std::uint32_t version) {
    (void)version;
    return read_tree_v1(in);
}

std::size_t min_tree_bytes(std::uint32_t version) {
    (void)version;
    return kMinTreeBytesV1;
}

namespace {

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
