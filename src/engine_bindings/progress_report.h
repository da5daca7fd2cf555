// The `verbose` report of an ensemble's fit, written to Python's sys.stderr
// (so that notebooks show it) from the thread that waits for the fit, with
// the interpreter lock held.
//
// verbose 1: a line every `interval` seconds and one when the fit ends,
// with the trees or stages done, the time elapsed, an estimate of the time
// left, and for boosting the losses of the last stage. verbose 2: a line
// for every tree or stage (all of those finished since the last look), then
// the closing line. 0 reports nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "parallel/progress.h"

namespace qmv::bindings {

class ProgressReport {
public:
    // `name` heads every line; `stages` says boosting (stages with losses)
    // rather than a forest (trees).
    ProgressReport(int verbose, std::string name, bool stages, double interval_seconds);

    FitProgress* progress() { return verbose_ > 0 ? &progress_ : nullptr; }
    // With the interpreter lock held; never throws (a failing stream only
    // ends the report).
    void poll();
    void finish();

private:
    void write(const std::string& line);
    std::string head() const;
    double elapsed() const;

    FitProgress progress_;
    int verbose_;
    std::string name_;
    bool stages_;
    double interval_;
    std::chrono::steady_clock::time_point start_;
    double last_line_ = 0.0;        // elapsed seconds at the last periodic line
    std::uint64_t shown_ = 0;       // trees or stages given a line of their own
    bool broken_ = false;           // the stream failed: report nothing more
};

}  // namespace qmv::bindings
