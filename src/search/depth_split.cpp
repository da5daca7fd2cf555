/*
 * Converts a depth's split between a form keyed by node pointer and a flat form indexed by node
 * position, packs lists of flat splits into bytes and back, and picks the best of several. A
 * pointer means nothing in another process, so both ends must list the expandable nodes in the
 * same order. Encoding and decoding must agree field by field, as the bytes carry lengths but no
 * names or types.
 */
#include "search/depth_split.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qmv {

DepthSplit to_depth_split(const LevelSplit& split, const std::vector<Node*>& expandable) {
    DepthSplit out;
    out.feature = split.feature;
    out.improvement = split.improvement;
    // Without a feature the three vectors stay empty, and to_level_split returns before it would
    // check their lengths.
    if (split.feature < 0) return out;
    out.thresholds.assign(expandable.size(), 0.0);
    out.found.assign(expandable.size(), 0);
    out.missing.assign(expandable.size(), 0);
    for (std::size_t i = 0; i < expandable.size(); ++i) {
        const auto it = split.thresholds.find(expandable[i]);
        // The node keeps found 0, which tells a node without a split from one whose threshold is
        // 0.
        if (it == split.thresholds.end()) continue;
        out.thresholds[i] = it->second;
        out.found[i] = 1;
        const auto missing = split.missing_left.find(expandable[i]);
        if (missing != split.missing_left.end()) out.missing[i] = missing->second ? 2 : 1;
    }
    return out;
}

LevelSplit to_level_split(const DepthSplit& split, const std::vector<Node*>& expandable) {
    LevelSplit out;
    out.feature = split.feature;
    out.improvement = split.improvement;
    if (split.feature < 0) return out;
    if (split.thresholds.size() != expandable.size() || split.found.size() != expandable.size() ||
        split.missing.size() != expandable.size())
        throw std::invalid_argument("a depth's split must hold one threshold per node");
    for (std::size_t i = 0; i < expandable.size(); ++i) {
        if (!split.found[i]) continue;
        out.thresholds[expandable[i]] = split.thresholds[i];
        if (split.missing[i]) out.missing_left[expandable[i]] = split.missing[i] == 2;
    }
    return out;
}

namespace {

template <class T>
void put(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Writes no length, so the caller must put the size earlier for get_all to be given it on reading.
template <class T>
void put_all(std::string& out, const std::vector<T>& v) {
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Reads the encoded splits front to back, refusing to read past their end.
struct Reader {
    std::string_view bytes;
    std::size_t at = 0;

    const char* take(std::size_t n) {
        // at never passes the end, so the subtraction cannot wrap.
        if (bytes.size() - at < n) throw std::invalid_argument("a round of splits ends early");
        const char* p = bytes.data() + at;
        at += n;
        return p;
    }
    template <class T>
    T get() {
        T v;
        // Copied rather than cast, as fields are not aligned: the first split's improvement starts
        // at byte 12.
        std::memcpy(&v, take(sizeof(T)), sizeof(T));
        return v;
    }
    template <class T>
    void get_all(std::vector<T>& v, std::size_t n) {
        // Dividing avoids an overflow of n * sizeof(T) for a huge n, and the test comes before
        // resize so that a false length allocates nothing.
        if (n > (bytes.size() - at) / sizeof(T)) throw std::invalid_argument("a round of splits ends early");
        v.resize(n);
        if (n) std::memcpy(v.data(), take(n * sizeof(T)), n * sizeof(T));
    }
};

}  // namespace

// One split over 2 nodes takes 64 bytes: 8 for the count, 36 of fixed fields, 16 of thresholds, 2
// of found and 2 of missing.
std::string encode_depth_splits(const std::vector<DepthSplit>& splits) {
    std::string out;
    put(out, static_cast<std::uint64_t>(splits.size()));
    for (const DepthSplit& s : splits) {
        put(out, s.feature);
        put(out, s.improvement);
        put(out, static_cast<std::uint64_t>(s.thresholds.size()));
        put(out, static_cast<std::uint64_t>(s.found.size()));
        put(out, static_cast<std::uint64_t>(s.missing.size()));
        put_all(out, s.thresholds);
        put_all(out, s.found);
        put_all(out, s.missing);
    }
    return out;
}

std::vector<DepthSplit> decode_depth_splits(std::string_view bytes) {
    Reader in{bytes};
    const auto count = in.get<std::uint64_t>();
    // Every split takes at least its fixed fields.
    constexpr std::size_t kFixed = sizeof(std::int32_t) + sizeof(double) + 3 * sizeof(std::uint64_t);
    // Bounds the allocation below by the input's length: 80 bytes can claim at most 2 splits of
    // 36.
    if (count > bytes.size() / kFixed) throw std::invalid_argument("a round of splits ends early");
    std::vector<DepthSplit> splits(static_cast<std::size_t>(count));
    for (DepthSplit& s : splits) {
        s.feature = in.get<std::int32_t>();
        s.improvement = in.get<double>();
        const auto thresholds = in.get<std::uint64_t>();
        const auto found = in.get<std::uint64_t>();
        const auto missing = in.get<std::uint64_t>();
        in.get_all(s.thresholds, static_cast<std::size_t>(thresholds));
        in.get_all(s.found, static_cast<std::size_t>(found));
        in.get_all(s.missing, static_cast<std::size_t>(missing));
    }
    if (in.at != bytes.size()) throw std::invalid_argument("a round of splits has bytes past its end");
    return splits;
}

// Sorting by feature and then asking for a strictly larger improvement gives ties to the lower
// column, whatever order the candidates come in: features 7 and 3, both at 0.5, give 3. A NaN
// improvement is never chosen.
DepthSplit choose_depth_split(const std::vector<DepthSplit>& candidates) {
    std::vector<const DepthSplit*> order;
    for (const DepthSplit& c : candidates)
        if (c.feature >= 0) order.push_back(&c);
    std::sort(order.begin(), order.end(),
              [](const DepthSplit* a, const DepthSplit* b) { return a->feature < b->feature; });
    const DepthSplit* best = nullptr;
    double best_improvement = -std::numeric_limits<double>::infinity();
    for (const DepthSplit* c : order)
        if (c->improvement > best_improvement) {
            best = c;
            best_improvement = c->improvement;
        }
    return best ? *best : DepthSplit{};
}

}  // namespace qmv
