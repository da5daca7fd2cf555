// Binned trees grown on parts of their rows, each part on its own thread,
// against the tree grown on all the rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "model_fixtures.h"
#include "tree/covers.h"
#include "part_runner.h"
#include "parts/part_bins.h"
#include "parts/part_exchange.h"
#include "parts/reduction.h"
#include "search/binned/binned_search.h"
#include "search/binned/bins.h"
#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

// Rows [first, last) of a binned matrix, with the whole matrix's bins.
BinnedMatrix rows_of(const BinnedMatrix& all, std::uint64_t first, std::uint64_t last) {
    BinnedMatrix part;
    part.rows = last - first;
    part.cols = all.cols;
    part.features = all.features;
    // Codes are row-major, one per cell, so rows 1000 to 2999 of 4 columns are the codes [4000,
    // 12000). An empty range gives a part that has the features but no codes.
    part.codes.assign(all.codes.begin() + static_cast<std::ptrdiff_t>(first * all.cols),
                      all.codes.begin() + static_cast<std::ptrdiff_t>(last * all.cols));
    return part;
}

// The whole fit and every part take their settings from here, so their trees can differ only
// through the rows and the link. Criterion::mse makes a regression, every other criterion a
// classification.
QMVModel tree_model(Criterion criterion, std::int32_t depth, std::int32_t msl, Missing missing, std::int32_t bins,
                    const SplitConstraints& constraints = {}) {
    TreeParams p;
    p.task = criterion == Criterion::mse ? Task::regression : Task::classification;
    p.criterion = criterion;
    p.max_depth = depth;
    // A node of fewer than 2 * msl rows cannot give both children msl rows: with msl 3, the
    // smallest node that may split has 6.
    p.min_samples_split = 2 * msl;
    p.min_samples_leaf = msl;
    p.missing = missing;
    p.max_bins = bins;
    p.constraints = constraints;
    QMVModel m(p);
    m.weigh_importances = true;
    m.keep_training_rows = false;  // each part's rows are its own
    return m;
}

struct TreeCase {
    Criterion criterion;
    DataSpec spec;
    std::int32_t max_bins, depth, msl;
    Missing missing;
    SplitConstraints constraints = {};
};

// The data reads rows, columns, classes or not, weights, value pool, NaN rate; bins, depth and
// smallest leaf follow. The second case is 2500 rows of 3 columns in 8 bins, depth 6, leaves of at
// least 3 rows. A case's seed comes from its place in the table, so inserting one changes the data
// of those after it.
const TreeCase kTreeCases[] = {
    {Criterion::gini, {3000, 4, true, Weights::none, 0, 0.0}, 255, 6, 1, Missing::right},
    {Criterion::gini, {2500, 3, true, Weights::dyadic, 12, 0.1}, 8, 6, 3, Missing::learned},
    {Criterion::entropy, {2500, 5, true, Weights::continuous, 0, 0.05}, 16, 5, 1, Missing::learned},
    {Criterion::mse, {3000, 4, false, Weights::none, 0, 0.0}, 64, 6, 1, Missing::right},
    {Criterion::mse, {3000, 3, false, Weights::continuous, 0, 0.1}, 255, 5, 4, Missing::learned},
    {Criterion::mse, {2000, 6, false, Weights::dyadic, 20, 0.05}, 7, 7, 2, Missing::learned},
    // Split constraints: every part reduces the weight floor, the children's
    // values that bound them and the leaves they clip, to the same tree.
    {Criterion::gini, {2500, 4, true, Weights::continuous, 0, 0.05, 1.0, 0.0, false, true}, 32, 6, 1, Missing::learned, {0.03, {1, 0, -1, 1}, {}}},
    {Criterion::mse, {3000, 4, false, Weights::dyadic, 0, 0.05}, 64, 6, 1, Missing::learned, {0.02, {1, -1, 0, 0}, {{0, 1}, {0, 2}, {3}}}},
    {Criterion::mse, {2000, 3, false, Weights::none, 0, 0.0}, 255, 5, 1, Missing::right, {0.05, {}, {{0}, {1, 2}}}},
};

TEST(TreeInParts, IsTheTreeOfAllTheRowsForAnyCut) {
    for (std::size_t i = 0; i < std::size(kTreeCases); ++i) {
        const TreeCase& c = kTreeCases[i];
        std::mt19937_64 rng(40 + i);
        const Data d = make_data(c.spec, rng);
        // Binned once over all the rows and cut up by rows_of below, so a difference found here
        // comes from growing the tree and not from the bin edges.
        const BinnedMatrix bins = bin_matrix(d.X(), c.max_bins, 5, nullptr, 0);
        const VectorView w = d.W();
        const VectorView* weights = d.weighted ? &w : nullptr;
        QMVModel whole = tree_model(c.criterion, c.depth, c.msl, c.missing, c.max_bins, c.constraints);
        {
            BinnedSearch search(bins);
            TreeFitContext context;
            context.bins = &bins;
            context.search = &search;
            whole.fit_sample(SampleView(d.X()), d.Y(), weights, context);
        }
        // Without covers in the reference tree, comparing covers below would prove little.
        ASSERT_TRUE(has_cover(*whole.root));
        for (const std::size_t n_parts : {1, 2, 5}) {
            SCOPED_TRACE("case " + std::to_string(i) + ", parts " + std::to_string(n_parts));
            std::vector<std::uint64_t> firsts = cut_rows(d.rows, n_parts, 7 * i + n_parts);
            // Part 1 ends where part 2 now starts, so it holds nothing and part 2 takes over its
            // rows: starts 0, 400, 900 become 0, 400, 400, and no row is lost.
            if (n_parts == 5) firsts[2] = firsts[1];  // an empty part
            // The closing bound makes firsts[p + 1] valid for the last part too. The runner gets
            // the starts without it.
            firsts.push_back(d.rows);
            // Filled before the threads start, so the vector does not move under them; each thread
            // then touches only its own trees[p].
            std::vector<QMVModel> trees;
            for (std::size_t p = 0; p < n_parts; ++p)
                trees.push_back(tree_model(c.criterion, c.depth, c.msl, c.missing, c.max_bins, c.constraints));
            run_in_parts(
                std::vector<std::uint64_t>(firsts.begin(), firsts.end() - 1), d.rows,
                [&](std::size_t p, const PartLink& link) {
                    const std::uint64_t a = firsts[p], b = firsts[p + 1];
                    const BinnedMatrix own = rows_of(bins, a, b);
                    // The views start at row a, so a part numbers its rows from 0, in step with
                    // the codes in own.
                    const MatrixView X{d.x.data() + a * d.cols, b - a, d.cols, true};
                    const VectorView y{d.y.data() + a, b - a};
                    const VectorView pw{d.w.data() + a, b - a};
                    BinnedSearch search(own);
                    TreeFitContext context;
                    context.bins = &own;
                    context.search = &search;
                    context.parts = &link;
                    trees[p].fit_sample(SampleView(X), y, weights ? &pw : nullptr, context);
                },
                n_parts + i);
            // Each part must end with the complete tree, not a piece of it, and that includes the
            // part without rows.
            for (const QMVModel& t : trees) {
                expect_same_tree(whole, t);
                expect_same_split_records(whole, t);
                expect_same_covers(whole, t);  // the rows and weight of all the parts
            }
        }
    }
}

TEST(BinsInParts, AreTheBinsOfAllTheRows) {
    // More rows than the edge sample holds: each part sends its share of
    // the sample only, below a bound on the keys the parts agree on.
    std::mt19937_64 rng(9);
    DataSpec spec{kEdgeSampleRows + 60000, 3, false, Weights::none, 0, 0.02};
    const Data d = make_data(spec, rng);
    const BinnedMatrix whole = bin_matrix(d.X(), 63, 11, nullptr, 0);
    // Part 1 is empty again, and the sizes are far apart: 1000, 0 and 149000 rows, then the rest.
    std::vector<std::uint64_t> firsts = {0, 1000, 1000, 150000, d.rows};
    std::vector<BinnedMatrix> parts(4);
    run_in_parts({0, 1000, 1000, 150000}, d.rows, [&](std::size_t p, const PartLink& link) {
        const std::uint64_t a = firsts[p], b = firsts[p + 1];
        const MatrixView X{d.x.data() + a * d.cols, b - a, d.cols, true};
        // The part sees its own rows only, so the total row count is passed beside them; 63 and 11
        // must be the values given to bin_matrix above.
        parts[p] = bin_part(X, link, d.rows, 63, 11, nullptr, 0);
    });
    // The features must match in full even in the empty part, which can know them only through the
    // link.
    for (std::size_t p = 0; p < parts.size(); ++p) {
        ASSERT_EQ(parts[p].features.size(), whole.features.size());
        for (std::size_t c = 0; c < whole.features.size(); ++c) {
            EXPECT_EQ(parts[p].features[c].upper, whole.features[c].upper);
            expect_same_doubles(parts[p].features[c].low, whole.features[c].low);
            expect_same_doubles(parts[p].features[c].high, whole.features[c].high);
        }
        const auto begin = whole.codes.begin() + static_cast<std::ptrdiff_t>(firsts[p] * d.cols);
        EXPECT_TRUE(std::equal(parts[p].codes.begin(), parts[p].codes.end(), begin));
        // std::equal stops at the end of the part's codes, so a part with too few of them, or
        // none, would pass without this check.
        EXPECT_EQ(parts[p].codes.size(), (firsts[p + 1] - firsts[p]) * d.cols);
    }
}

TEST(Reduction, MergesTheSameInAnyGroupingAndSurvivesItsBytes) {
    // Three parts' values of every kind, merged ((a b) c) and (a (c b)).
    const auto part = [](std::int64_t k) {
        // Each add appends one segment, and the checks below find them by position: sums 0, exact
        // sums 1, largest 2, first 3, same 4, labels 5.
        Reduction r;
        r.add_sums({k, -2 * k, INT64_MAX / 4});
        ExactSum e(exact_sum_scale(8.0));
        e.add(0.1 * static_cast<double>(k));
        ExactSum bad(exact_sum_scale(8.0));
        if (k == 2) bad.add(kNaN);
        r.add_exact({e, bad}, exact_sum_scale(8.0));
        // Largest of 1, 2 and 3 is 3. In the second slot the NaN of part 3 must win over 1.0,
        // whether it is merged in last or comes first.
        r.add_largest({static_cast<double>(k), k == 3 ? kNaN : 1.0});
        // The value with the smallest key wins. Slot 0 has the keys none, 8, 7, so part 3 gives
        // 3.0; slot 1 has 6, 7, 8, so part 1 gives -1.0.
        r.add_first({k == 1 ? kNoKey : 10 - k, 5 + k}, {static_cast<double>(k), -static_cast<double>(k)});
        std::vector<std::int64_t> states(3, kSameNone);
        std::vector<double> values(3, 0.0);
        add_same(states[0], values[0], 1.5);                       // all 1.5
        if (k != 2) add_same(states[1], values[1], 1.0 * k);       // differ
        if (k == 3) add_same(states[2], values[2], -0.0);          // one part only
        r.add_same(states, values);
        // The parts bring {1, 2, 6}, {2, 2, 5} and {3, 2, 4}, with a repeat and out of order; the
        // merge is the sorted union 1 to 6.
        r.add_labels({static_cast<double>(k), 2.0, 7.0 - k});
        // Every part goes through its bytes once before any merge, so the checks below cover the
        // encoding as well.
        return decode_reduction(encode_reduction(r));
    };
    Reduction left = part(1), right = part(1);
    merge_reduction(left, part(2));
    merge_reduction(left, part(3));
    Reduction cb = part(3);
    merge_reduction(cb, part(2));
    merge_reduction(right, cb);
    // Equal bytes compare all the segments at once, so the values checked on left below hold for
    // right too.
    EXPECT_EQ(encode_reduction(left), encode_reduction(right));
    EXPECT_EQ(left.segments[0].ints, (std::vector<std::int64_t>{6, -12, 3 * (INT64_MAX / 4)}));
    const std::vector<ExactSum> e = left.exact(1);
    // 0.1 * 3 is 0.30000000000000004 as a double, not 0.3, hence the odd literal.
    EXPECT_EQ(e[0].value(), 0.1 + 0.2 + 0.30000000000000004);
    EXPECT_TRUE(std::isnan(e[1].value()));
    EXPECT_EQ(left.segments[2].reals[0], 3.0);
    EXPECT_TRUE(std::isnan(left.segments[2].reals[1]));
    EXPECT_EQ(left.segments[3].ints, (std::vector<std::int64_t>{7, 6}));
    EXPECT_EQ(left.segments[3].reals, (std::vector<double>{3.0, -1.0}));
    EXPECT_EQ(left.segments[4].ints, (std::vector<std::int64_t>{kSameOne, kSameMixed, kSameOne}));
    EXPECT_EQ(left.segments[5].reals, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    // One segment of two sums against six segments, the first with three sums: reductions of
    // different layout must not merge.
    Reduction other;
    other.add_sums({1, 2});
    EXPECT_THROW(merge_reduction(left, other), std::invalid_argument);
    EXPECT_THROW(decode_reduction(encode_reduction(left).substr(3)), std::invalid_argument);
}

}  // namespace
}  // namespace qmv
