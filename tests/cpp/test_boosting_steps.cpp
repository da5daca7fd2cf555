/*
 * Runs boosting fits whose columns are spread over several owners and checks that they end in the
 * same saved bytes as one local fit. In each round every SteppedBoostingFit returns from step()
 * its best split for each tree, choose_depth_split picks a winner per tree, and the winners go
 * into the next step() of every fit. The first step() takes null, and once step() returns nothing
 * take_model() hands over the model. The other tests take the parts singly: the choice, the byte
 * encoding, the trees served in a round, and calls out of turn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "boosting/stepwise_fit.h"
#include "state/model_state.h"
#include "search/depth_split.h"
#include "test_data.h"

namespace qmv {
namespace {

using test_data::Data;

// Columns 1 and 4 carry the signal; column 3 repeats column 1, so depths
// where the two tie decide by the lower column; column 5 takes few values.
Data make_data(std::uint64_t rows, bool classification) {
    // The seed is fixed and the draws do not depend on the classification flag, so both kinds of
    // target get the same features for the same number of rows.
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d;
    d.rows = rows;
    d.cols = 7;
    d.x.resize(rows * d.cols);
    for (std::uint64_t r = 0; r < rows; ++r) {
        double* row = &d.x[r * d.cols];
        for (std::uint64_t c = 0; c < d.cols; ++c) row[c] = u(gen);
        row[3] = row[1];
        // Uniform values become 0, 1, 2 or 3: 0.8 * 4 = 3.2 gives 3.
        row[5] = std::floor(row[5] * 4.0);
        const double s = 2.0 * row[1] - row[4] + 0.3 * row[5] + 0.2 * u(gen);
        // The labels cut s at 0.2 and 1.0. With column 1 at 0.5, column 4 at 0.6, column 5 at 1
        // and a last draw of 0.5, s is 1.0 - 0.6 + 0.3 + 0.1 = 0.8, which is label 1.
        d.y.push_back(classification ? (s < 0.2 ? 0.0 : (s < 1.0 ? 1.0 : 2.0)) : s);
        // The weights cycle through 0.5, 1.5 and 2.5. They are filled in every time, and the
        // caller decides whether to pass them to a fit.
        d.w.push_back(0.5 + static_cast<double>(r % 3));
    }
    return d;
}

// One fit to be compared, with the way its columns are shared out. The last two fields have
// defaults, so that table rows without missing values or bins can leave them off.
struct Case {
    const char* name;
    bool classification;
    Loss loss;
    double subsample;
    MaxFeaturesSpec max_features;
    std::int32_t n_iter_no_change;
    bool weighted;
    std::vector<std::vector<std::uint32_t>> columns;  // each process's columns
    bool missing_values = false;  // NaN in some columns, sides learned
    std::int32_t max_bins = 0;    // > 0: the binned search, each process over its columns' bins
};

BoostingParams params_of(const Case& c) {
    BoostingParams p;
    p.tree = TreeParams{c.classification ? Task::classification : Task::regression, Criterion::mse, 3, 2, 2, 0.0};
    p.n_estimators = 6;
    p.learning_rate = 0.3;
    p.subsample = c.subsample;
    p.max_features = c.max_features;
    p.loss = c.loss;
    // Rows are held out only when early stopping is on, since n_iter_no_change of 0 turns both off
    // together.
    p.validation_fraction = c.n_iter_no_change ? 0.2 : 0.0;
    p.n_iter_no_change = c.n_iter_no_change;
    p.random_state = 5;
    p.n_jobs = 3;
    // This and max_bins have to come after p.tree is assigned as a whole, which would otherwise
    // overwrite them.
    p.tree.missing = c.missing_values ? Missing::learned : Missing::right;
    p.tree.max_bins = c.max_bins;
    return p;
}

// The processes of a spread fit, stepped in turn in this one, each computing
// `threads` trees at a time; returns the model of the first and the number of
// rounds exchanged. The rounds travel encoded, as between processes.
GradientBoostingModel spread_fit(const Case& c, const Data& d, std::uint32_t threads, std::uint64_t& rounds) {
    std::vector<std::unique_ptr<SteppedBoostingFit>> fits;
    // Declared outside the loop because every weighted fit is given a pointer to this one view.
    const VectorView w = d.W();
    for (const auto& cols : c.columns)
        fits.push_back(std::make_unique<SteppedBoostingFit>(params_of(c), false, true, d.X(), d.Y(),
                                                            c.weighted ? &w : nullptr, cols, threads));
    // Empty before the first round, which makes step() receive null; from then on it holds one
    // winning split for each tree of the round just scanned.
    std::optional<std::vector<DepthSplit>> choices;
    rounds = 0;
    for (;;) {
        std::vector<std::vector<DepthSplit>> scans;
        std::size_t ended = 0;
        for (auto& f : fits) {
            // A single call both applies the winners of the last round and returns the candidates
            // of the next. All fits must get the same winners, so choices is not touched until
            // each of them has stepped.
            std::optional<std::vector<DepthSplit>> scan = f->step(choices ? &*choices : nullptr);
            if (scan)
                scans.push_back(decode_depth_splits(encode_depth_splits(*scan)));
            else
                ++ended;
        }
        // The fits must end in the same round: one that went on alone would wait for candidates
        // that the others no longer send.
        if (ended == fits.size()) break;
        // ASSERT_EQ cannot be used in a function that returns a value, so the failure is recorded
        // here and the loop left by hand.
        EXPECT_EQ(ended, 0u) << "the processes fell out of step";
        if (ended) break;
        choices.emplace();
        for (std::size_t t = 0; t < scans.front().size(); ++t) {
            std::vector<DepthSplit> candidates;
            for (const auto& s : scans) {
                EXPECT_EQ(s.size(), scans.front().size()) << "the processes fell out of step";
                // The failed expectation above does not stop the loop, so the index is checked
                // before it is used.
                if (t < s.size()) candidates.push_back(s[t]);
            }
            // The candidates are in process order, not column order. When columns 3 and 1 tie and
            // column 3's owner comes first, the choice must still fall on 1, as it does in a local
            // fit.
            choices->push_back(choose_depth_split(candidates));
        }
        ++rounds;
    }
    // Every process has to end with the whole model, even one that owns no columns, so the first
    // serves as the reference for the others.
    GradientBoostingModel model = fits.front()->take_model();
    for (std::size_t i = 1; i < fits.size(); ++i)
        EXPECT_EQ(save_state(fits[i]->take_model()), save_state(model)) << "process " << i;
    return model;
}

TEST(BoostingSteps, ColumnsSpreadOverProcessesGiveTheLocalModel) {
    // In each case the column lists together hold columns 0 to 6 exactly once. Columns 1 and 3,
    // which repeat each other, lie with different processes in several of them, so that their ties
    // are settled across processes.
    const std::vector<Case> cases = {
        {"regression, two processes", false, Loss::squared_error, 1.0, MaxFeaturesSpec::all(), 0, false, {{0, 1, 2}, {3, 4, 5, 6}}},
        {"regression, ties across processes", false, Loss::huber, 0.7, MaxFeaturesSpec::all(), 0, true, {{3, 4}, {0, 1, 2, 5, 6}}},
        {"regression, one process owns nothing", false, Loss::absolute_error, 1.0, MaxFeaturesSpec::from_int(4), 0, false, {{0, 1, 2, 3, 4, 5, 6}, {}}},
        {"three classes, column subsets, early stopping", true, Loss::log_loss, 0.8, MaxFeaturesSpec::sqrt(), 2, true, {{0, 5}, {1, 6}, {2, 3, 4}}},
        {"two classes, one process", true, Loss::log_loss, 1.0, MaxFeaturesSpec::all(), 0, false, {{0, 1, 2, 3, 4, 5, 6}}},
        {"regression, missing values learned", false, Loss::squared_error, 0.9, MaxFeaturesSpec::all(), 0, true, {{0, 1, 2}, {3, 4, 5, 6}}, true},
        {"three classes, missing values learned", true, Loss::log_loss, 1.0, MaxFeaturesSpec::from_int(5), 0, false, {{4, 5, 6}, {0, 1, 2, 3}}, true},
        {"regression, binned", false, Loss::huber, 0.8, MaxFeaturesSpec::all(), 0, true, {{0, 1, 2}, {3, 4, 5, 6}}, true, 16},
        {"three classes, binned, early stopping", true, Loss::log_loss, 1.0, MaxFeaturesSpec::sqrt(), 2, false, {{4, 5, 6}, {0, 1, 2, 3}}, false, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Data d = make_data(240, c.classification);
        // The case is recognised by its name, so renaming it would leave three labels in place.
        // Labels 1 and 2 are merged into 1.
        if (std::string(c.name).find("two classes") != std::string::npos)
            for (double& v : d.y) v = v > 0.0 ? 1.0 : 0.0;
        // Row 1 loses column 1 (7 + 3 = 10), row 3 column 3 (21 + 9 = 30) and row 4 column 4 (28 +
        // 12 = 40), repeating every ten rows. Columns 1 and 3 thus stop being exact copies in
        // these cases.
        if (c.missing_values)  // a tenth of columns 1, 3 and 4 missing, not always together
            for (std::uint64_t r = 0; r < d.rows; ++r)
                for (std::uint64_t col : {1, 3, 4})
                    if ((r * 7 + col * 3) % 10 == 0) d.x[r * d.cols + col] = std::numeric_limits<double>::quiet_NaN();
        const VectorView w = d.W();
        GradientBoostingModel local(params_of(c));
        local.keep_training_rows = false;
        local.weigh_importances = true;  // as the spread fit, which runs for the estimators
        local.fit(d.X(), d.Y(), c.weighted ? &w : nullptr);

        // The number of trees computed at a time must not show in the model.
        for (std::uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(threads);
            std::uint64_t rounds = 0;
            const GradientBoostingModel spread = spread_fit(c, d, threads, rounds);
            EXPECT_GT(rounds, 0u);
            // A stage's class trees share their rounds: at most one a depth of the stage.
            const auto stages = static_cast<std::uint64_t>(params_of(c).n_estimators);
            // The bound has no factor for the classes, so class trees that each took rounds of
            // their own could exceed it.
            EXPECT_LE(rounds, stages * static_cast<std::uint64_t>(params_of(c).tree.max_depth));
            EXPECT_EQ(save_state(spread), save_state(local));
            EXPECT_EQ(spread.predict(d.X()), local.predict(d.X()));
            EXPECT_EQ(spread.train_score_, local.train_score_);
        }
    }
}

TEST(BoostingSteps, ChoiceKeepsTheLargestImprovementAndTheLowerFeatureOnTies) {
    // Builds a split of a depth with a single node: one threshold, marked as found.
    auto split = [](std::int32_t f, double v) {
        DepthSplit s;
        s.feature = f;
        s.improvement = v;
        s.thresholds = {0.5};
        s.found = {1};
        return s;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Choice {
        std::vector<DepthSplit> candidates;
        std::int32_t expected;
    };
    // An expected feature of -1 means that no candidate had a split, which covers both a list of
    // empty splits and an empty list.
    const std::vector<Choice> table = {
        {{split(4, 1.0), split(2, 3.0), split(6, 2.0)}, 2},
        {{split(5, 3.0), split(1, 3.0)}, 1},        // a tie: the lower feature, whatever the order
        {{DepthSplit{}, split(3, 0.5)}, 3},          // a process without a split
        {{split(2, nan), split(7, 0.25)}, 7},        // NaN never wins
        {{DepthSplit{}, DepthSplit{}}, -1},
        {{}, -1},
    };
    for (const Choice& c : table) EXPECT_EQ(choose_depth_split(c.candidates).feature, c.expected);
}

TEST(BoostingSteps, RoundsOfSplitsTravelAsBytesAndMalformedOnesAreRefused) {
    DepthSplit found;
    found.feature = 4;
    found.improvement = 0.125;
    found.thresholds = {0.5, 0.0, -2.25};
    found.found = {1, 0, 1};
    found.missing = {2, 0, 1};
    // A round without trees, a round whose only split is empty, and one that mixes full and empty
    // splits, so that vectors of different lengths follow each other in the bytes.
    const std::vector<std::vector<DepthSplit>> rounds = {{}, {DepthSplit{}}, {found, DepthSplit{}, found}};
    for (const auto& round : rounds) {
        const std::vector<DepthSplit> back = decode_depth_splits(encode_depth_splits(round));
        ASSERT_EQ(back.size(), round.size());
        // Compared field by field and exactly: a threshold changed in its last bit on the way
        // could send a row to the other side in one process only.
        for (std::size_t i = 0; i < round.size(); ++i) {
            EXPECT_EQ(back[i].feature, round[i].feature);
            EXPECT_EQ(back[i].improvement, round[i].improvement);
            EXPECT_EQ(back[i].thresholds, round[i].thresholds);
            EXPECT_EQ(back[i].found, round[i].found);
            EXPECT_EQ(back[i].missing, round[i].missing);
        }
    }
    const std::string bytes = encode_depth_splits({found, found});
    std::string huge_count = bytes;
    huge_count[7] = '\x7f';  // a count no bytes could hold
    // Both missing and surplus bytes are refused, so a message has to be used up to its last byte
    // to count as a round.
    const std::vector<std::string> malformed = {"", bytes.substr(0, bytes.size() - 1), bytes + "x", huge_count,
                                                bytes.substr(0, 20)};
    for (const std::string& m : malformed) EXPECT_THROW(decode_depth_splits(m), std::invalid_argument) << m.size();
}

TEST(BoostingSteps, StagesOfMoreClassesThanARoundServesGiveTheLocalModel) {
    // Every class three rows, the labels spread over the signal so that the
    // class trees differ in how deep they grow.
    const std::uint64_t classes = SteppedBoostingFit::kTreesPerRound + 4;
    // Only the features and weights are kept from this call; the labels are replaced below.
    Data d = make_data(3 * classes, true);
    std::vector<double> order(d.rows);
    for (std::uint64_t r = 0; r < d.rows; ++r) order[r] = d.x[r * d.cols + 1];
    std::vector<double> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // The position in the sorted column is the row's rank, and the integer division by 3 makes it
    // a label: ranks 6, 7 and 8 all give class 2.
    for (std::uint64_t r = 0; r < d.rows; ++r)
        d.y[r] = static_cast<double>(
            static_cast<std::uint64_t>(std::lower_bound(sorted.begin(), sorted.end(), order[r]) - sorted.begin()) / 3);
    Case c{"", true, Loss::log_loss, 0.9, MaxFeaturesSpec::all(), 0, true, {{0, 1, 2}, {3, 4, 5, 6}}};
    const VectorView w = d.W();
    BoostingParams p = params_of(c);
    // Fewer stages than params_of sets, as each one here grows a tree for every class.
    p.n_estimators = 2;
    GradientBoostingModel local(p);
    local.keep_training_rows = false;
    local.weigh_importances = true;
    local.fit(d.X(), d.Y(), &w);

    std::vector<std::unique_ptr<SteppedBoostingFit>> fits;
    for (const auto& cols : c.columns)
        fits.push_back(std::make_unique<SteppedBoostingFit>(p, false, true, d.X(), d.Y(), &w, cols));
    std::optional<std::vector<DepthSplit>> choices;
    std::uint64_t rounds = 0;
    std::size_t largest = 0;
    // The count goes up only after a full exchange, because the break on the ending step skips the
    // increment.
    for (;; ++rounds) {
        std::optional<std::vector<DepthSplit>> a = fits[0]->step(choices ? &*choices : nullptr);
        std::optional<std::vector<DepthSplit>> b = fits[1]->step(choices ? &*choices : nullptr);
        // Checked before b is dereferenced, since only a is tested for the end.
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) break;
        ASSERT_EQ(a->size(), b->size());
        largest = std::max(largest, a->size());
        choices.emplace();
        for (std::size_t t = 0; t < a->size(); ++t) choices->push_back(choose_depth_split({(*a)[t], (*b)[t]}));
    }
    // With four classes more than a round serves, the first group of a stage fills the round and
    // the last four trees need a second group.
    EXPECT_EQ(largest, SteppedBoostingFit::kTreesPerRound);
    // Two groups a stage, each at most one round a depth.
    EXPECT_LE(rounds, 2u * 2u * static_cast<std::uint64_t>(p.tree.max_depth));
    const GradientBoostingModel spread = fits[0]->take_model();
    EXPECT_EQ(save_state(spread), save_state(local));
    EXPECT_EQ(save_state(fits[1]->take_model()), save_state(local));
}

TEST(BoostingSteps, LargeDataSharesItsRoundsAmongFewerTrees) {
    struct Size {
        std::uint64_t rows, cols, expected;
    };
    // The trees per round fall from the cap towards 1 as the data grow, but must not reach 0, or
    // no tree could be grown. The product 2^40 * 2^30 is 2^70, which wraps to 0 in 64 bits and
    // would pass for the empty data of the last row.
    const std::vector<Size> table = {
        {3000, 20, SteppedBoostingFit::kTreesPerRound},
        {1'000'000, 40, 2},        // 480 MB a tree
        {1'000'000, 100, 1},       // more than the bound for one tree: still one
        {std::uint64_t{1} << 40, std::uint64_t{1} << 30, 1},  // a product past 64 bits
        {0, 0, SteppedBoostingFit::kTreesPerRound},
    };
    for (const Size& s : table)
        EXPECT_EQ(SteppedBoostingFit::trees_per_round(s.rows, s.cols), s.expected) << s.rows << " x " << s.cols;
}

TEST(BoostingSteps, RefusesStepsOutOfTurnAndReportsAFailedFit) {
    const Data d = make_data(60, false);
    Case c{"", false, Loss::squared_error, 1.0, MaxFeaturesSpec::all(), 0, false, {}};
    SteppedBoostingFit fit(params_of(c), false, true, d.X(), d.Y(), nullptr, {0, 1, 2, 3, 4, 5, 6});
    // One split is the right number for a round of one tree, so the refusal below is due to the
    // timing alone.
    const std::vector<DepthSplit> none(1);
    EXPECT_THROW(fit.step(&none), std::logic_error);     // no split awaited yet
    EXPECT_THROW(fit.take_model(), std::logic_error);    // not ended
    // The first valid step. It follows two refused calls, which must not have used up the fit's
    // turn.
    std::optional<std::vector<DepthSplit>> scan = fit.step(nullptr);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->size(), 1u);                          // one tree a stage
    EXPECT_THROW(fit.step(nullptr), std::logic_error);   // a split is awaited
    const std::vector<DepthSplit> two(2, (*scan)[0]);
    EXPECT_THROW(fit.step(&two), std::logic_error);      // one split per tree of the round
    // The number of splits is right this time and the content is wrong, which is reported as
    // invalid_argument, unlike the calls that break the protocol.
    std::vector<DepthSplit> wrong = *scan;
    wrong[0].thresholds.push_back(0.0);                   // not one per node
    EXPECT_THROW(fit.step(&wrong), std::invalid_argument);
    EXPECT_THROW(fit.take_model(), std::logic_error);
    // The round is still awaited after the refused steps.
    EXPECT_TRUE(fit.step(&*scan).has_value());

    // A fit left waiting, its class trees side by side, is stopped by the
    // destructor without a hang.
    Data three = make_data(60, true);
    Case classes{"", true, Loss::log_loss, 1.0, MaxFeaturesSpec::all(), 0, false, {}};
    // It owns column 0 only and is never given an answer to its first scan.
    auto waiting = std::make_unique<SteppedBoostingFit>(params_of(classes), false, true, three.X(), three.Y(), nullptr,
                                                        std::vector<std::uint32_t>{0});
    std::optional<std::vector<DepthSplit>> first = waiting->step(nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);
    // Destroyed here by hand, while the data that its views point into are still alive.
    waiting.reset();
}

}  // namespace
}  // namespace qmv
