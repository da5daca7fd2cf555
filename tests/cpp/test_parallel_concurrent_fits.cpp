// Many threads at once, each fitting and predicting models on pools of its
// own and handing jobs to pools directly, one of them shared by every thread:
// the way a Python program fits models from several threads. Under
// ThreadSanitizer this is what would show a race between a job's completion,
// the caller waiting for it and the pool's end; without it, the models must
// still be the ones a single thread fits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "parallel/thread_pool.h"
#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

constexpr int kCallers = 16;
constexpr std::int32_t kJobs = 4;

// Small data reaches the per-row threaded paths only below the usual bound;
// put back afterwards so that the other tests of the program see the default.
class SharedRowsBound {
public:
    explicit SharedRowsBound(std::uint64_t rows) : saved_(min_shared_rows()) { set_min_shared_rows(rows); }
    ~SharedRowsBound() { set_min_shared_rows(saved_); }
    SharedRowsBound(const SharedRowsBound&) = delete;
    SharedRowsBound& operator=(const SharedRowsBound&) = delete;

private:
    std::uint64_t saved_;
};

ForestParams forest_params(std::int32_t n_jobs) {
    ForestParams p;
    p.tree = TreeParams{Task::classification, Criterion::gini, 4, 2, 1, 0.0};
    p.n_estimators = 6;
    p.max_features = MaxFeaturesSpec::sqrt();
    p.bootstrap = true;
    p.max_samples = 1.0;
    p.oob_score = true;
    p.random_state = 11;
    p.n_jobs = n_jobs;
    return p;
}

BoostingParams boosting_params(std::int32_t n_jobs) {
    BoostingParams p;
    p.tree = TreeParams{Task::classification, Criterion::mse, 3, 2, 1, 0.0};
    p.n_estimators = 4;
    p.random_state = 11;
    p.n_jobs = n_jobs;
    return p;
}

// What a caller's fits predict, one list per model kind.
struct Predictions {
    std::vector<double> tree, forest, boosting;
};

Predictions fit_and_predict(const Data& d, std::int32_t n_jobs) {
    Predictions out;
    QMVModel tree(TreeParams{Task::classification, Criterion::gini, 5, 2, 1, 0.0});
    tree.fit(d.X(), d.Y(), nullptr, n_jobs);
    out.tree = tree.predict(d.X());
    RandomForestModel forest(forest_params(n_jobs));
    forest.fit(d.X(), d.Y(), nullptr);
    out.forest = forest.predict(d.X());
    GradientBoostingModel boosting(boosting_params(n_jobs));
    boosting.fit(d.X(), d.Y(), nullptr);
    out.boosting = boosting.predict(d.X());
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Jobs handed to a pool straight through enqueue, one in seven failing; every
// future is waited for, so every job's outcome is checked.
std::string enqueue_round(ThreadPool& pool, std::uint64_t seed) {
    constexpr std::uint64_t kTasks = 21;
    std::vector<std::uint64_t> out(kTasks, 0);
    std::vector<JobFuture> futures;
    futures.reserve(kTasks);
    for (std::uint64_t i = 0; i < kTasks; ++i) {
        futures.push_back(pool.enqueue([&out, i, seed] {
            if (i % 7 == 3) throw std::runtime_error("job " + std::to_string(i));
            out[i] = i * seed + 1;
        }));
    }
    for (std::uint64_t i = 0; i < kTasks; ++i) {
        try {
            futures[i].get();
            if (i % 7 == 3) return "job " + std::to_string(i) + " did not fail";
            if (out[i] != i * seed + 1) return "job " + std::to_string(i) + " wrote " + std::to_string(out[i]);
        } catch (const std::runtime_error& e) {
            if (i % 7 != 3 || e.what() != "job " + std::to_string(i)) return std::string("unexpected ") + e.what();
        }
    }
    return {};
}

TEST(ConcurrentFits, ManyThreadsFittingAndEnqueuingAtOnceGetTheSingleThreadedModels) {
    const SharedRowsBound threaded_paths(0);
    std::mt19937_64 rng(5);
    const Data d = make_data(DataSpec{240, 5, true, Weights::none, 12, 0.02}, rng);
    const Predictions expected = fit_and_predict(d, 1);

    ThreadPool shared_pool(4);
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> waiting{kCallers};
        std::vector<std::string> failures(kCallers);
        std::vector<std::thread> callers;
        callers.reserve(kCallers);
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                // Every caller starts its fits once all of them are running.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                try {
                    const Predictions got = fit_and_predict(d, kJobs);
                    if (!same_bits(got.tree, expected.tree)) failures[c] += "tree differs; ";
                    if (!same_bits(got.forest, expected.forest)) failures[c] += "forest differs; ";
                    if (!same_bits(got.boosting, expected.boosting)) failures[c] += "boosting differs; ";
                    {
                        ThreadPool own(3);
                        failures[c] += enqueue_round(own, static_cast<std::uint64_t>(c) + 2);
                    }
                    failures[c] += enqueue_round(shared_pool, static_cast<std::uint64_t>(c) + 100);
                } catch (const std::exception& e) {
                    failures[c] += std::string("threw ") + e.what();
                }
            });
        }
        for (auto& t : callers) t.join();
        for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;
    }
}

// Failures met by helpers, many callers at once: the caller reads the
// exception it gets while the helpers that threw it wind down. Under
// ThreadSanitizer a helper still holding the exception when the caller is
// done with it, and so ending it on its own thread, shows as a race.
TEST(ConcurrentFits, HelpersFailuresReachEachCallerWithTheLowestIndex) {
    constexpr int kRounds = 200;
    constexpr std::uint64_t kCount = 8;
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&failures, c] {
            for (int round = 0; round < kRounds; ++round) {
                ThreadPool pool(3);
                std::vector<std::atomic<bool>> failed(kCount);
                try {
                    parallel_for_helped(&pool, kCount, 3, [&](std::uint64_t i, std::uint64_t slot) {
                        if (slot != 0) {
                            failed[i].store(true);
                            throw std::runtime_error("index " + std::to_string(i) + " failed on a helper");
                        }
                        // Leaves indices to the helpers.
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    });
                    for (const auto& f : failed) {
                        if (f.load()) failures[c] += "a failure was lost; ";
                    }
                } catch (const std::runtime_error& e) {
                    std::uint64_t lowest = 0;
                    while (!failed[lowest].load()) ++lowest;
                    const std::string want = "index " + std::to_string(lowest) + " failed on a helper";
                    if (e.what() != want) failures[c] += std::string("got '") + e.what() + "', want '" + want + "'; ";
                }
            }
        });
    }
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;
}

}  // namespace
}  // namespace qmv
