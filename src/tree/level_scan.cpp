#include "tree/level_scan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "data/huge_pages.h"
#include "data/radix_sort.h"
#include "data/training_set.h"
#include "parallel/balanced_groups.h"
#include "parallel/thread_pool.h"
#include "tree/criteria.h"
#include "tree/node_partitions.h"
#include "tree/node_scan.h"
#include "tree/split_search.h"

namespace qmv {

constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;  // rows per job of a per-row pass

// The search state of one fit.
//
// Rows are numbered in the search's row space: the training set's rows when
// the tree's rows are all of them or an ascending selection of them, so that
// the shared presorted columns serve as they are (rows outside the tree are
// simply never routed to a node); the tree's own rows otherwise (a bootstrap
// sample, whose columns are derived from the shared ones, or a fit without a
// training set, which sorts its own).
class PresortedSearch {
public:
    PresortedSearch(const TrainingSet* shared, ThreadPool* pool, std::uint64_t helpers)
        : shared_(shared), pool_(pool), helpers_(pool ? helpers : 0) {}

    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y,
                    const VectorView* sample_weight, const std::vector<Node*>& expandable);
    // Forgets the data of the last fit, keeping the buffers.
    void reset() {
        n_ = 0;
        parts_.clear();
    }
    // Keeps every feature's entries divided by node from depth to depth (see
    // NodePartitions) for the criteria that read targets and weights only.
    void keep_partitions() { keep_partitions_ = true; }

private:
    enum class Routing {
        ok,
        stale,
        reference
    };

    // One column of the tree in presorted order: its first m_ entries hold
    // the rows still in play. Points into the training set until the column
    // is first compacted, then into its own buffers.
    struct Column {
        const std::uint32_t* order = nullptr;
        const double* vals = nullptr;
        // A bootstrap column gives its values by position instead: entry p's
        // value is base[at[p]], base being the shared column it comes from.
        // Four bytes an entry instead of eight, and `at` only ever grows, so
        // base is still read in order.
        const std::uint32_t* at = nullptr;
        const double* base = nullptr;
        std::vector<std::uint32_t> own_order;
        std::vector<double> own_vals;
        std::vector<std::uint32_t> own_at;
        // Entries left once compacted at this depth (0: not yet); the
        // search's m_ follows when the depth's search ends.
        std::uint64_t compacted = 0;

        double value(std::uint64_t p) const { return vals ? vals[p] : base[at[p]]; }
    };

    // What the scan of one feature found at one node of the depth.
    struct NodeFound {
        double improvement = 0.0;
        double threshold = 0.0;
        std::uint8_t found = 0;
        std::uint8_t missing = 0;  // a MissingSide
    };

    // One feature's entries of every node of the depth, laid out node by
    // node: in the kept partitions, or where the gather put them.
    struct FeatureEntries {
        const double* xs = nullptr;
        const double* ys = nullptr;
        const double* ws = nullptr;
        const std::uint32_t* auxs = nullptr;
        bool parts = false;
    };

    // What one thread needs to gather and scan a feature: scratch of one
    // call, kept by each thread (see scratch()).
    struct Worker {
        std::vector<std::uint64_t> cursor;
        // The entries of the feature being scanned, grouped by node: value,
        // target, weight, class id or target rank.
        std::vector<double> ex, ey, ew;
        std::vector<std::uint32_t> eaux;
        std::vector<std::uint32_t> first_class;  // class of each node's first entry
        std::vector<double> two_class_totals;    // both group weights of each node
        ScanScratch scratch;
        // Scans fed from the whole column (see stream_feature), per node
        std::vector<StreamedMseScan> streams;
        std::vector<StreamedTwoClassScan<false>> gini_streams;
        std::vector<StreamedTwoClassScan<true>> entropy_streams;
        std::vector<std::vector<KeptBoundary>> kept;
        std::vector<std::uint8_t> again;  // the nodes that take a second pass
        std::vector<std::uint32_t> stamp, local;  // node-local class numbering
        std::uint32_t epoch = 0;
        std::vector<NodeFound> nodes;  // per node, of the feature being scanned
        std::vector<std::int32_t> slots;  // per row, its slot (see sides())
        // A node's entries with its NaN block moved to the front.
        std::vector<double> nx, ny, nw;
        std::vector<std::uint32_t> naux;

        // Moves this (empty) worker's buffers into `other`, freeing its own.
        void swap_into(Worker& other) noexcept {
            Worker old = std::move(other);
            other = std::move(*this);
        }
    };

    // Where a node's NaN values of the scanned feature go, in trees that
    // learn it: none at the node, or those values go right or left.
    enum MissingSide : std::uint8_t {
        no_missing = 0,
        missing_right = 1,
        missing_left = 2
    };

    // The best feature of the depth so far, whichever thread scanned it. The
    // rows' sides are read off its column once the depth's search is over.
    struct Best {
        double improvement = 0.0;
        std::int32_t feature = -1;
        std::vector<double> thresholds;
        std::vector<std::uint8_t> found;
        std::vector<std::uint8_t> missing;
    };

    bool same_data(const QMVModel& model, const SampleView& X, const VectorView& y,
                   const VectorView* sample_weight) const;
    void bind(const QMVModel& model, const SampleView& X, const VectorView& y,
              const VectorView* sample_weight);
    std::uint64_t space_row(std::uint64_t r) const { return in_source_space_ ? X_.source_row(r) : r; }
    void presort();
    void group_copies();
    void derive_column(std::uint64_t f);
    void sort_column(std::uint64_t f);
    void prepare_classes(const std::vector<double>& classes);
    void prepare_target_order();
    Routing route(const std::vector<Node*>& expandable, std::int32_t min_samples_split);
    void local_classes(const std::vector<Node*>& expandable);
    void target_ranks();
    void sum_nodes(const std::vector<Node*>& expandable);
    template <class Fn>
    void for_row_chunks(std::uint64_t n, Fn&& fn);
    template <bool NeedY, bool NeedW, bool NeedAux, bool TwoClass = false, bool WriteX = true>
    void gather(std::uint64_t feature, Worker& wk, bool compact);
    template <bool NeedY, bool NeedW, class Visit>
    void walk_column(std::uint64_t feature, bool compact, Visit&& visit);
    void stream_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact);
    template <bool Entropy>
    void stream_two_class_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact,
                                  std::vector<StreamedTwoClassScan<Entropy>>& streams);
    template <bool WriteX>
    void gather_for(std::uint64_t feature, Worker& wk, bool compact, Criterion criterion);
    FeatureEntries feature_entries(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact, bool parts,
                                   bool gather_parts);
    void scan_nodes(const QMVModel& model, const FeatureEntries& e, std::uint64_t s0, std::uint64_t s1,
                    Worker& wk, NodeFound* out);
    void scan_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact, bool parts,
                      bool gather_parts);
    void gather_into_parts(std::uint64_t feature, Worker& wk);
    void gather_root_into_parts(std::uint64_t n_features);
    bool follow_last_split();
    // The depth's only node holds every row left in the columns.
    bool whole_column() const { return count_.size() == 1 && total_ == m_; }
    void keep_if_best(std::uint64_t f, const NodeFound* nodes);
    static NodeEntries missing_first_entries(const NodeEntries& v, std::int64_t finite, Worker& wk);
    void sides(std::vector<std::uint8_t>& goes_left, bool parts);

    const TrainingSet* shared_;
    ThreadPool* pool_;
    std::uint64_t helpers_;
    // The helpers of the current call: none for nodes too small to share out,
    // where handing work to other threads costs more than it saves.
    std::uint64_t active_helpers_ = 0;

    // Identity of the data this state was built for.
    SampleView X_{};
    const double* y_data_ = nullptr;
    const double* w_data_ = nullptr;
    const std::uint32_t* y_index_ = nullptr;
    const std::uint32_t* w_index_ = nullptr;
    bool has_weights_ = false;
    std::uint64_t n_ = 0, d_ = 0;  // the tree's rows and columns
    bool from_shared_ = false;     // columns come from shared_
    bool in_source_space_ = false;
    std::uint64_t space_ = 0;      // rows in the row space

    // Per row of the space: the slot of its node at this depth (-1: none)
    // and the node-local class id or target rank, side by side because the
    // gather reads them together at random; for the criteria that read
    // targets, the row's target alongside (one random access per entry
    // instead of two), else the targets apart in y_ (class criteria only read
    // them to number the classes); and weights (only when given; unit_ stands
    // in for them otherwise).
    struct Place {
        std::int32_t slot;
        std::uint32_t aux;
    };
    struct TargetPlace {
        Place p;
        double y;
    };
    std::vector<Place, HugePageAllocator<Place>> place_;
    std::vector<TargetPlace, HugePageAllocator<TargetPlace>> target_place_;
    bool with_targets_ = false;  // the rows' places are in target_place_
    // Row r's place, in whichever of the two arrays holds them.
    struct Places {
        char* base = nullptr;
        std::size_t stride = sizeof(Place);
        Place& operator[](std::uint64_t r) const {
            return *std::launder(reinterpret_cast<Place*>(base + r * stride));
        }
    };
    Places places_;
    std::vector<double> y_, ones_;
    const double* unit_ = nullptr;  // unit weights of at least total_ entries
    std::vector<double, HugePageAllocator<double>> w_;
    bool screen_ok_ = false;  // every weight passes weight_scale_ok

    bool presorted_ = false;
    bool own_columns_ = false;  // every column is in its own buffers
    bool positions_ = false;    // every column gives its values by position (see Column)
    std::vector<Column> columns_;
    std::uint64_t m_ = 0;
    std::vector<std::uint8_t> in_play_;
    // Bootstrap rows grouped by source row while the columns are derived:
    // copies_[copy_start_[r] .. copy_start_[r + 1]) are the tree rows drawn as
    // row r, ascending.
    std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> copy_start_;
    std::vector<std::uint32_t> copies_;

    // Dense class ids (class criteria) and the rows in target order (mae).
    bool classes_ready_ = false, nan_target_ = false;
    std::vector<std::uint32_t> class_of_;
    std::uint32_t n_classes_ = 0;
    bool target_order_ready_ = false;
    std::vector<std::uint32_t> target_order_;

    // Per node of the current depth.
    std::vector<std::uint64_t> off_, count_, cursor_;
    std::vector<std::uint32_t> n_local_;
    std::vector<double> local_count_;  // rows of each node's first two local classes
    bool two_class_ = false;  // every searched node holds two classes
    std::vector<std::uint8_t> distinct_, exact_sums_;  // mae: see NodeRanks
    std::uint64_t total_ = 0;

    // mse: every node's sums, for the scans' screens.
    std::vector<NodeSums> node_sums_;

    // mae: every node's targets in rank order and its Fenwick tree.
    std::vector<double> rank_y_, rank_w_;
    std::vector<FenwickCell> full_;        // every node's tree, fenwick_cells(count) cells
    std::vector<std::uint64_t> full_off_;  // where node s's tree starts in full_

    // The calling thread's Worker. Every search on a thread shares it, so
    // that a forest whose trees run side by side holds one set of buffers
    // per thread, not one per tree and thread that ever helped it; it is
    // only used within one job, which never waits for another search.
    static Worker& scratch() {
        thread_local Worker worker;
        return worker;
    }

public:
    static void release_scratch() noexcept { Worker().swap_into(scratch()); }

private:
    std::uint64_t largest_ = 0;  // rows of the largest node of the depth
    std::vector<NodeFound> found_;  // per feature and node, when nodes are scanned in groups
    Best best_;
    std::mutex best_mutex_;
    std::vector<std::uint8_t> side_;  // per row of the space: 1 if it goes left at this split

    // Entries divided by node, when kept: per row of the space the node side
    // it took at the last split (2 * slot + 1 for right; -1: none), and per
    // such side the slot it holds at this depth and its rows.
    bool keep_partitions_ = false;
    NodePartitions parts_;
    std::vector<std::int32_t> side_of_;
    std::uint64_t split_slots_ = 0;
    bool split_noted_ = false;  // side_of_ holds the split find() returned last
    std::vector<std::int32_t> child_slot_;
    std::vector<std::uint64_t> child_count_;
    RadixSorter sorter_;
};

namespace {
// Whether the criterion reads the targets themselves (not classes of them).
bool reads_targets(Criterion c) { return c != Criterion::gini && c != Criterion::entropy; }
}  // namespace

template <class Fn>
void PresortedSearch::for_row_chunks(std::uint64_t n, Fn&& fn) {
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    parallel_for_helped(pool_, chunks, active_helpers_, [&](std::uint64_t c) {
        fn(c * kChunk, std::min(n, (c + 1) * kChunk));
    });
}

bool PresortedSearch::same_data(const QMVModel& model, const SampleView& X, const VectorView& y,
                                const VectorView* sample_weight) const {
    return n_ > 0 && X.X.data == X_.X.data && X.X.rows == X_.X.rows && X.X.cols == X_.X.cols &&
           X.X.row_major == X_.X.row_major && X.rows == X_.rows && X.cols == X_.cols &&
           X.n_rows == X_.n_rows && X.n_cols == X_.n_cols && y.data == y_data_ && y.index == y_index_ &&
           model.n_features == d_ && (sample_weight != nullptr) == has_weights_ &&
           reads_targets(model.params.criterion) == with_targets_ &&
           (!sample_weight || (sample_weight->data == w_data_ && sample_weight->index == w_index_));
}

void PresortedSearch::bind(const QMVModel& model, const SampleView& X, const VectorView& y,
                           const VectorView* sample_weight) {
    X_ = X;
    y_data_ = y.data;
    y_index_ = y.index;
    has_weights_ = sample_weight != nullptr;
    w_data_ = sample_weight ? sample_weight->data : nullptr;
    w_index_ = sample_weight ? sample_weight->index : nullptr;
    n_ = X.n_rows;
    d_ = model.n_features;

    // The sample's rows and columns index the source matrix unchecked below.
    if (X.rows)
        for (std::uint64_t i = 0; i < n_; ++i)
            if (X.rows[i] >= X.X.rows) throw std::out_of_range("a sample row lies outside the training matrix");
    if (X.cols)
        for (std::uint64_t f = 0; f < X.n_cols; ++f)
            if (X.cols[f] >= X.X.cols) throw std::out_of_range("a sample column lies outside the training matrix");

    const MatrixView* source = shared_ ? &shared_->X() : nullptr;
    from_shared_ = source && source->data == X.X.data && source->rows == X.X.rows &&
                   source->cols == X.X.cols && source->row_major == X.X.row_major;
    bool ascending = X.rows == nullptr;
    if (from_shared_ && !ascending) {
        ascending = true;
        for (std::uint64_t i = 1; i < n_ && ascending; ++i) ascending = X.rows[i - 1] < X.rows[i];
    }
    in_source_space_ = from_shared_ && ascending;
    space_ = in_source_space_ ? X.X.rows : n_;

    screen_ok_ = true;
    // Rows outside the tree get a target of the tree's own, so that the class
    // and target preparations need no exception for them.
    const double outside = n_ > 0 ? y[0] : 0.0;
    const auto row_of = [&](std::uint64_t i) { return in_source_space_ && X.rows ? X.rows[i] : i; };
    with_targets_ = reads_targets(model.params.criterion);
    if (with_targets_) {
        decltype(place_)().swap(place_);
        decltype(y_)().swap(y_);
        target_place_.assign(space_, TargetPlace{Place{-1, 0}, outside});
        for (std::uint64_t i = 0; i < n_; ++i) target_place_[row_of(i)].y = y[i];
        places_ = {reinterpret_cast<char*>(target_place_.data()), sizeof(TargetPlace)};
    } else {
        decltype(target_place_)().swap(target_place_);
        place_.assign(space_, Place{-1, 0});
        y_.assign(space_, outside);
        for (std::uint64_t i = 0; i < n_; ++i) y_[row_of(i)] = y[i];
        places_ = {reinterpret_cast<char*>(place_.data()), sizeof(Place)};
    }
    w_.clear();
    if (sample_weight) {
        for (std::uint64_t i = 0; i < n_; ++i)
            if (!weight_scale_ok((*sample_weight)[i])) screen_ok_ = false;
        if (!in_source_space_ || X.rows == nullptr) {
            w_.resize(n_);
            for (std::uint64_t i = 0; i < n_; ++i) w_[i] = (*sample_weight)[i];
        } else {
            w_.assign(space_, 1.0);
            for (std::uint64_t i = 0; i < n_; ++i) w_[X.rows[i]] = (*sample_weight)[i];
        }
    }
    presorted_ = classes_ready_ = target_order_ready_ = false;
    parts_.clear();
}

// A bootstrap column from the shared one: every source row in value order
// stands for its copies in the tree, and where several source rows tie in
// value their copies are put in tree row order, which is the order a stable
// sort of the tree's own column gives.
void PresortedSearch::derive_column(std::uint64_t f) {
    const std::uint64_t c = X_.source_col(f);
    const std::uint32_t* order = shared_->order(c);
    const double* vals = shared_->sorted_values(c);
    const std::uint64_t N = shared_->rows();
    Column& col = columns_[f];
    col.own_order.resize(n_);
    col.own_at.resize(n_);
    std::uint32_t* out_order = col.own_order.data();
    std::uint32_t* out_at = col.own_at.data();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> run;
    std::uint64_t out = 0;
    const std::uint32_t* __restrict copy_start = copy_start_.data();
    const std::uint32_t* __restrict copies = copies_.data();
    // The source rows come in value order, i.e. at random: fetch each row's
    // copy range ahead, and its copies once that range has arrived.
    constexpr std::uint64_t kAhead = 16;
    for (std::uint64_t p = 0; p < N;) {
        const std::uint64_t key = order_key(vals[p]);
        std::uint64_t q = p + 1;
        while (q < N && order_key(vals[q]) == key) ++q;
        const std::uint64_t start = out;
        std::uint64_t drawn = 0;  // source rows of the run that the tree holds
        for (std::uint64_t t = p; t < q; ++t) {
            if (t + 2 * kAhead < N) __builtin_prefetch(&copy_start[order[t + 2 * kAhead]]);
            if (t + kAhead < N) __builtin_prefetch(&copies[copy_start[order[t + kAhead]]]);
            const std::uint32_t r = order[t];
            const std::uint32_t b = copy_start[r], e = copy_start[r + 1];
            if (b == e) continue;
            ++drawn;
            for (std::uint32_t k = b; k < e; ++k) {
                out_order[out] = copies[k];
                out_at[out] = static_cast<std::uint32_t>(t);
                ++out;
            }
        }
        if (drawn > 1) {
            run.resize(out - start);
            for (std::uint64_t k = start; k < out; ++k) run[k - start] = {out_order[k], out_at[k]};
            std::sort(run.begin(), run.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::uint64_t k = start; k < out; ++k) {
                out_order[k] = run[k - start].first;
                out_at[k] = run[k - start].second;
            }
        }
        p = q;
    }
    col.order = out_order;
    col.vals = nullptr;
    col.at = out_at;
    col.base = vals;
}

void PresortedSearch::sort_column(std::uint64_t f) {
    Column& col = columns_[f];
    col.own_order.resize(n_);
    col.own_vals.resize(n_);
    std::vector<std::uint64_t> keys(n_);
    std::vector<double> column(n_);
    for (std::uint64_t r = 0; r < n_; ++r) {
        column[r] = X_(r, f);
        keys[r] = order_key(column[r]);
    }
    sorter_.sort(keys.data(), n_, col.own_order.data());
    for (std::uint64_t p = 0; p < n_; ++p) col.own_vals[p] = column[col.own_order[p]];
    col.order = col.own_order.data();
    col.vals = col.own_vals.data();
}

// The bootstrap's rows grouped by the source row they copy, for deriving
// its columns; held only while they are derived.
void PresortedSearch::group_copies() {
    const std::uint64_t N = X_.X.rows;
    copy_start_.assign(N + 1, 0);
    for (std::uint64_t i = 0; i < n_; ++i) ++copy_start_[X_.rows[i] + 1];
    for (std::uint64_t r = 0; r < N; ++r) copy_start_[r + 1] += copy_start_[r];
    copies_.resize(n_);
    std::vector<std::uint32_t> next(copy_start_.begin(), copy_start_.end() - 1);
    for (std::uint64_t i = 0; i < n_; ++i) copies_[next[X_.rows[i]]++] = static_cast<std::uint32_t>(i);
}

void PresortedSearch::presort() {
    columns_.assign(d_, Column{});
    positions_ = false;
    if (in_source_space_) {
        for (std::uint64_t f = 0; f < d_; ++f) {
            const std::uint64_t c = X_.source_col(f);
            columns_[f].order = shared_->order(c);
            columns_[f].vals = shared_->sorted_values(c);
        }
        own_columns_ = false;
    } else if (from_shared_) {
        group_copies();
        parallel_for_helped(pool_, d_, active_helpers_, [&](std::uint64_t f) { derive_column(f); });
        positions_ = true;
        decltype(copy_start_)().swap(copy_start_);
        decltype(copies_)().swap(copies_);
        own_columns_ = true;
    } else {
        for (std::uint64_t f = 0; f < d_; ++f) sort_column(f);
        own_columns_ = true;
    }
    m_ = space_;
    in_play_.assign(space_, 1);
    presorted_ = true;
}

void PresortedSearch::prepare_classes(const std::vector<double>& classes) {
    classes_ready_ = true;
    nan_target_ = false;
    for (std::uint64_t r = 0; r < space_; ++r)
        if (std::isnan(y_[r])) nan_target_ = true;
    if (nan_target_) return;

    // A classification model already knows its sorted distinct labels.
    class_of_.resize(space_);
    bool all_found = !classes.empty();
    for (std::uint64_t r = 0; r < space_ && all_found; ++r) {
        const auto it = std::lower_bound(classes.begin(), classes.end(), y_[r], nan_last_less);
        all_found = it != classes.end() && *it == y_[r];
        if (all_found) class_of_[r] = static_cast<std::uint32_t>(it - classes.begin());
    }
    if (all_found) {
        n_classes_ = static_cast<std::uint32_t>(classes.size());
        return;
    }

    std::vector<std::uint64_t> keys(space_);
    for (std::uint64_t r = 0; r < space_; ++r) keys[r] = order_key(y_[r]);
    std::vector<std::uint32_t> order(space_);
    sorter_.sort(keys.data(), space_, order.data());
    class_of_.resize(space_);
    n_classes_ = 0;
    for (std::uint64_t p = 0; p < space_; ++p) {
        if (p > 0 && keys[order[p]] != keys[order[p - 1]]) ++n_classes_;
        class_of_[order[p]] = n_classes_;
    }
    if (space_ > 0) ++n_classes_;
}

void PresortedSearch::prepare_target_order() {
    target_order_ready_ = true;
    std::vector<std::uint64_t> keys(space_);
    for (std::uint64_t r = 0; r < space_; ++r) keys[r] = order_key(target_place_[r].y);
    target_order_.resize(space_);
    sorter_.sort(keys.data(), space_, target_order_.data());
}

void PresortedSearch::target_ranks() {
    rank_y_.resize(total_);
    rank_w_.resize(total_);
    cursor_ = off_;
    for (std::uint32_t r : target_order_) {
        Place& pl = places_[r];
        if (pl.slot < 0) continue;
        const std::uint64_t pos = cursor_[pl.slot]++;
        pl.aux = static_cast<std::uint32_t>(pos - off_[pl.slot]);
        rank_y_[pos] = target_place_[r].y;
        rank_w_[pos] = w_.empty() ? 1.0 : w_[r];
    }
    full_off_.assign(off_.size(), 0);
    std::uint64_t cells = 0;
    for (std::size_t s = 0; s < off_.size(); ++s) {
        full_off_[s] = cells;
        cells += static_cast<std::uint64_t>(fenwick_cells(static_cast<std::int64_t>(count_[s])));
    }
    full_.resize(cells);
    for (std::size_t s = 0; s < off_.size(); ++s)
        fenwick_build(rank_y_.data() + off_[s], rank_w_.data() + off_[s],
                      static_cast<std::int64_t>(count_[s]), full_.data() + full_off_[s]);
    distinct_.assign(off_.size(), 1);
    for (std::size_t s = 0; s < off_.size(); ++s)
        for (std::uint64_t p = off_[s] + 1; p < off_[s] + count_[s]; ++p)
            if (!(rank_y_[p - 1] < rank_y_[p])) {  // a tie, or a NaN
                distinct_[s] = 0;
                break;
            }
    exact_sums_.assign(off_.size(), 0);
    for (std::size_t s = 0; s < off_.size(); ++s)
        exact_sums_[s] = screen_ok_ && exact_mae_sums(rank_y_.data() + off_[s], rank_w_.data() + off_[s],
                                                      static_cast<std::int64_t>(count_[s]));
}

PresortedSearch::Routing PresortedSearch::route(const std::vector<Node*>& expandable,
                                                std::int32_t min_samples_split) {
    for_row_chunks(space_, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t r = b; r < e; ++r) places_[r].slot = -1;
    });
    const std::size_t k = expandable.size();
    off_.assign(k, 0);
    count_.assign(k, 0);
    total_ = 0;
    // The searched nodes' rows in chunks, each chunk's first problem noted:
    // a row outside the matrix, or rows out of order.
    struct Chunk {
        std::size_t node, begin, end;
        enum Problem : std::uint8_t {
            none,
            outside,
            unordered
        } problem = none;
        bool stale = false, shared = false;
    };
    std::vector<Chunk> chunks;
    for (std::size_t s = 0; s < k; ++s) {
        const IndexList& rows = expandable[s]->indices;
        off_[s] = total_;
        if (rows.empty() || static_cast<std::int64_t>(rows.size()) < min_samples_split) continue;
        for (std::size_t b = 0; b < rows.size(); b += kChunk)
            chunks.push_back({s, b, std::min<std::size_t>(rows.size(), b + kChunk)});
        count_[s] = rows.size();
        total_ += rows.size();
    }
    parallel_for_helped(pool_, chunks.size(), active_helpers_, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        const auto slot = static_cast<std::int32_t>(ch.node);
        for (std::size_t i = ch.begin; i < ch.end; ++i) {
            if (rows[i] >= n_) {
                ch.problem = Chunk::outside;
                return;
            }
            // Row lists out of order, or shared between nodes: the presorted
            // order would not be the reference's working list.
            if (i > 0 && rows[i] <= rows[i - 1]) {
                ch.problem = Chunk::unordered;
                return;
            }
            const std::uint64_t r = space_row(rows[i]);
            places_[r].slot = slot;
            if (!in_play_[r]) ch.stale = true;
        }
    });
    for (const Chunk& ch : chunks) {
        if (ch.problem == Chunk::outside) throw std::out_of_range("a node holds a row outside the training matrix");
        if (ch.problem == Chunk::unordered) return Routing::reference;
    }
    // A row of two nodes keeps only one node's slot.
    parallel_for_helped(pool_, chunks.size(), active_helpers_, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        for (std::size_t i = ch.begin; i < ch.end; ++i)
            if (places_[space_row(rows[i])].slot != static_cast<std::int32_t>(ch.node)) ch.shared = true;
    });
    bool stale = false;
    for (const Chunk& ch : chunks) {
        if (ch.shared) return Routing::reference;
        stale = stale || ch.stale;
    }
    return stale ? Routing::stale : Routing::ok;
}

// Every searched node's weight, weighted target and largest |target|, in
// chunks of its rows on the workers. Only the scans' screens read them, so
// the order of the additions does not matter.
void PresortedSearch::sum_nodes(const std::vector<Node*>& expandable) {
    const std::size_t k = expandable.size();
    struct Chunk {
        std::size_t node, begin, end;
        NodeSums sums;
    };
    std::vector<Chunk> chunks;
    for (std::size_t s = 0; s < k; ++s) {
        if (count_[s] == 0) continue;
        const std::size_t n = expandable[s]->indices.size();
        for (std::size_t b = 0; b < n; b += kChunk) chunks.push_back({s, b, std::min(n, b + kChunk), {}});
    }
    const TargetPlace* place = target_place_.data();
    const double* w = w_.empty() ? nullptr : w_.data();
    parallel_for_helped(pool_, chunks.size(), active_helpers_, [&](std::uint64_t c) {
        Chunk& ch = chunks[c];
        const IndexList& rows = expandable[ch.node]->indices;
        NodeSums t;
        for (std::size_t i = ch.begin; i < ch.end; ++i) {
            const std::uint64_t r = space_row(rows[i]);
            const double wr = w ? w[r] : 1.0;
            t.w += wr;
            const double yr = place[r].y;
            t.wy += wr * yr;
            t.ymax = std::max(t.ymax, std::abs(yr));
        }
        ch.sums = t;
    });
    node_sums_.assign(k, NodeSums{});
    for (const Chunk& ch : chunks) {
        NodeSums& t = node_sums_[ch.node];
        t.w += ch.sums.w;
        t.wy += ch.sums.wy;
        t.ymax = std::max(t.ymax, ch.sums.ymax);
    }
}

// Node-local class ids: a node's classes numbered in the order its rows
// first show them. Nodes are numbered independently, on the workers.
void PresortedSearch::local_classes(const std::vector<Node*>& expandable) {
    n_local_.assign(expandable.size(), 0);
    local_count_.assign(2 * expandable.size(), 0.0);
    parallel_for_helped(pool_, expandable.size(), active_helpers_, [&](std::uint64_t s) {
        if (count_[s] == 0) return;
        Worker& wk = scratch();
        if (wk.stamp.size() < n_classes_) {
            wk.stamp.assign(n_classes_, 0);
            wk.local.assign(n_classes_, 0);
            wk.epoch = 0;
        }
        if (++wk.epoch == 0) {  // wrapped: forget every stamp
            std::fill(wk.stamp.begin(), wk.stamp.end(), 0);
            wk.epoch = 1;
        }
        std::uint32_t next = 0;
        double* count = local_count_.data() + 2 * s;
        for (std::uint32_t i : expandable[s]->indices) {
            const std::uint64_t r = space_row(i);
            const std::uint32_t c = class_of_[r];
            if (wk.stamp[c] != wk.epoch) {
                wk.stamp[c] = wk.epoch;
                wk.local[c] = next++;
            }
            const std::uint32_t local = wk.local[c];
            places_[r].aux = local;
            if (local < 2) count[local] += 1.0;
        }
        n_local_[s] = next;
    });
}

// Hands every node its entries of `feature` in sorted order (only the fields
// the criterion reads) and, with `compact`, drops the rows that left play
// from the column.
// With TwoClass (every node holds exactly two classes) the entries get their
// group number instead of their class, group 0 being the class of the node's
// first entry, and the group weights are summed on the way, each in sorted
// order from -0.0 (x + -0.0 is x, so the first addition gives the first
// weight's own bits, as the reference's assignment does).
template <bool NeedY, bool NeedW, bool NeedAux, bool TwoClass, bool WriteX>
void PresortedSearch::gather(std::uint64_t feature, Worker& wk, bool compact) {
    wk.cursor = off_;
    std::uint64_t* __restrict cursor = wk.cursor.data();
    double* __restrict ex = wk.ex.data();
    double* __restrict ey = wk.ey.data();
    double* __restrict ew = wk.ew.data();
    std::uint32_t* __restrict eaux = wk.eaux.data();
    const std::uint64_t* __restrict off = off_.data();
    std::uint32_t* __restrict first_class = wk.first_class.data();
    double* __restrict totals = wk.two_class_totals.data();
    if constexpr (TwoClass) std::fill(wk.two_class_totals.begin(), wk.two_class_totals.end(), -0.0);
    walk_column<NeedY, NeedW>(feature, compact, [&](Place pl, double x, double yr, double wr) {
        const std::uint64_t pos = cursor[pl.slot]++;
        if constexpr (WriteX) ex[pos] = x;
        if constexpr (NeedY) ey[pos] = yr;
        if constexpr (NeedW) ew[pos] = wr;
        if constexpr (TwoClass) {
            if (pos == off[pl.slot]) first_class[pl.slot] = pl.aux;
            const std::uint32_t g = pl.aux != first_class[pl.slot];
            eaux[pos] = g;
            totals[2 * static_cast<std::uint64_t>(pl.slot) + g] += NeedW ? wr : 1.0;
        } else if constexpr (NeedAux) {
            eaux[pos] = pl.aux;
        }
    });
}

// Walks `feature`'s column in presorted order and calls visit(place, value,
// target, weight) for every entry whose row is in play (target with NeedY,
// weight with NeedW, else 0.0); with `compact`, drops the rows that left
// play from the column on the way.
template <bool NeedY, bool NeedW, class Visit>
void PresortedSearch::walk_column(std::uint64_t feature, bool compact, Visit&& visit) {
    Column& col = columns_[feature];
    const std::uint32_t* src_order = col.order;
    const double* src_vals = col.vals;
    const std::uint32_t* src_at = col.at;
    const double* base = col.base;
    // Compaction writes the kept entries to the front of the column's own
    // buffers: in place once it has them, else into new ones.
    std::uint32_t* dst_order = nullptr;
    double* dst_vals = nullptr;
    std::uint32_t* dst_at = nullptr;
    if (compact) {
        if (col.order != col.own_order.data()) {
            col.own_order.resize(total_);
            col.own_vals.resize(total_);
        }
        dst_order = col.own_order.data();
        if (src_vals)
            dst_vals = col.own_vals.data();
        else
            dst_at = col.own_at.data();
    }
    // Local restrict-qualified pointers: the stores below cannot alias the
    // inputs, and the compiler need not reload the members after each one.
    const Place* __restrict place = place_.data();
    const TargetPlace* __restrict target_place = target_place_.data();
    const double* __restrict w = w_.data();
    const std::uint64_t m = col.compacted ? col.compacted : m_;
    // The rows are visited in value order, i.e. at random: fetch ahead.
    constexpr std::uint64_t kAhead = 16;
    std::uint64_t kept = 0;
    for (std::uint64_t p = 0; p < m; ++p) {
        if (p + kAhead < m) {
            const std::uint32_t ahead = src_order[p + kAhead];
            if constexpr (NeedY)
                __builtin_prefetch(&target_place[ahead]);
            else
                __builtin_prefetch(&place[ahead]);
            if constexpr (NeedW) __builtin_prefetch(&w[ahead]);
        }
        const std::uint32_t r = src_order[p];
        double yr = 0.0;
        Place pl;
        if constexpr (NeedY) {
            const TargetPlace tp = target_place[r];
            yr = tp.y;
            pl = tp.p;
        } else {
            pl = place[r];
        }
        if (pl.slot < 0) continue;
        const double x = src_vals ? src_vals[p] : base[src_at[p]];
        if (compact) {
            dst_order[kept] = r;
            if (src_vals)
                dst_vals[kept] = x;
            else
                dst_at[kept] = src_at[p];
            ++kept;
        }
        visit(pl, x, yr, NeedW ? w[r] : 0.0);
    }
    if (compact) {
        col.order = dst_order;
        if (src_vals)
            col.vals = dst_vals;
        else
            col.at = dst_at;
        col.compacted = kept;
    }
}

// Scans one feature over every node of the depth (mse) in a single pass
// over its presorted column, handing each entry to its node's streamed scan
// as the column meets it: no node's entries are gathered or kept. The nodes
// the stream cannot scan (see StreamedMseScan) are gathered afterwards and
// scanned as usual.
void PresortedSearch::stream_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact) {
    const std::size_t k = off_.size();
    const std::int32_t msl = model.params.min_samples_leaf;
    wk.streams.resize(k);
    if (wk.kept.size() < k) wk.kept.resize(k);
    for (std::size_t s = 0; s < k; ++s)
        if (count_[s] > 0)
            wk.streams[s].start(&node_sums_[s], static_cast<std::int64_t>(count_[s]), msl, screen_ok_, wk.kept[s]);
    StreamedMseScan* __restrict streams = wk.streams.data();
    // Every entry of the column to its node's scan: in the first pass to
    // all of them, in the second only to those that ask for it.
    const auto pass = [&](bool compact_now, auto second) {
        constexpr bool Second = decltype(second)::value;
        const std::uint8_t* again = wk.again.data();
        if (w_.empty())
            walk_column<true, false>(f, compact_now, [&](Place pl, double x, double y, double) {
                if (!Second || again[pl.slot]) streams[pl.slot].add<Second>(x, y, 1.0);
            });
        else
            walk_column<true, true>(f, compact_now, [&](Place pl, double x, double y, double w) {
                if (!Second || again[pl.slot]) streams[pl.slot].add<Second>(x, y, w);
            });
    };
    // A depth of one node feeds one scan: a copy on the stack, whose running
    // sums the compiler keeps in registers rather than storing them back
    // after every entry.
    std::size_t only_node = k;
    for (std::size_t s = 0; s < k; ++s)
        if (count_[s] > 0) only_node = only_node == k ? s : k + 1;
    if (only_node < k) {
        StreamedMseScan one = streams[only_node];
        if (w_.empty())
            walk_column<true, false>(f, compact, [&](Place, double x, double y, double) { one.add(x, y, 1.0); });
        else
            walk_column<true, true>(f, compact, [&](Place, double x, double y, double w) { one.add(x, y, w); });
        streams[only_node] = one;
    } else {
        pass(compact, std::false_type{});
    }
    // Trees that learn where NaN goes scan a node with NaN values twice,
    // the second time with them first: on its entries.
    const bool learn_missing = model.params.missing == Missing::learned;
    const auto on_entries = [&](std::size_t s) {
        return streams[s].needs_entries() || (learn_missing && streams[s].saw_missing());
    };
    wk.nodes.resize(k);
    wk.again.assign(k, 0);
    bool gather_some = false, again_some = false;
    const auto note = [&](NodeFound& nf, const SplitCandidate& c) {
        if (!c.found) return;
        nf.improvement = c.improvement;
        nf.threshold = c.threshold;
        nf.found = 1;
    };
    for (std::size_t s = 0; s < k; ++s) {
        NodeFound& nf = wk.nodes[s];
        nf = NodeFound{};
        if (count_[s] == 0) continue;
        if (on_entries(s)) {
            gather_some = true;
            continue;
        }
        note(nf, streams[s].finish());
        if (streams[s].needs_second_pass()) {
            streams[s].restart();
            wk.again[s] = 1;
            again_some = true;
        }
    }
    if (again_some) {
        pass(false, std::true_type{});
        for (std::size_t s = 0; s < k; ++s)
            if (wk.again[s]) note(wk.nodes[s], streams[s].result());
    }
    if (gather_some) {
        const FeatureEntries e = feature_entries(model, f, wk, false, false, false);
        for (std::size_t s = 0; s < k; ++s)
            if (count_[s] > 0 && on_entries(s)) scan_nodes(model, e, s, s + 1, wk, wk.nodes.data());
    }
    keep_if_best(f, wk.nodes.data());
}

// stream_feature for a depth whose nodes hold two classes each, with unit
// weights (see StreamedTwoClassScan).
template <bool Entropy>
void PresortedSearch::stream_two_class_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact,
                                               std::vector<StreamedTwoClassScan<Entropy>>& streams) {
    const std::size_t k = off_.size();
    const std::int32_t msl = model.params.min_samples_leaf;
    streams.resize(k);
    std::size_t only_node = k;  // see stream_feature
    for (std::size_t s = 0; s < k; ++s) {
        if (count_[s] == 0) continue;
        streams[s].start(static_cast<std::int64_t>(count_[s]), local_count_.data() + 2 * s, msl, screen_ok_);
        only_node = only_node == k ? s : k + 1;
    }
    if (only_node < k) {
        StreamedTwoClassScan<Entropy> one = streams[only_node];
        walk_column<false, false>(f, compact, [&](Place pl, double x, double, double) { one.add(x, pl.aux); });
        streams[only_node] = one;
    } else {
        StreamedTwoClassScan<Entropy>* __restrict st = streams.data();
        walk_column<false, false>(f, compact,
                                  [&](Place pl, double x, double, double) { st[pl.slot].add(x, pl.aux); });
    }
    const bool learn_missing = model.params.missing == Missing::learned;
    wk.nodes.resize(k);
    bool gather_some = false;
    for (std::size_t s = 0; s < k; ++s) {
        NodeFound& nf = wk.nodes[s];
        nf = NodeFound{};
        if (count_[s] == 0) continue;
        if (learn_missing && streams[s].saw_missing()) {
            gather_some = true;
            continue;
        }
        const SplitCandidate c = streams[s].result();
        if (!c.found) continue;
        nf.improvement = c.improvement;
        nf.threshold = c.threshold;
        nf.found = 1;
    }
    if (gather_some) {
        const FeatureEntries e = feature_entries(model, f, wk, false, false, false);
        for (std::size_t s = 0; s < k; ++s)
            if (count_[s] > 0 && learn_missing && streams[s].saw_missing())
                scan_nodes(model, e, s, s + 1, wk, wk.nodes.data());
    }
    keep_if_best(f, wk.nodes.data());
}

// Gathers one feature's entries for the scans of the depth's nodes: read
// from the kept partitions with `parts`, which `gather_parts` fills first.
PresortedSearch::FeatureEntries PresortedSearch::feature_entries(const QMVModel& model, std::uint64_t f,
                                                                 Worker& wk, bool compact, bool parts,
                                                                 bool gather_parts) {
    const TreeParams& p = model.params;
    const bool class_based = p.criterion == Criterion::gini || p.criterion == Criterion::entropy;
    const bool mae = !class_based && p.criterion != Criterion::mse;
    const bool weighted = !w_.empty();
    const std::size_t k = off_.size();
    FeatureEntries e;
    e.parts = parts;
    if (parts) {
        if (gather_parts) gather_into_parts(f, wk);
        const NodePartitions::Feature& pf = parts_.feature(f);
        e.xs = pf.values();
        e.ys = pf.y.data();
        if (weighted) e.ws = pf.w.data();
        return e;
    }
    // A single node holding every row of the column: its entries' values and
    // rows are the column's own, in order, and need no copy.
    const bool direct = whole_column() && columns_[f].vals;
    if (!direct) wk.ex.resize(total_);
    if (!class_based) wk.ey.resize(total_);
    if (weighted) wk.ew.resize(total_);
    if (class_based || mae) wk.eaux.resize(total_);
    wk.first_class.resize(k);
    wk.two_class_totals.resize(2 * k);
    if (direct)
        gather_for<false>(f, wk, compact, p.criterion);
    else
        gather_for<true>(f, wk, compact, p.criterion);
    e.xs = direct ? columns_[f].vals : wk.ex.data();
    if (!class_based) e.ys = wk.ey.data();
    if (weighted) e.ws = wk.ew.data();
    if (class_based || mae) e.auxs = wk.eaux.data();
    return e;
}

// Scans nodes s0 .. s1-1 of the depth on one feature's entries and writes
// what each node found to out[s].
void PresortedSearch::scan_nodes(const QMVModel& model, const FeatureEntries& e, std::uint64_t s0,
                                 std::uint64_t s1, Worker& wk, NodeFound* out) {
    const TreeParams& p = model.params;
    const bool class_based = p.criterion == Criterion::gini || p.criterion == Criterion::entropy;
    const bool mae = !class_based && p.criterion != Criterion::mse;
    const bool learn_missing = p.missing == Missing::learned;
    for (std::uint64_t s = s0; s < s1; ++s) {
        NodeFound& nf = out[s];
        nf = NodeFound{};
        if (count_[s] == 0) continue;
        const std::uint64_t o = e.parts ? parts_.offset(s) : off_[s];
        const NodeEntries v{e.xs + o, e.ys ? e.ys + o : nullptr, e.ws ? e.ws + o : unit_,
                            e.auxs ? e.auxs + o : nullptr, static_cast<std::int64_t>(count_[s]),
                            e.ws == nullptr};
        const auto scan = [&](const NodeEntries& entries, const double* totals) {
            if (class_based)
                return p.criterion == Criterion::entropy
                           ? scan_class<true>(entries, n_local_[s], totals, p.min_samples_leaf, screen_ok_,
                                              wk.scratch)
                           : scan_class<false>(entries, n_local_[s], totals, p.min_samples_leaf, screen_ok_,
                                               wk.scratch);
            if (!mae)
                return scan_mse(entries, node_sums_.empty() ? nullptr : &node_sums_[s], p.min_samples_leaf,
                                screen_ok_, wk.scratch);
            const NodeRanks ranks{rank_y_.data() + o, rank_w_.data() + o, full_.data() + full_off_[s],
                                  distinct_[s] != 0, exact_sums_[s] != 0};
            return scan_mae(entries, ranks, p.min_samples_leaf, screen_ok_, wk.scratch);
        };
        SplitCandidate c = scan(v, two_class_ ? wk.two_class_totals.data() + 2 * s : nullptr);
        if (learn_missing) {
            const std::int64_t n = v.n;
            std::int64_t finite = n;
            while (finite > 0 && std::isnan(v.x[finite - 1])) --finite;
            if (finite < n) nf.missing = missing_right;
            if (finite > 0 && finite < n) {
                // The same entries with the NaN block first; the gather's group
                // totals are in the other order, so the scan sums its own.
                const NodeEntries moved = missing_first_entries(v, finite, wk);
                const SplitCandidate c_left = scan(moved, nullptr);
                if (c_left.found && (!c.found || c_left.improvement > c.improvement)) {
                    c = c_left;
                    nf.missing = missing_left;
                }
            }
        }
        if (!c.found) continue;
        nf.improvement = c.improvement;
        nf.threshold = c.threshold;
        nf.found = 1;
    }
}

// Gathers and scans one feature over every node of the depth and keeps it
// when it beats the features scanned before (see keep_if_best).
void PresortedSearch::scan_feature(const QMVModel& model, std::uint64_t f, Worker& wk, bool compact, bool parts,
                                   bool gather_parts) {
    const FeatureEntries e = feature_entries(model, f, wk, compact, parts, gather_parts);
    wk.nodes.resize(off_.size());
    scan_nodes(model, e, 0, off_.size(), wk, wk.nodes.data());
    keep_if_best(f, wk.nodes.data());
}

template <bool WriteX>
void PresortedSearch::gather_for(std::uint64_t f, Worker& wk, bool compact, Criterion criterion) {
    const bool class_based = criterion == Criterion::gini || criterion == Criterion::entropy;
    const bool mae = !class_based && criterion != Criterion::mse;
    const bool weighted = !w_.empty();
    if (class_based && two_class_)
        weighted ? gather<false, true, true, true, WriteX>(f, wk, compact)
                 : gather<false, false, true, true, WriteX>(f, wk, compact);
    else if (class_based)
        weighted ? gather<false, true, true, false, WriteX>(f, wk, compact)
                 : gather<false, false, true, false, WriteX>(f, wk, compact);
    else if (!mae)
        weighted ? gather<true, true, false, false, WriteX>(f, wk, compact)
                 : gather<true, false, false, false, WriteX>(f, wk, compact);
    else
        weighted ? gather<true, true, true, false, WriteX>(f, wk, compact)
                 : gather<true, false, true, false, WriteX>(f, wk, compact);
}

// The entries of every node of the depth into the kept partitions, as
// gather<true, ...> hands them over, with their rows.
void PresortedSearch::gather_into_parts(std::uint64_t feature, Worker& wk) {
    const Column& col = columns_[feature];
    const std::uint32_t* __restrict order = col.order;
    const double* __restrict w = w_.empty() ? nullptr : w_.data();
    NodePartitions::Feature& pf = parts_.feature(feature);
    double* __restrict px = pf.x.data();
    double* __restrict py = pf.y.data();
    double* __restrict pw = w ? pf.w.data() : nullptr;
    std::uint32_t* __restrict prow = pf.row.data();
    const TargetPlace* __restrict target_place = target_place_.data();
    wk.cursor = off_;
    std::uint64_t* __restrict cursor = wk.cursor.data();
    const std::uint64_t m = m_;
    constexpr std::uint64_t kAhead = 16;
    for (std::uint64_t p = 0; p < m; ++p) {
        if (p + kAhead < m) {
            const std::uint32_t ahead = order[p + kAhead];
            __builtin_prefetch(&target_place[ahead]);
            if (w) __builtin_prefetch(&w[ahead]);
        }
        const std::uint32_t r = order[p];
        const TargetPlace tp = target_place[r];
        if (tp.p.slot < 0) continue;
        const std::uint64_t pos = cursor[tp.p.slot]++;
        px[pos] = col.value(p);
        py[pos] = tp.y;
        if (w) pw[pos] = w[r];
        prow[pos] = r;
    }
}

// The partitions of a depth whose only node holds every row in play: each
// column as it is, read in place until the split, with the targets and
// weights of its rows, gathered in chunks of every column at once so that
// the threads share the work evenly.
void PresortedSearch::gather_root_into_parts(std::uint64_t n_features) {
    const std::uint64_t chunks = (m_ + kChunk - 1) / kChunk;
    for (std::uint64_t f = 0; f < n_features; ++f) parts_.refer(f, columns_[f].vals, columns_[f].order);
    const TargetPlace* __restrict place = target_place_.data();
    const double* __restrict w = w_.empty() ? nullptr : w_.data();
    parallel_for_helped(pool_, n_features * chunks, active_helpers_, [&](std::uint64_t i) {
        const std::uint64_t f = i / chunks, b = (i % chunks) * kChunk, e = std::min(m_, b + kChunk);
        const std::uint32_t* __restrict order = columns_[f].order;
        NodePartitions::Feature& pf = parts_.feature(f);
        double* __restrict py = pf.y.data();
        constexpr std::uint64_t kAhead = 16;
        for (std::uint64_t p = b; p < e; ++p) {
            if (p + kAhead < e) __builtin_prefetch(&place[order[p + kAhead]]);
            py[p] = place[order[p]].y;
        }
        if (w) {
            double* __restrict pw = pf.w.data();
            for (std::uint64_t p = b; p < e; ++p) pw[p] = w[order[p]];
        }
    });
}

// Whether the nodes of this depth are the children of the last split, each
// holding the rows of one side of its parent; if so, the kept partitions are
// divided between them. Anything else (another tree, nodes of the caller's
// own making) keeps the partitions as they are, to be gathered afresh.
bool PresortedSearch::follow_last_split() {
    const std::uint64_t k = count_.size();
    if (split_slots_ != parts_.slots() || side_of_.size() != space_) return false;
    constexpr std::int32_t unseen = -2;
    child_slot_.assign(2 * split_slots_, unseen);
    child_count_.assign(2 * split_slots_, 0);
    const std::int32_t* __restrict side_of = side_of_.data();
    for (std::uint64_t r = 0; r < space_; ++r) {
        const std::int32_t side = side_of[r];
        const std::int32_t slot = places_[r].slot;
        if (side < 0) {
            if (slot >= 0) return false;
            continue;
        }
        std::int32_t& child = child_slot_[static_cast<std::uint64_t>(side)];
        if (child == unseen) {
            child = slot;
        } else if (child != slot) {
            return false;
        }
        ++child_count_[static_cast<std::uint64_t>(side)];
    }
    std::vector<std::uint8_t> taken(k, 0);
    for (std::size_t c = 0; c < child_slot_.size(); ++c) {
        std::int32_t& child = child_slot_[c];
        if (child == unseen) child = -1;
        if (child < 0) continue;
        const auto s = static_cast<std::uint64_t>(child);
        if (taken[s] || child_count_[c] != count_[s]) return false;
        taken[s] = 1;
    }
    for (std::uint64_t s = 0; s < k; ++s)
        if (count_[s] > 0 && !taken[s]) return false;
    parts_.split(side_.data(), child_slot_, child_count_, k, pool_, active_helpers_);
    return true;
}

// A node's entries with the NaN block (entries finite .. n-1) moved to the
// front, in the worker's buffers.
NodeEntries PresortedSearch::missing_first_entries(const NodeEntries& v, std::int64_t finite, Worker& wk) {
    const auto n = static_cast<std::size_t>(v.n);
    const auto cut = static_cast<std::size_t>(finite);
    const auto rotate_into = [&](const auto* from, auto& to) {
        to.resize(n);
        std::copy(from + cut, from + n, to.begin());
        std::copy(from, from + cut, to.begin() + static_cast<std::ptrdiff_t>(n - cut));
        return to.data();
    };
    return {rotate_into(v.x, wk.nx), v.y ? rotate_into(v.y, wk.ny) : nullptr, rotate_into(v.w, wk.nw),
            v.aux ? rotate_into(v.aux, wk.naux) : nullptr, v.n, v.unit_weights};
}

// The features' order decides ties, whichever thread scanned them: a larger
// sum wins, an equal one only from a lower feature, so the result is the
// first feature of largest sum, as a scan in feature order finds it. The
// nodes' improvements are summed in node order, however their scans were
// shared out.
void PresortedSearch::keep_if_best(std::uint64_t f, const NodeFound* nodes) {
    const std::size_t k = off_.size();
    double sum = 0.0;
    bool any = false;
    for (std::size_t s = 0; s < k; ++s) {
        if (!nodes[s].found) continue;
        sum += nodes[s].improvement;
        any = true;
    }
    if (!any) return;
    const auto feature = static_cast<std::int32_t>(f);
    std::lock_guard<std::mutex> lock(best_mutex_);
    if (!(sum > best_.improvement || (sum == best_.improvement && feature < best_.feature))) return;
    best_.improvement = sum;
    best_.feature = feature;
    best_.thresholds.resize(k);
    best_.found.resize(k);
    best_.missing.resize(k);
    for (std::size_t s = 0; s < k; ++s) {
        best_.thresholds[s] = nodes[s].threshold;
        best_.found[s] = nodes[s].found;
        best_.missing[s] = nodes[s].missing;
    }
}

// The side of every row of the nodes that split on the best feature, read
// off its column: each row's value against its node's threshold. Writing
// the rows while gathering every feature would cost more than this one pass.
// With `parts`, read off the kept partitions instead, which also note every
// row's node side for the next depth.
void PresortedSearch::sides(std::vector<std::uint8_t>& goes_left, bool parts) {
    side_.resize(space_);
    std::uint8_t* side = side_.data();
    const auto goes_left_at = [&](std::uint64_t s, double x) {
        return x <= best_.thresholds[s] || (best_.missing[s] == missing_left && x != x);
    };
    if (parts) {
        side_of_.resize(space_);
        std::int32_t* side_of = side_of_.data();
        for_row_chunks(space_, [&](std::uint64_t b, std::uint64_t e) { std::fill(side_of + b, side_of + e, -1); });
        struct Piece {
            std::uint64_t slot, begin, end;
        };
        std::vector<Piece> pieces;
        for (std::uint64_t s = 0; s < count_.size(); ++s) {
            if (!best_.found[s]) continue;
            const std::uint64_t o = parts_.offset(s);
            for (std::uint64_t b = 0; b < count_[s]; b += kChunk)
                pieces.push_back({s, o + b, o + std::min(count_[s], b + kChunk)});
        }
        const NodePartitions::Feature& pf = parts_.feature(static_cast<std::uint64_t>(best_.feature));
        const double* values = pf.values();
        const std::uint32_t* rows = pf.rows();
        parallel_for_helped(pool_, pieces.size(), active_helpers_, [&](std::uint64_t i) {
            const Piece& pc = pieces[i];
            const auto right_of = static_cast<std::int32_t>(2 * pc.slot + 1);
            for (std::uint64_t p = pc.begin; p < pc.end; ++p) {
                const std::uint32_t r = rows[p];
                const bool left = goes_left_at(pc.slot, values[p]);
                side[r] = left;
                side_of[r] = right_of - left;
            }
        });
        split_slots_ = count_.size();
        split_noted_ = true;
    } else {
        const Column& col = columns_[static_cast<std::uint64_t>(best_.feature)];
        const std::uint32_t* order = col.order;
        // The rows come in value order, i.e. at random: fetch ahead. Rows
        // whose places hold their targets too have their slots read from a
        // copy of four bytes a row, which stays in cache far better.
        const auto read_sides = [&](auto slot_at) {
            for_row_chunks(m_, [&](std::uint64_t b, std::uint64_t e) {
                constexpr std::uint64_t kAhead = 16;
                for (std::uint64_t p = b; p < e; ++p) {
                    if (p + kAhead < e) {
                        __builtin_prefetch(slot_at(order[p + kAhead]));
                        __builtin_prefetch(&side[order[p + kAhead]], 1);
                    }
                    const std::uint32_t r = order[p];
                    const std::int32_t slot = *slot_at(r);
                    const auto s = static_cast<std::uint64_t>(slot);
                    if (slot >= 0 && best_.found[s]) side[r] = goes_left_at(s, col.value(p));
                }
            });
        };
        if (with_targets_) {
            std::vector<std::int32_t>& slots = scratch().slots;
            slots.resize(space_);
            for_row_chunks(space_, [&](std::uint64_t b, std::uint64_t e) {
                for (std::uint64_t r = b; r < e; ++r) slots[r] = places_[r].slot;
            });
            const std::int32_t* slot_of = slots.data();
            read_sides([slot_of](std::uint32_t r) { return slot_of + r; });
        } else {
            const Place* place = place_.data();
            read_sides([place](std::uint32_t r) { return &place[r].slot; });
        }
    }
    goes_left.resize(n_);
    for_row_chunks(n_, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) goes_left[i] = side[space_row(i)];
    });
}

LevelSplit PresortedSearch::find(const QMVModel& model, const SampleView& X, const VectorView& y,
                                 const VectorView* sample_weight, const std::vector<Node*>& expandable) {
    const TreeParams& p = model.params;
    // The kept partitions can follow only the split this search returned last.
    const bool split_noted = split_noted_;
    split_noted_ = false;
    if (expandable.empty() || model.n_features == 0) return {};
    if (model.n_features > X.n_cols)
        throw std::invalid_argument("the model has more features than the training matrix has columns");
    if (y.size < X.n_rows || (sample_weight && sample_weight->size < X.n_rows))
        throw std::invalid_argument("targets or weights are shorter than the training matrix");

    const bool class_based = p.criterion == Criterion::gini || p.criterion == Criterion::entropy;
    const bool mae = !class_based && p.criterion != Criterion::mse;
    const LevelSplitFinder reference = reference_level_split_finder();
    std::uint64_t rows_in_nodes = 0;
    for (const Node* node : expandable) rows_in_nodes += node->indices.size();
    active_helpers_ = rows_in_nodes >= min_shared_rows() ? helpers_ : 0;
    if (!same_data(model, X, y, sample_weight)) bind(model, X, y, sample_weight);
    if (class_based) {
        if (!classes_ready_) prepare_classes(model.classes_);
        // Every NaN target is a class of its own there; dense ids cannot say so.
        if (nan_target_) return reference(model, X, y, sample_weight, expandable);
    }
    if (mae && !target_order_ready_) prepare_target_order();
    if (!presorted_) presort();

    const Routing routing = route(expandable, p.min_samples_split);
    if (routing == Routing::reference) return reference(model, X, y, sample_weight, expandable);
    if (routing == Routing::stale) presort();  // rows dropped at an earlier depth are asked for again
    const IndexList* only = model.search_columns;
    // Partitions serve every column of every depth: a depth that scans only
    // some columns gathers.
    const bool parts = keep_partitions_ && !class_based && !mae && !only;
    const bool parts_follow = parts && routing == Routing::ok && split_noted && parts_.ready() && follow_last_split();
    if (!parts) parts_.clear();

    two_class_ = false;
    if (class_based) {
        local_classes(expandable);
        two_class_ = true;
        for (std::size_t s = 0; s < expandable.size(); ++s)
            if (count_[s] > 0 && n_local_[s] != 2) two_class_ = false;
    }
    if (mae) target_ranks();
    node_sums_.clear();
    if (!class_based && !mae && screen_ok_) sum_nodes(expandable);
    // Unit weights for unweighted fits: the training set's when it has
    // enough, else the search's own.
    unit_ = nullptr;
    if (w_.empty()) {
        if (shared_ && total_ <= shared_->rows()) {
            unit_ = shared_->unit_weights();
        } else {
            if (ones_.size() < total_) ones_.assign(total_, 1.0);
            unit_ = ones_.data();
        }
    }
    largest_ = 0;
    for (std::uint64_t c : count_) largest_ = std::max(largest_, c);

    // Rows that left play are dropped from the columns: always from the
    // tree's own columns, and from the shared ones (which then become the
    // tree's own) once that saves a quarter of every later pass.
    // A depth that scans only some columns compacts none, so that every
    // column keeps the rows the next depth may ask for.
    // Kept partitions need no compaction: they hold the rows in play only.
    const bool compact = !parts && !only && total_ != m_ && (own_columns_ || 4 * total_ <= 3 * m_);
    if (parts && !parts_follow) parts_.lay_out(model.n_features, count_, !w_.empty());
    // (Columns that give their values by position are gathered instead.)
    const bool root_parts = parts && !parts_follow && whole_column() && !positions_;
    if (root_parts) gather_root_into_parts(model.n_features);
    best_.improvement = -std::numeric_limits<double>::infinity();
    best_.feature = -1;
    const bool gather_parts = parts && !parts_follow && !root_parts;
    // With fewer features than the threads can share evenly, every feature's
    // nodes are scanned in groups, side by side, once the entries are in the
    // partitions (which hold the nodes apart).
    const std::vector<std::uint64_t> groups =
        parts ? balanced_groups(count_, groups_per_job(active_helpers_ + 1, model.n_features, count_.size(), total_))
              : std::vector<std::uint64_t>{};
    if (groups.size() > 2) {
        if (gather_parts)
            parallel_for_helped(pool_, model.n_features, active_helpers_,
                                [&](std::uint64_t f) { gather_into_parts(f, scratch()); });
        const std::uint64_t k = off_.size(), n_groups = groups.size() - 1;
        found_.resize(model.n_features * k);
        parallel_for_helped(pool_, model.n_features * n_groups, active_helpers_, [&](std::uint64_t i) {
            const std::uint64_t f = i / n_groups, g = i % n_groups;
            Worker& wk = scratch();
            const FeatureEntries e = feature_entries(model, f, wk, false, true, false);
            scan_nodes(model, e, groups[g], groups[g + 1], wk, found_.data() + f * k);
        });
        for (std::uint64_t f = 0; f < model.n_features; ++f) keep_if_best(f, found_.data() + f * k);
    } else {
        // mse scans with screens, and class scans of two classes and unit
        // weights, take their entries from the columns as they pass, unless
        // the partitions hold them.
        const bool streamed =
            !parts && !mae && screen_ok_ && (!class_based || (two_class_ && w_.empty()));
        parallel_for_helped(pool_, only ? only->size() : model.n_features, active_helpers_, [&](std::uint64_t i) {
            const std::uint64_t f = only ? (*only)[i] : i;
            Worker& wk = scratch();
            if (streamed && p.criterion == Criterion::gini)
                stream_two_class_feature<false>(model, f, wk, compact, wk.gini_streams);
            else if (streamed && p.criterion == Criterion::entropy)
                stream_two_class_feature<true>(model, f, wk, compact, wk.entropy_streams);
            else if (streamed)
                stream_feature(model, f, wk, compact);
            else
                scan_feature(model, f, scratch(), compact, parts, gather_parts);
        });
    }
    if (parts) parts_.set_ready();
    if (compact) {
        m_ = total_;
        for (Column& col : columns_) col.compacted = 0;
        own_columns_ = true;
        for_row_chunks(space_, [&](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t r = b; r < e; ++r) in_play_[r] = places_[r].slot >= 0;
        });
    }

    LevelSplit best;
    if (best_.feature < 0) return best;
    best.improvement = best_.improvement;
    best.feature = best_.feature;
    for (std::size_t s = 0; s < best_.found.size(); ++s) {
        if (!best_.found[s]) continue;
        best.thresholds[expandable[s]] = best_.thresholds[s];
        if (best_.missing[s] != no_missing) best.missing_left[expandable[s]] = best_.missing[s] == missing_left;
    }
    sides(best.goes_left, parts);
    return best;
}

SearchScratchRelease::~SearchScratchRelease() { PresortedSearch::release_scratch(); }

SearchState::SearchState(const TrainingSet* data, ThreadPool* pool, std::uint64_t helpers)
    : search_(std::make_unique<PresortedSearch>(data, pool, helpers)) {}

SearchState::~SearchState() = default;

void SearchState::keep_node_partitions() { search_->keep_partitions(); }

LevelSplitFinder presorted_level_split_finder(std::shared_ptr<SearchState> state) {
    auto first = std::make_shared<bool>(true);
    return [state, first](const QMVModel& model, const SampleView& X, const VectorView& y,
                          const VectorView* sample_weight, const std::vector<Node*>& expandable) {
        if (*first) {
            state->search().reset();
            *first = false;
        }
        return state->search().find(model, X, y, sample_weight, expandable);
    };
}

LevelSplitFinder presorted_level_split_finder(const TrainingSet* data, ThreadPool* pool,
                                              std::uint64_t helpers) {
    return presorted_level_split_finder(std::make_shared<SearchState>(data, pool, helpers));
}

}  // namespace qmv
