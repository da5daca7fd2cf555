/*
 * Hashes a payload in one pass: whole 32-byte stripes feed four lanes, the lanes fold into one
 * 64-bit value, the 0 to 31 bytes left over go in by 8, 4 and 1, and a final mix spreads the bits.
 * The arithmetic is unsigned and wraps modulo 2^64. Saved blobs store the result, so changing a
 * constant, a rotation or the order of steps makes them fail to load.
 */
#include "state/checksum.h"

#include <bit>
#include <cstring>

namespace qmv {
namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t read64(const std::uint8_t* p) {
    std::uint64_t v;
    // Copied rather than read through a cast pointer, since p may have any alignment.
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t read32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t hash_round(std::uint64_t acc, std::uint64_t input) {
    acc += input * P2;
    acc = std::rotl(acc, 31);
    return acc * P1;
}

inline std::uint64_t hash_merge(std::uint64_t acc, std::uint64_t val) {
    acc ^= hash_round(0, val);
    return acc * P1 + P4;
}

}  // namespace

std::uint64_t state_checksum(std::span<const std::uint8_t> payload) {
    const std::uint8_t* p = payload.data();
    const std::uint8_t* const end = p + payload.size();
    const std::uint64_t len = payload.size();
    std::uint64_t h;
    if (len >= 32) {
        std::uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
        // Formed only when at least 32 bytes exist, so it stays inside the buffer. A payload of 70
        // bytes runs the loop twice and leaves 6: one 4-byte step and two single bytes.
        const std::uint8_t* const limit = end - 32;
        do {
            v1 = hash_round(v1, read64(p));
            v2 = hash_round(v2, read64(p + 8));
            v3 = hash_round(v3, read64(p + 16));
            v4 = hash_round(v4, read64(p + 24));
            p += 32;
        } while (p <= limit);
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = hash_merge(h, v1);
        h = hash_merge(h, v2);
        h = hash_merge(h, v3);
        h = hash_merge(h, v4);
    } else {
        h = P5;
    }
    h += len;
    while (end - p >= 8) {
        h ^= hash_round(0, read64(p));
        h = std::rotl(h, 27) * P1 + P4;
        p += 8;
    }
    if (end - p >= 4) {
        h ^= static_cast<std::uint64_t>(read32(p)) * P1;
        h = std::rotl(h, 23) * P2 + P3;
        p += 4;
    }
    while (p < end) {
        h ^= static_cast<std::uint64_t>(*p) * P5;
        h = std::rotl(h, 11) * P1;
        ++p;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace qmv
