/*
 * Makes the function that draws a fresh column subset at each call for one tree, advancing an
 * engine seeded from the forest's random state and the tree's index. The result therefore depends
 * on the order of the calls.
 */
#include "forest/depth_columns.h"

#include <memory>

#include "data/sampling.h"

namespace qmv {

std::function<IndexList(const IndexList* allowed)> depth_column_draws(std::uint64_t random_state, std::uint64_t tree,
                                                                      std::uint32_t d, MaxFeaturesSpec max_features) {
    // Shared so that copies of the function draw on from one engine.
    auto engine = std::make_shared<Engine>(make_engine(stream_seed(random_state, tree + 1), kDepthColumnsStream));
    return [engine, d, max_features](const IndexList* allowed) {
        if (!allowed) return sample_without_replacement(*engine, d, max_features.resolve(d));
        const auto n = static_cast<std::uint32_t>(allowed->size());
        IndexList drawn = sample_without_replacement(*engine, n, max_features.resolve(n));
        // The draw gives positions within `allowed`, not columns: positions {0, 2} of {3, 7, 9}
        // become columns {3, 9}.
        for (std::uint32_t& c : drawn) c = (*allowed)[c];
        return drawn;
    };
}

}  // namespace qmv
