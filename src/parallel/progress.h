// Progress of a running fit, for a report made on another thread.
//
// The fit's threads count what they finish (trees of a forest, stages of
// boosting with their losses, depths of a single tree); the thread that reports reads the counts and
// copies the stage losses it has not shown yet. Nothing of the fit depends
// on it: the fit only writes, and a fit without one (a null pointer)
// reports nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qmv {

struct StageLosses {
    double train = 0.0;       // mean training loss after the stage
    double validation = 0.0;  // mean held-out loss; NaN without early stopping
};

// One depth of a single tree's fit, grown.
struct DepthGrown {
    std::uint64_t depth = 0;        // the root's is 0
    std::uint64_t nodes_split = 0;  // nodes of the depth that received children
    double seconds = 0.0;           // since the progress was made, when the depth was done
};

class FitProgress {
public:
    // The units the fit will finish at most (trees, or stages before early stopping).
    void set_total(std::uint64_t n) { total_.store(n, std::memory_order_relaxed); }
    // A fit that continues an earlier one: its first n units were done then
    // (and have no stage losses here). Before the fit starts.
    void start_at(std::uint64_t n) {
        first_.store(n, std::memory_order_relaxed);
        done_.store(n, std::memory_order_relaxed);
    }
    // One more tree is grown; any thread.
    void unit_done() { done_.fetch_add(1, std::memory_order_relaxed); }
    // One more stage is run, with its losses; stages come in order.
    void stage_done(double train, double validation) {
        std::lock_guard<std::mutex> guard(mutex_);
        stages_.push_back(StageLosses{train, validation});
        done_.fetch_add(1, std::memory_order_relaxed);
    }

    // A single tree's fit: one more depth is split, with this many nodes;
    // depths come in order.
    void depth_done(std::uint64_t nodes_split) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_).count();
        std::lock_guard<std::mutex> guard(mutex_);
        depths_.push_back(DepthGrown{depths_.size(), nodes_split, seconds});
        done_.fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
    std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
    std::uint64_t first() const { return first_.load(std::memory_order_relaxed); }
    // The losses of this fit's stages first, first + 1, ... (counted from
    // this fit's first stage, 0) run so far.
    std::vector<StageLosses> stages_from(std::size_t first) const {
        std::lock_guard<std::mutex> guard(mutex_);
        if (first >= stages_.size()) return {};
        return std::vector<StageLosses>(stages_.begin() + static_cast<std::ptrdiff_t>(first), stages_.end());
    }
    // The depths first, first + 1, ... grown so far.
    std::vector<DepthGrown> depths_from(std::size_t first) const {
        std::lock_guard<std::mutex> guard(mutex_);
        if (first >= depths_.size()) return {};
        return std::vector<DepthGrown>(depths_.begin() + static_cast<std::ptrdiff_t>(first), depths_.end());
    }

private:
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> first_{0};
    mutable std::mutex mutex_;
    std::vector<StageLosses> stages_;  // guarded by mutex_
    std::vector<DepthGrown> depths_;   // guarded by mutex_
    std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

}  // namespace qmv
