// One tree in a payload: written in the version of its blob (3 to 7), read
// in every version this build knows. A tree stands alone (kind 1) or inside
// an ensemble, after its column list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "state/byte_io.h"
#include "tree/model.h"

namespace qmv::state_detail {

// Writes the tree in format `version` (3 to 7, the blob's: at least 4 when
// any of its settings has a max_bins other than 0, 6 when it has split
// records, 7 when it has covers); `order` is scratch space for its
// nodes, kept by callers that write many trees. Refuses (refuse_save) a tree
// whose nodes disagree with what the format derives from the shape, since it
// would not load back as it is.
template <class Out>
void encode_tree(Out& out, const QMVModel& tree, std::vector<const Node*>& order, std::uint32_t version);
extern template void encode_tree<Sizer>(Sizer&, const QMVModel&, std::vector<const Node*>&, std::uint32_t);
extern template void encode_tree<Writer>(Writer&, const QMVModel&, std::vector<const Node*>&, std::uint32_t);

// The oldest version that holds what the tree's nodes recorded in
// training: 7 when they know their covers (Node::weight, Node::row_count),
// 6 when its split nodes know whether their rows had missing values or hold
// their means, else 0. Refuses, as saving does, a tree that would not load
// back as it is.
std::uint32_t records_version(const QMVModel& tree);

// Reads and checks a tree of the given format version (1 to 7). A tree of
// version 1 always holds its row lists and keeps them in its next fit.
QMVModel read_tree(Reader& in, std::uint32_t version);
QMVModel read_tree_v1(Reader& in);

// Fewest bytes a tree of that version takes, for checking tree counts.
std::size_t min_tree_bytes(std::uint32_t version);

// A tree of an ensemble: its column list (ascending, distinct, below
// n_features), then the tree, which must have been grown on exactly that many
// columns. The tree is marked as the ensemble's own.
QMVModel read_member_tree(Reader& in, std::uint32_t version, IndexList& subset, std::uint64_t n_features);

}  // namespace qmv::state_detail
