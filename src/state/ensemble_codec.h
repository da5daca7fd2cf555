// The two ensembles in a payload: their settings, their fitted attributes
// and their trees, each after its column list. Written in the version their
// blob is written in (3 or 4; the settings and every tree's in that one),
// read in every version this build knows.
#pragma once

#include <cstdint>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "state/byte_io.h"

namespace qmv::state_detail {

// Both refuse (refuse_save) an ensemble whose trees and column lists differ
// in number (a fit that failed part-way), since it could not be loaded back.
template <class Out> void encode_forest(Out& out, const RandomForestModel& forest, std::uint32_t version);
template <class Out> void encode_boosting(Out& out, const GradientBoostingModel& model, std::uint32_t version);
extern template void encode_forest<Sizer>(Sizer&, const RandomForestModel&, std::uint32_t);
extern template void encode_forest<Writer>(Writer&, const RandomForestModel&, std::uint32_t);
extern template void encode_boosting<Sizer>(Sizer&, const GradientBoostingModel&, std::uint32_t);
extern template void encode_boosting<Writer>(Writer&, const GradientBoostingModel&, std::uint32_t);

RandomForestModel read_forest(Reader& in, std::uint32_t version);
GradientBoostingModel read_boosting(Reader& in, std::uint32_t version);

}  // namespace qmv::state_detail
