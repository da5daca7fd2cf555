// Fits in parts, run in one process: every part's fit on a thread of its
// own with its own exchange, and their posts merged as a cluster's driver
// merges them, the parts visited in an order drawn from a seed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "parts/part_exchange.h"

namespace qmv {

// fit(p, link) for every part p; first_rows[p] is part p's first row of all
// `total`. Rethrows the first part's failure.
inline void run_in_parts(const std::vector<std::uint64_t>& first_rows, std::uint64_t total,
                         const std::function<void(std::size_t, const PartLink&)>& fit, std::uint64_t seed = 1) {
    const std::size_t P = first_rows.size();
    std::vector<std::unique_ptr<SteppedExchange>> exchanges;
    std::vector<PartLink> links(P);
    for (std::size_t p = 0; p < P; ++p) {
        exchanges.push_back(std::make_unique<SteppedExchange>());
        links[p] = PartLink{exchanges[p].get(), 0, first_rows[p], total};
    }
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < P; ++p)
        threads.emplace_back([&, p] {
            std::exception_ptr failure;
            try {
                fit(p, links[p]);
            } catch (const FitAbandoned&) {
            } catch (...) {
                failure = std::current_exception();
            }
            exchanges[p]->end(failure);
        });
    PartRounds rounds(P);
    std::vector<std::vector<PartPost>> answers(P);
    std::vector<bool> ended(P, false);
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> order(P);
    for (std::size_t p = 0; p < P; ++p) order[p] = p;
    std::exception_ptr failure;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    try {
        std::size_t left = P;
        while (left > 0) {
            if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the parts fell out of step");
            std::shuffle(order.begin(), order.end(), rng);
            for (std::size_t p : order) {
                if (ended[p]) continue;
                // A part waiting for the others may still have threads at
                // work: it is asked too, briefly.
                const bool waiting = answers[p].empty() && rounds.waiting(p) > 0;
                bool done = false, idle = false;
                std::vector<PartPost> posts = exchanges[p]->step(
                    std::move(answers[p]), std::chrono::milliseconds(waiting ? 0 : 50), done, idle);
                if (waiting) std::this_thread::yield();
                answers[p].clear();
                if (done) {
                    ended[p] = true;
                    --left;
                }
                for (const PartPost& m : rounds.add(p, std::move(posts)))
                    for (std::size_t q = 0; q < P; ++q) answers[q].push_back(m);
            }
        }
        if (rounds.waiting() > 0) throw std::runtime_error("posts left unmatched at the end");
    } catch (...) {
        failure = std::current_exception();
        for (auto& e : exchanges) e->abandon();
    }
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Cuts n rows into `parts` parts of sizes drawn from `seed` (some may be
// empty); their first rows.
inline std::vector<std::uint64_t> cut_rows(std::uint64_t n, std::size_t parts, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> cuts;
    std::uniform_int_distribution<std::uint64_t> at(0, n);
    for (std::size_t p = 1; p < parts; ++p) cuts.push_back(at(rng));
    std::sort(cuts.begin(), cuts.end());
    cuts.insert(cuts.begin(), 0);
    return cuts;
}

}  // namespace qmv
