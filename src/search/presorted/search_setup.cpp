// Binding the search to one fit: its targets and weights, its presorted
// columns, its classes and its targets' order.
#include "search/presorted/presorted_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "data/training_set.h"

namespace qmv {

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

}  // namespace qmv
