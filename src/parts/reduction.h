// What each part of a fit's rows computes over its own rows and hands to
// the others: a Reduction is a list of segments, each of one kind, and the
// parts' reductions of the same step merge segment by segment into what the
// whole rows would give. Every merge is exact, commutative and associative,
// so the merged values do not depend on the number of parts, on where the
// rows were cut, nor on the order or grouping in which parts are merged:
//
//   sums      64-bit integers, added (counts, histograms of fixed-point values)
//   exact     exact sums (tree/exact_sums.h) of one scale, added
//   wide      exact sums of any doubles (data/wide_sum.h), added
//   edges     what a merged sketch becomes once every part's is in
//             (finish_reduction): its columns' bins, sent back instead of
//             the sample
//   largest   magnitudes, the largest kept (raise_largest: NaN stays NaN)
//   first     (key, value) pairs, the smallest key kept per entry
//   same      per entry: nothing, one value, or several different values
//   labels    a set of numbers, ascending
//   sketch    a bin sketch (search/binned/bin_sketch.h), merged by merge_sketch
//   extremes  bins' extremes (FeatureBins low/high), merged by merge_extremes
//
// A fit made of one part merges nothing: the values it computes over all
// its rows are those a merge of parts gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/wide_sum.h"
#include "search/binned/bin_sketch.h"
#include "tree/exact_sums.h"

namespace qmv {

enum class SegmentKind : std::uint8_t {
    sums = 0,
    exact,
    largest,
    first,
    same,
    labels,
    sketch,
    extremes,
    wide,
    edges
};

struct Segment {
    SegmentKind kind = SegmentKind::sums;
    std::vector<std::int64_t> ints;   // sums; exact: (low, high, nan) per sum; first: key; same: state
    std::vector<double> reals;        // largest; first, same: value; labels
    double scale = 0.0;               // exact: the sums' scale
    BinSketch sketch;                 // sketch
    std::vector<FeatureBins> bins;    // extremes
};

// A `same` entry's state.
inline constexpr std::int64_t kSameNone = 0, kSameOne = 1, kSameMixed = 2;
// A `first` entry without a key.
inline constexpr std::int64_t kNoKey = INT64_MAX;

class Reduction {
public:
    std::vector<Segment> segments;

    // Appenders: each returns the new segment's index.
    std::size_t add_sums(std::vector<std::int64_t> values);
    std::size_t add_exact(const std::vector<ExactSum>& sums, double scale);
    std::size_t add_largest(std::vector<double> values);
    std::size_t add_first(std::vector<std::int64_t> keys, std::vector<double> values);
    std::size_t add_same(std::vector<std::int64_t> states, std::vector<double> values);
    std::size_t add_labels(std::vector<double> labels);
    std::size_t add_sketch(BinSketch sketch);
    std::size_t add_extremes(std::vector<FeatureBins> bins);
    std::size_t add_wide(const std::vector<WideSum>& sums);

    // Segment i's exact sums.
    std::vector<ExactSum> exact(std::size_t i) const;
    // Segment i's wide sums.
    std::vector<WideSum> wide(std::size_t i) const;
};

// Merges `part` into `into`: the same segments of the same kinds and sizes,
// else std::invalid_argument.
void merge_reduction(Reduction& into, const Reduction& part);

// Adds one value to a `same` entry.
inline void add_same(std::int64_t& state, double& value, double v) {
    if (v != v) {
        state = kSameMixed;  // NaN equals nothing, itself included
    } else if (state == kSameNone) {
        state = kSameOne;
        value = v;
    } else if (state == kSameOne && !(value == v)) {
        state = kSameMixed;
    }
}

// Once every part's reduction is merged into `r`: its sketches become their
// bins (edges), which is all the parts need of them.
void finish_reduction(Reduction& r);

std::string encode_reduction(const Reduction& r);
// Throws std::invalid_argument on bytes encode_reduction did not make.
Reduction decode_reduction(std::string_view bytes);

}  // namespace qmv
