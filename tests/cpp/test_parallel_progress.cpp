// The progress counters: written by many threads, read by one, never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "parallel/progress.h"

namespace qmv {
namespace {

// Four writers of 1000 units each run against one polling reader, so the test checks two things:
// done() never falls while it is being raised, and the final count is exactly 4 * 1000 = 4000.
TEST(FitProgress, CountsEveryUnitOfEveryThreadWhileBeingRead) {
    FitProgress progress;
    progress.set_total(4000);
    std::atomic<bool> writing{true};
    std::uint64_t last_seen = 0;
    // Plain variables are enough for last_seen and never_went_back: the reader alone touches them
    // until its join, which makes its last values visible here.
    bool never_went_back = true;
    std::thread reader([&] {
        while (writing.load()) {
            const std::uint64_t now = progress.done();
            never_went_back = never_went_back && now >= last_seen;
            last_seen = now;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) progress.unit_done();
        });
    for (auto& w : writers) w.join();
    // Cleared only once the writers have joined, so the reader can poll throughout their work, and
    // before reader.join(), which would otherwise wait forever.
    writing.store(false);
    reader.join();
    EXPECT_TRUE(never_went_back);
    EXPECT_EQ(progress.done(), 4000u);
    EXPECT_EQ(progress.total(), 4000u);
}

TEST(FitProgress, StagesKeepTheirOrderAndLosses) {
    FitProgress progress;
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i) progress.stage_done(i, i % 2 ? std::nan("") : -i);
    });
    std::size_t read = 0;
    std::vector<StageLosses> all;
    while (read < 500) {
        // The range is evaluated once per pass, so raising read inside the loop does not shift the
        // batch being walked; an empty batch just polls again.
        for (const StageLosses& s : progress.stages_from(read)) {
            all.push_back(s);
            ++read;
        }
    }
    writer.join();
    ASSERT_EQ(all.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(all[i].train, i);
        if (i % 2) {
            EXPECT_TRUE(std::isnan(all[i].validation));
        } else {
            EXPECT_EQ(all[i].validation, -i);
        }
    }
    EXPECT_TRUE(progress.stages_from(500).empty());
    EXPECT_EQ(progress.done(), 500u);
}

}  // namespace
}  // namespace qmv
