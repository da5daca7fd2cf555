// The MemoryError of a fit that ran out of memory. The allocator's own
// std::bad_alloc says only "std::bad_alloc"; this one says what was being
// fitted, on how much data, and how much memory the system had for it.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "boosting/gradient_boosting.h"
#include "data/views.h"
#include "forest/random_forest.h"
#include "tree/model.h"

namespace qmv::bindings {

// What a fit was asked to do, taken under the fit's own lock when it
// starts. Plain numbers: making it allocates nothing.
struct FitRequest {
    const char* model = nullptr;  // "a tree", ...; null while no fit has started
    const char* parts = nullptr;  // what `count` counts ("trees", "stages"), or null
    std::uint64_t count = 0;
    std::uint64_t rows = 0, cols = 0;
    std::uint64_t available = 0;      // bytes the system could give at the start (0: unknown)
    std::uint64_t address_limit = 0;  // the process's address-space limit in bytes (0: none)
};

FitRequest fit_request(const QMVModel& model, const MatrixView& X);
FitRequest fit_request(const RandomForestModel& model, const MatrixView& X);
FitRequest fit_request(const GradientBoostingModel& model, const MatrixView& X);
// A forest's trees [first, last), fitted as a piece of their own.
FitRequest piece_request(std::uint64_t first, std::uint64_t last, const MatrixView& X);

// For instance "out of memory fitting a random forest of 10000000 trees on
// 60 rows x 4 columns (the system had 20.3 GiB available when the fit
// started; the process's address space is limited to 150 MiB)".
std::string out_of_memory_message(const FitRequest& request);

// What nanobind turns into MemoryError, with the message above.
class FitOutOfMemory : public std::bad_alloc {
public:
    explicit FitOutOfMemory(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // its copies share the text and cannot throw
};

// Runs fit(), which fills `request` once it has started; a std::bad_alloc
// leaving it comes out as FitOutOfMemory, or as it was when no fit had
// started or there is no memory left even for the message.
template <class Fit>
void naming_out_of_memory(const FitRequest& request, Fit&& fit) {
    try {
        fit();
    } catch (const std::bad_alloc&) {
        if (!request.model) throw;
        throw FitOutOfMemory(out_of_memory_message(request));
    }
}

}  // namespace qmv::bindings
