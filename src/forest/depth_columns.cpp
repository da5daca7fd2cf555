#include "forest/depth_columns.h"

#include <memory>

#include "data/sampling.h"

namespace qmv {

std::function<IndexList()> depth_column_draws(std::uint64_t random_state, std::uint64_t tree, std::uint32_t d,
                                              std::uint32_t n_columns) {
    // Shared so that copies of the function draw on from one engine.
    auto engine = std::make_shared<Engine>(make_engine(stream_seed(random_state, tree + 1), kDepthColumnsStream));
    return [engine, d, n_columns] { return sample_without_replacement(*engine, d, n_columns); };
}

}  // namespace qmv
