/*
 * Builds the text of a fit's MemoryError in two stages. When a fit starts, a fit_request overload
 * or piece_request records the kind of model, the data's shape and the memory figures. If the fit
 * then runs out of memory, out_of_memory_message turns that record into a sentence. Zero or null
 * marks a figure that is unknown or does not apply, and its clause is left out.
 */
#include "engine_bindings/out_of_memory.h"

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "parallel/machine_memory.h"

namespace qmv::bindings {
namespace {

// A limit set with setrlimit (ulimit -v) fails a fit long before the
// system's memory runs out, so the message names it.
std::uint64_t address_space_limit() {
#if defined(RLIMIT_AS)
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<std::uint64_t>(limit.rlim_cur);
#endif
    // Reached when the platform has no RLIMIT_AS, the call fails or the limit is infinite.
    return 0;
}

// Stores the two strings as bare pointers, so callers must pass literals or other text that
// outlives the request.
FitRequest request(const char* model, const char* parts, std::uint64_t count, const MatrixView& X) {
    return FitRequest{model, parts, count, X.rows, X.cols, available_memory(), address_space_limit()};
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A negative setting would wrap to a huge unsigned count; it becomes 0 instead.
std::uint64_t count_of(std::int32_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// Bytes as MiB below a GiB, else as GiB with one decimal.
std::string readable_bytes(std::uint64_t bytes) {
    // Wide enough for the largest input: 2^64 bytes print as "17179869184.0 GiB", 17 characters.
    char text[32];
    const double mib = static_cast<double>(bytes) / (1 << 20);
    // 157286400 bytes are 150 MiB and print as "150 MiB"; 1610612736 bytes are 1536 MiB, past the
    // limit, and print as "1.5 GiB".
    if (mib < 1024)
        std::snprintf(text, sizeof text, "%.0f MiB", mib);
    else
        std::snprintf(text, sizeof text, "%.1f GiB", mib / 1024);
    return text;
}

}  // namespace

FitRequest fit_request(const QMVModel&, const MatrixView& X) { return request("a tree", nullptr, 0, X); }

FitRequest fit_request(const RandomForestModel& model, const MatrixView& X) {
    return request("a random forest", "trees", count_of(model.params.n_estimators), X);
}

FitRequest fit_request(const GradientBoostingModel& model, const MatrixView& X) {
    return request("a gradient boosting model", "stages", count_of(model.params.n_estimators), X);
}

// Trees [20, 30) count as 10; an empty or reversed range counts as 0, where the plain subtraction
// would wrap.
FitRequest piece_request(std::uint64_t first, std::uint64_t last, const MatrixView& X) {
    return request("a random forest", "trees", last > first ? last - first : 0, X);
}

std::string out_of_memory_message(const FitRequest& r) {
    std::string out = std::string("out of memory fitting ") + r.model;
    if (r.parts) out += " of " + std::to_string(r.count) + " " + r.parts;
    out += " on " + counted(r.rows, "row", "rows") + " x " + counted(r.cols, "column", "columns");
    std::string memory;
    if (r.available != 0) memory = "the system had " + readable_bytes(r.available) + " available when the fit started";
    // Joined with "; " only when the available memory was written before it, so either clause can
    // stand alone in the brackets.
    if (r.address_limit != 0)
        memory += (memory.empty() ? "" : "; ") + std::string("the process's address space is limited to ") +
                  readable_bytes(r.address_limit);
    if (!memory.empty()) out += " (" + memory + ")";
    return out;
}

}  // namespace qmv::bindings
