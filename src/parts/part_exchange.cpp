/*
 * Lets the threads of a part's fit trade their reductions for merges through byte strings. A fit
 * thread blocks in SteppedExchange::reduce while its post waits; the owner's step collects the
 * posts and brings back merges, which PartRounds makes once all parts have posted the same stream
 * and step. One mutex guards what fit threads and owner share, and a single condition variable
 * wakes both sides, so each wait rechecks its own condition. Riders have a separate mutex that is
 * not held during an exchange.
 */
#include "parts/part_exchange.h"

#include <cstring>
#include <stdexcept>

namespace qmv {

namespace {

template <class T> void put(std::string& s, T v) {
    const std::size_t at = s.size();
    s.resize(at + sizeof(T));
    std::memcpy(s.data() + at, &v, sizeof(T));
}

// Needs `at` no greater than b.size(), or the subtraction would wrap; each read keeps that true by
// advancing only after its check.
template <class T> T get(std::string_view b, std::size_t& at) {
    if (b.size() - at < sizeof(T)) throw std::invalid_argument("not the posts of a fit's parts");
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
}

}  // namespace

// Writes a count, then per post the stream, seq and size in 8 bytes each, followed by the bytes
// themselves. One post of 10 bytes takes 8 + 24 + 10 = 42 bytes.
std::string encode_posts(const std::vector<PartPost>& posts) {
    std::string s;
    put<std::uint64_t>(s, posts.size());
    for (const PartPost& p : posts) {
        put(s, p.stream);
        put(s, p.seq);
        put<std::uint64_t>(s, p.bytes.size());
        s.append(p.bytes);
    }
    return s;
}

namespace {

// Calls `each(stream, seq, bytes)` for every post, checking the framing.
template <class Each>
void walk_posts(std::string_view b, Each&& each) {
    std::size_t at = 0;
    const auto n = get<std::uint64_t>(b, at);
    // Each post needs at least its 24-byte header, so a count above the byte count cannot be real.
    if (n > b.size()) throw std::invalid_argument("not the posts of a fit's parts");
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto stream = get<std::uint64_t>(b, at);
        const auto seq = get<std::uint64_t>(b, at);
        const auto size = get<std::uint64_t>(b, at);
        // Compared with what is left, not as at + size, which a huge size could wrap past the
        // check.
        if (size > b.size() - at) throw std::invalid_argument("not the posts of a fit's parts");
        each(stream, seq, b.substr(at, size));
        at += size;
    }
    if (at != b.size()) throw std::invalid_argument("not the posts of a fit's parts");
}

}  // namespace

std::vector<PartPost> decode_posts(std::string_view b) {
    std::vector<PartPost> posts;
    walk_posts(b, [&](std::uint64_t stream, std::uint64_t seq, std::string_view bytes) {
        posts.push_back({stream, seq, std::string(bytes)});
    });
    return posts;
}

// Steps over each payload by its size without copying or decoding it, unlike decode_posts.
std::vector<std::pair<std::uint64_t, std::uint64_t>> post_keys(std::string_view b) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    walk_posts(b, [&](std::uint64_t stream, std::uint64_t seq, std::string_view) { keys.emplace_back(stream, seq); });
    return keys;
}

void PartExchange::defer(std::uint64_t stream, Reduction r, std::function<void(Reduction&)> done) {
    std::lock_guard lock(riders_mutex_);
    riders_[stream].push_back({std::move(r), std::move(done)});
}

// Riders are matched between parts by position, so every part must defer the same ones in the same
// order. With 2 own segments and riders of 1 and 3, six go out: index 2 returns to the first
// rider, 3 to 5 to the second, and r is cut back to 2.
void PartExchange::reduce_riding(std::uint64_t stream, Reduction& r) {
    std::vector<Rider> riders;
    {
        // The riders are taken out under the lock and the lock dropped before reduce, which can
        // block for long; `done` may therefore defer new riders, which wait for the next
        // reduction.
        std::lock_guard lock(riders_mutex_);
        const auto found = riders_.find(stream);
        if (found != riders_.end()) {
            riders = std::move(found->second);
            riders_.erase(found);
        }
    }
    if (riders.empty() && r.segments.empty()) return;
    const std::size_t own = r.segments.size();
    for (Rider& rider : riders)
        for (Segment& s : rider.r.segments) r.segments.push_back(std::move(s));
    reduce(stream, r);
    std::size_t at = own;
    for (Rider& rider : riders) {
        for (Segment& s : rider.r.segments) s = std::move(r.segments.at(at++));
    }
    r.segments.resize(own);
    for (Rider& rider : riders) rider.done(rider.r);
}

void SteppedExchange::reduce(std::uint64_t stream, Reduction& r) {
    std::string bytes = encode_reduction(r);
    std::unique_lock lock(mutex_);
    if (abandoned_) throw FitAbandoned{};
    const std::uint64_t seq = next_seq_[stream]++;
    // Starts the clock that step measures `quiet` from; later posts of the same batch do not
    // restart it.
    if (posts_.empty()) first_post_ = std::chrono::steady_clock::now();
    posts_.push_back({stream, seq, std::move(bytes)});
    awaiting_[stream] = seq;
    poster_[stream] = std::this_thread::get_id();
    // This thread has now been heard from, so step need not hold the batch back for it.
    busy_.erase(std::this_thread::get_id());
    known_.insert(std::this_thread::get_id());
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return abandoned_ || merged_.count(stream) > 0; });
    --waiting_;
    if (abandoned_) throw FitAbandoned{};
    // The merge is taken out under the lock, so the stream's next reduce cannot find it again;
    // decoding then runs unlocked.
    const std::string merged = std::move(merged_[stream]);
    merged_.erase(stream);
    lock.unlock();
    r = decode_reduction(merged);
}

// Leaving can be the last thing step waits for, as it empties busy_ just as a new post would.
void SteppedExchange::leave(std::uint64_t) {
    std::lock_guard lock(mutex_);
    busy_.erase(std::this_thread::get_id());
    // Seen again at its next reduction, if it makes one: a thread done with
    // its streams must not keep the part from being idle.
    known_.erase(std::this_thread::get_id());
    changed_.notify_all();
}

std::vector<PartPost> SteppedExchange::step(std::vector<PartPost> merges, std::chrono::milliseconds patience,
                                            bool& ended, bool& idle, std::chrono::microseconds quiet) {
    std::unique_lock lock(mutex_);
    // A merge is taken only for the exact step its stream waits at; its poster then counts as busy
    // until it posts again or leaves.
    for (PartPost& m : merges) {
        const auto awaited = awaiting_.find(m.stream);
        if (awaited == awaiting_.end() || awaited->second != m.seq)
            throw std::invalid_argument("a merge for a step this part is not waiting at (stream " +
                                        std::to_string(m.stream) + ", step " + std::to_string(m.seq) + ")");
        awaiting_.erase(awaited);
        merged_[m.stream] = std::move(m.bytes);
        busy_.insert(poster_[m.stream]);
    }
    if (!merges.empty()) changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Every thread seen waits for a merge that has not come.
    const auto all_waiting = [&] { return waiting_ == known_.size() && merged_.empty(); };
    // waiting_ drops only once a thread wakes, so a thread already answered may still be counted
    // in it; that is why all_waiting also asks for merged_ to be empty.
    for (;;) {
        if (ended_) break;
        if (posts_.empty() && all_waiting() && !known_.empty()) break;
        const auto now = std::chrono::steady_clock::now();
        // With `quiet` at 2 ms and two threads answered, a first post goes out at once if the
        // other thread posts or leaves, else 2 ms after it was made.
        if (!posts_.empty() && (busy_.empty() || now >= first_post_ + quiet)) break;
        if (now >= deadline) break;
        auto until = deadline;
        if (!posts_.empty() && first_post_ + quiet < until) until = first_post_ + quiet;
        changed_.wait_until(lock, until);
    }
    // Posts left when the fit ends are returned first; only a step that finds none reports the end
    // or rethrows the failure.
    ended = ended_ && posts_.empty();
    idle = !ended_ && !known_.empty() && all_waiting();
    if (ended && failure_) std::rethrow_exception(failure_);
    std::vector<PartPost> out = std::move(posts_);
    posts_.clear();
    return out;
}

void SteppedExchange::end(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = failure;
    changed_.notify_all();
}

// Reaches threads already waiting as well as those that call reduce later, since reduce checks the
// flag before posting and after waking.
void SteppedExchange::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
}

// A step is merged by the call that brings its last missing post: with two parts, part 0's (5, 0)
// stays pending until part 1 adds its own (5, 0).
std::vector<PartPost> PartRounds::add(std::size_t p, std::vector<PartPost> posts) {
    std::vector<PartPost> ready;
    for (PartPost& post : posts) {
        const std::pair<std::uint64_t, std::uint64_t> key{post.stream, post.seq};
        if (!pending_.at(p).emplace(key, std::move(post.bytes)).second)
            throw std::invalid_argument("part " + std::to_string(p) + " posted stream " + std::to_string(key.first) +
                                        " step " + std::to_string(key.second) + " twice");
        bool everywhere = true;
        for (const auto& other : pending_) everywhere = everywhere && other.count(key) > 0;
        if (!everywhere) continue;
        // Merged in part order; any order gives the same.
        Reduction merged = decode_reduction(pending_[0].at(key));
        for (std::size_t q = 1; q < pending_.size(); ++q) merge_reduction(merged, decode_reduction(pending_[q].at(key)));
        // Must follow the last merge, since finished sketches become edges, which merge_segment
        // refuses.
        finish_reduction(merged);
        for (auto& other : pending_) other.erase(key);
        ready.push_back({key.first, key.second, encode_reduction(merged)});
    }
    return ready;
}

// Counts posts, not steps: a step posted by two of three parts adds 2.
std::size_t PartRounds::waiting() const {
    std::size_t n = 0;
    for (const auto& p : pending_) n += p.size();
    return n;
}

}  // namespace qmv
