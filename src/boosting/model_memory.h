// Approximate bytes a gradient boosting model holds in memory (see
// tree/model_memory.h).
#pragma once

#include <cstddef>

#include "boosting/gradient_boosting.h"
#include "tree/model_memory.h"

namespace qmv {

std::size_t model_memory_bytes(const GradientBoostingModel& model);

}  // namespace qmv
