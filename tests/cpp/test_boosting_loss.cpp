/*
 * Checks the boosting losses from name to number: parsing, target encoding, initial raw scores,
 * pseudo-residuals and mean loss. Targets and raw scores are held column first, one column per
 * class and one entry per row, so t[k][i] is class k of row i. Each case builds its LossParams
 * through one helper and compares with values worked out by hand or with a slower form of the same
 * computation. Where the fit must be reproducible, results are compared bit for bit, which makes
 * the order of additions part of what is checked. Empty, NaN, overflowing and out-of-range inputs
 * have their own cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "boosting/loss.h"
#include "boosting/loss_table.h"
#include "parallel/thread_pool.h"
#include "test_data.h"

namespace qmv {
namespace {

using test_data::kInf;
using test_data::kNaN;

// K is the number of class columns: 1 stands for regression or two classes, 3 or more for one
// column per class. The defaults let a test name only the setting its loss reads.
LossParams params(Loss loss, std::uint64_t K = 1, double delta = 1.0, double alpha = 0.5) {
    LossParams lp;
    lp.loss = loss;
    lp.huber_delta = delta;
    lp.quantile_alpha = alpha;
    lp.trees_per_stage = K;
    return lp;
}

IndexList all_rows(std::size_t n) {
    IndexList r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
    return r;
}

TEST(BoostingLossParse, SixNamesInTableOrder) {
    const char* names[] = {"log_loss", "exponential", "squared_error",
                           "absolute_error", "huber", "quantile"};
    // The enum's numeric values are relied on elsewhere in these tests, where loops cast 0 to 5 to
    // Loss to visit every loss.
    for (int v = 0; v < 6; ++v) EXPECT_EQ(static_cast<int>(parse_loss(names[v])), v) << names[v];
}

TEST(BoostingLossParse, OtherNamesThrowWithTheNameInTheMessage) {
    // Near misses show that matching is exact: case, hyphens and surrounding blanks are neither
    // folded nor trimmed, and the message repeats the name unchanged, blanks included.
    for (const std::string bad : {"Huber", "log-loss", "", " huber", "quantile ", "mse"}) {
        try {
            parse_loss(bad);
            FAIL() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown loss: " + bad);
        }
    }
}

TEST(BoostingLossEncode, TwoClassTargetsDependOnTheLoss) {
    const double y[] = {3.0, 7.0, 7.0, 3.0};
    const VectorView yv{y, 4};
    // The class list is ascending, and a label's place in it decides its target: 3 is place 0, 7
    // is place 1.
    const std::vector<double> classes{3.0, 7.0};
    const auto ll = encode_targets(yv, true, classes, params(Loss::log_loss));
    ASSERT_EQ(ll.size(), 1u);
    EXPECT_EQ(ll[0], (std::vector<double>{0.0, 1.0, 1.0, 0.0}));
    const auto ex = encode_targets(yv, true, classes, params(Loss::exponential));
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0], (std::vector<double>{-1.0, 1.0, 1.0, -1.0}));
    const auto sq = encode_targets(yv, true, classes, params(Loss::squared_error));
    // Any loss but the exponential takes 0/1 targets for two classes, even a regression loss.
    EXPECT_EQ(sq[0], ll[0]);
}

TEST(BoostingLossEncode, ThreeClassesAreOneHotUnderEveryLoss) {
    const double y[] = {2.0, 0.5, 9.0, 2.0};
    const VectorView yv{y, 4};
    const std::vector<double> classes{0.5, 2.0, 9.0};
    // With three classes the exponential loss gets 0/1 columns too, not the -1/1 of its two-class
    // form. Its initial score has to allow for that.
    for (Loss loss : {Loss::log_loss, Loss::exponential}) {
        const auto t = encode_targets(yv, true, classes, params(loss, 3));
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0], (std::vector<double>{0, 1, 0, 0}));
        EXPECT_EQ(t[1], (std::vector<double>{1, 0, 0, 1}));
        EXPECT_EQ(t[2], (std::vector<double>{0, 0, 1, 0}));
    }
}

TEST(BoostingLossEncode, RegressionCopiesTargetsAndSingleClassIsRefused) {
    const double y[] = {1.5, -2.0, kNaN};
    const auto t = encode_targets(VectorView{y, 3}, false, {}, params(Loss::huber));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][0], 1.5);
    EXPECT_EQ(t[0][1], -2.0);
    // NaN differs from itself, so the copied targets are checked one by one instead of as a whole
    // vector.
    EXPECT_TRUE(std::isnan(t[0][2]));
    const double one[] = {4.0, 4.0};
    EXPECT_THROW(encode_targets(VectorView{one, 2}, true, {4.0}, params(Loss::log_loss)),
                 std::invalid_argument);
}

TEST(BoostingLossInit, LogOddsAreClippedAtTheInitialBounds) {
    const IndexList rows = all_rows(4);
    // A mean of 0 would give ln(0); it is raised to 1e-7 first, which bounds the starting score at
    // about -16.118.
    const double expected = std::log(1e-7 / 0.9999999);
    EXPECT_DOUBLE_EQ(initial_raw_score(params(Loss::log_loss), {0, 0, 0, 0}, rows), expected);
    // The upper bound enters as p / (1 - p), and 1 - 0.9999999 is not exactly 1e-7.
    EXPECT_DOUBLE_EQ(initial_raw_score(params(Loss::log_loss), {1, 1, 1, 1}, rows),
                     std::log(0.9999999 / (1.0 - 0.9999999)));
    EXPECT_NEAR(expected, -16.118, 1e-3);
    EXPECT_NEAR(initial_raw_score(params(Loss::log_loss), {1, 1, 1, 1}, rows), 16.118, 1e-3);
    EXPECT_DOUBLE_EQ(initial_raw_score(params(Loss::log_loss), {1, 0, 0, 0}, rows),
                     std::log(0.25 / 0.75));
    // Several class columns all start at zero, whatever the column holds.
    EXPECT_EQ(initial_raw_score(params(Loss::log_loss, 3), {1, 1, 1, 0}, rows), 0.0);
}

TEST(BoostingLossInit, ExponentialIsHalfTheLogOddsForEveryK) {
    const IndexList rows = all_rows(4);
    // The column's mean is -0.5, and b = (mean + 1) / 2 = 0.25 recovers the share of positives.
    // The same formula is applied to one-hot columns below, where 0.25 becomes 0.625.
    const std::vector<double> pm{1, -1, -1, -1};  // one positive in four
    const double expected = 0.5 * std::log(0.25 / 0.75);
    EXPECT_DOUBLE_EQ(initial_raw_score(params(Loss::exponential), pm, rows), expected);
    // One-hot columns under several classes: mean 0.25 gives b = 0.625.
    EXPECT_DOUBLE_EQ(initial_raw_score(params(Loss::exponential, 3), {1, 0, 0, 0}, rows),
                     0.5 * std::log(0.625 / 0.375));
    EXPECT_DOUBLE_EQ(initial_raw_score(params(Loss::exponential), {-1, -1, -1, -1}, rows),
                     0.5 * std::log(1e-7 / 0.9999999));
}

TEST(BoostingLossInit, MeanMedianAndQuantileOverTheTrainingRowsOnly) {
    const std::vector<double> col{4, 100, 1, 3, 2};
    // Row 1 holds 100 and is left out; reading it would pull the mean from 2.5 to 22. Of the four
    // sorted values 1, 2, 3, 4 the median takes the upper middle one, 3, with no averaging.
    const IndexList rows{0, 2, 3, 4};  // values 4, 1, 3, 2
    EXPECT_EQ(initial_raw_score(params(Loss::squared_error), col, rows), 2.5);
    EXPECT_EQ(initial_raw_score(params(Loss::huber), col, rows), 2.5);
    EXPECT_EQ(initial_raw_score(params(Loss::absolute_error), col, rows), 3.0);
    EXPECT_EQ(initial_raw_score(params(Loss::absolute_error), {1, 2, 3}, all_rows(3)), 2.0);

    const std::vector<double> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    // The position is alpha times n - 1, cut down to a whole number: 0.9 * 9 = 8.1 gives position
    // 8 of the sorted values, which holds 9. Alpha 0.5 gives 4.5, hence position 4 and value 5,
    // the lower middle one, unlike the median of absolute_error.
    EXPECT_EQ(initial_raw_score(params(Loss::quantile, 1, 1.0, 0.9), ten, all_rows(10)), 9.0);
    EXPECT_EQ(initial_raw_score(params(Loss::quantile, 1, 1.0, 0.0), ten, all_rows(10)), 1.0);
    EXPECT_EQ(initial_raw_score(params(Loss::quantile, 1, 1.0, 1.0), ten, all_rows(10)), 10.0);
    EXPECT_EQ(initial_raw_score(params(Loss::quantile, 1, 1.0, 0.5), ten, all_rows(10)), 5.0);
}

TEST(BoostingLossInit, QuantilePositionOutsideTheListIsRefused) {
    const std::vector<double> col{1, 2, 3};
    // NaN compares false with both bounds, so the range check must be written to refuse it as
    // well; otherwise it would end up converted to a position.
    for (double alpha : {-0.1, 1.5, kNaN, kInf, -kInf})
        EXPECT_THROW(initial_raw_score(params(Loss::quantile, 1, 1.0, alpha), col, all_rows(3)),
                     std::invalid_argument)
            << alpha;
    // A single row puts every alpha within [0, 1] at position 0.
    EXPECT_EQ(initial_raw_score(params(Loss::quantile, 1, 1.0, 1.0), {7.0}, all_rows(1)), 7.0);
}

TEST(BoostingLossInit, EmptyRowsAndRowsBeyondTheColumnAreRefused) {
    // Without rows there is neither a mean nor a sorted value to take, so every loss refuses, the
    // mean-based ones included.
    for (int l = 0; l < 6; ++l)
        EXPECT_THROW(initial_raw_score(params(static_cast<Loss>(l)), {1, 2}, {}),
                     std::invalid_argument);
    EXPECT_THROW(initial_raw_score(params(Loss::absolute_error), {1, 2}, {0, 2}),
                 std::out_of_range);
}

// A row of integer weight w starts the fit as w copies of it would: the
// weighted initial score equals the native one of the repeated rows, for
// every loss (dyadic targets, so that the means are exact either way); and
// weights of 1 give the native score bit for bit.
TEST(BoostingLossInit, WeightedScoreIsTheScoreOfTheRowsRepeatedByTheirWeights) {
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> value(-40, 40), weight(1, 4);
    std::uniform_real_distribution<double> any(-5.0, 5.0);
    for (int trial = 0; trial < 40; ++trial) {
        // Lengths run from 1 to 9 and come round again, covering single rows and both odd and even
        // counts for the medians.
        const std::size_t n = 1 + trial % 9;
        std::vector<double> column(n), weights(n), doubles(n), ones(n, 1.0), repeated;
        for (std::size_t i = 0; i < n; ++i) {
            column[i] = value(rng) * 0.25;
            weights[i] = weight(rng);
            doubles[i] = any(rng);
            // The native score of this longer column is the reference: a value of weight 3 stands
            // in it three times, next to each other.
            repeated.insert(repeated.end(), static_cast<std::size_t>(weights[i]), column[i]);
        }
        // Targets of the classification losses: 0/1 (±1 under exponential).
        std::vector<double> labels(n), signs(n), repeated_labels, repeated_signs;
        for (std::size_t i = 0; i < n; ++i) {
            // A short trial can come out with one class only, so the clipped log-odds are compared
            // as well.
            labels[i] = column[i] > 0 ? 1.0 : 0.0;
            signs[i] = 2.0 * labels[i] - 1.0;
            repeated_labels.insert(repeated_labels.end(), static_cast<std::size_t>(weights[i]), labels[i]);
            repeated_signs.insert(repeated_signs.end(), static_cast<std::size_t>(weights[i]), signs[i]);
        }
        const VectorView w{weights.data(), n}, unit{ones.data(), n};
        // The pointers refer to vectors of the current trial, so the table is rebuilt inside the
        // loop and must not outlive them.
        struct Case {
            LossParams lp;
            const std::vector<double>* column;
            const std::vector<double>* repeated;
        };
        const Case cases[] = {
            {params(Loss::squared_error), &column, &repeated},
            {params(Loss::huber), &column, &repeated},
            {params(Loss::absolute_error), &column, &repeated},
            {params(Loss::quantile, 1, 1.0, 0.0), &column, &repeated},
            {params(Loss::quantile, 1, 1.0, 0.3), &column, &repeated},
            {params(Loss::quantile, 1, 1.0, 0.9), &column, &repeated},
            {params(Loss::quantile, 1, 1.0, 1.0), &column, &repeated},
            {params(Loss::log_loss), &labels, &repeated_labels},
            {params(Loss::exponential), &signs, &repeated_signs},
            {params(Loss::log_loss, 3), &labels, &repeated_labels},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.lp.loss)) + " alpha " + std::to_string(c.lp.quantile_alpha) +
                         " trial " + std::to_string(trial));
            const auto loss = make_boosting_loss(c.lp);
            const double expected = loss->initial_score(*c.repeated, all_rows(c.repeated->size()));
            EXPECT_EQ(loss->weighted_initial_score(*c.column, all_rows(n), w), expected);
            // Unit weights are tested on arbitrary doubles, whose sums do round: equality here
            // needs the weighted path to add in the same order as the native one.
            EXPECT_EQ(loss->weighted_initial_score(doubles, all_rows(n), unit),
                      loss->initial_score(doubles, all_rows(n)));
        }
    }
    const auto loss = make_boosting_loss(params(Loss::absolute_error));
    const std::vector<double> one{2.0};
    EXPECT_THROW(loss->weighted_initial_score(one, {}, VectorView{one.data(), 1}), std::invalid_argument);
    // The row exists in the column but the weight view has length 0, so the weights need a bounds
    // check of their own.
    EXPECT_THROW(loss->weighted_initial_score(one, {0}, VectorView{}), std::out_of_range);
}

TEST(BoostingLossInit, NaNTargetsDoNotBreakTheMedian) {
    // An ordinary less-than is no valid sort order once NaN is present, so the sort needs a rule
    // for it. With NaN last, position 5 / 2 = 2 holds 3.
    const std::vector<double> col{kNaN, 1.0, kNaN, 2.0, 3.0};
    // NaN sorts after every number: 1, 2, 3, NaN, NaN.
    EXPECT_EQ(initial_raw_score(params(Loss::absolute_error), col, all_rows(5)), 3.0);
    EXPECT_TRUE(std::isnan(initial_raw_score(params(Loss::squared_error), col, all_rows(5))));
}

// One row under one loss: target y and raw score F, then the expected pseudo-residual and the
// row's contribution to the mean loss.
struct ResidualCase {
    Loss loss;
    double delta, alpha, y, F, residual, term;
};

TEST(BoostingLossResidual, SingleColumnTable) {
    const double e1 = std::exp(1.0);
    // Huber is quadratic up to delta and linear beyond: for y - F = -3 and delta 1 the residual is
    // cut to -1 and the term is 1 * (3 - 0.5) = 2.5; for 5 and delta 2 it is 2 * (5 - 1) = 8. When
    // y equals F, quantile takes the alpha - 1 side while absolute_error gives 0.
    const ResidualCase cases[] = {
        {Loss::squared_error, 1, 0.5, 3.0, 1.0, 2.0, 4.0},
        {Loss::absolute_error, 1, 0.5, 3.0, 1.0, 1.0, 2.0},
        {Loss::absolute_error, 1, 0.5, 1.0, 3.0, -1.0, 2.0},
        {Loss::absolute_error, 1, 0.5, 2.0, 2.0, 0.0, 0.0},
        {Loss::huber, 1, 0.5, 0.5, 0.0, 0.5, 0.125},
        {Loss::huber, 1, 0.5, 0.0, 3.0, -1.0, 2.5},
        {Loss::huber, 1, 0.5, 1.0, 0.0, 1.0, 0.5},
        {Loss::huber, 2, 0.5, 5.0, 0.0, 2.0, 8.0},
        {Loss::quantile, 1, 0.9, 2.0, 0.0, 0.9, 1.8},
        {Loss::quantile, 1, 0.9, 0.0, 2.0, 0.9 - 1.0, (0.9 - 1.0) * -2.0},
        {Loss::quantile, 1, 0.9, 1.0, 1.0, 0.9 - 1.0, 0.0},
        {Loss::exponential, 1, 0.5, 1.0, 1.0, 1.0 / e1, 1.0 / e1},
        {Loss::exponential, 1, 0.5, -1.0, 1.0, -e1, e1},
        {Loss::log_loss, 1, 0.5, 1.0, 0.0, 0.5, std::log(2.0)},
        {Loss::log_loss, 1, 0.5, 0.0, 0.0, -0.5, std::log(2.0)},
    };
    for (const auto& c : cases) {
        const LossParams lp = params(c.loss, 1, c.delta, c.alpha);
        const ScoreColumns t{{c.y}}, f{{c.F}};
        SCOPED_TRACE(static_cast<int>(c.loss));
        SCOPED_TRACE(c.y);
        EXPECT_NEAR(pseudo_residual(lp, 0, 0, t, f), c.residual, 1e-15);
        EXPECT_NEAR(mean_loss(lp, t, f, {0}), c.term, 1e-15);
    }
}

TEST(BoostingLossResidual, SoftmaxSubtractsTheRowMaximum) {
    const LossParams lp = params(Loss::log_loss, 3);
    // The first stage of three classes: every raw score 0, residual y - 1/3.
    const ScoreColumns t{{1, 0}, {0, 1}, {0, 0}};
    const ScoreColumns zero{{0, 0}, {0, 0}, {0, 0}};
    EXPECT_DOUBLE_EQ(pseudo_residual(lp, 0, 0, t, zero), 1.0 - 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(pseudo_residual(lp, 0, 1, t, zero), -1.0 / 3.0);
    // Scores large enough to overflow exp without the maximum subtracted.
    const ScoreColumns big{{1000, 0}, {1002, 0}, {1001, 0}};
    // Row 0 scores 1000, 1002 and 1001; less their maximum 1002 the exponents are -2, 0 and -1,
    // and S is the softmax denominator.
    const double S = std::exp(-2.0) + 1.0 + std::exp(-1.0);
    EXPECT_NEAR(pseudo_residual(lp, 0, 1, t, big), 0.0 - 1.0 / S, 1e-15);
    EXPECT_NEAR(pseudo_residual(lp, 0, 0, t, big), 1.0 - std::exp(-2.0) / S, 1e-15);
    // Mean loss: -(F_true - M - ln S), row 0 has class 0, row 1 class 1.
    const double row0 = -(1000.0 - 1002.0 - std::log(S));
    // Row 1 scores 0 in all three classes, so its true class has probability 1/3 and its term is
    // ln 3.
    const double row1 = std::log(3.0);
    EXPECT_NEAR(mean_loss(lp, t, big, {0, 1}), (row0 + row1) / 2.0, 1e-12);
}

// The block form, which the stages use, against the one-row form, bit for
// bit: softmax rows of several class counts and scores far apart, and the
// two-class and regression losses beside them.
TEST(BoostingLossResidual, BlockEqualsOneRowBitForBit) {
    const LossParams cases[] = {params(Loss::log_loss, 3), params(Loss::log_loss, 5), params(Loss::log_loss, 20),
                                params(Loss::log_loss, 1), params(Loss::huber, 1, 0.7)};
    std::mt19937_64 rng(7);
    std::normal_distribution<double> score(0.0, 4.0);
    for (const LossParams& lp : cases) {
        const std::uint64_t K = lp.trees_per_stage, n = 50;
        ScoreColumns t(K, std::vector<double>(n, 0.0)), raw(K, std::vector<double>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            // Several classes: row i belongs to class i % K. One column: odd rows get 1 and even
            // rows 0, which serves Huber as a plain target too.
            t[K > 1 ? i % K : 0][i] = K > 1 || i % 2 ? 1.0 : 0.0;
            // Every seventh row is spread a hundred times wider, so most of its softmax terms
            // become tiny or vanish.
            for (std::uint64_t k = 0; k < K; ++k) raw[k][i] = score(rng) * (i % 7 == 0 ? 100.0 : 1.0);
        }
        // NaN marks what has not been written: the block starts at row 3, and rows 0 to 2 must
        // still hold the marker afterwards.
        ScoreColumns out(K, std::vector<double>(n, kNaN));
        pseudo_residuals(lp, t, raw, 3, n, out);
        for (std::uint64_t k = 0; k < K; ++k)
            for (std::uint64_t i = 0; i < n; ++i) {
                const double want = i < 3 ? kNaN : pseudo_residual(lp, static_cast<std::uint32_t>(i), k, t, raw);
                // Comparing bytes lets the NaN markers match themselves and tells -0.0 from 0.0,
                // neither of which == would do.
                EXPECT_TRUE(std::memcmp(&out[k][i], &want, sizeof want) == 0)
                    << "K " << K << " class " << k << " row " << i << ": " << out[k][i] << " vs " << want;
            }
    }
}

TEST(BoostingLossMean, ColumnZeroOnlyOutsideSoftmax) {
    const LossParams lp = params(Loss::squared_error, 3);
    // The hundreds in columns 1 and 2 would show at once if they were read. Column 0 alone gives
    // (1 + 4) / 2 = 2.5, although K is 3.
    const ScoreColumns t{{1, 2}, {100, 100}, {100, 100}};
    const ScoreColumns f{{0, 0}, {0, 0}, {0, 0}};
    EXPECT_EQ(mean_loss(lp, t, f, {0, 1}), 2.5);
    EXPECT_EQ(mean_loss(lp, t, f, {1}), 4.0);
}

TEST(BoostingLossMean, SumsTheRowsTermsInRowOrderOnAnyThreads) {
    // More rows than one block of terms: the blocks' terms must still be
    // added in the rows' order, the pool's or not.
    std::mt19937_64 rng(4);
    std::normal_distribution<double> normal;
    const std::size_t n = 700001;
    ScoreColumns t{std::vector<double>(n)}, f{std::vector<double>(n)};
    for (std::size_t r = 0; r < n; ++r) {
        t[0][r] = normal(rng);
        f[0][r] = normal(rng);
    }
    IndexList rows;
    // Only odd rows are listed, 350000 of them, so a term's place in the list differs from its row
    // number.
    for (std::uint32_t r = 1; r < n; r += 2) rows.push_back(r);
    for (const Loss l : {Loss::squared_error, Loss::huber}) {
        const LossParams lp = params(l);
        double sum = 0.0;
        // Adding one at a time from the left fixes the rounding. Subtotals per block or thread
        // would usually end in different last bits.
        for (std::uint32_t r : rows) sum += mean_loss(lp, t, f, {r});  // one row's mean is its term
        const double want = sum / static_cast<double>(rows.size());
        EXPECT_TRUE(test_data::same_bits(mean_loss(lp, t, f, rows), want));
        ThreadPool pool(3, WorkerStart::optional);
        std::vector<double> terms;
        EXPECT_TRUE(test_data::same_bits(make_boosting_loss(lp)->mean_loss(t, f, rows, &pool, 3, terms), want));
    }
}

TEST(BoostingLossMean, EmptyRowsGiveZeroAndLogLossClipsAtTheLossBounds) {
    const ScoreColumns t{{1.0}}, f{{-100.0}};
    // The mean of no rows is defined as 0, not 0 / 0, for every loss.
    for (int l = 0; l < 6; ++l) EXPECT_EQ(mean_loss(params(static_cast<Loss>(l)), t, f, {}), 0.0);
    // sigma(-100) is below 1e-12, so the loss is -ln(1e-12).
    EXPECT_DOUBLE_EQ(mean_loss(params(Loss::log_loss), t, f, {0}), -std::log(1e-12));
    // The upper clip is 0.999999999999, and the expected value repeats the subtraction from 1
    // because its rounded result is not exactly 1e-12.
    const ScoreColumns f2{{100.0}}, t0{{0.0}};
    EXPECT_DOUBLE_EQ(mean_loss(params(Loss::log_loss), t0, f2, {0}),
                     -std::log(1.0 - 0.999999999999));
}

TEST(BoostingLossMean, NaNAndInfinityPropagate) {
    const ScoreColumns t{{kNaN}}, f{{0.0}};
    for (Loss l : {Loss::squared_error, Loss::absolute_error, Loss::huber, Loss::quantile})
        EXPECT_TRUE(std::isnan(mean_loss(params(l), t, f, {0}))) << static_cast<int>(l);
    // Comparisons with NaN are false, so the residual falls through to the last branch: 0 for
    // absolute_error, alpha - 1 = -0.75 for quantile. The loss itself still turns NaN.
    EXPECT_EQ(pseudo_residual(params(Loss::absolute_error), 0, 0, t, f), 0.0);
    EXPECT_EQ(pseudo_residual(params(Loss::quantile, 1, 1.0, 0.25), 0, 0, t, f), -0.75);
    const ScoreColumns tm{{-1.0}}, fbig{{1000.0}};
    // exp(1000) overflows to infinity, and the mean passes it on without clipping.
    EXPECT_EQ(mean_loss(params(Loss::exponential), tm, fbig, {0}), kInf);
}

TEST(BoostingLossBounds, RowsAndColumnsOutsideTheScoresAreRefused) {
    const ScoreColumns t{{1, 2}}, f{{0, 0}};
    EXPECT_THROW(pseudo_residual(params(Loss::squared_error), 2, 0, t, f), std::out_of_range);
    EXPECT_THROW(pseudo_residual(params(Loss::squared_error), 0, 1, t, f), std::out_of_range);
    // A three-class softmax reads all columns of a row, so one column is too few even when class 0
    // is asked for.
    EXPECT_THROW(pseudo_residual(params(Loss::log_loss, 3), 0, 0, t, f), std::out_of_range);
    EXPECT_THROW(mean_loss(params(Loss::squared_error), t, f, {0, 5}), std::out_of_range);
    EXPECT_THROW(mean_loss(params(Loss::log_loss, 2 + 1), t, f, {0}), std::out_of_range);
}

}  // namespace
}  // namespace qmv
