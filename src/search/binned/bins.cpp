#include "search/binned/bins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "data/sampling.h"
#include "parallel/thread_pool.h"
#include "search/split_candidate.h"

namespace qmv {
namespace {

// Keeps the seed's sample apart from the streams the ensembles draw from.
constexpr std::uint64_t kEdgeSampleSalt = 0x6A09E667F3BCC909ULL;

// Rows per job of the coding pass.
constexpr std::uint64_t kCodeChunk = std::uint64_t{1} << 16;

// The codes of rows [begin, end) of every column, and each bin's extremes
// among them (low and high hold 256 entries per column): blocks of rows a
// column at a time, the block's values gathered first, so that X is read in
// its own order and each column's edges stay in cache while it is coded.
void code_rows(const MatrixView& X, const std::vector<FeatureBins>& features, std::uint64_t begin,
               std::uint64_t end, std::uint8_t* codes, double* low, double* high) {
    constexpr std::uint64_t kBlock = 256;
    double values[kBlock];
    std::uint8_t block[kBlock];
    for (std::uint64_t b = begin; b < end; b += kBlock) {
        const std::uint64_t count = std::min(end, b + kBlock) - b;
        for (std::uint64_t c = 0; c < X.cols; ++c) {
            if (X.float32)
                for (std::uint64_t i = 0; i < count; ++i) values[i] = X.float32[(b + i) * X.cols + c];
            else
                for (std::uint64_t i = 0; i < count; ++i) values[i] = X(b + i, c);
            std::uint8_t* out = block;
            features[c].bins_of(values, count, out);
            for (std::uint64_t i = 0; i < count; ++i) codes[(b + i) * X.cols + c] = block[i];
            double* lo = low + c * 256;
            double* hi = high + c * 256;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint8_t bin = out[i];
                if (bin == kMissingBin) continue;
                const double x = values[i];
                if (!(x >= lo[bin])) lo[bin] = x;  // NaN start: the first value sets both
                if (!(x <= hi[bin])) hi[bin] = x;
            }
        }
    }
}

}  // namespace

bool few_distinct(const MatrixView& X, std::uint64_t c, std::int32_t largest, std::vector<double>& out) {
    out.clear();
    const auto limit = static_cast<std::size_t>(largest);
    for (std::uint64_t r = 0; r < X.rows; ++r) {
        const double x = cell(X, r, c);
        if (x != x) continue;
        const auto at = std::lower_bound(out.begin(), out.end(), x);
        if (at != out.end() && *at == x) continue;  // -0.0 and 0.0 are one value
        if (out.size() == limit) return false;
        out.insert(at, x == 0.0 ? 0.0 : x);
    }
    return true;
}

// A lower bound without branches on the comparisons: the coding pass does
// one per cell, and the outcomes of a column's values cannot be predicted.
std::uint8_t FeatureBins::bin_of(double x) const {
    std::uint8_t out;
    bins_of(&x, 1, &out);
    return out;
}

// Eight searches at once, in step: each step's loads do not wait on each
// other, so the searches' latencies overlap.
void FeatureBins::bins_of(const double* x, std::size_t count, std::uint8_t* out) const {
    const double* u = upper.data();
    const std::size_t size = upper.size();
    constexpr std::size_t kLanes = 8;
    for (std::size_t i = 0; i < count; i += kLanes) {
        const std::size_t lanes = std::min(kLanes, count - i);
        std::size_t lo[kLanes] = {};
        double v[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) v[k] = k < lanes ? x[i + k] : 0.0;
        for (std::size_t n = size; n > 1;) {
            const std::size_t half = n / 2;
            for (std::size_t k = 0; k < kLanes; ++k) lo[k] += static_cast<std::size_t>(u[lo[k] + half - 1] < v[k]) * half;
            n -= half;
        }
        for (std::size_t k = 0; k < lanes; ++k)
            out[i + k] = v[k] != v[k] ? kMissingBin : static_cast<std::uint8_t>(lo[k] + static_cast<std::size_t>(u[lo[k]] < v[k]));
    }
}

std::uint64_t edge_sample_key(std::uint64_t seed, std::uint64_t row) {
    return stream_seed(seed ^ kEdgeSampleSalt, row);
}

IndexList edge_sample_rows(std::uint64_t n, std::uint64_t seed) {
    IndexList rows;
    if (n <= kEdgeSampleRows) {
        rows.resize(n);
        for (std::uint64_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
        return rows;
    }
    // Keys are uniform: keys below a bound a little above the expected
    // kEdgeSampleRows-th smallest hold the sample nearly always, and only
    // those few are ordered. The bound is raised in the rare other case.
    double share = 1.1 * static_cast<double>(kEdgeSampleRows) / static_cast<double>(n);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    for (;;) {
        const double bound = std::ldexp(std::min(share, 1.0), 64);
        const std::uint64_t cut = bound >= 0x1p64 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(bound);
        keyed.clear();
        for (std::uint64_t r = 0; r < n; ++r) {
            const std::uint64_t key = edge_sample_key(seed, r);
            if (key <= cut) keyed.emplace_back(key, static_cast<std::uint32_t>(r));
        }
        if (keyed.size() >= kEdgeSampleRows) break;
        share *= 2.0;
    }
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(kEdgeSampleRows - 1), keyed.end());
    keyed.resize(kEdgeSampleRows);
    rows.reserve(kEdgeSampleRows);
    for (const auto& k : keyed) rows.push_back(k.second);
    std::sort(rows.begin(), rows.end());
    return rows;
}

FeatureBins feature_bins(std::vector<double> sample, const std::vector<double>* distinct, std::int32_t max_bins) {
    FeatureBins bins;
    if (distinct) {
        bins.upper = *distinct;
    } else {
        sample.erase(std::remove_if(sample.begin(), sample.end(), [](double x) { return x != x; }), sample.end());
        std::sort(sample.begin(), sample.end());
        // The upper edge of bin b is the sample's value at rank (b + 1) m /
        // max_bins; repeated values give fewer, wider bins.
        const std::uint64_t m = sample.size();
        const auto k = static_cast<std::uint64_t>(max_bins);
        for (std::uint64_t b = 1; b < k && m > 0; ++b) {
            const std::uint64_t rank = (b * m + k - 1) / k;  // ceil(b m / k), at least 1
            const double edge = sample[rank - 1];
            if (bins.upper.empty() || edge > bins.upper.back()) bins.upper.push_back(edge);
        }
    }
    if (bins.upper.empty() || bins.upper.back() != std::numeric_limits<double>::infinity())
        bins.upper.push_back(std::numeric_limits<double>::infinity());
    // A column of max_bins distinct values the last of which is finite gets
    // one bin more for +inf: only the distinct values' bins can hold rows.
    if (bins.upper.size() > static_cast<std::size_t>(max_bins)) {
        bins.upper.pop_back();
        bins.upper.back() = std::numeric_limits<double>::infinity();
    }
    return bins;
}

double BinnedMatrix::threshold(std::uint64_t c, std::uint32_t lo, std::uint32_t hi) const {
    const FeatureBins& f = features[c];
    const double right = hi == kMissingBin ? std::numeric_limits<double>::quiet_NaN() : f.low[hi];
    return boundary_threshold(f.high[lo], right);
}

void check_max_bins(std::int32_t max_bins) {
    if (max_bins < 2 || max_bins > kLargestMaxBins)
        throw std::invalid_argument("max_bins must be an integer from 2 to " + std::to_string(kLargestMaxBins) +
                                    ", got " + std::to_string(max_bins));
}

BinnedMatrix bin_matrix(const MatrixView& X, std::int32_t max_bins, std::uint64_t seed, ThreadPool* pool,
                        std::uint64_t helpers) {
    check_max_bins(max_bins);
    std::vector<FeatureBins> features(X.cols);
    const IndexList sample = edge_sample_rows(X.rows, seed);
    parallel_for_helped(pool, X.cols, helpers, [&](std::uint64_t c) {
        std::vector<double> distinct;
        const bool few = few_distinct(X, c, max_bins, distinct);
        std::vector<double> values;
        if (!few) {
            values.reserve(sample.size());
            for (std::uint32_t r : sample) values.push_back(cell(X, r, c));
        }
        features[c] = feature_bins(std::move(values), few ? &distinct : nullptr, max_bins);
    });
    return code_matrix(X, std::move(features), pool, helpers);
}

BinnedMatrix code_matrix(const MatrixView& X, std::vector<FeatureBins> features, ThreadPool* pool,
                         std::uint64_t helpers) {
    if (features.size() != X.cols) throw std::invalid_argument("code_matrix: one set of bins per column of X");
    BinnedMatrix m;
    m.rows = X.rows;
    m.cols = X.cols;
    m.features = std::move(features);
    m.codes.resize(X.rows * X.cols);
    const std::uint64_t chunks = (X.rows + kCodeChunk - 1) / kCodeChunk;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each job codes a chunk of rows and keeps its bins' extremes, merged
    // afterwards: min and max do not depend on the order.
    const std::uint64_t per_job = X.cols * 256;
    std::vector<double> lows(chunks * per_job, nan), highs(chunks * per_job, nan);
    parallel_for_helped(pool, chunks, helpers, [&](std::uint64_t k) {
        code_rows(X, m.features, k * kCodeChunk, std::min(X.rows, (k + 1) * kCodeChunk), m.codes.data(),
                  lows.data() + k * per_job, highs.data() + k * per_job);
    });
    for (std::uint64_t c = 0; c < X.cols; ++c) {
        FeatureBins& bins = m.features[c];
        bins.low.assign(bins.size(), nan);
        bins.high.assign(bins.size(), nan);
        for (std::uint64_t k = 0; k < chunks; ++k)
            for (std::uint32_t b = 0; b < bins.size(); ++b) {
                const double lo = lows[k * per_job + c * 256 + b], hi = highs[k * per_job + c * 256 + b];
                if (lo == lo && !(lo >= bins.low[b])) bins.low[b] = lo;
                if (hi == hi && !(hi <= bins.high[b])) bins.high[b] = hi;
            }
    }
    return m;
}

}  // namespace qmv
