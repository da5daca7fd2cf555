#include "search/presorted/node_partitions.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "parallel/balanced_groups.h"
#include "parallel/thread_pool.h"

namespace qmv {

std::uint64_t NodePartitions::bytes_needed(std::uint64_t rows, std::uint64_t features, bool weighted,
                                           std::uint64_t threads) {
    const double per_entry = sizeof(double) * (weighted ? 3 : 2) + sizeof(std::uint32_t);
    const double per_waiting = sizeof(std::uint8_t) + sizeof(double) + sizeof(std::uint32_t);
    // In floating point: the product of counts may pass 64 bits.
    const double bytes = static_cast<double>(rows) *
                         (static_cast<double>(features) * per_entry + static_cast<double>(threads) * per_waiting);
    return bytes < 0x1p63 ? static_cast<std::uint64_t>(bytes) : std::numeric_limits<std::uint64_t>::max();
}

bool partitions_affordable(std::uint64_t rows, std::uint64_t features, bool weighted, std::uint64_t threads,
                           std::uint64_t available) {
    return available == 0 || NodePartitions::bytes_needed(rows, features, weighted, threads) <= available / 2;
}

void NodePartitions::lay_out(std::uint64_t n_features, const std::vector<std::uint64_t>& counts, bool weighted) {
    weighted_ = weighted;
    count_ = counts;
    off_.assign(counts.size(), 0);
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        off_[s] = total;
        total += counts[s];
    }
    features_.resize(n_features);
    for (Feature& f : features_) {
        f.source_x = nullptr;
        f.source_row = nullptr;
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

namespace {

// Moves the entries of one node whose `go` byte is 1 to `left_at` and the
// others to `right_at`, both in their order; `keep_*` false drops that side.
// Writes never pass the entry being read (left_at <= from and the right side
// waits in `wait`, which holds one entry more than the right side, until the
// node is read), so `a` is divided in place.
template <class T>
void divide(T* __restrict a, std::uint64_t from, std::uint64_t n, const std::uint8_t* __restrict go,
            bool keep_left, bool keep_right, std::uint64_t left_at, std::uint64_t right_at, T* __restrict wait) {
    std::uint64_t l = left_at, r = 0;
    if (keep_left && keep_right) {
        // Both sides kept: every entry is written to both places and only
        // its own side's count moves on, with no branch on the side.
        for (std::uint64_t i = 0; i < n; ++i) {
            const T v = a[from + i];
            const std::uint64_t g = go[i];
            a[l] = v;
            wait[r] = v;
            l += g;
            r += 1 - g;
        }
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            const T v = a[from + i];
            if (go[i]) {
                if (keep_left) a[l++] = v;
            } else if (keep_right) {
                wait[r++] = v;
            }
        }
    }
    if (keep_right) std::memcpy(a + right_at, wait, r * sizeof(T));
}

// The same from a source array into `to`, which the source does not overlap.
template <class T>
void divide_from(const T* __restrict a, T* __restrict to, std::uint64_t from, std::uint64_t n,
                 const std::uint8_t* __restrict go, bool keep_left, bool keep_right, std::uint64_t left_at,
                 std::uint64_t right_at) {
    std::uint64_t l = left_at, r = right_at;
    if (keep_left && keep_right) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t g = go[i];
            to[g ? l : r] = a[from + i];
            l += g;
            r += 1 - g;
        }
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            if (go[i]) {
                if (keep_left) to[l++] = a[from + i];
            } else if (keep_right) {
                to[r++] = a[from + i];
            }
        }
    }
}

}  // namespace

void NodePartitions::split(const std::uint8_t* left, const std::vector<std::int32_t>& child_slot,
                           const std::vector<std::uint64_t>& child_count, std::uint64_t next_slots,
                           ThreadPool* pool, std::uint64_t helpers) {
    // Each node's children take its own place, left before right, so that
    // every node of every feature is divided in place, independently of the
    // others, by the sides read off the rows once. The entries of a dropped
    // side leave a gap that no later depth reads.
    const std::uint64_t k = off_.size();
    std::vector<std::uint64_t> next_off(next_slots, 0), next_count(next_slots, 0);
    std::vector<std::uint64_t> dest(2 * k, 0);
    for (std::uint64_t s = 0; s < k; ++s) {
        std::uint64_t at = off_[s];
        for (std::uint64_t side = 0; side < 2; ++side) {
            const std::int32_t child = child_slot[2 * s + side];
            dest[2 * s + side] = at;
            if (child < 0) continue;
            next_off[static_cast<std::uint64_t>(child)] = at;
            next_count[static_cast<std::uint64_t>(child)] = child_count[2 * s + side];
            at += child_count[2 * s + side];
        }
    }
    std::uint64_t largest_node = 0, largest_right = 0, dividing = 0;
    std::vector<std::uint64_t> divided(k, 0);  // entries of each node that is divided
    for (std::uint64_t s = 0; s < k; ++s) {
        if (child_slot[2 * s] < 0 && child_slot[2 * s + 1] < 0) continue;
        largest_node = std::max(largest_node, count_[s]);
        divided[s] = count_[s];
        dividing += count_[s];
        if (child_slot[2 * s + 1] >= 0) largest_right = std::max(largest_right, child_count[2 * s + 1]);
    }

    // With fewer features than the threads can share evenly, each feature's
    // nodes are divided in groups, as separate jobs.
    const std::uint64_t threads = (pool ? helpers : 0) + 1, n_features = features_.size();
    const std::vector<std::uint64_t> bounds =
        balanced_groups(divided, groups_per_job(threads, n_features, k, dividing));
    const std::uint64_t n_groups = bounds.size() - 1;

    if (waiting_.size() < threads) waiting_.resize(threads);
    parallel_for_helped(pool, n_features * n_groups, threads - 1, [&](std::uint64_t job, std::uint64_t thread) {
        Feature& feat = features_[job / n_groups];
        const std::uint64_t g = job % n_groups;
        Waiting& wait = waiting_[thread];
        if (wait.go.size() < largest_node) wait.go.resize(largest_node);
        if (wait.values.size() <= largest_right) wait.values.resize(largest_right + 1);
        if (wait.rows.size() <= largest_right) wait.rows.resize(largest_right + 1);
        std::uint8_t* __restrict go = wait.go.data();
        const std::uint32_t* __restrict row = feat.rows();
        for (std::uint64_t s = bounds[g]; s < bounds[g + 1]; ++s) {
            const bool keep_left = child_slot[2 * s] >= 0;
            const bool keep_right = child_slot[2 * s + 1] >= 0;
            if (!keep_left && !keep_right) continue;
            const std::uint64_t from = off_[s], n = count_[s];
            for (std::uint64_t i = 0; i < n; ++i) go[i] = left[row[from + i]];
            const std::uint64_t l = dest[2 * s], r = dest[2 * s + 1];
            double* spare = wait.values.data();
            if (feat.source_x) {
                divide_from(feat.source_x, feat.x.data(), from, n, go, keep_left, keep_right, l, r);
                divide_from(feat.source_row, feat.row.data(), from, n, go, keep_left, keep_right, l, r);
            } else {
                divide(feat.x.data(), from, n, go, keep_left, keep_right, l, r, spare);
                divide(feat.row.data(), from, n, go, keep_left, keep_right, l, r, wait.rows.data());
            }
            divide(feat.y.data(), from, n, go, keep_left, keep_right, l, r, spare);
            if (weighted_) divide(feat.w.data(), from, n, go, keep_left, keep_right, l, r, spare);
        }
    });
    for (Feature& feat : features_) {
        feat.source_x = nullptr;
        feat.source_row = nullptr;
    }
    off_ = std::move(next_off);
    count_ = std::move(next_count);
    ready_ = true;
}

}  // namespace qmv
