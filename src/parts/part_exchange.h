// A fit spread over parts of its rows: every part runs the same fit on its
// own rows, and wherever the fit needs a value of all the rows (a maximum,
// a count, a histogram, a leaf's sums) it computes its own part's, hands it
// out and takes back the merge of every part's (parts/reduction.h). The
// merges are exact, so each part goes on exactly as a fit of all the rows
// would, and every part ends with the same model.
//
// Reductions travel on streams: one per tree in flight (the thread that
// grows it reduces on its stream) and one for the fit's own steps. The n-th
// reduction of a stream is the same step in every part, so the parts'
// posts match by (stream, n) whatever their thread counts.
//
//   PartExchange     what a fit reduces through (null link: a local fit)
//   SteppedExchange  the exchange of a part whose fit runs on threads of its
//                    own while its owner hands the posts out and the merges
//                    back (step)
//   PartRounds       the other side: matches the parts' posts and merges them
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "parts/reduction.h"

namespace qmv {

class PartExchange {
public:
    virtual ~PartExchange() = default;
    // Hands out this part's `r` on `stream` and replaces it by the merge of
    // every part's; blocks until the merge comes.
    virtual void reduce(std::uint64_t stream, Reduction& r) = 0;
    // The calling thread is done with `stream` for now (and may take up
    // another, or none).
    virtual void leave(std::uint64_t /*stream*/) {}

    // A reduction whose merge is not needed at once rides along with the
    // stream's next one (reduce_riding): its segments go after that one's,
    // and `done` is handed them merged, after the reduction itself. Riders
    // keep the order they were deferred in.
    void defer(std::uint64_t stream, Reduction r, std::function<void(Reduction&)> done);
    // reduce with the stream's riders; with no segments of its own and no
    // riders, nothing is exchanged.
    void reduce_riding(std::uint64_t stream, Reduction& r);
    // Forgets the stream's riders without reducing them (their owner is gone).
    void discard(std::uint64_t stream) {
        std::lock_guard lock(riders_mutex_);
        riders_.erase(stream);
    }
    // The riders' reduction alone, if there are any.
    void flush(std::uint64_t stream) {
        Reduction none;
        reduce_riding(stream, none);
    }

private:
    struct Rider {
        Reduction r;
        std::function<void(Reduction&)> done;
    };
    std::mutex riders_mutex_;
    std::map<std::uint64_t, std::vector<Rider>> riders_;
};

// Where a part's rows sit among the fit's, and the exchange it reduces
// through on its stream. A fit without a link (or without an exchange) is a
// fit of all its rows.
struct PartLink {
    PartExchange* exchange = nullptr;
    std::uint64_t stream = 0;
    std::uint64_t first_row = 0;   // the part's first row among all the fit's rows
    std::uint64_t total_rows = 0;  // rows of all the parts

    bool parted() const { return exchange != nullptr; }
    // The same link on another stream.
    PartLink on(std::uint64_t s) const {
        PartLink l = *this;
        l.stream = s;
        return l;
    }
};

inline void reduce_parts(const PartLink* link, Reduction& r) {
    if (link && link->exchange) link->exchange->reduce_riding(link->stream, r);
}

// One reduction handed out, or one merge handed back.
struct PartPost {
    std::uint64_t stream = 0, seq = 0;
    std::string bytes;
};
std::string encode_posts(const std::vector<PartPost>& posts);
std::vector<PartPost> decode_posts(std::string_view bytes);
// The (stream, step) of each post, read from their headers alone.
std::vector<std::pair<std::uint64_t, std::uint64_t>> post_keys(std::string_view bytes);

class SteppedExchange final : public PartExchange {
public:
    void reduce(std::uint64_t stream, Reduction& r) override;
    void leave(std::uint64_t stream) override;

    // The owner's side. Hands the merges back (each must answer a post of
    // this part, else std::invalid_argument), then waits for the fit's next
    // posts: returns once some are there and the threads just answered have
    // all posted again or left their streams (or `quiet` has passed since
    // the first new post), once the fit has ended (`ended` is then set), or
    // after `patience` with nothing new.
    // `idle` is set when every thread that ever reduced is waiting for a
    // merge: the part posts nothing more until merges come (a thread that
    // has not reduced yet is not seen, so the caller asks again now and
    // then).
    std::vector<PartPost> step(std::vector<PartPost> merges, std::chrono::milliseconds patience, bool& ended,
                               bool& idle, std::chrono::microseconds quiet = std::chrono::microseconds(2000));
    // The fit's thread, as the fit ends: its failure, if any (rethrown by
    // the next step).
    void end(std::exception_ptr failure);
    // Wakes every thread waiting for a merge with FitAbandoned: the fit is
    // being dropped.
    void abandon();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, std::uint64_t> next_seq_;   // per stream, its next post
    std::map<std::uint64_t, std::uint64_t> awaiting_;   // stream -> seq of the post awaiting its merge
    std::map<std::uint64_t, std::thread::id> poster_;   // stream -> the thread awaiting its merge
    std::map<std::uint64_t, std::string> merged_;       // merges handed back, not yet taken
    std::vector<PartPost> posts_;                       // posts not yet handed out
    std::set<std::thread::id> busy_;                    // threads answered, not yet heard from again
    std::set<std::thread::id> known_;                   // threads that have reduced
    std::size_t waiting_ = 0;                           // threads waiting for a merge
    std::chrono::steady_clock::time_point first_post_;
    bool ended_ = false, abandoned_ = false;
    std::exception_ptr failure_;
};

// Thrown in a part's fit threads when the fit is dropped while they wait.
struct FitAbandoned {};

// Matches the posts of n parts and merges those every part has made.
class PartRounds {
public:
    explicit PartRounds(std::size_t parts) : pending_(parts) {}
    // Takes part p's posts; returns, per part, the merges now ready (the
    // same for every part), in post order.
    std::vector<PartPost> add(std::size_t p, std::vector<PartPost> posts);
    // Drops part p's unmatched posts: a part started again posts them anew.
    void forget(std::size_t p) { pending_.at(p).clear(); }
    // The parts' posts still unmatched.
    std::size_t waiting() const;
    std::size_t waiting(std::size_t p) const { return pending_.at(p).size(); }

private:
    std::vector<std::map<std::pair<std::uint64_t, std::uint64_t>, std::string>> pending_;
};

}  // namespace qmv
