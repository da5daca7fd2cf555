// The router's passes over a depth's rows: routing them to their nodes and
// what the nodes' scans need of them before any feature is scanned.
#include "search/presorted/depth_router.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tree/model.h"

namespace qmv {

DepthRouter::Routing DepthRouter::route(const std::vector<Node*>& expandable, std::int32_t min_samples_split,
                                        const BoundFit& fit, const std::uint8_t* in_play, ThreadPool* pool,
                                        std::uint64_t helpers) {
    for_row_chunks(pool, helpers, fit.space, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t r = b; r < e; ++r) places[r].slot = -1;
    });
    const std::size_t k = expandable.size();
    off.assign(k, 0);
    count.assign(k, 0);
    total = 0;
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
        off[s] = total;
        if (rows.empty() || static_cast<std::int64_t>(rows.size()) < min_samples_split) continue;
        for (std::size_t b = 0; b < rows.size(); b += kChunk)
            chunks.push_back({s, b, std::min<std::size_t>(rows.size(), b + kChunk)});
        count[s] = rows.size();
        total += rows.size();
    }
    parallel_for_helped(pool, chunks.size(), helpers, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        const auto slot = static_cast<std::int32_t>(ch.node);
        for (std::size_t i = ch.begin; i < ch.end; ++i) {
            if (rows[i] >= fit.n) {
                ch.problem = Chunk::outside;
                return;
            }
            // Row lists out of order, or shared between nodes: the presorted
            // order would not be the reference's working list.
            if (i > 0 && rows[i] <= rows[i - 1]) {
                ch.problem = Chunk::unordered;
                return;
            }
            const std::uint64_t r = fit.space_row(rows[i]);
            places[r].slot = slot;
            if (in_play && !in_play[r]) ch.stale = true;
        }
    });
    for (const Chunk& ch : chunks) {
        if (ch.problem == Chunk::outside) throw std::out_of_range("a node holds a row outside the training matrix");
        if (ch.problem == Chunk::unordered) return Routing::reference;
    }
    // A row of two nodes keeps only one node's slot.
    parallel_for_helped(pool, chunks.size(), helpers, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        for (std::size_t i = ch.begin; i < ch.end; ++i)
            if (places[fit.space_row(rows[i])].slot != static_cast<std::int32_t>(ch.node)) ch.shared = true;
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
void DepthRouter::sum_nodes(const std::vector<Node*>& expandable, const BoundFit& fit, ThreadPool* pool,
                            std::uint64_t helpers) {
    const std::size_t k = expandable.size();
    struct Chunk {
        std::size_t node, begin, end;
        NodeSums sums;
    };
    std::vector<Chunk> chunks;
    for (std::size_t s = 0; s < k; ++s) {
        if (count[s] == 0) continue;
        const std::size_t n = expandable[s]->indices.size();
        for (std::size_t b = 0; b < n; b += kChunk) chunks.push_back({s, b, std::min(n, b + kChunk), {}});
    }
    const TargetPlace* targets = target_place.data();
    const double* w = fit.w.empty() ? nullptr : fit.w.data();
    parallel_for_helped(pool, chunks.size(), helpers, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        NodeSums t;
        for (std::size_t i = ch.begin; i < ch.end; ++i) {
            const std::uint64_t r = fit.space_row(rows[i]);
            const double wr = w ? w[r] : 1.0;
            t.w += wr;
            const double yr = targets[r].y;
            t.wy += wr * yr;
            t.ymax = std::max(t.ymax, std::abs(yr));
        }
        ch.sums = t;
    });
    node_sums.assign(k, NodeSums{});
    for (const Chunk& ch : chunks) {
        NodeSums& t = node_sums[ch.node];
        t.w += ch.sums.w;
        t.wy += ch.sums.wy;
        t.ymax = std::max(t.ymax, ch.sums.ymax);
    }
}

// Every searched node's targets in rank order, each row's rank in its node
// (its place's aux) and the node's Fenwick tree over them.
void DepthRouter::target_ranks(const BoundFit& fit) {
    rank_y.resize(total);
    rank_w.resize(total);
    cursor = off;
    for (std::uint32_t r : fit.target_order) {
        Place& pl = places[r];
        if (pl.slot < 0) continue;
        const std::uint64_t pos = cursor[pl.slot]++;
        pl.aux = static_cast<std::uint32_t>(pos - off[pl.slot]);
        rank_y[pos] = target_place[r].y;
        rank_w[pos] = fit.w.empty() ? 1.0 : fit.w[r];
    }
    full_off.assign(off.size(), 0);
    std::uint64_t cells = 0;
    for (std::size_t s = 0; s < off.size(); ++s) {
        full_off[s] = cells;
        cells += static_cast<std::uint64_t>(fenwick_cells(static_cast<std::int64_t>(count[s])));
    }
    full.resize(cells);
    for (std::size_t s = 0; s < off.size(); ++s)
        fenwick_build(rank_y.data() + off[s], rank_w.data() + off[s],
                      static_cast<std::int64_t>(count[s]), full.data() + full_off[s]);
    distinct.assign(off.size(), 1);
    for (std::size_t s = 0; s < off.size(); ++s)
        for (std::uint64_t p = off[s] + 1; p < off[s] + count[s]; ++p)
            if (!(rank_y[p - 1] < rank_y[p])) {  // a tie, or a NaN
                distinct[s] = 0;
                break;
            }
    exact_sums.assign(off.size(), 0);
    for (std::size_t s = 0; s < off.size(); ++s)
        exact_sums[s] = fit.screen_ok && exact_mae_sums(rank_y.data() + off[s], rank_w.data() + off[s],
                                                        static_cast<std::int64_t>(count[s]));
}

}  // namespace qmv
