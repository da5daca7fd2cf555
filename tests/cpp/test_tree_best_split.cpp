// The keeper of a depth's best split: whatever order the features are
// offered in, and from however many threads, it keeps what a scan in
// ascending feature order keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "search/best_split.h"
#include "tree/model.h"

namespace qmv {
namespace {

// Per feature, what its scan found at each of three nodes. Features 1 and 3
// tie on the largest sum (0.75), so feature 1 must win; feature 4 finds
// nothing anywhere.
std::vector<std::vector<NodeFound>> offers() {
    return {
        {{0.25, 1.0, 1, MissingSide::none}, {0.0, 0.0, 0, MissingSide::none}, {0.25, 2.0, 1, MissingSide::none}},
        {{0.5, 3.0, 1, MissingSide::left}, {0.25, 4.0, 1, MissingSide::right}, {9.0, 9.0, 0, MissingSide::none}},
        {{0.125, 5.0, 1, MissingSide::none}, {0.125, 6.0, 1, MissingSide::none}, {0.0, 7.0, 1, MissingSide::none}},
        {{0.25, 8.0, 1, MissingSide::none}, {0.25, 9.0, 1, MissingSide::none}, {0.25, 10.0, 1, MissingSide::none}},
        {{0.0, 0.0, 0, MissingSide::none}, {0.0, 0.0, 0, MissingSide::none}, {0.0, 0.0, 0, MissingSide::none}},
    };
}

void expect_feature_one(const BestSplitKeeper& keeper, const std::vector<Node*>& nodes) {
    ASSERT_EQ(keeper.feature(), 1);
    EXPECT_TRUE(keeper.splits(0));
    EXPECT_TRUE(keeper.splits(1));
    EXPECT_FALSE(keeper.splits(2));  // its unfound improvement is not summed either
    EXPECT_TRUE(keeper.goes_left(0, 3.0));
    EXPECT_FALSE(keeper.goes_left(0, 3.5));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(keeper.goes_left(0, nan));   // its NaN values go left
    EXPECT_FALSE(keeper.goes_left(1, nan));  // these right
    const LevelSplit split = keeper.level_split(nodes);
    EXPECT_EQ(split.feature, 1);
    EXPECT_EQ(split.improvement, 0.75);
    EXPECT_EQ(split.thresholds.size(), 2u);
    EXPECT_EQ(split.thresholds.at(nodes[0]), 3.0);
    EXPECT_EQ(split.thresholds.at(nodes[1]), 4.0);
    EXPECT_EQ(split.missing_left.size(), 2u);
    EXPECT_TRUE(split.missing_left.at(nodes[0]));
    EXPECT_FALSE(split.missing_left.at(nodes[1]));
    EXPECT_TRUE(split.goes_left.empty());
}

TEST(BestSplitKeeper, KeepsTheFirstFeatureOfLargestSumInAnyOfferOrder) {
    Node a, b, c;
    const std::vector<Node*> nodes{&a, &b, &c};
    const auto found = offers();
    const std::vector<std::vector<std::uint64_t>> orders{{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {3, 1, 4, 0, 2}};
    BestSplitKeeper keeper;  // one keeper over several depths: start forgets the last
    for (const auto& order : orders) {
        keeper.start();
        for (std::uint64_t f : order) keeper.offer(f, found[f].data(), found[f].size());
        expect_feature_one(keeper, nodes);
    }
}

TEST(BestSplitKeeper, OffersFromSeveralThreadsKeepTheSameSplit) {
    Node a, b, c;
    const std::vector<Node*> nodes{&a, &b, &c};
    const auto found = offers();
    for (int round = 0; round < 20; ++round) {
        BestSplitKeeper keeper;
        keeper.start();
        std::vector<std::thread> threads;
        for (std::uint64_t f = 0; f < found.size(); ++f)
            threads.emplace_back([&, f] { keeper.offer(f, found[f].data(), found[f].size()); });
        for (std::thread& t : threads) t.join();
        expect_feature_one(keeper, nodes);
    }
}

TEST(BestSplitKeeper, NoSplitWhenNoFeatureSplitsANode) {
    Node a;
    BestSplitKeeper keeper;
    keeper.start();
    const NodeFound none{};
    keeper.offer(0, &none, 1);
    EXPECT_EQ(keeper.feature(), -1);
    const LevelSplit split = keeper.level_split({&a});
    EXPECT_EQ(split.feature, -1);
    EXPECT_TRUE(split.thresholds.empty());
}

}  // namespace
}  // namespace qmv
