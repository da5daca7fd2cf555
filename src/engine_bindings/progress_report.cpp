/*
 * Turns the running counts of a fit into text lines on Python's stderr. The waiting thread calls
 * poll() repeatedly while the fit runs and finish() once at its end; both read the shared progress
 * record and send their text through write(). At verbose 2 a cursor, shown_, marks how far the
 * record has been printed, so a later look resumes where the last one stopped. At verbose 1 the
 * time of the last line spaces the output instead.
 */
#include "engine_bindings/progress_report.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace qmv::bindings {

namespace nb = nanobind;

namespace {

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", s);
    return buf;
}

std::string loss(const char* what, double v) {
    // NaN stands for a loss that was not measured. It yields an empty string, so callers can
    // append both losses without checking.
    if (std::isnan(v)) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "  %s loss %.6g", what, v);
    return buf;
}

}  // namespace

// The clock starts here, so elapsed times count from construction, not from the first poll.
ProgressReport::ProgressReport(int verbose, std::string name, ReportUnits units, double interval_seconds)
    : verbose_(verbose),
      name_(std::move(name)),
      units_(units),
      stages_(units == ReportUnits::stages),
      interval_(interval_seconds),
      start_(std::chrono::steady_clock::now()) {}

double ProgressReport::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProgressReport::head() const { return "[" + name_ + "] "; }

void ProgressReport::write(const std::string& line) {
    // After one failure later lines are dropped, so a broken stream costs the fit nothing more.
    if (broken_) return;
    try {
        nb::object err = nb::module_::import_("sys").attr("stderr");
        // Python sets sys.stderr to None when the process has no console; the line is then dropped
        // without marking the stream broken.
        if (err.is_none()) return;
        err.attr("write")(line + "\n");
        err.attr("flush")();
    } catch (...) {
        broken_ = true;  // a Python error is cleared with its exception object
    }
}

// A single tree's depths: verbose 2 a line per depth, verbose 1 the depths
// split so far every interval.
void ProgressReport::poll_depths(double now) {
    if (verbose_ >= 2) {
        for (const DepthGrown& d : progress_.depths_from(shown_)) {
            ++shown_;
            // d.seconds counts from the start, so a depth's own time is the difference from the
            // depth before: depths done at 1.5 and 4.0 seconds took 1.5 and 2.5.
            write(head() + "depth " + std::to_string(d.depth) + "  nodes split " + std::to_string(d.nodes_split) +
                  "  took " + seconds(d.seconds - shown_seconds_) + "  elapsed " + seconds(d.seconds));
            shown_seconds_ = d.seconds;
        }
        return;
    }
    // last_line_ starts at 0, so the first line waits a full interval too.
    if (now - last_line_ < interval_) return;
    last_line_ = now;
    write(head() + "depths split " + std::to_string(progress_.done()) + "  elapsed " + seconds(now));
}

void ProgressReport::poll() {
    if (verbose_ <= 0) return;
    const double now = elapsed();
    if (units_ == ReportUnits::depths) {
        poll_depths(now);
        return;
    }
    const std::uint64_t total = progress_.total();
    if (verbose_ >= 2) {
        const char* unit = stages_ ? "stage" : "tree";
        if (stages_) {
            for (const StageLosses& s : progress_.stages_from(shown_)) {
                ++shown_;
                // shown_ counts this fit's stages alone, and first() shifts it to the model's
                // numbering: with first() at 100, the first line reads stage 101. Stages found in
                // one look share its elapsed time.
                write(head() + unit + " " + std::to_string(progress_.first() + shown_) + "/" + std::to_string(total) +
                      "  elapsed " + seconds(now) + loss("train", s.train) + loss("validation", s.validation));
            }
        } else {
            // Read once, so the loop has a fixed end while the fit goes on counting.
            const std::uint64_t done = progress_.done();
            for (; shown_ < done; ++shown_)
                write(head() + unit + " " + std::to_string(shown_ + 1) + "/" + std::to_string(total) +
                      "  elapsed " + seconds(now));
        }
        return;
    }
    if (now - last_line_ < interval_) return;
    last_line_ = now;
    const std::uint64_t done = progress_.done();
    std::string line = head() + (stages_ ? "stages " : "trees ") + std::to_string(done) + "/" +
                       std::to_string(total) + "  elapsed " + seconds(now);
    const std::uint64_t here = done - progress_.first();  // done by this fit
    // The first test avoids dividing by zero, the second an unsigned wrap. With first() 100, done
    // 120, total 200 and 10 seconds gone, 20 stages took 0.5 seconds each, so the 80 left give
    // ~40.0s.
    if (here > 0 && total >= done)
        line += "  remaining ~" + seconds(now / static_cast<double>(here) * static_cast<double>(total - done));
    if (stages_ && done > progress_.first()) {
        // stages_from() counts from this fit's first stage, so this index picks the last finished
        // one. The test above keeps the unsigned subtraction from wrapping.
        const std::vector<StageLosses> last = progress_.stages_from(done - 1 - progress_.first());
        if (!last.empty()) line += loss("train", last.back().train) + loss("validation", last.back().validation);
    }
    write(line);
}

void ProgressReport::finish() {
    if (verbose_ <= 0) return;
    // Must come before the closing line, which would otherwise precede the items it sums up.
    if (verbose_ >= 2) poll();  // the lines not shown yet
    if (units_ == ReportUnits::depths) {
        std::uint64_t nodes = 0;
        // Sums from depth 0 rather than shown_, since the total covers the whole tree whatever was
        // printed.
        for (const DepthGrown& d : progress_.depths_from(0)) nodes += d.nodes_split;
        write(head() + "done: " + std::to_string(progress_.done()) + " depths, " + std::to_string(nodes) +
              " nodes split in " + seconds(elapsed()));
        return;
    }
    const std::uint64_t done = progress_.done(), total = progress_.total();
    std::string line = head() + "done: " + std::to_string(done) + (stages_ ? " stages" : " trees") +
                       " in " + seconds(elapsed());
    // A boosting fit that ends short of its total is reported as stopped early; a forest's line
    // never carries this note.
    if (stages_ && done < total) line += " (stopped early: n_iter_no_change)";
    if (stages_ && done > progress_.first()) {
        const std::vector<StageLosses> last = progress_.stages_from(done - 1 - progress_.first());
        if (!last.empty()) line += loss("train", last.back().train) + loss("validation", last.back().validation);
    }
    write(line);
}

}  // namespace qmv::bindings
