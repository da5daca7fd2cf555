// Sharing out work that comes as a few large jobs (one per feature) over
// many threads: each job's items (the nodes of a depth) are cut into groups
// of consecutive items of about equal weight (entries), and every group of
// every job runs as a job of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "parallel/thread_pool.h"

namespace qmv {

// Groups per job for `jobs` jobs of `items` items and `weight` in all on
// `threads` threads: enough for about three jobs per thread, none lighter
// than a quarter of min_shared_rows(), never more than the items; 1 means
// the jobs run whole.
inline std::uint64_t groups_per_job(std::uint64_t threads, std::uint64_t jobs, std::uint64_t items,
                                    std::uint64_t weight) {
    if (threads <= 1 || jobs == 0) return 1;
    const std::uint64_t wanted = (3 * threads + jobs - 1) / jobs;
    const std::uint64_t lightest = std::max<std::uint64_t>(1, min_shared_rows() / 4);
    return std::max<std::uint64_t>(1, std::min({wanted, items, weight / lightest}));
}

// Bounds of at most `groups` groups of consecutive items of about equal
// weight: group g holds items b[g] .. b[g+1]-1 (b[0] is 0, the last bound is
// the number of items).
inline std::vector<std::uint64_t> balanced_groups(const std::vector<std::uint64_t>& weights,
                                                  std::uint64_t groups) {
    std::uint64_t total = 0;
    for (std::uint64_t w : weights) total += w;
    std::vector<std::uint64_t> bounds{0};
    if (groups > 1) {
        std::uint64_t seen = 0;
        for (std::uint64_t i = 0; i + 1 < weights.size(); ++i) {
            seen += weights[i];
            if (seen * groups >= total * bounds.size()) bounds.push_back(i + 1);
        }
    }
    bounds.push_back(weights.size());
    return bounds;
}

}  // namespace qmv
