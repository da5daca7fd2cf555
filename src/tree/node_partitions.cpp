/*
 * Keeps, for every feature, its own copy of the training entries (value, target, row and optional
 * weight), grouped into one contiguous block per node slot. All features share one table of block
 * offsets and counts, because a node holds the same rows under each of them. lay_out sizes the
 * arrays for a set of nodes and marks them not ready; split then regroups each block into its
 * children's blocks and marks the result ready.
 */
#include "tree/node_partitions.h"

#include <algorithm>
#include <cstring>

#include "parallel/thread_pool.h"

namespace qmv {

void NodePartitions::lay_out(std::uint64_t n_features, const std::vector<std::uint64_t>& counts, bool weighted) {
    weighted_ = weighted;
    count_ = counts;
    off_.assign(counts.size(), 0);
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        // Offsets are running totals: counts {4, 0, 3} give offsets {0, 4, 4} and arrays of 7
        // entries.
        off_[s] = total;
        total += counts[s];
    }
    features_.resize(n_features);
    for (Feature& f : features_) {
        f.x.resize(total);
        f.y.resize(total);
        f.row.resize(total);
        if (weighted) {
            f.w.resize(total);
        } else {
            f.w.clear();
        }
    }
    ready_ = false;
}

std::uint64_t NodePartitions::largest() const {
    std::uint64_t most = 0;
    for (std::uint64_t c : count_) most = std::max(most, c);
    return most;
}

// Slot s has its left child at index 2s of child_slot and child_count and its right child at 2s +
// 1; a negative slot drops that child's entries. Each kept child's count must equal the entries
// that the marks in left send to it, since offsets and buffer sizes rest on it.
void NodePartitions::split(const std::uint8_t* left, const std::vector<std::int32_t>& child_slot,
                           const std::vector<std::uint64_t>& child_count, std::uint64_t next_slots,
                           ThreadPool* pool, std::uint64_t helpers) {
    // The children are laid out in the order of their parents, left before
    // right, so that every feature is divided in place: a kept entry never
    // moves past an entry not yet read. Right entries wait in a buffer of the
    // thread until their node's left entries are written.
    const std::uint64_t k = off_.size();
    std::vector<std::uint64_t> next_off(next_slots, 0), next_count(next_slots, 0);
    std::vector<std::uint64_t> dest(2 * k, 0);
    std::uint64_t at = 0;
    for (std::uint64_t s = 0; s < k; ++s) {
        for (std::uint64_t side = 0; side < 2; ++side) {
            const std::int32_t child = child_slot[2 * s + side];
            // With kept children of 2 and 3 entries, then a dropped left and a kept right of 2,
            // dest becomes {0, 2, 5, 5}: a dropped child takes no room.
            dest[2 * s + side] = at;
            if (child < 0) continue;
            next_off[static_cast<std::uint64_t>(child)] = at;
            next_count[static_cast<std::uint64_t>(child)] = child_count[2 * s + side];
            at += child_count[2 * s + side];
        }
    }
    std::uint64_t largest_right = 0;
    for (std::uint64_t s = 0; s < k; ++s)
        if (child_slot[2 * s + 1] >= 0) largest_right = std::max(largest_right, child_count[2 * s + 1]);

    // The extra one is the calling thread, so 4 helpers on 2 features need 3 buffers.
    const std::uint64_t threads = (pool ? std::min<std::uint64_t>(helpers, features_.size()) : 0) + 1;
    if (waiting_.size() < threads) waiting_.resize(threads);
    parallel_for_helped(pool, features_.size(), threads - 1, [&](std::uint64_t f, std::uint64_t thread) {
        Feature& feat = features_[f];
        Feature& wait = waiting_[thread];
        if (wait.row.size() < largest_right) {
            wait.x.resize(largest_right);
            wait.y.resize(largest_right);
            wait.row.resize(largest_right);
            if (weighted_) wait.w.resize(largest_right);
        }
        double* __restrict x = feat.x.data();
        double* __restrict y = feat.y.data();
        double* __restrict w = weighted_ ? feat.w.data() : nullptr;
        std::uint32_t* __restrict row = feat.row.data();
        double* __restrict wx = wait.x.data();
        double* __restrict wy = wait.y.data();
        double* __restrict ww = weighted_ ? wait.w.data() : nullptr;
        std::uint32_t* __restrict wrow = wait.row.data();
        for (std::uint64_t s = 0; s < k; ++s) {
            const bool keep_left = child_slot[2 * s] >= 0;
            const bool keep_right = child_slot[2 * s + 1] >= 0;
            if (!keep_left && !keep_right) continue;
            const std::uint64_t begin = off_[s], end = begin + count_[s];
            std::uint64_t l = dest[2 * s], r = 0;
            for (std::uint64_t p = begin; p < end; ++p) {
                const std::uint32_t rw = row[p];
                // The marks are looked up by row number, not position, so they hold for every
                // feature's own order, and both sides keep that order.
                if (left[rw]) {
                    if (!keep_left) continue;
                    x[l] = x[p];
                    y[l] = y[p];
                    if (w) w[l] = w[p];
                    row[l] = rw;
                    ++l;
                } else if (keep_right) {
                    wx[r] = x[p];
                    wy[r] = y[p];
                    if (ww) ww[r] = w[p];
                    wrow[r] = rw;
                    ++r;
                }
            }
            if (!keep_right) continue;
            const std::uint64_t to = dest[2 * s + 1];
            // Copied only after the whole block is read, as the target range may overlap it.
            std::memcpy(x + to, wx, r * sizeof(double));
            std::memcpy(y + to, wy, r * sizeof(double));
            if (w) std::memcpy(w + to, ww, r * sizeof(double));
            std::memcpy(row + to, wrow, r * sizeof(std::uint32_t));
        }
    });
    // Replaced only now, because every feature's pass reads the old offsets and counts.
    off_ = std::move(next_off);
    count_ = std::move(next_count);
    ready_ = true;
}

}  // namespace qmv
