// Columns drawn per depth: with max_features_per = depth, every depth of a
// forest tree draws its own column subset instead of the tree drawing one
// for all its depths, as a node-wise draw would but keeping the one feature
// per depth of the level-wise tree.
#pragma once

#include <cstdint>
#include <functional>

#include "data/views.h"
#include "forest/max_features.h"

namespace qmv {

// Engine stream of tree `tree`'s per-depth draws: a stream of the tree's own
// seed (stream tree + 1 of random_state), which the tree's row and column
// draws never use, so the rows a tree is grown on are the same in both modes.
inline constexpr std::uint64_t kDepthColumnsStream = 0x6465707468;  // "depth"

// The draws of tree `tree` over d columns: each call gives max_features of
// the columns it is handed (ascending; null: all d), ascending, the k-th
// call those of the k-th depth searched. max_features is resolved over the
// columns handed, so that a depth the interaction constraints hold to some
// columns draws the same share of them (as scikit-learn's
// HistGradientBoosting subsamples only the allowed features); with all d
// the draw is max_features.resolve(d) of them. The same for any thread
// count, as each tree draws from its own engine in depth order.
std::function<IndexList(const IndexList* allowed)> depth_column_draws(std::uint64_t random_state, std::uint64_t tree,
                                                                      std::uint32_t d, MaxFeaturesSpec max_features);

}  // namespace qmv
