/*
 * Finds a depth's best split from integer histograms of binned columns and reads each row's side
 * off its bin code. begin_tree drops the last tree's state, the first find binds the new tree's
 * rows as fixed-point integers, and each later find reuses the histograms kept at the depth above.
 * Because the sums are integers, a larger child can be derived as its parent minus its sibling,
 * and the work can be divided among threads without changing a result. With parts set,
 * find_in_parts does the same on histograms summed over all the parts. Both paths score bins with
 * best_bin_split, choose through best_ and finish in route.
 */
#include "search/binned/binned_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "parallel/thread_pool.h"
#include "parts/part_exchange.h"
#include "search/binned/bins.h"
#include "search/split_limits.h"
#include "tree/criteria.h"

namespace qmv {

// Without a pool the helper count is forced to 0, so a helpers_ above 0 implies that there is a
// pool.
BinnedSearch::BinnedSearch(const BinnedMatrix& bins, ThreadPool* pool, std::uint64_t helpers)
    : bins_(bins), pool_(pool), helpers_(pool ? helpers : 0) {}

// The maps are keyed by node address and plan_depth follows the keys of kept_, so a finished
// tree's entries must be gone before the next tree's first depth. Clearing bound_ makes the next
// find bind the new rows.
void BinnedSearch::begin_tree() {
    bound_ = false;
    kept_.clear();
    keeping_.clear();
    sides_.clear();
    depth_ = 0;
}

// Prepares one tree in two passes over its rows: the first finds the largest magnitudes, from
// which the fixed-point scales come, and the second converts each row with those scales. The
// histogram layout, the scorer and the weight floor follow, as they depend on the converted values
// or on the scales.
void BinnedSearch::bind(const QMVModel& model, const SampleView& X, const VectorView& y,
                        const VectorView* sample_weight) {
    const Criterion criterion = model.params.criterion;
    if (criterion != Criterion::gini && criterion != Criterion::entropy && criterion != Criterion::mse)
        throw std::invalid_argument(
            "the binned search scores gini, entropy and squared error only; the absolute error criterion needs "
            "the exact search (max_bins=None)");
    if (X.X.rows != bins_.rows || X.X.cols != bins_.cols)
        throw std::logic_error("BinnedSearch: the tree's matrix is not the one that was binned");
    std::uint64_t n = X.n_rows;
    source_rows_ = X.rows;  // the tree's sample outlives its growth
    // Histograms are indexed by the tree's own feature number f, the binned matrix by its source
    // column; this table leads from the first to the second.
    source_cols_.resize(X.n_cols);
    for (std::uint64_t f = 0; f < X.n_cols; ++f) source_cols_[f] = static_cast<std::uint32_t>(X.source_col(f));

    // Every per-row pass in chunks on the pool: the largest magnitudes are
    // exact whatever the chunks, and each row's value is its own.
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;
    // Rounded up: 65,537 rows make two chunks. No rows make none, which leaves the lists of
    // largest magnitudes empty.
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    const std::uint64_t helpers = n >= min_shared_rows() ? helpers_ : 0;
    const auto each_chunk = [&](auto&& body) {
        parallel_for_helped(pool_, chunks, helpers,
                            [&](std::uint64_t c) { body(c * kChunk, std::min(n, (c + 1) * kChunk)); });
    };
    const bool regression = criterion == Criterion::mse;
    std::vector<double> max_w(chunks, 0.0), max_t(chunks, 0.0);
    each_chunk([&](std::uint64_t b, std::uint64_t e) {
        double mw = 0.0, mt = 0.0;  // each chunk's own, written once: no cache line shared while it runs
        for (std::uint64_t r = b; r < e; ++r) {
            const double w = weight_of(sample_weight, r);
            mw = std::max(mw, std::abs(w));
            if (regression) mt = std::max(mt, std::abs(w * y[r]));
        }
        max_w[b / kChunk] = mw;
        max_t[b / kChunk] = mt;
    });
    // A part may hold none of the tree's rows.
    double largest_w = max_w.empty() ? 0.0 : *std::max_element(max_w.begin(), max_w.end());
    double largest_t = max_t.empty() ? 0.0 : *std::max_element(max_t.begin(), max_t.end());
    // With parts, n is replaced by the row count of all the parts until the scales are known. Each
    // part then converts with the same scales, so that the integers can be added across parts;
    // own_rows restores the local count for the loops that follow.
    const std::uint64_t own_rows = n;
    if (parts_) {
        // The scales of all the parts' rows.
        Reduction r;
        r.add_sums({static_cast<std::int64_t>(n)});
        r.add_largest({largest_w, largest_t});
        reduce_parts(parts_, r);
        n = static_cast<std::uint64_t>(r.segments[0].ints[0]);
        largest_w = r.segments[1].reals[0];
        largest_t = r.segments[1].reals[1];
    }
    // The largest magnitude times the row count bounds the sum over all rows, which is why both go
    // into a scale. Without sample weights each row weighs 1.0, so that is the largest.
    const double weight_scale = fixed_point_scale(sample_weight ? largest_w : 1.0, n);
    const double target_scale = regression ? fixed_point_scale(largest_t, n) : 1.0;
    n = own_rows;

    RowValues& v = rows_;
    v.source = source_rows_;
    v.stride = bins_.stride();
    v.unit_weight = to_fixed(1.0, weight_scale);
    v.classes = regression ? 0 : static_cast<std::uint32_t>(model.classes_.size());
    // Only the arrays the criterion and the weights call for are given a size: targets in
    // regression, labels in classification, weights when there are sample weights. The conversion
    // below writes under the same conditions.
    v.weight.resize(sample_weight ? n : 0);
    v.weighted = sample_weight != nullptr;
    v.target.resize(regression ? n : 0);
    v.label.resize(regression ? 0 : n);
    const std::vector<double>& labels = model.classes_;
    each_chunk([&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t r = b; r < e; ++r) {
            const double w = weight_of(sample_weight, r);
            if (sample_weight) v.weight[r] = to_fixed(w, weight_scale);
            // The regression target is stored already multiplied by its weight. A label is the
            // class's position in classes_, which must be ordered by nan_last_less for the search
            // to work: with classes 1, 4 and 7, a y of 4 becomes label 1.
            if (regression)
                v.target[r] = to_fixed(w * y[r], target_scale);
            else
                v.label[r] = static_cast<std::uint32_t>(
                    std::lower_bound(labels.begin(), labels.end(), y[r], nan_last_less) - labels.begin());
        }
    });
    layout_ = HistogramLayout(bins_, source_cols_.data(), X.n_cols, v.channels());
    scorer_ = BinScorer(criterion, v.classes, weight_scale, target_scale, sample_weight != nullptr);
    // The weight floor, of the tree's weights as the histograms sum them:
    // exactly, over all the parts.
    weight_floor_ = 0.0;
    const double fraction = model.params.constraints.min_weight_fraction_leaf;
    if (fraction > 0.0) {
        // The unit is a row when there are no sample weights, else a fixed-point weight that is
        // divided back by weight_scale. For 200 unweighted rows and a fraction of 0.05 the floor
        // is 0.05 * 200 = 10.
        std::int64_t units = static_cast<std::int64_t>(n);
        if (sample_weight) {
            units = 0;
            for (std::uint64_t r = 0; r < n; ++r) units += v.weight[r];
        }
        if (parts_) {
            Reduction r;
            r.add_sums({units});
            reduce_parts(parts_, r);
            units = r.segments[0].ints[0];
        }
        weight_floor_ = fraction * (static_cast<double>(units) / (sample_weight ? weight_scale : 1.0));
    }
    bound_ = true;
}

// The limits given to best_bin_split for feature f: the leaf size and the weight floor hold for
// the whole tree, the monotone direction is the feature's own.
BinRules BinnedSearch::rules(const QMVModel& model, std::uint64_t f) const {
    BinRules r;
    r.min_samples_leaf = model.params.min_samples_leaf;
    r.weight_floor = weight_floor_;
    r.direction = monotone_direction(model, f);
    return r;
}

// Fills one histogram per feature of fs in a single pass over the node's rows. n may not exceed
// kColumnsPerPass, the size of the local array. Only slots * channels entries are cleared, so in a
// wider buffer what lies behind them is left over from earlier use and must not be read.
void BinnedSearch::sum_rows(const Node& node, const std::uint64_t* fs, std::size_t n, std::int64_t* const* out) const {
    RowValues::Column columns[kColumnsPerPass];
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t slots = layout_.slots[fs[j]];
        std::fill(out[j], out[j] + std::uint64_t{slots} * layout_.channels, std::int64_t{0});
        columns[j] = {bins_.column(source_cols_[fs[j]]), slots, out[j]};
    }
    rows_.add(node.indices.data(), node.indices.size(), columns, n);
}

// Pairs up siblings so that the rows of only the smaller are read: children of 300 and 700 rows
// become one group that sums the 300 and derives the 700. On equal sizes the left child is summed.
// The nodes left over form groups of their own with nothing to derive.
std::vector<BinnedSearch::Group> BinnedSearch::plan_depth(const std::vector<Node*>& expandable) const {
    std::unordered_map<const Node*, std::int64_t> at;
    for (std::size_t s = 0; s < expandable.size(); ++s) at[expandable[s]] = static_cast<std::int64_t>(s);
    // Gives -1 for a node that is not searched at this depth, which the test on the pair below
    // relies on.
    const auto index_of = [&](const Node* node) {
        const auto found = at.find(node);
        return found == at.end() ? std::int64_t{-1} : found->second;
    };
    std::vector<Group> groups;
    std::vector<std::uint8_t> planned(expandable.size(), 0);
    // Children of a parent whose histogram was kept, both searched at this
    // depth: the smaller is summed, the other derived. The groups' order
    // does not matter: every node's result has its place, and integer sums
    // have no order.
    for (const auto& [parent, histogram] : kept_) {
        // A node can have been kept for its children and then not have split.
        if (!parent->left || !parent->right) continue;
        const Node* left = parent->left.get();
        const Node* right = parent->right.get();
        const bool left_smaller = left->indices.size() <= right->indices.size();
        const Node* small = left_smaller ? left : right;
        const Node* large = left_smaller ? right : left;
        const Group g{small, index_of(small), &histogram, index_of(large)};
        // A child that settled as a leaf may have let go of its rows: its
        // sibling is then summed from its own.
        if (g.summed_at < 0 || g.derived_at < 0) continue;
        planned[static_cast<std::size_t>(g.summed_at)] = 1;
        planned[static_cast<std::size_t>(g.derived_at)] = 1;
        groups.push_back(g);
    }
    for (std::size_t s = 0; s < expandable.size(); ++s)
        if (!planned[s]) groups.push_back(Group{expandable[s], static_cast<std::int64_t>(s)});
    return groups;
}

template <class Use>
void BinnedSearch::search_groups(const std::vector<Node*>& expandable, const std::vector<Group>& groups,
                                 std::size_t first, std::size_t last, const IndexList* columns, std::uint64_t i0,
                                 std::uint64_t i1, Use&& use) {
    // Works on groups first to last - 1 and searched columns i0 to i1 - 1, at most kColumnsPerPass
    // of them. `use` gets a node's position, the column's index among the searched ones and the
    // finished histogram, whose memory may be overwritten by the next group, so it must be read
    // during the call.
    const std::uint32_t channels = layout_.channels;
    const std::uint64_t widest = layout_.widest;
    const std::size_t n = static_cast<std::size_t>(i1 - i0);
    std::uint64_t fs[kColumnsPerPass];
    for (std::size_t j = 0; j < n; ++j) fs[j] = columns ? (*columns)[i0 + j] : i0 + j;
    // The job's own buffers, one stretch of `widest` entries per column, used again for each
    // group.
    std::vector<std::int64_t> summed(n * widest), derived(n * widest);
    std::int64_t* summed_at[kColumnsPerPass];
    std::int64_t* derived_at[kColumnsPerPass];
    for (std::size_t j = 0; j < n; ++j) {
        summed_at[j] = summed.data() + j * widest;
        derived_at[j] = derived.data() + j * widest;
    }
    const auto scan = [&](std::int64_t s, std::size_t j, const std::int64_t* h) {
        const auto at = static_cast<std::size_t>(s);
        const std::uint64_t f = fs[j];
        use(at, i0 + j, h);
        // Several jobs may be here at once. The map is only looked up, its entries having been
        // made before the jobs started, and a node's column belongs to a single job, so each copy
        // goes to a stretch of its own.
        const auto keep = keeping_.find(expandable[at]);
        if (keep == keeping_.end()) return;
        const std::uint64_t width = std::uint64_t{layout_.slots[f]} * channels;
        std::copy(h, h + width, keep->second.sums.begin() + static_cast<std::ptrdiff_t>(layout_.offset[f]));
        keep->second.has[f] = 1;
    };
    for (std::size_t k = first; k < last; ++k) {
        const Group& g = groups[k];
        const std::int64_t* own[kColumnsPerPass];
        if (g.presummed >= 0) {
            // presummed_ is ordered by big group, then searched column, then entry: with 10
            // searched columns, column 3 of big group 2 starts at 23 * widest.
            for (std::size_t j = 0; j < n; ++j)
                own[j] = presummed_.data() + (static_cast<std::uint64_t>(g.presummed) * n_search_ + i0 + j) * widest;
        } else {
            // Summed when searched itself, or when its sibling is derived
            // from it on any of the columns.
            bool needed = g.summed_at >= 0;
            for (std::size_t j = 0; j < n && !needed; ++j) needed = g.derived_at >= 0 && g.parent && g.parent->has[fs[j]];
            if (needed) sum_rows(*g.summed, fs, n, summed_at);
            for (std::size_t j = 0; j < n; ++j) own[j] = summed_at[j];
        }
        if (g.summed_at >= 0)
            for (std::size_t j = 0; j < n; ++j) scan(g.summed_at, j, own[j]);
        if (g.derived_at < 0) continue;
        const Node& sibling = *expandable[static_cast<std::size_t>(g.derived_at)];
        std::uint64_t direct[kColumnsPerPass];
        std::int64_t* direct_out[kColumnsPerPass];
        std::size_t n_direct = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t f = fs[j];
            // The parent has this column only if it was searched there; when the searched columns
            // change from depth to depth, it may not. Such columns are collected and summed from
            // the sibling's own rows in one pass.
            if (g.parent && g.parent->has[f]) {
                const std::int64_t* parent = g.parent->sums.data() + layout_.offset[f];
                const std::uint64_t width = std::uint64_t{layout_.slots[f]} * channels;
                // The parent's rows are those of its two children, so the difference is exact: a
                // slot with 10 rows in the parent and 3 in the smaller child leaves 7 for the
                // larger.
                for (std::uint64_t x = 0; x < width; ++x) derived_at[j][x] = parent[x] - own[j][x];
            } else {
                direct[n_direct] = f;
                direct_out[n_direct++] = derived_at[j];
            }
        }
        if (n_direct > 0) sum_rows(sibling, direct, n_direct, direct_out);
        for (std::size_t j = 0; j < n; ++j) scan(g.derived_at, j, derived_at[j]);
    }
}

// The histograms of the groups' nodes of many rows, each column's rows in
// parts on the pool, so that a depth of few nodes keeps every thread busy;
// the parts' sums are integers, added in any order.
void BinnedSearch::presum(std::vector<Group>& groups, const IndexList* columns, std::uint64_t helpers) {
    constexpr std::size_t kPartRows = std::size_t{1} << 14;
    std::vector<std::size_t> big;
    // Only nodes of at least 32,768 rows qualify. Their place in `big` is stored in the group,
    // where search_groups finds it and takes the histogram from presummed_ instead of summing the
    // rows again.
    for (std::size_t k = 0; k < groups.size(); ++k)
        if (groups[k].summed->indices.size() >= 2 * kPartRows) {
            groups[k].presummed = static_cast<std::int64_t>(big.size());
            big.push_back(k);
        }
    if (big.empty()) return;
    struct Part {
        std::size_t big, begin, end;
    };
    // Parts of at least kPartRows rows, and no more than two for each thread
    // over the depth: each part has a histogram of its own to add up.
    std::size_t big_rows = 0;
    for (const std::size_t k : big) big_rows += groups[k].summed->indices.size();
    // With 3 helpers and 800,000 rows in big nodes, a part has 800,000 / 8 + 1 = 100,001 rows, so
    // a single node of that size gives 8 parts. The lower limit keeps small depths from being cut
    // finer than kPartRows.
    const std::size_t part_rows = std::max(kPartRows, big_rows / (2 * (helpers + 1)) + 1);
    std::vector<Part> parts;
    for (std::size_t b = 0; b < big.size(); ++b) {
        const std::size_t rows = groups[big[b]].summed->indices.size();
        for (std::size_t r = 0; r < rows; r += part_rows) parts.push_back({b, r, std::min(rows, r + part_rows)});
    }
    const std::uint64_t widest = layout_.widest;
    const std::uint64_t passes = (n_search_ + kColumnsPerPass - 1) / kColumnsPerPass;
    // Each part has a histogram for each searched column, so no two jobs add to the same entry;
    // the price is memory that grows with the number of parts.
    std::vector<std::int64_t> partial(parts.size() * n_search_ * widest, 0);
    parallel_for_helped(pool_, parts.size() * passes, helpers, [&](std::uint64_t job) {
        // A part's passes are numbered one after another: with 3 passes, job 7 is pass 1 of part
        // 2.
        const std::uint64_t part = job / passes, i0 = (job % passes) * kColumnsPerPass;
        const std::uint64_t i1 = std::min(n_search_, i0 + kColumnsPerPass);
        const Part& pt = parts[part];
        const Node& node = *groups[big[pt.big]].summed;
        RowValues::Column cols[kColumnsPerPass];
        for (std::uint64_t i = i0; i < i1; ++i) {
            const std::uint64_t f = columns ? (*columns)[i] : i;
            cols[i - i0] = {bins_.column(source_cols_[f]), layout_.slots[f],
                            partial.data() + (part * n_search_ + i) * widest};
        }
        rows_.add(node.indices.data() + pt.begin, pt.end - pt.begin, cols, static_cast<std::size_t>(i1 - i0));
    });
    presummed_.assign(big.size() * n_search_ * widest, 0);
    // The second round has one job per big node and column, which adds up the partial histograms
    // of that node alone. It can start only when the first round has finished.
    parallel_for_helped(pool_, big.size() * n_search_, helpers, [&](std::uint64_t job) {
        const std::uint64_t b = job / n_search_, i = job % n_search_;
        std::int64_t* out = presummed_.data() + job * widest;
        for (std::size_t part = 0; part < parts.size(); ++part) {
            if (parts[part].big != b) continue;
            const std::int64_t* in = partial.data() + (part * n_search_ + i) * widest;
            for (std::uint64_t j = 0; j < widest; ++j) out[j] += in[j];
        }
    });
}

LevelSplit BinnedSearch::find(const QMVModel& model, const SampleView& X, const VectorView& y,
                              const VectorView* sample_weight, const std::vector<Node*>& expandable,
                              const IndexList* columns) {
    // Binding waits for the tree's first depth, as it needs the tree's own sample and weights. It
    // comes before the branch because find_in_parts uses the same bound rows, layout and scales.
    if (!bound_) bind(model, X, y, sample_weight);
    if (parts_) return find_in_parts(model, expandable, columns);
    best_.start();
    std::vector<Group> groups = plan_depth(expandable);
    // A node's histogram is kept for its children when they will be searched
    // and it holds at least as many rows as it has bins: below that, summing
    // a child from its rows costs no more than the scan of its bins.
    keeping_.clear();
    // With max_depth 5, the call made at depth_ 4 keeps nothing, as no depth follows. The entries
    // are created here, before any job runs, so that search_groups can fill them without changing
    // the map.
    if (depth_ + 1 < model.params.max_depth) {
        const std::uint64_t bins_per_node = layout_.size / layout_.channels;
        for (const Node* node : expandable) {
            if (node->indices.size() < bins_per_node) continue;
            NodeHistogram& h = keeping_[node];
            h.sums.assign(layout_.size, 0);
            h.has.assign(layout_.slots.size(), 0);
        }
    }
    // Set before presum, which sizes its buffers by it and orders presummed_ in the way
    // search_groups reads it.
    n_search_ = columns ? columns->size() : X.n_cols;
    std::uint64_t rows = 0;
    for (const Node* node : expandable) rows += node->indices.size();
    const std::uint64_t helpers = rows >= min_shared_rows() ? helpers_ : 0;
    // Without helpers this step is left out, and search_groups sums even the largest nodes itself.
    if (helpers > 0) presum(groups, columns, helpers);
    // Jobs of a few columns and a run of groups of about kJobRows rows, so
    // that the depth's work is shared evenly.
    constexpr std::uint64_t kJobRows = std::uint64_t{1} << 15;
    std::vector<std::size_t> runs = {0};
    std::uint64_t in_run = 0;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const Group& g = groups[k];
        // A derived sibling counts for an eighth of its rows, as subtracting bins does not read
        // them. A pair of 8,000 and 16,000 rows adds 8,000 + 2,000 = 10,000, so a run of such
        // pairs closes after the fourth, at 40,000. Without helpers all groups stay in one run.
        in_run += g.summed->indices.size() +
                  (g.derived_at >= 0 ? expandable[static_cast<std::size_t>(g.derived_at)]->indices.size() / 8 : 0);
        if (helpers > 0 && in_run >= kJobRows && k + 1 < groups.size()) {
            runs.push_back(k + 1);
            in_run = 0;
        }
    }
    runs.push_back(groups.size());
    const std::size_t n_runs = runs.size() - 1;
    const std::size_t E = expandable.size();
    // Ordered by column and then by node, so that a column's results lie side by side as offer
    // expects them. Each scan writes the one entry of its node and column.
    std::vector<NodeFound> found(n_search_ * E);
    const TreeParams& p = model.params;
    const bool learn = p.missing == Missing::learned;
    const auto scan = [&](std::size_t s, std::uint64_t i, const std::int64_t* h) {
        const std::uint64_t f = columns ? (*columns)[i] : i;
        found[i * E + s] =
            best_bin_split(h, layout_.slots[f], layout_.channels, scorer_, rules(model, f), learn, bins_, source_cols_[f]);
    };
    const std::uint64_t passes = (n_search_ + kColumnsPerPass - 1) / kColumnsPerPass;
    parallel_for_helped(pool_, passes * n_runs, helpers, [&](std::uint64_t job) {
        // Jobs go through all runs of one pass before the next pass: with 4 runs, job 6 is run 2
        // of pass 1.
        const std::uint64_t i0 = (job / n_runs) * kColumnsPerPass, run = job % n_runs;
        search_groups(expandable, groups, runs[run], runs[run + 1], columns, i0,
                      std::min(n_search_, i0 + kColumnsPerPass), scan);
    });
    // A column's nodes are spread over several runs, and offer takes the whole depth's results of
    // a feature at once, so the offers wait until all jobs are done.
    for (std::uint64_t i = 0; i < n_search_; ++i)
        best_.offer(columns ? (*columns)[i] : i, found.data() + i * expandable.size(), expandable.size());
    // The groups point into the old kept_, so it may be replaced only after the scans. What was
    // collected at this depth now serves as the parents of the next.
    kept_ = std::move(keeping_);
    keeping_.clear();
    presummed_.clear();
    ++depth_;
    LevelSplit split = best_.level_split(expandable);
    if (split.feature >= 0) route(split, expandable, helpers);
    return split;
}

// A depth of a tree in parts. Each part sums its own rows' histograms of
// the depth's nodes; of two siblings whose parent's merged histograms were
// kept, only the smaller (by the sizes of all the parts) is summed and sent,
// and every part derives the other as its parent's merged histogram minus
// it, exactly. The merged histograms are scanned in every part alike.
LevelSplit BinnedSearch::find_in_parts(const QMVModel& model, const std::vector<Node*>& expandable,
                                       const IndexList* columns) {
    const TreeParams& p = model.params;
    const std::size_t E = expandable.size();
    n_search_ = columns ? columns->size() : source_cols_.size();
    const std::uint64_t widest = layout_.widest;
    // The last channel of a slot is its row count; the node sizes here and in side_sizes are read
    // from it.
    const std::uint32_t channels = layout_.channels, count = channels - 1;
    std::uint64_t rows_here = 0;
    for (const Node* node : expandable) rows_here += node->indices.size();
    const std::uint64_t helpers = rows_here >= min_shared_rows() ? helpers_ : 0;
    const auto column_of = [&](std::uint64_t i) { return columns ? (*columns)[i] : i; };

    // Which (node, column) histograms this depth sends: every column of a
    // node, but those a larger sibling derives from its kept parent.
    std::unordered_map<const Node*, std::size_t> at;
    for (std::size_t s = 0; s < E; ++s) at[expandable[s]] = s;
    std::vector<const NodeHistogram*> parent_of(E, nullptr);  // set for the larger of two kept siblings
    std::vector<std::size_t> sibling_of(E, 0);
    for (const auto& [parent, histogram] : kept_) {
        const auto sides = sides_.find(parent);
        if (!parent->left || !parent->right || sides == sides_.end()) continue;
        const auto l = at.find(parent->left.get()), r = at.find(parent->right.get());
        if (l == at.end() || r == at.end()) continue;
        // The sizes come from sides_, which covers all the parts, and not from the nodes' indices,
        // which list only this part's rows. Chosen by local sizes, one part might sum the left
        // child and another the right, and the reduction would add histograms of different nodes.
        const bool left_smaller = sides->second.first <= sides->second.second;
        const std::size_t small = left_smaller ? l->second : r->second, large = left_smaller ? r->second : l->second;
        parent_of[large] = &histogram;
        sibling_of[large] = small;
    }
    struct Slot {
        std::size_t node;
        std::uint64_t column;  // index among the searched columns
    };
    // The reduced integers are matched to slots by position alone, so the parts must build this
    // list alike. It rests on merged sizes and kept columns, not on the rows of one part.
    std::vector<Slot> sent;
    for (std::size_t s = 0; s < E; ++s)
        for (std::uint64_t i = 0; i < n_search_; ++i)
            if (!parent_of[s] || !parent_of[s]->has[column_of(i)]) sent.push_back({s, i});

    // This part's histograms of the sent slots, a few columns of a node in
    // one pass over its rows, its rows in chunks on the pool.
    struct Job {
        std::size_t first, last;  // slots of one node, consecutive columns, at most kColumnsPerPass
        std::size_t begin, end;   // the node's rows
    };
    constexpr std::size_t kChunkRows = std::size_t{1} << 15;
    std::vector<Job> jobs;
    for (std::size_t k = 0; k < sent.size();) {
        std::size_t e = k + 1;
        while (e < sent.size() && e - k < kColumnsPerPass && sent[e].node == sent[k].node) ++e;
        const std::size_t rows = expandable[sent[k].node]->indices.size();
        // A node with no rows in this part still gets one job, with begin and end both 0. Nothing
        // is added for it, and the part contributes zeros.
        for (std::size_t b = 0; b < std::max<std::size_t>(rows, 1); b += kChunkRows)
            jobs.push_back({k, e, b, std::min(rows, b + kChunkRows)});
        k = e;
    }
    // Each job has room for kColumnsPerPass histograms, even when it covers fewer slots, so that
    // its place follows from its number and no two jobs write to the same entry.
    std::vector<std::int64_t> partial(jobs.size() * kColumnsPerPass * widest, 0);
    parallel_for_helped(pool_, jobs.size(), helpers, [&](std::uint64_t j) {
        const Job& job = jobs[j];
        RowValues::Column cols[kColumnsPerPass];
        for (std::size_t k = job.first; k < job.last; ++k) {
            const std::uint64_t f = column_of(sent[k].column);
            cols[k - job.first] = {bins_.column(source_cols_[f]), layout_.slots[f],
                                   partial.data() + (j * kColumnsPerPass + (k - job.first)) * widest};
        }
        const Node& node = *expandable[sent[job.first].node];
        if (job.end > job.begin)
            rows_.add(node.indices.data() + job.begin, job.end - job.begin, cols, job.last - job.first);
    });
    std::vector<std::int64_t> mine(sent.size() * widest, 0);
    // A node of more than kChunkRows rows has several jobs for the same slots, and their sums meet
    // here.
    for (std::size_t j = 0; j < jobs.size(); ++j)
        for (std::size_t k = jobs[j].first; k < jobs[j].last; ++k) {
            const std::int64_t* in = partial.data() + (j * kColumnsPerPass + (k - jobs[j].first)) * widest;
            std::int64_t* out = mine.data() + k * widest;
            for (std::uint64_t x = 0; x < widest; ++x) out[x] += in[x];
        }
    partial.clear();
    // clear alone would keep the memory; this asks for it to be given back before the reduction
    // and the merged table need theirs.
    partial.shrink_to_fit();

    Reduction r;
    r.add_sums(std::move(mine));
    reduce_parts(parts_, r);
    const std::vector<std::int64_t>& whole = r.segments[0].ints;
    // A full table by node, searched column and entry. The columns a larger sibling derives were
    // not sent and stay 0 until the loop after the copy fills them.
    merged_.assign(E * n_search_ * widest, 0);
    for (std::size_t k = 0; k < sent.size(); ++k)
        std::copy(whole.begin() + static_cast<std::ptrdiff_t>(k * widest),
                  whole.begin() + static_cast<std::ptrdiff_t>((k + 1) * widest),
                  merged_.begin() + static_cast<std::ptrdiff_t>((sent[k].node * n_search_ + sent[k].column) * widest));
    // Must follow the copy above, as it reads the smaller sibling's merged histogram. That one is
    // complete by then: a smaller sibling has no parent_of entry, so all its columns were sent.
    for (std::size_t s = 0; s < E; ++s) {
        if (!parent_of[s]) continue;
        for (std::uint64_t i = 0; i < n_search_; ++i) {
            const std::uint64_t f = column_of(i);
            if (!parent_of[s]->has[f]) continue;
            const std::int64_t* parent = parent_of[s]->sums.data() + layout_.offset[f];
            const std::int64_t* small = merged_.data() + (sibling_of[s] * n_search_ + i) * widest;
            std::int64_t* out = merged_.data() + (s * n_search_ + i) * widest;
            const std::uint64_t width = std::uint64_t{layout_.slots[f]} * channels;
            for (std::uint64_t x = 0; x < width; ++x) out[x] = parent[x] - small[x];
        }
    }

    // What settles, from all the parts' rows: too few rows to split, or all
    // targets equal; and which nodes' histograms are kept for their children.
    std::vector<std::uint8_t> settles(E, 0);
    const std::uint64_t bins_per_node = layout_.size / channels;
    std::unordered_map<const Node*, NodeHistogram> keeping;
    for (std::size_t s = 0; s < E; ++s) {
        std::int64_t rows = 0;
        if (n_search_ > 0) {
            // Each row falls into exactly one slot of a column, NaN rows into the last, so the
            // counts of the first searched column add up to the node's size over all the parts.
            // With no searched columns the size stays 0 and the node settles.
            const std::uint64_t f = column_of(0);
            const std::int64_t* h = merged_.data() + (s * n_search_) * widest;
            for (std::uint32_t b = 0; b < layout_.slots[f]; ++b) rows += h[std::uint64_t{b} * channels + count];
        }
        settles[s] = rows < p.min_samples_split || rows == 0 || (pure_ && pure_->count(expandable[s]) > 0);
        if (settles[s] || depth_ + 1 >= p.max_depth || static_cast<std::uint64_t>(rows) < bins_per_node) continue;
        // Copied from the dense table, whose columns are `widest` apart and which is cleared at
        // the end, into the layout by offset that the next depth subtracts from. has marks the
        // columns that were filled.
        NodeHistogram& h = keeping[expandable[s]];
        h.sums.assign(layout_.size, 0);
        h.has.assign(layout_.slots.size(), 0);
        for (std::uint64_t i = 0; i < n_search_; ++i) {
            const std::uint64_t f = column_of(i);
            const std::uint64_t width = std::uint64_t{layout_.slots[f]} * channels;
            const std::int64_t* in = merged_.data() + (s * n_search_ + i) * widest;
            std::copy(in, in + width, h.sums.begin() + static_cast<std::ptrdiff_t>(layout_.offset[f]));
            h.has[f] = 1;
        }
    }
    std::vector<NodeFound> found(n_search_ * E);
    const bool learn = p.missing == Missing::learned;
    parallel_for_helped(pool_, E * n_search_, helpers, [&](std::uint64_t job) {
        const std::uint64_t s = job / n_search_, i = job % n_search_;
        // The entry keeps its initial found of 0, so offer passes over the node and it gets no
        // threshold.
        if (settles[s]) return;
        const std::uint64_t f = column_of(i);
        found[i * E + s] = best_bin_split(merged_.data() + job * widest, layout_.slots[f], channels, scorer_,
                                          rules(model, f), learn, bins_, source_cols_[f]);
    });
    best_.start();
    for (std::uint64_t i = 0; i < n_search_; ++i) best_.offer(column_of(i), found.data() + i * E, E);
    kept_ = std::move(keeping);
    ++depth_;
    LevelSplit split = best_.level_split(expandable);
    // side_sizes reads the merged histograms, so it has to run before merged_ is cleared. route
    // needs only this part's rows and their codes.
    if (split.feature >= 0) {
        route(split, expandable, helpers);
        side_sizes(split, expandable, columns);
    }
    merged_.clear();
    return split;
}

// In parts: each splitting node's sides' sizes over all the parts, read off
// the merged histogram of the chosen column, as route sends the rows.
void BinnedSearch::side_sizes(LevelSplit& split, const std::vector<Node*>& expandable,
                              const IndexList* columns) {
    const auto f = static_cast<std::uint64_t>(split.feature);
    std::uint64_t i = f;
    // merged_ is indexed by the place among the searched columns, not by feature: with columns 2,
    // 5 and 9, feature 5 is at 1. The search needs the columns ascending and f among them.
    if (columns) i = static_cast<std::uint64_t>(std::lower_bound(columns->begin(), columns->end(), f) - columns->begin());
    const FeatureBins& bins = bins_.features[source_cols_[f]];
    const std::uint32_t channels = layout_.channels, count = channels - 1;
    for (std::size_t s = 0; s < expandable.size(); ++s) {
        const auto found = split.thresholds.find(expandable[s]);
        if (found == split.thresholds.end()) continue;
        const std::int64_t* h = merged_.data() + (s * n_search_ + i) * layout_.widest;
        std::int64_t left = 0, total = 0;
        // Highs of 1.0, 2.5 and 4.0 with counts 4, 6 and 5 and a threshold of 3.0 put 10 rows left
        // out of 15. With 3 NaN rows the sides become 13 and 5 when those go left, else 10 and 8.
        for (std::uint32_t b = 0; b < bins.size(); ++b) {
            const std::int64_t c = h[std::uint64_t{b} * channels + count];
            total += c;
            if (bins.high[b] <= found->second) left += c;
        }
        const std::int64_t nan = h[std::uint64_t{layout_.slots[f] - 1} * channels + count];
        total += nan;
        const auto missing = split.missing_left.find(expandable[s]);
        if (missing != split.missing_left.end() && missing->second) left += nan;
        // The sizes go to the caller with the split, and into sides_ for the next depth to tell
        // which sibling is the smaller.
        split.sizes[expandable[s]] = {left, total - left};
        sides_[expandable[s]] = {left, total - left};
    }
}

// Every row's side, read off the chosen column's bins (a bin lies wholly on
// one side of a threshold between bins, so a table per node says it), by
// position: each job writes its own stretch of the sides.
void BinnedSearch::route(LevelSplit& split, const std::vector<Node*>& expandable, std::uint64_t helpers) const {
    constexpr std::size_t kRowsPerChunk = std::size_t{1} << 15;
    const auto f = static_cast<std::uint64_t>(split.feature);
    const FeatureBins& bins = bins_.features[source_cols_[f]];
    struct Chunk {
        const Node* node;
        std::size_t begin, end;
        const std::uint8_t* table;
    };
    std::vector<std::array<std::uint8_t, 256>> tables;
    // The chunks hold pointers into these tables, and a reallocation would leave them dangling.
    // There is at most one table per threshold, so this capacity is enough.
    tables.reserve(split.thresholds.size());
    std::vector<Chunk> chunks;
    std::vector<std::size_t> at;  // each chunk's first position in the sides
    std::size_t positions = 0;
    for (const Node* node : expandable) {
        const auto found = split.thresholds.find(node);
        if (found == split.thresholds.end()) continue;
        std::array<std::uint8_t, 256>& table = tables.emplace_back();
        table.fill(0);
        for (std::uint32_t b = 0; b < bins.size(); ++b) table[b] = bins.high[b] <= found->second;
        const auto missing = split.missing_left.find(node);
        // Set after the loop over the bins, so the NaN code has the last word in its entry. A node
        // without an entry in missing_left sends its NaN rows right.
        table[kMissingBin] = missing != split.missing_left.end() && missing->second;
        for (std::size_t b = 0; b < node->indices.size(); b += kRowsPerChunk) {
            chunks.push_back({node, b, std::min(node->indices.size(), b + kRowsPerChunk), table.data()});
            // Only splitting nodes take up positions, in the order of expandable: nodes of 40,000
            // and 10,000 rows have chunks that start at 0, 32,768 and 40,000. Whoever reads the
            // sides must walk the nodes in the same way.
            at.push_back(positions + b);
        }
        positions += node->indices.size();
    }
    const std::uint8_t* column = bins_.column(source_cols_[f]);
    const std::uint64_t stride = bins_.stride();
    const std::uint32_t* source = source_rows_;
    split.sides.resize(positions);
    std::uint8_t* sides = split.sides.data();
    parallel_for_helped(pool_, chunks.size(), helpers, [&](std::uint64_t c) {
        const Chunk& ch = chunks[c];
        const std::uint32_t* rows = ch.node->indices.data();
        // Moved back by the chunk's begin, so that i, which counts from the node's first row, can
        // index both the rows and the sides. For the chunk at 32,768 of the first node, out is the
        // start of the sides again.
        std::uint8_t* out = sides + at[c] - ch.begin;
        constexpr std::size_t kAhead = 16;  // rows far apart: their codes fetched ahead
        for (std::size_t i = ch.begin; i < ch.end; ++i) {
            // The test keeps the look-ahead inside the chunk, so the last 16 rows run without it.
            if (i + kAhead < ch.end) {
                const std::uint32_t ahead = rows[i + kAhead];
                __builtin_prefetch(column + std::uint64_t{source ? source[ahead] : ahead} * stride);
            }
            const std::uint32_t r = rows[i];
            // source leads from a row of the tree's sample to a row of the matrix; when it is null
            // the two are the same. A column's codes lie stride bytes apart.
            out[i] = ch.table[column[std::uint64_t{source ? source[r] : r} * stride]];
        }
    });
}

}  // namespace qmv
