// One feature's pass over every node of a depth: the column walked in
// presorted order, its entries gathered by node or handed to the nodes'
// streamed scans, and the scans of gathered entries.
#include "search/presorted/presorted_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace qmv {

// Hands every node its entries of `feature` in sorted order (only the fields
// the criterion reads) and, with `compact`, drops the rows that left play
// from the column.
// With TwoClass (every node holds exactly two classes) the entries get their
// group number instead of their class, group 0 being the class of the node's
// first entry, and the group weights are summed on the way, each in sorted
// order from -0.0 (x + -0.0 is x, so the first addition gives the first
// weight's own bits, as the reference's assignment does).
template <bool NeedY, bool NeedW, bool NeedAux, bool TwoClass, bool WriteX>
void PresortedSearch::gather(std::uint64_t feature, Worker& wk, bool compact) {
    wk.cursor = router_.off;
    std::uint64_t* __restrict cursor = wk.cursor.data();
    double* __restrict ex = wk.ex.data();
    double* __restrict ey = wk.ey.data();
    double* __restrict ew = wk.ew.data();
    std::uint32_t* __restrict eaux = wk.eaux.data();
    const std::uint64_t* __restrict off = router_.off.data();
    std::uint32_t* __restrict first_class = wk.first_class.data();
    double* __restrict totals = wk.two_class_totals.data();
    if constexpr (TwoClass) std::fill(wk.two_class_totals.begin(), wk.two_class_totals.end(), -0.0);
    walk_column<NeedY, NeedW>(feature, compact, [&](Place pl, double x, double yr, double wr) {
        const std::uint64_t pos = cursor[pl.slot]++;
        if constexpr (WriteX) ex[pos] = x;
        if constexpr (NeedY) ey[pos] = yr;
        if constexpr (NeedW) ew[pos] = wr;
        if constexpr (TwoClass) {
            if (pos == off[pl.slot]) first_class[pl.slot] = pl.aux;
            const std::uint32_t g = pl.aux != first_class[pl.slot];
            eaux[pos] = g;
            totals[2 * static_cast<std::uint64_t>(pl.slot) + g] += NeedW ? wr : 1.0;
        } else if constexpr (NeedAux) {
            eaux[pos] = pl.aux;
        }
    });
}

// Walks `feature`'s column in presorted order and calls visit(place, value,
// target, weight) for every entry whose row is in play (target with NeedY,
// weight with NeedW, else 0.0); with `compact`, drops the rows that left
// play from the column on the way.
template <bool NeedY, bool NeedW, class Visit>
void PresortedSearch::walk_column(std::uint64_t feature, bool compact, Visit&& visit) {
    Column& col = store_.columns[feature];
    const std::uint32_t* src_order = col.order;
    const double* src_vals = col.vals;
    const std::uint32_t* src_at = col.at;
    const double* base = col.base;
    // Compaction writes the kept entries to the front of the column's own
    // buffers: in place once it has them, else into new ones.
    std::uint32_t* dst_order = nullptr;
    double* dst_vals = nullptr;
    std::uint32_t* dst_at = nullptr;
    if (compact) {
        if (col.order != col.own_order.data()) {
            col.own_order.resize(router_.total);
            col.own_vals.resize(router_.total);
        }
        dst_order = col.own_order.data();
        if (src_vals)
            dst_vals = col.own_vals.data();
        else
            dst_at = col.own_at.data();
    }
    // Local restrict-qualified pointers: the stores below cannot alias the
    // inputs, and the compiler need not reload the members after each one.
    const Place* __restrict place = router_.place.data();
    const TargetPlace* __restrict target_place = router_.target_place.data();
    const double* __restrict w = fit_.w.data();
    const std::uint64_t m = col.compacted ? col.compacted : store_.m;
    // The rows are visited in value order, i.e. at random: fetch ahead.
    constexpr std::uint64_t kAhead = 16;
    std::uint64_t kept = 0;
    for (std::uint64_t p = 0; p < m; ++p) {
        if (p + kAhead < m) {
            const std::uint32_t ahead = src_order[p + kAhead];
            if constexpr (NeedY)
                __builtin_prefetch(&target_place[ahead]);
            else
                __builtin_prefetch(&place[ahead]);
            if constexpr (NeedW) __builtin_prefetch(&w[ahead]);
        }
        const std::uint32_t r = src_order[p];
        double yr = 0.0;
        Place pl;
        if constexpr (NeedY) {
            const TargetPlace tp = target_place[r];
            yr = tp.y;
            pl = tp.p;
        } else {
            pl = place[r];
        }
        if (pl.slot < 0) continue;
        const double x = src_vals ? src_vals[p] : base[src_at[p]];
        if (compact) {
            dst_order[kept] = r;
            if (src_vals)
                dst_vals[kept] = x;
            else
                dst_at[kept] = src_at[p];
            ++kept;
        }
        visit(pl, x, yr, NeedW ? w[r] : 0.0);
    }
    if (compact) {
        col.order = dst_order;
        if (src_vals)
            col.vals = dst_vals;
        else
            col.at = dst_at;
        col.compacted = kept;
    }
}

// Scans one feature over every node of the depth (mse) in a single pass
// over its presorted column, handing each entry to its node's streamed scan
// as the column meets it: no node's entries are gathered or kept. The nodes
// the stream cannot scan (see StreamedMseScan) are gathered afterwards and
// scanned as usual.
void PresortedSearch::stream_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact) {
    const std::size_t k = router_.off.size();
    const std::int32_t msl = rules_.msl;
    wk.streams.resize(k);
    if (wk.kept.size() < k) wk.kept.resize(k);
    for (std::size_t s = 0; s < k; ++s)
        if (router_.count[s] > 0)
            wk.streams[s].start(&router_.node_sums[s], static_cast<std::int64_t>(router_.count[s]), msl, fit_.screen_ok, wk.kept[s]);
    StreamedMseScan* __restrict streams = wk.streams.data();
    // Every entry of the column to its node's scan: in the first pass to
    // all of them, in the second only to those that ask for it.
    const auto pass = [&](bool compact_now, auto second) {
        constexpr bool Second = decltype(second)::value;
        const std::uint8_t* again = wk.again.data();
        if (fit_.w.empty())
            walk_column<true, false>(f, compact_now, [&](Place pl, double x, double y, double) {
                if (!Second || again[pl.slot]) streams[pl.slot].add<Second>(x, y, 1.0);
            });
        else
            walk_column<true, true>(f, compact_now, [&](Place pl, double x, double y, double w) {
                if (!Second || again[pl.slot]) streams[pl.slot].add<Second>(x, y, w);
            });
    };
    // A depth of one node feeds one scan: a copy on the stack, whose running
    // sums the compiler keeps in registers rather than storing them back
    // after every entry.
    std::size_t only_node = k;
    for (std::size_t s = 0; s < k; ++s)
        if (router_.count[s] > 0) only_node = only_node == k ? s : k + 1;
    if (only_node < k) {
        StreamedMseScan one = streams[only_node];
        if (fit_.w.empty())
            walk_column<true, false>(f, compact, [&](Place, double x, double y, double) { one.add(x, y, 1.0); });
        else
            walk_column<true, true>(f, compact, [&](Place, double x, double y, double w) { one.add(x, y, w); });
        streams[only_node] = one;
    } else {
        pass(compact, std::false_type{});
    }
    // Trees that learn where NaN goes scan a node with NaN values twice,
    // the second time with them first: on its entries.
    const bool learn_missing = model.params.missing == Missing::learned;
    const auto on_entries = [&](std::size_t s) {
        return streams[s].needs_entries() || (learn_missing && streams[s].saw_missing());
    };
    wk.nodes.resize(k);
    wk.again.assign(k, 0);
    bool gather_some = false, again_some = false;
    const auto note = [&](NodeFound& nf, const SplitCandidate& c) {
        if (!c.found) return;
        nf.improvement = c.improvement;
        nf.threshold = c.threshold;
        nf.found = 1;
    };
    for (std::size_t s = 0; s < k; ++s) {
        NodeFound& nf = wk.nodes[s];
        nf = NodeFound{};
        if (router_.count[s] == 0) continue;
        if (on_entries(s)) {
            gather_some = true;
            continue;
        }
        note(nf, streams[s].finish());
        if (streams[s].needs_second_pass()) {
            streams[s].restart();
            wk.again[s] = 1;
            again_some = true;
        }
    }
    if (again_some) {
        pass(false, std::true_type{});
        for (std::size_t s = 0; s < k; ++s)
            if (wk.again[s]) note(wk.nodes[s], streams[s].result());
    }
    if (gather_some) {
        const FeatureEntries e = feature_entries(model, f, wk, false, false, false);
        for (std::size_t s = 0; s < k; ++s)
            if (router_.count[s] > 0 && on_entries(s)) scan_nodes(model, f, e, s, s + 1, wk, wk.nodes.data());
    }
    keep_if_best(f, wk.nodes.data());
}

// stream_feature for a depth whose nodes hold two classes each, with unit
// weights (see StreamedTwoClassScan).
template <bool Entropy>
void PresortedSearch::stream_two_class_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact,
                                               std::vector<StreamedTwoClassScan<Entropy>>& streams) {
    const std::size_t k = router_.off.size();
    const std::int32_t msl = rules_.msl;
    streams.resize(k);
    std::size_t only_node = k;  // see stream_feature
    for (std::size_t s = 0; s < k; ++s) {
        if (router_.count[s] == 0) continue;
        streams[s].start(static_cast<std::int64_t>(router_.count[s]), router_.local_count.data() + 2 * s, msl, fit_.screen_ok);
        only_node = only_node == k ? s : k + 1;
    }
    if (only_node < k) {
        StreamedTwoClassScan<Entropy> one = streams[only_node];
        walk_column<false, false>(f, compact, [&](Place pl, double x, double, double) { one.add(x, pl.aux); });
        streams[only_node] = one;
    } else {
        StreamedTwoClassScan<Entropy>* __restrict st = streams.data();
        walk_column<false, false>(f, compact,
                                  [&](Place pl, double x, double, double) { st[pl.slot].add(x, pl.aux); });
    }
    const bool learn_missing = model.params.missing == Missing::learned;
    wk.nodes.resize(k);
    bool gather_some = false;
    for (std::size_t s = 0; s < k; ++s) {
        NodeFound& nf = wk.nodes[s];
        nf = NodeFound{};
        if (router_.count[s] == 0) continue;
        if (learn_missing && streams[s].saw_missing()) {
            gather_some = true;
            continue;
        }
        const SplitCandidate c = streams[s].result();
        if (!c.found) continue;
        nf.improvement = c.improvement;
        nf.threshold = c.threshold;
        nf.found = 1;
    }
    if (gather_some) {
        const FeatureEntries e = feature_entries(model, f, wk, false, false, false);
        for (std::size_t s = 0; s < k; ++s)
            if (router_.count[s] > 0 && learn_missing && streams[s].saw_missing())
                scan_nodes(model, f, e, s, s + 1, wk, wk.nodes.data());
    }
    keep_if_best(f, wk.nodes.data());
}

// Gathers one feature's entries for the scans of the depth's nodes: read
// from the kept partitions with `parts`, which `gather_parts` fills first.
FeatureEntries PresortedSearch::feature_entries(const QMVModel& model, std::uint64_t f,
                                                Worker& wk, bool compact, bool parts,
                                                bool gather_parts) {
    const TreeParams& p = model.params;
    const bool class_based = p.criterion == Criterion::gini || p.criterion == Criterion::entropy;
    const bool mae = !class_based && p.criterion != Criterion::mse;
    const bool weighted = !fit_.w.empty();
    const std::size_t k = router_.off.size();
    FeatureEntries e;
    e.parts = parts;
    if (parts) {
        if (gather_parts) gather_into_parts(f, wk);
        const NodePartitions::Feature& pf = router_.parts.feature(f);
        e.xs = pf.values();
        e.ys = pf.y.data();
        if (weighted) e.ws = pf.w.data();
        return e;
    }
    // A single node holding every row of the column: its entries' values and
    // rows are the column's own, in order, and need no copy.
    const bool direct = whole_column() && store_.columns[f].vals;
    if (!direct) wk.ex.resize(router_.total);
    if (!class_based) wk.ey.resize(router_.total);
    if (weighted) wk.ew.resize(router_.total);
    if (class_based || mae) wk.eaux.resize(router_.total);
    wk.first_class.resize(k);
    wk.two_class_totals.resize(2 * k);
    if (direct)
        gather_for<false>(f, wk, compact, p.criterion);
    else
        gather_for<true>(f, wk, compact, p.criterion);
    e.xs = direct ? store_.columns[f].vals : wk.ex.data();
    if (!class_based) e.ys = wk.ey.data();
    if (weighted) e.ws = wk.ew.data();
    if (class_based || mae) e.auxs = wk.eaux.data();
    return e;
}

// The boundaries node s may split at on feature f, of its entries v in the
// order they are scanned (see split_limits.h).
SplitLimits PresortedSearch::node_limits(const QMVModel& model, std::uint64_t f, std::uint64_t s,
                                         const NodeEntries& v, Worker& wk) const {
    SplitLimits limits = count_limits(v.n, rules_.msl);
    narrow_to_weight(limits, v.w, v.n, rules_.weight_floor);
    const std::int8_t direction = rules_.monotone ? monotone_direction(model, f) : 0;
    if (direction == 0 || limits.empty()) return limits;
    const double* t = v.y;
    if (!t) {
        // Class criteria: 1 for the entries of classes_[1]. Entries gathered
        // for two classes hold their group (0: the node's first entry's class).
        const auto n = static_cast<std::size_t>(v.n);
        const std::uint32_t positive = router_.positive_local[s];
        const std::uint32_t first = wk.first_class[s];
        wk.monotone_t.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t local = router_.two_class ? (v.aux[j] == 0 ? first : 1 - first) : v.aux[j];
            wk.monotone_t[j] = local == positive ? 1.0 : 0.0;
        }
        t = wk.monotone_t.data();
    }
    monotone_boundaries(v.w, t, v.n, direction, wk.allowed);
    limits.allowed = wk.allowed.data();
    return limits;
}

// Scans nodes s0 .. s1-1 of the depth on feature f's entries and writes
// what each node found to out[s].
void PresortedSearch::scan_nodes(const QMVModel& model, std::uint64_t f, const FeatureEntries& e, std::uint64_t s0,
                                 std::uint64_t s1, Worker& wk, NodeFound* out) {
    const TreeParams& p = model.params;
    const bool class_based = p.criterion == Criterion::gini || p.criterion == Criterion::entropy;
    const bool mae = !class_based && p.criterion != Criterion::mse;
    const bool learn_missing = p.missing == Missing::learned;
    for (std::uint64_t s = s0; s < s1; ++s) {
        NodeFound& nf = out[s];
        nf = NodeFound{};
        if (router_.count[s] == 0) continue;
        const std::uint64_t o = e.parts ? router_.parts.offset(s) : router_.off[s];
        const NodeEntries v{e.xs + o, e.ys ? e.ys + o : nullptr, e.ws ? e.ws + o : fit_.unit,
                            e.auxs ? e.auxs + o : nullptr, static_cast<std::int64_t>(router_.count[s]),
                            e.ws == nullptr};
        const auto scan = [&](const NodeEntries& entries, const double* totals) {
            const SplitLimits limits = node_limits(model, f, s, entries, wk);
            if (class_based)
                return p.criterion == Criterion::entropy
                           ? scan_class<true>(entries, router_.n_local[s], totals, limits, fit_.screen_ok, wk.scratch)
                           : scan_class<false>(entries, router_.n_local[s], totals, limits, fit_.screen_ok, wk.scratch);
            if (!mae)
                return scan_mse(entries, router_.node_sums.empty() ? nullptr : &router_.node_sums[s], limits,
                                fit_.screen_ok, wk.scratch);
            const NodeRanks ranks{router_.rank_y.data() + o, router_.rank_w.data() + o, router_.full.data() + router_.full_off[s],
                                  router_.distinct[s] != 0, router_.exact_sums[s] != 0};
            return scan_mae(entries, ranks, limits, fit_.screen_ok, wk.scratch);
        };
        SplitCandidate c = scan(v, router_.two_class ? wk.two_class_totals.data() + 2 * s : nullptr);
        if (learn_missing) {
            const std::int64_t n = v.n;
            std::int64_t finite = n;
            while (finite > 0 && std::isnan(v.x[finite - 1])) --finite;
            if (finite < n) nf.missing = MissingSide::right;
            if (finite > 0 && finite < n) {
                // The same entries with the NaN block first; the gather's group
                // totals are in the other order, so the scan sums its own.
                const NodeEntries moved = missing_first_entries(v, finite, wk);
                const SplitCandidate c_left = scan(moved, nullptr);
                if (c_left.found && (!c.found || c_left.improvement > c.improvement)) {
                    c = c_left;
                    nf.missing = MissingSide::left;
                }
            }
        }
        if (!c.found) continue;
        nf.improvement = c.improvement;
        nf.threshold = c.threshold;
        nf.found = 1;
    }
}

// Gathers and scans one feature over every node of the depth and keeps it
// when it beats the features scanned before (see keep_if_best).
void PresortedSearch::scan_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact, bool parts,
                                   bool gather_parts) {
    const FeatureEntries e = feature_entries(model, f, wk, compact, parts, gather_parts);
    wk.nodes.resize(router_.off.size());
    scan_nodes(model, f, e, 0, router_.off.size(), wk, wk.nodes.data());
    keep_if_best(f, wk.nodes.data());
}

template <bool WriteX>
void PresortedSearch::gather_for(std::uint64_t f, Worker& wk, bool compact, Criterion criterion) {
    const bool class_based = criterion == Criterion::gini || criterion == Criterion::entropy;
    const bool mae = !class_based && criterion != Criterion::mse;
    const bool weighted = !fit_.w.empty();
    if (class_based && router_.two_class)
        weighted ? gather<false, true, true, true, WriteX>(f, wk, compact)
                 : gather<false, false, true, true, WriteX>(f, wk, compact);
    else if (class_based)
        weighted ? gather<false, true, true, false, WriteX>(f, wk, compact)
                 : gather<false, false, true, false, WriteX>(f, wk, compact);
    else if (!mae)
        weighted ? gather<true, true, false, false, WriteX>(f, wk, compact)
                 : gather<true, false, false, false, WriteX>(f, wk, compact);
    else
        weighted ? gather<true, true, true, false, WriteX>(f, wk, compact)
                 : gather<true, false, true, false, WriteX>(f, wk, compact);
}

// The entries of every node of the depth into the kept partitions, as
// gather<true, ...> hands them over, with their rows.
void PresortedSearch::gather_into_parts(std::uint64_t feature, Worker& wk) {
    const Column& col = store_.columns[feature];
    const std::uint32_t* __restrict order = col.order;
    const double* __restrict w = fit_.w.empty() ? nullptr : fit_.w.data();
    NodePartitions::Feature& pf = router_.parts.feature(feature);
    double* __restrict px = pf.x.data();
    double* __restrict py = pf.y.data();
    double* __restrict pw = w ? pf.w.data() : nullptr;
    std::uint32_t* __restrict prow = pf.row.data();
    const TargetPlace* __restrict target_place = router_.target_place.data();
    wk.cursor = router_.off;
    std::uint64_t* __restrict cursor = wk.cursor.data();
    const std::uint64_t m = store_.m;
    constexpr std::uint64_t kAhead = 16;
    for (std::uint64_t p = 0; p < m; ++p) {
        if (p + kAhead < m) {
            const std::uint32_t ahead = order[p + kAhead];
            __builtin_prefetch(&target_place[ahead]);
            if (w) __builtin_prefetch(&w[ahead]);
        }
        const std::uint32_t r = order[p];
        const TargetPlace tp = target_place[r];
        if (tp.p.slot < 0) continue;
        const std::uint64_t pos = cursor[tp.p.slot]++;
        px[pos] = col.value(p);
        py[pos] = tp.y;
        if (w) pw[pos] = w[r];
        prow[pos] = r;
    }
}

// The partitions of a depth whose only node holds every row in play: each
// column as it is, read in place until the split, with the targets and
// weights of its rows, gathered in chunks of every column at once so that
// the threads share the work evenly.
void PresortedSearch::gather_root_into_parts(std::uint64_t n_features) {
    const std::uint64_t chunks = (store_.m + kChunk - 1) / kChunk;
    for (std::uint64_t f = 0; f < n_features; ++f) router_.parts.refer(f, store_.columns[f].vals, store_.columns[f].order);
    // The targets apart from the places first: half the bytes to fetch at
    // random, which then stay in cache far better.
    scanner_.root_y.resize(fit_.space);
    const TargetPlace* __restrict place = router_.target_place.data();
    double* __restrict ty = scanner_.root_y.data();
    for_row_chunks(fit_.space, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t r = b; r < e; ++r) ty[r] = place[r].y;
    });
    const double* __restrict w = fit_.w.empty() ? nullptr : fit_.w.data();
    parallel_for_helped(pool_, n_features * chunks, active_helpers_, [&](std::uint64_t i) {
        const std::uint64_t f = i / chunks, b = (i % chunks) * kChunk, e = std::min(store_.m, b + kChunk);
        const std::uint32_t* __restrict order = store_.columns[f].order;
        NodePartitions::Feature& pf = router_.parts.feature(f);
        double* __restrict py = pf.y.data();
        constexpr std::uint64_t kAhead = 16;
        for (std::uint64_t p = b; p < e; ++p) {
            if (p + kAhead < e) __builtin_prefetch(&ty[order[p + kAhead]]);
            py[p] = ty[order[p]];
        }
        if (w) {
            double* __restrict pw = pf.w.data();
            for (std::uint64_t p = b; p < e; ++p) pw[p] = w[order[p]];
        }
    });
}

// A node's entries with the NaN block (entries finite .. n-1) moved to the
// front, in the worker's buffers.
NodeEntries PresortedSearch::missing_first_entries(const NodeEntries& v, std::int64_t finite, Worker& wk) {
    const auto n = static_cast<std::size_t>(v.n);
    const auto cut = static_cast<std::size_t>(finite);
    const auto rotate_into = [&](const auto* from, auto& to) {
        to.resize(n);
        std::copy(from + cut, from + n, to.begin());
        std::copy(from, from + cut, to.begin() + static_cast<std::ptrdiff_t>(n - cut));
        return to.data();
    };
    return {rotate_into(v.x, wk.nx), v.y ? rotate_into(v.y, wk.ny) : nullptr, rotate_into(v.w, wk.nw),
            v.aux ? rotate_into(v.aux, wk.naux) : nullptr, v.n, v.unit_weights};
}

// find() picks the criterion's stream.
template void PresortedSearch::stream_two_class_feature<false>(const QMVModel&, std::uint64_t, Worker&, bool,
                                                               std::vector<StreamedTwoClassScan<false>>&);
template void PresortedSearch::stream_two_class_feature<true>(const QMVModel&, std::uint64_t, Worker&, bool,
                                                              std::vector<StreamedTwoClassScan<true>>&);

}  // namespace qmv
