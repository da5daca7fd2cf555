/*
 * Summarizes parts of a matrix and merges the summaries so that the result does not depend on how
 * the rows were divided. A column carries its distinct numbers until they exceed max_bins; from
 * then on only the sampled rows describe it, and no merge undoes that. The sample is cut back to
 * its smallest (key, global row) pairs at each merge. The bins' extremes are merged separately,
 * after the parts agree on the edges.
 */
#include "search/binned/bin_sketch.h"

#include <algorithm>
#include <stdexcept>

namespace qmv {
namespace {

// The union of two ascending lists of distinct numbers, if it holds at most
// `largest`.
bool merge_distinct(std::vector<double>& into, const std::vector<double>& part, std::int32_t largest) {
    std::vector<double> out;
    out.reserve(into.size() + part.size());
    // A number in both lists is kept once: {1, 2} and {2, 3} give three numbers, accepted when
    // `largest` is 3 and refused when it is 2, with `into` left as it was.
    std::set_union(into.begin(), into.end(), part.begin(), part.end(), std::back_inserter(out));
    if (out.size() > static_cast<std::size_t>(largest)) return false;
    into = std::move(out);
    return true;
}

// The positions of the kEdgeSampleRows smallest entries of `sample` (all,
// when fewer), in ascending order of the entries.
std::vector<std::size_t> smallest(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sample) {
    std::vector<std::size_t> order(sample.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto by_key = [&](std::size_t a, std::size_t b) { return sample[a] < sample[b]; };
    if (order.size() > kEdgeSampleRows) {
        // Only brings the smallest positions to the front, unsorted; the sort below orders them.
        // Pairs compare by key and then by global row, so equal keys do not make the choice depend
        // on the input's order.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kEdgeSampleRows - 1), order.end(),
                         by_key);
        order.resize(kEdgeSampleRows);
    }
    std::sort(order.begin(), order.end(), by_key);
    return order;
}

}  // namespace

std::uint64_t keys_below(const MatrixView& X, std::uint64_t first_row, std::uint64_t seed, std::uint64_t key_below) {
    std::uint64_t n = 0;
    for (std::uint64_t r = 0; r < X.rows; ++r) n += edge_sample_key(seed, first_row + r) < key_below;
    return n;
}

BinSketch sketch_part(const MatrixView& X, std::uint64_t first_row, std::int32_t max_bins, std::uint64_t seed,
                      std::uint64_t key_below) {
    check_max_bins(max_bins);
    BinSketch s;
    s.max_bins = max_bins;
    s.cols = X.cols;
    s.distinct.resize(X.cols);
    s.many.assign(X.cols, 0);
    for (std::uint64_t c = 0; c < X.cols; ++c) {
        if (!few_distinct(X, c, max_bins, s.distinct[c])) {
            s.distinct[c].clear();
            s.many[c] = 1;
        }
    }
    // Only the part's own smallest keys can be among the whole's smallest.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    for (std::uint64_t r = 0; r < X.rows; ++r) {
        const std::uint64_t key = edge_sample_key(seed, first_row + r);
        // UINT64_MAX stands for no bound: the second test also admits a row whose key equals it,
        // which the strict comparison would drop.
        if (key < key_below || key_below == UINT64_MAX) keys.emplace_back(key, first_row + r);
    }
    const std::vector<std::size_t> kept = smallest(keys);
    s.sample.reserve(kept.size());
    s.values.reserve(kept.size() * X.cols);
    for (std::size_t i : kept) {
        s.sample.push_back(keys[i]);
        // Back from the global row to the part's own: with first_row 100, global row 103 is row 3
        // of X.
        const std::uint64_t r = keys[i].second - first_row;
        for (std::uint64_t c = 0; c < X.cols; ++c) s.values.push_back(cell(X, r, c));
    }
    return s;
}

void merge_sketch(BinSketch& into, const BinSketch& part) {
    if (into.max_bins != part.max_bins || into.cols != part.cols)
        throw std::invalid_argument("merge_sketch: summaries of other settings or columns");
    for (std::uint64_t c = 0; c < into.cols; ++c) {
        if (into.many[c]) continue;
        // part.many[c] is tested first because the list is then empty, and merging it would pass
        // for a column that added no numbers.
        if (part.many[c] || !merge_distinct(into.distinct[c], part.distinct[c], into.max_bins)) {
            into.distinct[c].clear();
            into.many[c] = 1;
        }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sample = std::move(into.sample);
    std::vector<double> values = std::move(into.values);
    // Both lists are joined in the same order, since position i of the sample owns the values from
    // i * cols on.
    sample.insert(sample.end(), part.sample.begin(), part.sample.end());
    values.insert(values.end(), part.values.begin(), part.values.end());
    const std::vector<std::size_t> kept = smallest(sample);
    into.sample.clear();
    into.values.clear();
    into.sample.reserve(kept.size());
    into.values.reserve(kept.size() * into.cols);
    for (std::size_t i : kept) {
        into.sample.push_back(sample[i]);
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(i * into.cols);
        into.values.insert(into.values.end(), first, first + static_cast<std::ptrdiff_t>(into.cols));
    }
}

std::vector<FeatureBins> sketch_bins(const BinSketch& sketch) {
    std::vector<FeatureBins> features(sketch.cols);
    const std::uint64_t n = sketch.sample.size();
    for (std::uint64_t c = 0; c < sketch.cols; ++c) {
        std::vector<double> column;
        if (sketch.many[c]) {
            column.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) column.push_back(sketch.values[i * sketch.cols + c]);
        }
        features[c] = feature_bins(std::move(column), sketch.many[c] ? nullptr : &sketch.distinct[c], sketch.max_bins);
    }
    return features;
}

void merge_extremes(std::vector<FeatureBins>& into, const std::vector<FeatureBins>& part) {
    if (into.size() != part.size()) throw std::invalid_argument("merge_extremes: bins of other columns");
    for (std::size_t c = 0; c < into.size(); ++c) {
        FeatureBins& f = into[c];
        const FeatureBins& p = part[c];
        if (f.upper != p.upper) throw std::invalid_argument("merge_extremes: bins of other edges");
        for (std::uint32_t b = 0; b < f.size(); ++b) {
            // A NaN extreme in `part` is skipped, and one in `into` is replaced, as the negated
            // comparison is true for it: NaN merged with 2.0 gives 2.0, and 2.0 merged with NaN
            // stays 2.0.
            if (p.low[b] == p.low[b] && !(p.low[b] >= f.low[b])) f.low[b] = p.low[b];
            if (p.high[b] == p.high[b] && !(p.high[b] <= f.high[b])) f.high[b] = p.high[b];
        }
    }
}

}  // namespace qmv
