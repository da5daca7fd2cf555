// Cutting a fitted boosting model back to its first stages: what an
// early-stopped estimator keeps of its fit, the stages up to the best
// held-out loss.
#pragma once

#include <cstdint>

#include "boosting/gradient_boosting.h"

namespace qmv {

// Drops every stage after the first `stages` of a fitted model: their trees,
// column lists, training and held-out losses. The importances and the
// compiled form are made again from the trees kept, so the model is the one
// a fit that had stopped after those stages would have given, and a warm
// start continues from it. Refuses (std::invalid_argument, the model
// unchanged) an unfitted model and more stages than it has.
void keep_first_stages(GradientBoostingModel& model, std::uint64_t stages);

}  // namespace qmv
