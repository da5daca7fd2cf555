// The `verbose` report of a fit (an ensemble's, or a single tree's), written to Python's sys.stderr
// (so that notebooks show it) from the thread that waits for the fit, with
// the interpreter lock held.
//
// verbose 1: a line every `interval` seconds and one when the fit ends,
// with the trees or stages done, the time elapsed, an estimate of the time
// left, and for boosting the losses of the last stage (a single tree: the
// depths split and the time elapsed; how many depths a tree will have is
// not known in advance). verbose 2: a line for every tree, stage or depth
// (with its nodes split and the time it took; all of those finished since
// the last look), then the closing line. 0 reports nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "parallel/progress.h"

namespace qmv::bindings {

// What a fit reports: a forest's trees, boosting's stages (with their
// losses), a single tree's depths.
enum class ReportUnits {
    trees,
    stages,
    depths
};

class ProgressReport {
public:
    // `name` heads every line.
    ProgressReport(int verbose, std::string name, ReportUnits units, double interval_seconds);

    FitProgress* progress() { return verbose_ > 0 ? &progress_ : nullptr; }
    // With the interpreter lock held; never throws (a failing stream only
    // ends the report).
    void poll();
    void finish();

private:
    void write(const std::string& line);
    void poll_depths(double now);
    std::string head() const;
    double elapsed() const;

    FitProgress progress_;
    int verbose_;
    std::string name_;
    ReportUnits units_;
    bool stages_;  // units_ is stages
    double interval_;
    std::chrono::steady_clock::time_point start_;
    double last_line_ = 0.0;        // elapsed seconds at the last periodic line
    std::uint64_t shown_ = 0;       // trees, stages or depths given a line of their own
    double shown_seconds_ = 0.0;    // when the last depth shown was done
    bool broken_ = false;           // the stream failed: report nothing more
};

}  // namespace qmv::bindings
