// The bins of a binned fit and the integer sums over them: edges, codes,
// thresholds between bins, the edge sample, the fixed-point scale, and
// histograms summed from parts of the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "parallel/thread_pool.h"
#include "search/binned/bin_sketch.h"
#include "search/binned/bins.h"
#include "search/binned/histograms.h"
#include "test_data.h"

namespace qmv {
namespace {

using namespace test_data;

MatrixView column_view(const std::vector<double>& x) { return {x.data(), x.size(), 1, true}; }

TEST(Bins, FewDistinctValuesGetABinEachAndTheExactThresholds) {
    // -0.0 and 0.0 are one value; NaN has its own bin; inf is a value.
    const std::vector<double> x = {3.0, -1.0, 0.0, -0.0, kNaN, 3.0, 7.5, kInf, -1.0, kNaN};
    const BinnedMatrix m = bin_matrix(column_view(x), 5, 0, nullptr, 0);
    const FeatureBins& f = m.features[0];
    ASSERT_EQ(f.size(), 5u);  // -1, 0, 3, 7.5, inf
    const std::vector<std::uint8_t> want = {2, 0, 1, 1, kMissingBin, 2, 3, 4, 0, kMissingBin};
    std::vector<std::uint8_t> got;
    for (std::size_t r = 0; r < x.size(); ++r) got.push_back(m.code(r, 0));
    EXPECT_EQ(got, want);
    for (std::uint32_t b = 0; b < f.size(); ++b) EXPECT_TRUE(same_bits(f.low[b], f.high[b]) || f.low[b] == 0.0);
    EXPECT_EQ(m.threshold(0, 0, 1), -0.5);
    EXPECT_EQ(m.threshold(0, 2, 3), 5.25);
    EXPECT_EQ(m.threshold(0, 3, 4), 7.5);  // the midpoint with inf is inf itself: the lower value instead
    EXPECT_EQ(m.threshold(0, 4, kMissingBin), kInf);
    EXPECT_EQ(m.threshold(0, 0, 2), 1.0);  // a node without bin 1 splits between its own neighbours
}

TEST(Bins, ManyValuesGetQuantileBinsThatHoldTheirShare) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> x(50000);
    for (double& v : x) v = normal(rng);
    for (const std::int32_t max_bins : {2, 16, 255}) {
        const BinnedMatrix m = bin_matrix(column_view(x), max_bins, 0, nullptr, 0);
        const FeatureBins& f = m.features[0];
        EXPECT_EQ(f.size(), static_cast<std::uint32_t>(max_bins));
        std::vector<std::size_t> count(f.size());
        for (std::size_t r = 0; r < x.size(); ++r) {
            const std::uint8_t b = m.code(r, 0);
            ++count[b];
            EXPECT_GE(x[r], f.low[b]);
            EXPECT_LE(x[r], f.high[b]);
            EXPECT_LE(x[r], f.upper[b]);
        }
        const double share = static_cast<double>(x.size()) / max_bins;
        for (std::size_t c : count) EXPECT_NEAR(static_cast<double>(c), share, 0.05 * share + 2);
        for (std::uint32_t b = 0; b + 1 < f.size(); ++b) EXPECT_LT(f.high[b], f.low[b + 1]);
    }
}

TEST(Bins, AreTheSameOnAnyNumberOfThreadsAndForAnyLayoutAndPrecisionOfX) {
    std::mt19937_64 rng(5);
    Data row_major = make_data({70000, 4, false, Weights::none, 0, 0.05}, rng);
    // Numbers a float32 holds, so that a float32 copy has the same values.
    std::vector<float> narrow;
    for (double& v : row_major.x) {
        narrow.push_back(static_cast<float>(v));
        v = static_cast<double>(narrow.back());
    }
    MatrixView float32{nullptr, row_major.rows, row_major.cols, true};
    float32.float32 = narrow.data();
    Data column_major = row_major;
    column_major.column_major = true;
    for (std::uint64_t r = 0; r < row_major.rows; ++r)
        for (std::uint64_t c = 0; c < row_major.cols; ++c)
            column_major.x[c * row_major.rows + r] = row_major.x[r * row_major.cols + c];
    const BinnedMatrix one = bin_matrix(row_major.X(), 64, 9, nullptr, 0);
    ThreadPool pool(4, WorkerStart::optional);
    for (const MatrixView& X : {row_major.X(), column_major.X(), float32}) {
        const BinnedMatrix many = bin_matrix(X, 64, 9, &pool, 4);
        EXPECT_EQ(one.codes, many.codes);
        for (std::uint64_t c = 0; c < one.cols; ++c) {
            EXPECT_EQ(one.features[c].upper, many.features[c].upper);
            EXPECT_EQ(one.features[c].low, many.features[c].low);
            EXPECT_EQ(one.features[c].high, many.features[c].high);
        }
    }
}

TEST(BinSketch, PartsMergedInAnyOrderGiveTheBinsOfTheWholeMatrix) {
    // More rows than the edge sample holds; a continuous column, a column
    // of few values, and one whose parts each hold few values but not all
    // together; NaN in all three.
    std::mt19937_64 rng(13);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::uint64_t n = kEdgeSampleRows + 30011, cols = 3;
    std::vector<double> x(n * cols);
    for (std::uint64_t r = 0; r < n; ++r) {
        x[r * cols] = unit(rng) < 0.05 ? kNaN : normal(rng);
        x[r * cols + 1] = unit(rng) < 0.05 ? kNaN : static_cast<double>(static_cast<int>(unit(rng) * 9) - 4);
        x[r * cols + 2] = unit(rng) < 0.05 ? kNaN : static_cast<double>(r * 40 / n) + (unit(rng) < 0.5 ? 0.5 : 0.0);
    }
    const MatrixView whole{x.data(), n, cols, true};
    const std::int32_t max_bins = 32;
    const BinnedMatrix want = bin_matrix(whole, max_bins, 21, nullptr, 0);
    ThreadPool pool(2, WorkerStart::optional);
    // Parts of random sizes, one of them empty.
    std::vector<std::uint64_t> cuts = {0, n, n / 3};
    for (int c = 0; c < 4; ++c) cuts.push_back(std::uniform_int_distribution<std::uint64_t>(0, n)(rng));
    std::sort(cuts.begin(), cuts.end());
    std::vector<MatrixView> parts;
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p)
        parts.push_back({x.data() + cuts[p] * cols, cuts[p + 1] - cuts[p], cols, true});
    std::vector<BinSketch> sketches;
    for (std::size_t p = 0; p < parts.size(); ++p) sketches.push_back(sketch_part(parts[p], cuts[p], max_bins, 21));
    // Merged in a random grouping: pairs picked at random until one is left.
    while (sketches.size() > 1) {
        const std::size_t a = std::uniform_int_distribution<std::size_t>(0, sketches.size() - 1)(rng);
        std::size_t b = std::uniform_int_distribution<std::size_t>(0, sketches.size() - 2)(rng);
        if (b >= a) ++b;
        merge_sketch(sketches[b], sketches[a]);
        sketches.erase(sketches.begin() + static_cast<std::ptrdiff_t>(a));
    }
    const std::vector<FeatureBins> edges = sketch_bins(sketches[0]);
    std::vector<FeatureBins> merged;
    std::vector<std::uint8_t> codes;
    for (const MatrixView& part : parts) {
        const BinnedMatrix coded = code_matrix(part, edges, &pool, 2);
        codes.insert(codes.end(), coded.codes.begin(), coded.codes.end());
        if (merged.empty())
            merged = coded.features;
        else
            merge_extremes(merged, coded.features);
    }
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), want.codes.begin(), want.codes.end()));
    for (std::uint64_t c = 0; c < cols; ++c) {
        EXPECT_EQ(merged[c].upper, want.features[c].upper) << c;
        for (std::uint32_t b = 0; b < want.features[c].size(); ++b) {
            EXPECT_TRUE(same_bits(merged[c].low[b], want.features[c].low[b])) << c << " " << b;
            EXPECT_TRUE(same_bits(merged[c].high[b], want.features[c].high[b])) << c << " " << b;
        }
    }
    EXPECT_EQ(want.features[1].size(), 10u);  // one bin per value, and one for +inf
    EXPECT_EQ(want.features[2].size(), 32u);  // 80 values in all: quantile bins
}

TEST(Bins, RefuseMaxBinsOutOfRange) {
    const std::vector<double> x = {1.0, 2.0};
    for (const std::int32_t bad : {-1, 0, 1, 256})
        EXPECT_THROW(bin_matrix(column_view(x), bad, 0, nullptr, 0), std::invalid_argument) << bad;
}

TEST(EdgeSample, HoldsTheRowsOfSmallestKeysWhicheverRowsThereAre) {
    EXPECT_EQ(edge_sample_rows(1000, 4), iota(1000));  // few rows: every one
    const std::uint64_t n = kEdgeSampleRows + 70001;
    const IndexList rows = edge_sample_rows(n, 4);
    ASSERT_EQ(rows.size(), kEdgeSampleRows);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    // Membership is a matter of the row's own key: every sampled key lies
    // below every other, so a part of the rows that knows the largest
    // sampled key knows which of its rows are in.
    std::vector<std::uint8_t> in(n, 0);
    std::uint64_t largest_in = 0;
    for (std::uint32_t r : rows) {
        in[r] = 1;
        largest_in = std::max(largest_in, edge_sample_key(4, r));
    }
    for (std::uint64_t r = 0; r < n; ++r) {
        if (!in[r]) {
            ASSERT_GT(edge_sample_key(4, r), largest_in) << r;
        }
    }
    EXPECT_NE(edge_sample_rows(n, 5), rows);  // the seed chooses the sample
}

TEST(FixedPoint, NoSumOfTheRowsLeavesSixtyFourBits) {
    for (const double max_abs : {1e-200, 1e-3, 1.0, 3.0, 1e12, 1e300})
        for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{1} << 31}) {
            const double scale = fixed_point_scale(max_abs, n);
            EXPECT_LE(max_abs * scale * static_cast<double>(n), 0x1p61) << max_abs << " " << n;
            EXPECT_GE(max_abs * scale * static_cast<double>(n), 0x1p59) << max_abs << " " << n;
            // One value is kept to within half a unit of the scale.
            EXPECT_LE(std::abs(static_cast<double>(to_fixed(max_abs, scale)) / scale - max_abs), 0.5 / scale);
        }
    EXPECT_EQ(fixed_point_scale(0.0, 10), 1.0);
    EXPECT_THROW(fixed_point_scale(kInf, 10), std::invalid_argument);
    EXPECT_THROW(fixed_point_scale(kNaN, 10), std::invalid_argument);
    EXPECT_EQ(to_fixed(-2.5, 1.0), -3);
    EXPECT_EQ(to_fixed(2.5, 1.0), 3);
}

TEST(RowValues, AHistogramIsTheSameSummedFromAnyPartsOfItsRows) {
    std::mt19937_64 rng(8);
    const Data d = make_data({5000, 1, false, Weights::continuous, 0, 0.1}, rng);
    const BinnedMatrix m = bin_matrix(d.X(), 40, 0, nullptr, 0);
    const std::uint32_t slots = m.features[0].size() + 1;
    for (const bool classes : {false, true}) {
        RowValues v;
        const double ws = fixed_point_scale(3.0, d.rows), ts = fixed_point_scale(30.0, d.rows);
        for (std::uint64_t r = 0; r < d.rows; ++r) {
            v.weight.push_back(to_fixed(d.w[r], ws));
            v.target.push_back(to_fixed(d.w[r] * d.y[r], ts));
            v.label.push_back(static_cast<std::uint32_t>(r % 3));
        }
        v.classes = classes ? 3 : 0;
        v.weighted = true;
        v.stride = m.stride();
        IndexList rows = iota(static_cast<std::uint32_t>(d.rows));
        std::vector<std::int64_t> whole(std::uint64_t{slots} * v.channels(), 0);
        v.add(rows.data(), rows.size(), m.column(0), slots, whole.data());
        std::int64_t count = 0;
        for (std::uint32_t s = 0; s < slots; ++s) count += whole[(s + 1) * v.channels() - 1];
        EXPECT_EQ(count, static_cast<std::int64_t>(d.rows));
        for (const std::size_t part : {std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{4999}}) {
            std::shuffle(rows.begin(), rows.end(), rng);
            std::vector<std::int64_t> parts(whole.size(), 0);
            for (std::size_t b = 0; b < rows.size(); b += part)
                v.add(rows.data() + b, std::min(part, rows.size() - b), m.column(0), slots, parts.data());
            EXPECT_EQ(parts, whole) << part;
        }
    }
}

}  // namespace
}  // namespace qmv
