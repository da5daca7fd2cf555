// The payload checksum stored in a blob's header: XXH64 with seed 0. Fast
// enough to cost little next to the copies, and it turns a flipped byte
// anywhere into a refusal instead of a different model.
#pragma once

#include <cstdint>
#include <span>

namespace qmv {

std::uint64_t state_checksum(std::span<const std::uint8_t> payload);

}  // namespace qmv
