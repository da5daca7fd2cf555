// A depth's nodes: the rows routed to them, what their scans need of them
// (sums, class numbers, target ranks), the kept partitions following the
// last split, and the side every row takes at the depth's split.
#include "search/presorted/presorted_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "parallel/balanced_groups.h"

namespace qmv {

void PresortedSearch::target_ranks() {
    rank_y_.resize(total_);
    rank_w_.resize(total_);
    cursor_ = off_;
    for (std::uint32_t r : target_order_) {
        Place& pl = places_[r];
        if (pl.slot < 0) continue;
        const std::uint64_t pos = cursor_[pl.slot]++;
        pl.aux = static_cast<std::uint32_t>(pos - off_[pl.slot]);
        rank_y_[pos] = target_place_[r].y;
        rank_w_[pos] = w_.empty() ? 1.0 : w_[r];
    }
    full_off_.assign(off_.size(), 0);
    std::uint64_t cells = 0;
    for (std::size_t s = 0; s < off_.size(); ++s) {
        full_off_[s] = cells;
        cells += static_cast<std::uint64_t>(fenwick_cells(static_cast<std::int64_t>(count_[s])));
    }
    full_.resize(cells);
    for (std::size_t s = 0; s < off_.size(); ++s)
        fenwick_build(rank_y_.data() + off_[s], rank_w_.data() + off_[s],
                      static_cast<std::int64_t>(count_[s]), full_.data() + full_off_[s]);
    distinct_.assign(off_.size(), 1);
    for (std::size_t s = 0; s < off_.size(); ++s)
        for (std::uint64_t p = off_[s] + 1; p < off_[s] + count_[s]; ++p)
            if (!(rank_y_[p - 1] < rank_y_[p])) {  // a tie, or a NaN
                distinct_[s] = 0;
                break;
            }
    exact_sums_.assign(off_.size(), 0);
    for (std::size_t s = 0; s < off_.size(); ++s)
        exact_sums_[s] = screen_ok_ && exact_mae_sums(rank_y_.data() + off_[s], rank_w_.data() + off_[s],
                                                      static_cast<std::int64_t>(count_[s]));
}

PresortedSearch::Routing PresortedSearch::route(const std::vector<Node*>& expandable,
                                                std::int32_t min_samples_split) {
    for_row_chunks(space_, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t r = b; r < e; ++r) places_[r].slot = -1;
    });
    const std::size_t k = expandable.size();
    off_.assign(k, 0);
    count_.assign(k, 0);
    total_ = 0;
    // The searched nodes' rows in chunks, each chunk's first problem noted:
    // a row outside the matrix, or rows out of order.
    struct Chunk {
        std::size_t node, begin, end;
        enum Problem : std::uint8_t {
            none,
            outside,
            unordered
        } problem = none;
        bool stale = false, shared = false;
    };
    std::vector<Chunk> chunks;
    for (std::size_t s = 0; s < k; ++s) {
        const IndexList& rows = expandable[s]->indices;
        off_[s] = total_;
        if (rows.empty() || static_cast<std::int64_t>(rows.size()) < min_samples_split) continue;
        for (std::size_t b = 0; b < rows.size(); b += kChunk)
            chunks.push_back({s, b, std::min<std::size_t>(rows.size(), b + kChunk)});
        count_[s] = rows.size();
        total_ += rows.size();
    }
    parallel_for_helped(pool_, chunks.size(), active_helpers_, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        const auto slot = static_cast<std::int32_t>(ch.node);
        for (std::size_t i = ch.begin; i < ch.end; ++i) {
            if (rows[i] >= n_) {
                ch.problem = Chunk::outside;
                return;
            }
            // Row lists out of order, or shared between nodes: the presorted
            // order would not be the reference's working list.
            if (i > 0 && rows[i] <= rows[i - 1]) {
                ch.problem = Chunk::unordered;
                return;
            }
            const std::uint64_t r = space_row(rows[i]);
            places_[r].slot = slot;
            if (!in_play_[r]) ch.stale = true;
        }
    });
    for (const Chunk& ch : chunks) {
        if (ch.problem == Chunk::outside) throw std::out_of_range("a node holds a row outside the training matrix");
        if (ch.problem == Chunk::unordered) return Routing::reference;
    }
    // A row of two nodes keeps only one node's slot.
    parallel_for_helped(pool_, chunks.size(), active_helpers_, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        for (std::size_t i = ch.begin; i < ch.end; ++i)
            if (places_[space_row(rows[i])].slot != static_cast<std::int32_t>(ch.node)) ch.shared = true;
    });
    bool stale = false;
    for (const Chunk& ch : chunks) {
        if (ch.shared) return Routing::reference;
        stale = stale || ch.stale;
    }
    return stale ? Routing::stale : Routing::ok;
}

// Every searched node's weight, weighted target and largest |target|, in
// chunks of its rows on the workers. Only the scans' screens read them, so
// the order of the additions does not matter.
void PresortedSearch::sum_nodes(const std::vector<Node*>& expandable) {
    const std::size_t k = expandable.size();
    struct Chunk {
        std::size_t node, begin, end;
        NodeSums sums;
    };
    std::vector<Chunk> chunks;
    for (std::size_t s = 0; s < k; ++s) {
        if (count_[s] == 0) continue;
        const std::size_t n = expandable[s]->indices.size();
        for (std::size_t b = 0; b < n; b += kChunk) chunks.push_back({s, b, std::min(n, b + kChunk), {}});
    }
    const TargetPlace* place = target_place_.data();
    const double* w = w_.empty() ? nullptr : w_.data();
    parallel_for_helped(pool_, chunks.size(), active_helpers_, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        NodeSums t;
        for (std::size_t i = ch.begin; i < ch.end; ++i) {
            const std::uint64_t r = space_row(rows[i]);
            const double wr = w ? w[r] : 1.0;
            t.w += wr;
            const double yr = place[r].y;
            t.wy += wr * yr;
            t.ymax = std::max(t.ymax, std::abs(yr));
        }
        ch.sums = t;
    });
    node_sums_.assign(k, NodeSums{});
    for (const Chunk& ch : chunks) {
        NodeSums& t = node_sums_[ch.node];
        t.w += ch.sums.w;
        t.wy += ch.sums.wy;
        t.ymax = std::max(t.ymax, ch.sums.ymax);
    }
}

// Node-local class ids: a node's classes numbered in the order its rows
// first show them. Nodes are numbered independently, on the workers.
void PresortedSearch::local_classes(const std::vector<Node*>& expandable) {
    n_local_.assign(expandable.size(), 0);
    local_count_.assign(2 * expandable.size(), 0.0);
    parallel_for_helped(pool_, expandable.size(), active_helpers_, [&](std::uint64_t s) {
        if (count_[s] == 0) return;
        Worker& wk = scratch();
        if (wk.stamp.size() < n_classes_) {
            wk.stamp.assign(n_classes_, 0);
            wk.local.assign(n_classes_, 0);
            wk.epoch = 0;
        }
        if (++wk.epoch == 0) {  // wrapped: forget every stamp
            std::fill(wk.stamp.begin(), wk.stamp.end(), 0);
            wk.epoch = 1;
        }
        std::uint32_t next = 0;
        double* count = local_count_.data() + 2 * s;
        for (std::uint32_t i : expandable[s]->indices) {
            const std::uint64_t r = space_row(i);
            const std::uint32_t c = class_of_[r];
            if (wk.stamp[c] != wk.epoch) {
                wk.stamp[c] = wk.epoch;
                wk.local[c] = next++;
            }
            const std::uint32_t local = wk.local[c];
            places_[r].aux = local;
            if (local < 2) count[local] += 1.0;
        }
        n_local_[s] = next;
    });
}

// Whether the nodes of this depth are the children of the last split, each
// holding the rows of one side of its parent; if so, the kept partitions are
// divided between them. Anything else (another tree, nodes of the caller's
// own making) keeps the partitions as they are, to be gathered afresh.
bool PresortedSearch::follow_last_split() {
    const std::uint64_t k = count_.size();
    if (split_slots_ != parts_.slots() || side_of_.size() != space_) return false;
    constexpr std::int32_t unseen = -2;
    child_slot_.assign(2 * split_slots_, unseen);
    child_count_.assign(2 * split_slots_, 0);
    const std::int32_t* __restrict side_of = side_of_.data();
    for (std::uint64_t r = 0; r < space_; ++r) {
        const std::int32_t side = side_of[r];
        const std::int32_t slot = places_[r].slot;
        if (side < 0) {
            if (slot >= 0) return false;
            continue;
        }
        std::int32_t& child = child_slot_[static_cast<std::uint64_t>(side)];
        if (child == unseen) {
            child = slot;
        } else if (child != slot) {
            return false;
        }
        ++child_count_[static_cast<std::uint64_t>(side)];
    }
    std::vector<std::uint8_t> taken(k, 0);
    for (std::size_t c = 0; c < child_slot_.size(); ++c) {
        std::int32_t& child = child_slot_[c];
        if (child == unseen) child = -1;
        if (child < 0) continue;
        const auto s = static_cast<std::uint64_t>(child);
        if (taken[s] || child_count_[c] != count_[s]) return false;
        taken[s] = 1;
    }
    for (std::uint64_t s = 0; s < k; ++s)
        if (count_[s] > 0 && !taken[s]) return false;
    parts_.split(side_.data(), child_slot_, child_count_, k, pool_, active_helpers_);
    return true;
}

// The side of every row of the nodes that split on the best feature, read
// off its column: each row's value against its node's threshold. Writing
// the rows while gathering every feature would cost more than this one pass.
// With `parts`, read off the kept partitions instead, which also note every
// row's node side for the next depth.
void PresortedSearch::sides(std::vector<std::uint8_t>& goes_left, bool parts) {
    side_.resize(space_);
    std::uint8_t* side = side_.data();
    const auto goes_left_at = [&](std::uint64_t s, double x) {
        return x <= best_.thresholds[s] || (best_.missing[s] == missing_left && x != x);
    };
    if (parts) {
        side_of_.resize(space_);
        std::int32_t* side_of = side_of_.data();
        for_row_chunks(space_, [&](std::uint64_t b, std::uint64_t e) { std::fill(side_of + b, side_of + e, -1); });
        struct Piece {
            std::uint64_t slot, begin, end;
        };
        std::vector<Piece> pieces;
        for (std::uint64_t s = 0; s < count_.size(); ++s) {
            if (!best_.found[s]) continue;
            const std::uint64_t o = parts_.offset(s);
            for (std::uint64_t b = 0; b < count_[s]; b += kChunk)
                pieces.push_back({s, o + b, o + std::min(count_[s], b + kChunk)});
        }
        const NodePartitions::Feature& pf = parts_.feature(static_cast<std::uint64_t>(best_.feature));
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
        split_slots_ = count_.size();
        split_noted_ = true;
    } else {
        const Column& col = columns_[static_cast<std::uint64_t>(best_.feature)];
        const std::uint32_t* order = col.order;
        // The rows come in value order, i.e. at random: fetch ahead. Rows
        // whose places hold their targets too have their slots read from a
        // copy of four bytes a row, which stays in cache far better.
        const auto read_sides = [&](auto slot_at) {
            for_row_chunks(m_, [&](std::uint64_t b, std::uint64_t e) {
                constexpr std::uint64_t kAhead = 16;
                for (std::uint64_t p = b; p < e; ++p) {
                    if (p + kAhead < e) {
                        __builtin_prefetch(slot_at(order[p + kAhead]));
                        __builtin_prefetch(&side[order[p + kAhead]], 1);
                    }
                    const std::uint32_t r = order[p];
                    const std::int32_t slot = *slot_at(r);
                    const auto s = static_cast<std::uint64_t>(slot);
                    if (slot >= 0 && best_.found[s]) side[r] = goes_left_at(s, col.value(p));
                }
            });
        };
        if (with_targets_) {
            std::vector<std::int32_t>& slots = scratch().slots;
            slots.resize(space_);
            for_row_chunks(space_, [&](std::uint64_t b, std::uint64_t e) {
                for (std::uint64_t r = b; r < e; ++r) slots[r] = places_[r].slot;
            });
            const std::int32_t* slot_of = slots.data();
            read_sides([slot_of](std::uint32_t r) { return slot_of + r; });
        } else {
            const Place* place = place_.data();
            read_sides([place](std::uint32_t r) { return &place[r].slot; });
        }
    }
    goes_left.resize(n_);
    for_row_chunks(n_, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) goes_left[i] = side[space_row(i)];
    });
}

}  // namespace qmv
