/*
 * Packs a part's values into typed segments, merges such packs from several parts and carries them
 * as bytes. The add functions append a segment and return its index, by which the caller finds the
 * merged result later. Segments are paired by position, so every part has to add the same kinds in
 * the same order. The way is encode_reduction, decode_reduction on the merging side,
 * merge_reduction once per further part, finish_reduction, then encoding and decoding again for
 * the way back. Values stay in exact or mergeable form until finish_reduction, which turns
 * sketches into final edges.
 */
#include "parts/reduction.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qmv {

namespace {

// The reference holds only until the next segment is appended, which may move the vector's
// elements.
Segment& appended(Reduction& r, SegmentKind kind) {
    r.segments.emplace_back();
    r.segments.back().kind = kind;
    return r.segments.back();
}

[[noreturn]] void mismatch(const char* what) {
    throw std::invalid_argument(std::string("the parts' reductions differ: ") + what);
}

// Folds b into a and leaves b as it was. Kind and, where entries are paired, lengths are checked
// before a is touched.
void merge_segment(Segment& a, const Segment& b) {
    if (a.kind != b.kind) mismatch("segments of other kinds");
    // These four kinds may differ in length between parts, as each part sees its own labels or
    // values; the rest are paired entry by entry and would read past b's end if b were shorter.
    const bool elementwise = a.kind != SegmentKind::labels && a.kind != SegmentKind::sketch &&
                             a.kind != SegmentKind::extremes && a.kind != SegmentKind::edges;
    if (elementwise && (a.ints.size() != b.ints.size() || a.reals.size() != b.reals.size()))
        mismatch(("segments of other sizes (kind " + std::to_string(static_cast<int>(a.kind)) + ": " +
                  std::to_string(a.ints.size()) + " and " + std::to_string(b.ints.size()) + " integers, " +
                  std::to_string(a.reals.size()) + " and " + std::to_string(b.reals.size()) + " numbers)")
                     .c_str());
    switch (a.kind) {
        // Added as unsigned, because signed overflow is undefined in C++ while unsigned sums wrap,
        // which also keeps the result independent of the order of merging.
        case SegmentKind::sums:
            for (std::size_t i = 0; i < a.ints.size(); ++i)
                a.ints[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(a.ints[i]) +
                                                      static_cast<std::uint64_t>(b.ints[i]));
            return;
        // Each sum takes three integers: low word, high word and NaN flag. The words are joined to
        // 128 bits so that a carry crosses them: low words 2^64 - 1 and 1 give low 0 and add 1 to
        // the high word.
        case SegmentKind::exact: {
            // Integer totals can be added only when both count in the same scale.
            if (a.scale != b.scale) mismatch("exact sums of other scales");
            for (std::size_t i = 0; i + 2 < a.ints.size(); i += 3) {
                const unsigned __int128 x = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(a.ints[i + 1])) << 64) |
                                            static_cast<std::uint64_t>(a.ints[i]);
                const unsigned __int128 y = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(b.ints[i + 1])) << 64) |
                                            static_cast<std::uint64_t>(b.ints[i]);
                const unsigned __int128 t = x + y;
                a.ints[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(t));
                a.ints[i + 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(t >> 64));
                // A NaN seen by either part marks the merged sum for good.
                a.ints[i + 2] = a.ints[i + 2] | b.ints[i + 2];
            }
            return;
        }
        case SegmentKind::largest:
            for (std::size_t i = 0; i < a.reals.size(); ++i) raise_largest(a.reals[i], b.reals[i]);
            return;
        // The value with the smallest key wins: keys 7 and 3 leave 3 and its value. On equal keys
        // a's pair stays.
        case SegmentKind::first:
            for (std::size_t i = 0; i < a.ints.size(); ++i)
                if (b.ints[i] < a.ints[i]) {
                    a.ints[i] = b.ints[i];
                    a.reals[i] = b.reals[i];
                }
            return;
        // An entry without a value in b changes nothing, and mixed on either side stays mixed
        // whatever follows. What is left is a single value in b, which add_same folds into a's
        // state; a may still have none at that point.
        case SegmentKind::same:
            for (std::size_t i = 0; i < a.ints.size(); ++i) {
                if (b.ints[i] == kSameNone) continue;
                if (b.ints[i] == kSameMixed || a.ints[i] == kSameMixed) {
                    a.ints[i] = kSameMixed;
                    continue;
                }
                add_same(a.ints[i], a.reals[i], b.reals[i]);
            }
            return;
        // std::merge needs both lists sorted, which add_labels sees to. {1, 3} and {1, 2} merge to
        // {1, 1, 2, 3}, then lose the repeat to give {1, 2, 3}, again sorted for the next merge.
        case SegmentKind::labels: {
            std::vector<double> all;
            all.reserve(a.reals.size() + b.reals.size());
            std::merge(a.reals.begin(), a.reals.end(), b.reals.begin(), b.reals.end(), std::back_inserter(all));
            all.erase(std::unique(all.begin(), all.end()), all.end());
            a.reals = std::move(all);
            return;
        }
        case SegmentKind::sketch: merge_sketch(a.sketch, b.sketch); return;
        case SegmentKind::extremes: merge_extremes(a.bins, b.bins); return;
        // Edges are the end result of a sketch and no longer hold the sample needed to take in
        // another part.
        case SegmentKind::edges: mismatch("edges of finished reductions");
        // Each sum fills kStateWords integers; it is loaded, added to and saved back in place.
        case SegmentKind::wide:
            for (std::size_t i = 0; i + WideSum::kStateWords <= a.ints.size(); i += WideSum::kStateWords) {
                WideSum x = WideSum::load(a.ints.data() + i);
                x.add(WideSum::load(b.ints.data() + i));
                x.save(a.ints.data() + i);
            }
            return;
    }
    // Every case above returns or throws, so only a kind outside the enum gets here.
    mismatch("a segment of unknown kind");
}

// Bytes out: little-endian numbers, each vector led by its length.
class Out {
public:
    // Copies the value's bytes as they lie in memory, so T must be a plain type of fixed width and
    // In must read it back as the same type.
    template <class T> void put(T v) {
        const std::size_t at = s_.size();
        s_.resize(at + sizeof(T));
        std::memcpy(s_.data() + at, &v, sizeof(T));
    }
    // The length counts elements, not bytes. An empty vector writes just its 8-byte length and
    // skips memcpy, whose source must not be null even for zero bytes.
    template <class T> void put(const std::vector<T>& v) {
        put<std::uint64_t>(v.size());
        const std::size_t at = s_.size();
        s_.resize(at + v.size() * sizeof(T));
        if (!v.empty()) std::memcpy(s_.data() + at, v.data(), v.size() * sizeof(T));
    }
    std::string take() { return std::move(s_); }

private:
    std::string s_;
};

// Reads back what Out wrote, in the same order and types. at_ never passes the end, so the
// subtractions that give the remaining bytes cannot wrap.
class In {
public:
    explicit In(std::string_view b) : b_(b) {}
    template <class T> T get() {
        T v;
        need(sizeof(T));
        std::memcpy(&v, b_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return v;
    }
    template <class T> std::vector<T> get_vector() {
        const auto n = get<std::uint64_t>();
        // Checked before the vector is allocated, and by division, since n * sizeof(T) could
        // overflow for a huge n and pass.
        if (n > (b_.size() - at_) / sizeof(T)) refuse();
        std::vector<T> v(n);
        if (n) std::memcpy(static_cast<void*>(v.data()), b_.data() + at_, n * sizeof(T));
        at_ += n * sizeof(T);
        return v;
    }
    bool done() const { return at_ == b_.size(); }
    [[noreturn]] static void refuse() { throw std::invalid_argument("not a reduction of a fit's parts"); }

private:
    void need(std::size_t n) const {
        if (b_.size() - at_ < n) refuse();
    }
    std::string_view b_;
    std::size_t at_ = 0;
};

}  // namespace

std::size_t Reduction::add_sums(std::vector<std::int64_t> values) {
    appended(*this, SegmentKind::sums).ints = std::move(values);
    return segments.size() - 1;
}

// Splits each 128-bit total into two words through unsigned, which keeps the bit pattern of
// negative totals: -1 becomes -1, -1, and 2^64 + 5 becomes 5, 1. The third integer is the NaN
// flag.
std::size_t Reduction::add_exact(const std::vector<ExactSum>& sums, double scale) {
    Segment& s = appended(*this, SegmentKind::exact);
    s.scale = scale;
    s.ints.reserve(3 * sums.size());
    for (const ExactSum& e : sums) {
        const auto t = static_cast<unsigned __int128>(e.total());
        s.ints.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(t)));
        s.ints.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(t >> 64)));
        s.ints.push_back(e.is_nan() ? 1 : 0);
    }
    return segments.size() - 1;
}

std::size_t Reduction::add_largest(std::vector<double> values) {
    appended(*this, SegmentKind::largest).reals = std::move(values);
    return segments.size() - 1;
}

// Unequal lengths are a mistake in the calling code, hence logic_error; data from other parts that
// does not fit gives invalid_argument instead.
std::size_t Reduction::add_first(std::vector<std::int64_t> keys, std::vector<double> values) {
    if (keys.size() != values.size()) throw std::logic_error("add_first: keys and values of other sizes");
    Segment& s = appended(*this, SegmentKind::first);
    s.ints = std::move(keys);
    s.reals = std::move(values);
    return segments.size() - 1;
}

std::size_t Reduction::add_same(std::vector<std::int64_t> states, std::vector<double> values) {
    if (states.size() != values.size()) throw std::logic_error("add_same: states and values of other sizes");
    Segment& s = appended(*this, SegmentKind::same);
    s.ints = std::move(states);
    s.reals = std::move(values);
    return segments.size() - 1;
}

// Sorted first because std::unique drops only neighbouring repeats and merge_segment relies on the
// order.
std::size_t Reduction::add_labels(std::vector<double> labels) {
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    appended(*this, SegmentKind::labels).reals = std::move(labels);
    return segments.size() - 1;
}

std::size_t Reduction::add_sketch(BinSketch sketch) {
    appended(*this, SegmentKind::sketch).sketch = std::move(sketch);
    return segments.size() - 1;
}

std::size_t Reduction::add_extremes(std::vector<FeatureBins> bins) {
    appended(*this, SegmentKind::extremes).bins = std::move(bins);
    return segments.size() - 1;
}

// Sized in advance so that each save writes straight into its own run of kStateWords integers.
std::size_t Reduction::add_wide(const std::vector<WideSum>& sums) {
    Segment& s = appended(*this, SegmentKind::wide);
    s.ints.resize(sums.size() * WideSum::kStateWords);
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i].save(s.ints.data() + i * WideSum::kStateWords);
    return segments.size() - 1;
}

// Rebuilds the sums from the merged words. An index out of range throws from at(), another kind
// throws logic_error.
std::vector<WideSum> Reduction::wide(std::size_t i) const {
    const Segment& s = segments.at(i);
    if (s.kind != SegmentKind::wide) throw std::logic_error("Reduction::wide: not a segment of wide sums");
    std::vector<WideSum> out;
    for (std::size_t j = 0; j + WideSum::kStateWords <= s.ints.size(); j += WideSum::kStateWords)
        out.push_back(WideSum::load(s.ints.data() + j));
    return out;
}

// The reverse of add_exact: the words are joined as unsigned, then the cast to a signed 128-bit
// integer brings the sign back.
std::vector<ExactSum> Reduction::exact(std::size_t i) const {
    const Segment& s = segments.at(i);
    if (s.kind != SegmentKind::exact) throw std::logic_error("Reduction::exact: not a segment of exact sums");
    std::vector<ExactSum> out;
    out.reserve(s.ints.size() / 3);
    for (std::size_t j = 0; j + 2 < s.ints.size(); j += 3) {
        const unsigned __int128 t = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(s.ints[j + 1])) << 64) |
                                    static_cast<std::uint64_t>(s.ints[j]);
        out.push_back(ExactSum::from_total(s.scale, static_cast<__int128>(t), s.ints[j + 2] != 0));
    }
    return out;
}

// Run once, after all parts are merged. The sketch is emptied so that only the edges travel back,
// and the changed kind tells the receiver to read `bins`. Other kinds pass through unchanged.
void finish_reduction(Reduction& r) {
    for (Segment& s : r.segments) {
        if (s.kind != SegmentKind::sketch) continue;
        s.bins = sketch_bins(s.sketch);
        s.sketch = BinSketch{};
        s.kind = SegmentKind::edges;
    }
}

// Segments are merged in order, so when a later one throws, the earlier ones in `into` already
// hold both parts.
void merge_reduction(Reduction& into, const Reduction& part) {
    if (into.segments.size() != part.segments.size())
        mismatch(("other segment counts (" + std::to_string(into.segments.size()) + " and " +
                  std::to_string(part.segments.size()) + ")")
                     .c_str());
    for (std::size_t i = 0; i < into.segments.size(); ++i) merge_segment(into.segments[i], part.segments[i]);
}

// Layout: the segment count, then per segment its kind, a sparse flag, the integers, the reals,
// the scale and any sketch or bins. decode_reduction mirrors this step by step, so a change here
// needs the same change there.
std::string encode_reduction(const Reduction& r) {
    Out out;
    out.put<std::uint64_t>(r.segments.size());
    for (const Segment& s : r.segments) {
        out.put<std::uint8_t>(static_cast<std::uint8_t>(s.kind));
        // Histograms of deep nodes are mostly zeros: their nonzero entries
        // travel alone, with their positions, when that is shorter.
        std::size_t nonzero = 0;
        for (std::int64_t v : s.ints) nonzero += v != 0;
        // A sparse entry costs 12 bytes (4 for the position, 8 for the value) against 8 per dense
        // entry. Of 30 integers, 19 nonzero go sparse (228 < 240) and 20 go dense (240 is not
        // below 240). Positions are 32-bit, hence the size limit.
        const bool sparse = s.kind == SegmentKind::sums && s.ints.size() < (std::uint64_t{1} << 32) &&
                            nonzero * 12 < s.ints.size() * 8;
        out.put<std::uint8_t>(sparse ? 1 : 0);
        if (sparse) {
            // {0, 0, 7, 0} goes out as size 4, nonzero 1 and the pair (2, 7); the size is needed
            // to restore the zeros after the last entry.
            out.put<std::uint64_t>(s.ints.size());
            out.put<std::uint64_t>(nonzero);
            for (std::size_t i = 0; i < s.ints.size(); ++i)
                if (s.ints[i] != 0) {
                    out.put<std::uint32_t>(static_cast<std::uint32_t>(i));
                    out.put<std::int64_t>(s.ints[i]);
                }
        } else {
            out.put(s.ints);
        }
        out.put(s.reals);
        out.put(s.scale);
        if (s.kind == SegmentKind::sketch) {
            const BinSketch& k = s.sketch;
            out.put<std::int32_t>(k.max_bins);
            out.put<std::uint64_t>(k.cols);
            // No count is written for `distinct`: the reader takes exactly `cols` vectors, so
            // there must be one per column.
            for (const auto& d : k.distinct) out.put(d);
            out.put(k.many);
            out.put(k.sample);
            out.put(k.values);
        } else if (s.kind == SegmentKind::extremes || s.kind == SegmentKind::edges) {
            out.put<std::uint64_t>(s.bins.size());
            for (const FeatureBins& f : s.bins) {
                out.put(f.upper);
                out.put(f.low);
                out.put(f.high);
            }
        }
    }
    return out.take();
}

Reduction decode_reduction(std::string_view bytes) {
    In in(bytes);
    Reduction r;
    const auto n = in.get<std::uint64_t>();
    // Every segment takes more than one byte, so a larger count is refused before the loop starts.
    if (n > bytes.size()) In::refuse();
    for (std::uint64_t i = 0; i < n; ++i) {
        Segment s;
        const auto kind = in.get<std::uint8_t>();
        // Checked before the cast, so that no later comparison or switch meets a kind above the
        // last one accepted here.
        if (kind > static_cast<std::uint8_t>(SegmentKind::edges)) In::refuse();
        s.kind = static_cast<SegmentKind>(kind);
        if (in.get<std::uint8_t>() != 0) {
            const auto size = in.get<std::uint64_t>();
            const auto nonzero = in.get<std::uint64_t>();
            // Each entry needs 12 bytes, which bounds how many the input can hold; the size limit
            // matches the one in encode_reduction.
            if (nonzero > bytes.size() / 12 || size >= (std::uint64_t{1} << 32) || nonzero > size) In::refuse();
            s.ints.assign(size, 0);
            for (std::uint64_t j = 0; j < nonzero; ++j) {
                // The position indexes the array directly, so it is checked before the write.
                // Places not listed keep the zero from assign.
                const auto at = in.get<std::uint32_t>();
                if (at >= size) In::refuse();
                s.ints[at] = in.get<std::int64_t>();
            }
        } else {
            s.ints = in.get_vector<std::int64_t>();
        }
        s.reals = in.get_vector<double>();
        s.scale = in.get<double>();
        if (s.kind == SegmentKind::sketch) {
            BinSketch& k = s.sketch;
            k.max_bins = in.get<std::int32_t>();
            k.cols = in.get<std::uint64_t>();
            if (k.cols > bytes.size()) In::refuse();
            for (std::uint64_t c = 0; c < k.cols; ++c) k.distinct.push_back(in.get_vector<double>());
            k.many = in.get_vector<std::uint8_t>();
            k.sample = in.get_vector<std::pair<std::uint64_t, std::uint64_t>>();
            k.values = in.get_vector<double>();
            // `values` holds one number per sampled row and column: 100 rows of 3 columns need
            // 300.
            if (k.many.size() != k.cols || k.values.size() != k.sample.size() * k.cols) In::refuse();
        } else if (s.kind == SegmentKind::extremes || s.kind == SegmentKind::edges) {
            const auto cols = in.get<std::uint64_t>();
            if (cols > bytes.size()) In::refuse();
            for (std::uint64_t c = 0; c < cols; ++c) {
                FeatureBins f;
                f.upper = in.get_vector<double>();
                f.low = in.get_vector<double>();
                f.high = in.get_vector<double>();
                // Extremes carry a low and a high for each entry of `upper`; edges are exempt from
                // this check.
                if (s.kind == SegmentKind::extremes &&
                    (f.low.size() != f.upper.size() || f.high.size() != f.upper.size()))
                    In::refuse();
                s.bins.push_back(std::move(f));
            }
        }
        // The merge and the readers step through whole groups of 3 or kStateWords integers and
        // would pass over a partial group at the end.
        if (s.kind == SegmentKind::exact && s.ints.size() % 3 != 0) In::refuse();
        if (s.kind == SegmentKind::wide && s.ints.size() % WideSum::kStateWords != 0) In::refuse();
        // The merge reads reals[i] for each ints[i] and compares lengths only between parts, so
        // the pairing within a segment is ensured here.
        if ((s.kind == SegmentKind::first || s.kind == SegmentKind::same) && s.ints.size() != s.reals.size())
            In::refuse();
        r.segments.push_back(std::move(s));
    }
    // Bytes left over mean that writer and reader disagree on the layout, so the whole input is
    // refused.
    if (!in.done()) In::refuse();
    return r;
}

}  // namespace qmv
