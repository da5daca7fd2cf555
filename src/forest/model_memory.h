// Approximate bytes a random forest holds in memory (see tree/model_memory.h).
#pragma once

#include <cstddef>

#include "forest/random_forest.h"
#include "tree/model_memory.h"

namespace qmv {

std::size_t model_memory_bytes(const RandomForestModel& model);

}  // namespace qmv
