// Path-dependent SHAP values of rows through one level-wise tree, equal to
// Algorithm 2's (explain/tree_shap.h) in exact arithmetic, in time
// O(nodes * D * outputs) per row for paths of D distinct features instead
// of O(leaves * D^2).
//
// Algorithm 2's weights are a polynomial's: for a leaf of value v whose path
// has distinct features j with zero fraction z_j and one fraction o_j,
// feature i's value is v (o_i - z_i) times the integral over [0, 1] of
// G(s) / (s o_i + (1 - s) z_i), where G(s) = prod_j (s o_j + (1 - s) z_j):
// the Shapley weight |S|! (D - |S| - 1)! / D! of a subset is the integral
// of s^|S| (1 - s)^(D - |S| - 1). Taking i out (UNWIND) is the division by
// i's factor, and it is linear in G, so the leaves that divide by the same
// factor can be summed first and divided once: at every edge, the sum of
// v G over the leaves below it for which the edge's split is the last on
// their path of its feature. The polynomials are kept as their values at
// the points of a Gauss-Legendre rule of ceil(D / 2) points, which
// integrates them exactly.
//
// In a level-wise tree every path meets the same features in the same
// order, so what that needs is the same for every node of a depth: where
// the depth's feature was last split on above it, and which leaves below an
// edge split on its feature again (those of the nodes split at the depth of
// its next split, whose sums are taken back out of the edge's). The
// factors of each node, which do not depend on the row, are worked out once
// per tree and block of rows (LevelPlan). Nothing of the walk's order then
// depends on the row either: a batch of rows goes through the nodes
// together, each row in a lane of its own, the row's side at a split a
// choice between two factors rather than a branch, and a row costs a few
// multiply-adds per node and point, and no division.
#pragma once

#include <cstdint>
#include <vector>

#include "explain/gauss_legendre.h"
#include "explain/shap_trees.h"

namespace qmv {

// Rows a batch of the level-wise walk takes together: fewer cost as much.
inline constexpr std::uint64_t kLevelLanes = 16;

// Whether the level-wise walk takes the tree (a single leaf included).
inline bool level_wise(const ShapTree& tree) { return tree.depth_feature.size() == tree.height; }

// The bytes the level-wise walk of a batch of rows keeps for `tree`: per
// depth and row, about 3 values per point and output. Tens of kilobytes for
// the estimators' depths; a tree of hundreds of levels and as many distinct
// features on a path needs megabytes, and the caller may take Algorithm 2
// instead, which keeps one row's path.
std::uint64_t level_walk_bytes(const ShapTree& tree);

// The row-independent part of a tree's walk.
struct LevelPlan {
    const ShapTree* tree = nullptr;
    std::uint32_t points = 0;
    // Per depth: the depth above where its feature was last split on, -1 for
    // none; and whether the edges into the depth's nodes take sums back out
    // (a split of their feature further down).
    std::vector<std::int32_t> previous;
    std::vector<std::uint8_t> takes_back;
    // Per point of the rule: s, its weight w, 1 - s, and the weight of an
    // edge the row does not take, -w / (1 - s).
    std::vector<double> s, weights, one_minus_s, cold_weight;
    // Per node (the root's unused): the zero fraction of the node's feature
    // element, the product of the shares of all splits on the path to the
    // node of the feature its parent splits on; then 3 * points values: the
    // factors a path polynomial is multiplied by on entering the node, on
    // the side the row takes and on the other, while the row has passed the
    // feature's splits above (o = 1), and the edge's weights per point on
    // the side the row takes.
    std::vector<double> zero;
    std::vector<double> factors;
};

// Refuses a tree that level_wise rejects (std::invalid_argument).
void make_level_plan(const ShapTree& tree, LevelPlan& plan);

// What the walk of a batch of rows keeps per depth; reused from batch to batch.
struct LevelScratch {
    std::vector<std::int32_t> node;
    std::vector<std::uint8_t> side;
    std::vector<double> lanes;
};

// Adds the contributions of rows [0, n) through plan.tree to phi, as
// tree_shap_row does for each: row r's values are at rows + r * row_stride,
// its matrix at phi + r * phi_stride, `stride` outputs per feature.
void level_shap_rows(const LevelPlan& plan, const double* rows, std::uint64_t n, std::uint64_t row_stride,
                     double* phi, std::uint64_t phi_stride, std::uint64_t stride, LevelScratch& scratch);

}  // namespace qmv
