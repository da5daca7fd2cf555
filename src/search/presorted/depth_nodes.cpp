// What the presorted search adds to the router of a depth's rows (see
// depth_router.h): class numbers by node, the kept partitions following the
// last split, and the side every row takes at the depth's split.
#include "search/presorted/presorted_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "parallel/balanced_groups.h"

namespace qmv {

// Node-local class ids: a node's classes numbered in the order its rows
// first show them. Nodes are numbered independently, on the workers.
void PresortedSearch::local_classes(const std::vector<Node*>& expandable) {
    router_.n_local.assign(expandable.size(), 0);
    router_.local_count.assign(2 * expandable.size(), 0.0);
    router_.positive_local.assign(expandable.size(), std::numeric_limits<std::uint32_t>::max());
    parallel_for_helped(pool_, expandable.size(), active_helpers_, [&](std::uint64_t s) {
        if (router_.count[s] == 0) return;
        Worker& wk = scratch();
        if (wk.stamp.size() < fit_.n_classes) {
            wk.stamp.assign(fit_.n_classes, 0);
            wk.local.assign(fit_.n_classes, 0);
            wk.epoch = 0;
        }
        if (++wk.epoch == 0) {  // wrapped: forget every stamp
            std::fill(wk.stamp.begin(), wk.stamp.end(), 0);
            wk.epoch = 1;
        }
        std::uint32_t next = 0;
        double* count = router_.local_count.data() + 2 * s;
        for (std::uint32_t i : expandable[s]->indices) {
            const std::uint64_t r = space_row(i);
            const std::uint32_t c = fit_.class_of[r];
            if (wk.stamp[c] != wk.epoch) {
                wk.stamp[c] = wk.epoch;
                wk.local[c] = next++;
            }
            const std::uint32_t local = wk.local[c];
            router_.places[r].aux = local;
            if (local < 2) count[local] += 1.0;
        }
        router_.n_local[s] = next;
        // Class id 1 is classes_[1] when the ids number the model's classes.
        if (fit_.n_classes > 1 && wk.stamp[1] == wk.epoch) router_.positive_local[s] = wk.local[1];
    });
}

// Whether the nodes of this depth are the children of the last split, each
// holding the rows of one side of its parent; if so, the kept partitions are
// divided between them. Anything else (another tree, nodes of the caller's
// own making) keeps the partitions as they are, to be gathered afresh.
bool PresortedSearch::follow_last_split() {
    const std::uint64_t k = router_.count.size();
    if (router_.split_slots != router_.parts.slots() || router_.side_of.size() != fit_.space) return false;
    constexpr std::int32_t unseen = -2;
    router_.child_slot.assign(2 * router_.split_slots, unseen);
    router_.child_count.assign(2 * router_.split_slots, 0);
    const std::int32_t* __restrict side_of = router_.side_of.data();
    for (std::uint64_t r = 0; r < fit_.space; ++r) {
        const std::int32_t side = side_of[r];
        const std::int32_t slot = router_.places[r].slot;
        if (side < 0) {
            if (slot >= 0) return false;
            continue;
        }
        std::int32_t& child = router_.child_slot[static_cast<std::uint64_t>(side)];
        if (child == unseen) {
            child = slot;
        } else if (child != slot) {
            return false;
        }
        ++router_.child_count[static_cast<std::uint64_t>(side)];
    }
    std::vector<std::uint8_t> taken(k, 0);
    for (std::size_t c = 0; c < router_.child_slot.size(); ++c) {
        std::int32_t& child = router_.child_slot[c];
        if (child == unseen) child = -1;
        if (child < 0) continue;
        const auto s = static_cast<std::uint64_t>(child);
        if (taken[s] || router_.child_count[c] != router_.count[s]) return false;
        taken[s] = 1;
    }
    for (std::uint64_t s = 0; s < k; ++s)
        if (router_.count[s] > 0 && !taken[s]) return false;
    router_.parts.split(router_.side.data(), router_.child_slot, router_.child_count, k, pool_, active_helpers_);
    return true;
}

// The side of every row of the nodes that split on the best feature, read
// off its column: each row's value against its node's threshold. Writing
// the rows while gathering every feature would cost more than this one pass.
// With `parts`, read off the kept partitions instead, which also note every
// row's node side for the next depth.
void PresortedSearch::sides(std::vector<std::uint8_t>& goes_left, bool parts) {
    router_.side.resize(fit_.space);
    std::uint8_t* side = router_.side.data();
    const auto goes_left_at = [&](std::uint64_t s, double x) { return best_.goes_left(s, x); };
    if (parts) {
        router_.side_of.resize(fit_.space);
        std::int32_t* side_of = router_.side_of.data();
        for_row_chunks(fit_.space, [&](std::uint64_t b, std::uint64_t e) { std::fill(side_of + b, side_of + e, -1); });
        struct Piece {
            std::uint64_t slot, begin, end;
        };
        std::vector<Piece> pieces;
        for (std::uint64_t s = 0; s < router_.count.size(); ++s) {
            if (!best_.splits(s)) continue;
            const std::uint64_t o = router_.parts.offset(s);
            for (std::uint64_t b = 0; b < router_.count[s]; b += kChunk)
                pieces.push_back({s, o + b, o + std::min(router_.count[s], b + kChunk)});
        }
        const NodePartitions::Feature& pf = router_.parts.feature(static_cast<std::uint64_t>(best_.feature()));
        const double* values = pf.values();
        const std::uint32_t* rows = pf.rows();
        parallel_for_helped(pool_, pieces.size(), active_helpers_, [&](std::uint64_t i) {
            const Piece& pc = pieces[i];
            const auto right_of = static_cast<std::int32_t>(2 * pc.slot + 1);
            for (std::uint64_t p = pc.begin; p < pc.end; ++p) {
                const std::uint32_t r = rows[p];
                const bool left = goes_left_at(pc.slot, values[p]);
                side[r] = left;
                side_of[r] = right_of - left;
            }
        });
        router_.split_slots = router_.count.size();
        router_.split_noted = true;
    } else {
        const Column& col = store_.columns[static_cast<std::uint64_t>(best_.feature())];
        const std::uint32_t* order = col.order;
        // The rows come in value order, i.e. at random: fetch ahead. Rows
        // whose places hold their targets too have their slots read from a
        // copy of four bytes a row, which stays in cache far better.
        const auto read_sides = [&](auto slot_at) {
            for_row_chunks(store_.m, [&](std::uint64_t b, std::uint64_t e) {
                constexpr std::uint64_t kAhead = 16;
                for (std::uint64_t p = b; p < e; ++p) {
                    if (p + kAhead < e) {
                        __builtin_prefetch(slot_at(order[p + kAhead]));
                        __builtin_prefetch(&side[order[p + kAhead]], 1);
                    }
                    const std::uint32_t r = order[p];
                    const std::int32_t slot = *slot_at(r);
                    const auto s = static_cast<std::uint64_t>(slot);
                    if (slot >= 0 && best_.splits(s)) side[r] = goes_left_at(s, col.value(p));
                }
            });
        };
        if (router_.with_targets) {
            std::vector<std::int32_t>& slots = scratch().slots;
            slots.resize(fit_.space);
            for_row_chunks(fit_.space, [&](std::uint64_t b, std::uint64_t e) {
                for (std::uint64_t r = b; r < e; ++r) slots[r] = router_.places[r].slot;
            });
            const std::int32_t* slot_of = slots.data();
            read_sides([slot_of](std::uint32_t r) { return slot_of + r; });
        } else {
            const Place* place = router_.place.data();
            read_sides([place](std::uint32_t r) { return &place[r].slot; });
        }
    }
    goes_left.resize(fit_.n);
    for_row_chunks(fit_.n, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) goes_left[i] = side[space_row(i)];
    });
}

}  // namespace qmv
