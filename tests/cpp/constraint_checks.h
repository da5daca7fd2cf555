// What a tree grown under split constraints must show, read off its nodes:
// every split on a column of monotonic direction has the leaves of its left
// subtree on the side of its right subtree's that the direction says, every
// split leaves both children the least weight, and every tree's columns lie
// in one interaction group.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "tree/criteria.h"
#include "tree/model.h"

namespace qmv::test_data {

// What a leaf predicts: its value, or (two classes) the share of the second
// class as the predictions compute it from its counts.
inline double leaf_prediction(const Node& leaf, bool classes) {
    if (!classes) return leaf.value;
    return leaf.class_counts[1] / (0.0 + leaf.class_counts[0] + leaf.class_counts[1]);
}

struct LeafRange {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};

// The least and largest prediction of the leaves below `node`; checks on the
// way that every split on a column (of the tree's own columns) with a
// direction keeps its subtrees in that order. Returns how many such splits
// it met.
inline int expect_monotone(const Node& node, const std::vector<std::int8_t>& directions, bool classes,
                           LeafRange& range, const std::string& where = "") {
    if (node.is_leaf()) {
        const double p = leaf_prediction(node, classes);
        range.lo = std::min(range.lo, p);
        range.hi = std::max(range.hi, p);
        return 0;
    }
    LeafRange left, right;
    int met = expect_monotone(*node.left, directions, classes, left, where + "L") +
              expect_monotone(*node.right, directions, classes, right, where + "R");
    const auto f = static_cast<std::size_t>(node.split_feature);
    const int d = f < directions.size() ? directions[f] : 0;
    if (d > 0) {
        EXPECT_LE(left.hi, right.lo) << "at " << where << " on column " << f;
    } else if (d < 0) {
        EXPECT_GE(left.lo, right.hi) << "at " << where << " on column " << f;
    }
    met += d != 0;
    range.lo = std::min(left.lo, right.lo);
    range.hi = std::max(left.hi, right.hi);
    return met;
}

inline int expect_monotone(const QMVModel& tree, bool classes) {
    LeafRange range;
    return expect_monotone(*tree.root, tree.params.constraints.monotonic, classes, range);
}

// Every split on a column with a direction has its sides' weighted mean
// targets (classification: the share of `positive`) in the direction's
// order, up to the rounding of sums taken in another order; returns the
// splits met. The tree must keep its rows.
inline int expect_ordered_sides(const Node& node, const VectorView& y, const VectorView* w,
                                const std::vector<std::int8_t>& directions, bool classes, double positive) {
    if (node.is_leaf()) return 0;
    int met = expect_ordered_sides(*node.left, y, w, directions, classes, positive) +
              expect_ordered_sides(*node.right, y, w, directions, classes, positive);
    const auto f = static_cast<std::size_t>(node.split_feature);
    const int d = f < directions.size() ? directions[f] : 0;
    if (d == 0) return met;
    const auto mean = [&](const Node& side) {
        double weight = 0.0, target = 0.0;
        for (std::uint32_t r : side.indices) {
            const double t = classes ? (y[r] == positive ? 1.0 : 0.0) : y[r];
            weight += weight_of(w, r);
            target += weight_of(w, r) * t;
        }
        return target / weight;
    };
    const double l = mean(*node.left), r = mean(*node.right);
    const double slack = 1e-9 * (std::fabs(l) + std::fabs(r) + 1e-300);
    EXPECT_LE(d * (l - r), slack) << "a split on column " << f << " against its direction";
    return met + 1;
}

// Every split node's children keep `least` of weight (the tree must keep its
// rows); returns the splits met.
inline int expect_weight_floor(const Node& node, const VectorView* w, double least) {
    if (node.is_leaf()) return 0;
    for (const Node* child : {node.left.get(), node.right.get()}) {
        double weight = 0.0;
        for (std::uint32_t r : child->indices) weight += weight_of(w, r);
        EXPECT_GE(weight, least * (1.0 - 1e-12));
    }
    return 1 + expect_weight_floor(*node.left, w, least) + expect_weight_floor(*node.right, w, least);
}

// The tree's split columns all lie in one of the groups.
inline void expect_one_group(const QMVModel& tree, const std::vector<IndexList>& groups) {
    bool some = false;
    for (const IndexList& g : groups) {
        bool all = true;
        for (const auto& [depth, f] : tree.depth_features_)
            all = all && std::find(g.begin(), g.end(), static_cast<std::uint32_t>(f)) != g.end();
        some = some || all;
    }
    EXPECT_TRUE(some) << "a tree splits on columns of no single group";
}

}  // namespace qmv::test_data
