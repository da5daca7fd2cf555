// Stopping a fit from another thread. The caller owns an atomic flag and
// hands the fit a pointer to it; the fit looks at it between its steps (every
// depth of a tree, every tree of a forest, every stage of boosting) and, once
// it is set, unwinds with FitStopped. What the fit had built is discarded by
// the caller, which never looks at a stopped model. Block predictions stop
// the same way between their blocks of rows, and their output is discarded
// likewise.
#pragma once

#include <atomic>
#include <exception>

namespace qmv {

using StopFlag = std::atomic<bool>;

// No members and no message to allocate: it can be thrown when memory is out.
struct FitStopped : std::exception {
    const char* what() const noexcept override { return "the fit was stopped"; }
};

// A null flag never stops.
inline bool stop_requested(const StopFlag* stop) { return stop && stop->load(std::memory_order_relaxed); }

inline void stop_if_requested(const StopFlag* stop) {
    if (stop_requested(stop)) throw FitStopped();
}

}  // namespace qmv
