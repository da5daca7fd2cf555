// Included by a test executable, makes all of its fits hand their per-row
// work to other threads whatever the data's size, so that small fixtures
// reach the threaded paths (results never depend on it).
#pragma once

#include "parallel/thread_pool.h"

namespace qmv::test_data {

inline const bool kThreadedPathsOnSmallData = [] {
    set_min_shared_rows(0);
    return true;
}();

}  // namespace qmv::test_data
