// Exact path-dependent SHAP values of one row through one tree: Algorithm 2
// of Lundberg, Erion and Lee, "Consistent individualized feature attribution
// for tree ensembles". A walk of every path from the root keeps the path's
// distinct features with the share of the training weight each lets through
// (zero fraction) and whether the row passes it (one fraction), and the
// Shapley weights of the path's subsets (EXTEND); at a leaf, every feature's
// weight is found by taking it back out (UNWIND). A feature split on again
// further down is taken out and put back with both splits' shares. Time per
// row: O(leaves * D^2) for paths of D distinct features.
//
// A child that neither training weight nor the row reaches (zero fraction 0
// on a side the row does not take) adds nothing to any value, and is skipped.
#pragma once

#include <cstdint>
#include <vector>

#include "explain/shap_trees.h"

namespace qmv {

// What the walk of one row keeps per path element; reused from row to row.
struct TreeShapScratch {
    struct Element {
        std::int32_t feature;
        double zero_fraction, one_fraction, weight;
    };
    struct Frame {
        std::int32_t node, hot, cold;
        std::uint32_t unique_depth;
        std::uint64_t path;  // where the node's path begins in `elements`
        double incoming_zero, incoming_one, hot_zero, cold_zero;
        std::uint8_t children_done;
    };
    std::vector<Element> elements;
    std::vector<Frame> frames;
};

// Adds the row's contributions through `tree` to phi, a matrix of `stride`
// outputs per feature: feature f's value for output tree.output + k is at
// phi[f * stride + tree.output + k]. `x` holds the row's value of every
// column the tree reads.
void tree_shap_row(const ShapTree& tree, const double* x, double* phi, std::uint64_t stride,
                   TreeShapScratch& scratch);

}  // namespace qmv
