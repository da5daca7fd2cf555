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

// Compares pointers, shapes and flags, not contents, so values rewritten in place under the same
// pointers still count as the same data. reset() sets fit_.n to 0, which makes the first test
// fail. Of the criterion only reads_targets counts: going from gini to entropy keeps the binding,
// while going from gini to mse does not, because bind lays out the rows' places differently for
// the two kinds.
bool PresortedSearch::same_data(const QMVModel& model, const SampleView& X, const VectorView& y,
                                const VectorView* sample_weight) const {
    return fit_.n > 0 && X.X.data == fit_.X.X.data && X.X.rows == fit_.X.X.rows && X.X.cols == fit_.X.X.cols &&
           X.X.row_major == fit_.X.X.row_major && X.rows == fit_.X.rows && X.cols == fit_.X.cols &&
           X.n_rows == fit_.X.n_rows && X.n_cols == fit_.X.n_cols && y.data == fit_.y_data && y.index == fit_.y_index &&
           model.n_features == fit_.d && (sample_weight != nullptr) == fit_.has_weights &&
           reads_targets(model.params.criterion) == router_.with_targets &&
           (!sample_weight || (sample_weight->data == fit_.w_data && sample_weight->index == fit_.w_index));
}

// Copies the views and pointers of the fit, chooses how its rows are numbered, and lays out
// targets and weights by that numbering. Columns, classes and target order are only marked stale
// here; presort, prepare_classes and prepare_target_order build them from what this leaves, so
// they must run after it.
void PresortedSearch::bind(const QMVModel& model, const SampleView& X, const VectorView& y,
                           const VectorView* sample_weight) {
    fit_.X = X;
    fit_.y_data = y.data;
    fit_.y_index = y.index;
    fit_.has_weights = sample_weight != nullptr;
    fit_.w_data = sample_weight ? sample_weight->data : nullptr;
    fit_.w_index = sample_weight ? sample_weight->index : nullptr;
    fit_.n = X.n_rows;
    fit_.d = model.n_features;

    // The sample's rows and columns index the source matrix unchecked below.
    if (X.rows)
        for (std::uint64_t i = 0; i < fit_.n; ++i)
            if (X.rows[i] >= X.X.rows) throw std::out_of_range("a sample row lies outside the training matrix");
    // Checked even when no shared columns exist, since source_col(f) later picks both shared
    // columns and matrix cells.
    if (X.cols)
        for (std::uint64_t f = 0; f < X.n_cols; ++f)
            if (X.cols[f] >= X.X.cols) throw std::out_of_range("a sample column lies outside the training matrix");

    // The shared orders apply only if the sample views the very same matrix: same data pointer,
    // same shape, same layout.
    const MatrixView* source = shared_ ? &shared_->X() : nullptr;
    fit_.from_shared = source && source->data == X.X.data && source->rows == X.X.rows &&
                       source->cols == X.X.cols && source->row_major == X.X.row_major;
    // Ascending here means strictly so, hence no row drawn twice. Rows {0, 2, 5} qualify, while
    // {0, 0, 3} fail at i = 1 and are treated as a bootstrap.
    bool ascending = X.rows == nullptr;
    if (fit_.from_shared && !ascending) {
        ascending = true;
        for (std::uint64_t i = 1; i < fit_.n && ascending; ++i) ascending = X.rows[i - 1] < X.rows[i];
    }
    // In source space a tree row goes by its source row number, so the shared orders serve as they
    // are, at the cost of arrays as long as the whole matrix. Otherwise rows are numbered 0 to n -
    // 1 in sample order.
    fit_.in_source_space = fit_.from_shared && ascending;
    fit_.space = fit_.in_source_space ? X.X.rows : fit_.n;

    fit_.screen_ok = true;
    // Rows outside the tree get a target of the tree's own, so that the class
    // and target preparations need no exception for them.
    const double outside = fit_.n > 0 ? y[0] : 0.0;
    // With rows {2, 5} in source space, sample row 1 is stored at 5; outside source space it stays
    // at 1.
    const auto row_of = [&](std::uint64_t i) { return fit_.in_source_space && X.rows ? X.rows[i] : i; };
    router_.with_targets = reads_targets(model.params.criterion);
    if (router_.with_targets) {
        // Only one of the two layouts is held at a time. Swapping with an empty vector releases
        // the other's memory, which clear() would not.
        decltype(router_.place)().swap(router_.place);
        decltype(fit_.y)().swap(fit_.y);
        router_.target_place.assign(fit_.space, TargetPlace{Place{-1, 0}, outside});
        for (std::uint64_t i = 0; i < fit_.n; ++i) router_.target_place[row_of(i)].y = y[i];
        // A base pointer and a stride let the same routing code reach a Place in either layout. It
        // relies on Place being the first member of TargetPlace, and must be taken after assign,
        // which may move the buffer.
        router_.places = {reinterpret_cast<char*>(router_.target_place.data()), sizeof(TargetPlace)};
    } else {
        decltype(router_.target_place)().swap(router_.target_place);
        router_.place.assign(fit_.space, Place{-1, 0});
        fit_.y.assign(fit_.space, outside);
        for (std::uint64_t i = 0; i < fit_.n; ++i) fit_.y[row_of(i)] = y[i];
        router_.places = {reinterpret_cast<char*>(router_.place.data()), sizeof(Place)};
    }
    fit_.w.clear();
    if (sample_weight) {
        // A single weight that fails the test turns screen_ok off for the whole fit.
        for (std::uint64_t i = 0; i < fit_.n; ++i)
            if (!weight_scale_ok((*sample_weight)[i])) fit_.screen_ok = false;
        if (!fit_.in_source_space || X.rows == nullptr) {
            fit_.w.resize(fit_.n);
            for (std::uint64_t i = 0; i < fit_.n; ++i) fit_.w[i] = (*sample_weight)[i];
        } else {
            // Rows outside the tree get weight 1.0, so every slot of the source numbering holds a
            // defined value.
            fit_.w.assign(fit_.space, 1.0);
            for (std::uint64_t i = 0; i < fit_.n; ++i) fit_.w[X.rows[i]] = (*sample_weight)[i];
        }
    }
    store_.presorted = fit_.classes_ready = fit_.target_order_ready = false;
    router_.parts.clear();
}

// A bootstrap column from the shared one: every source row in value order
// stands for its copies in the tree, and where several source rows tie in
// value their copies are put in tree row order, which is the order a stable
// sort of the tree's own column gives.
void PresortedSearch::derive_column(std::uint64_t f) {
    const std::uint64_t c = fit_.X.source_col(f);
    const std::uint32_t* order = shared_->order(c);
    const double* vals = shared_->sorted_values(c);
    const std::uint64_t N = shared_->rows();
    Column& col = store_.columns[f];
    col.own_order.resize(fit_.n);
    col.own_at.resize(fit_.n);
    std::uint32_t* out_order = col.own_order.data();
    std::uint32_t* out_at = col.own_at.data();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> run;
    std::uint64_t out = 0;
    const std::uint32_t* __restrict copy_start = store_.copy_start.data();
    const std::uint32_t* __restrict copies = store_.copies.data();
    // The source rows come in value order, i.e. at random: fetch each row's
    // copy range ahead, and its copies once that range has arrived.
    constexpr std::uint64_t kAhead = 16;
    for (std::uint64_t p = 0; p < N;) {
        // Ties are judged by order_key, the same key sort_column sorts by, so both routes agree on
        // which values are equal.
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
        // Copies of one source row are already ascending, because group_copies fills them in that
        // order. Only a run mixing several drawn source rows needs sorting.
        if (drawn > 1) {
            run.resize(out - start);
            for (std::uint64_t k = start; k < out; ++k) run[k - start] = {out_order[k], out_at[k]};
            // Tree rows are distinct, so an unstable sort still gives one definite order.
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
    // No values are copied: entry k has the value base[at[k]], read from the shared sorted column.
    // That column must therefore outlive this one.
    col.vals = nullptr;
    col.at = out_at;
    col.base = vals;
}

// Sorts keys rather than doubles, then lays the values out in sorted order beside the row numbers.
// It works through the fit's single sorter, so calls must not overlap, whereas derive_column
// writes to nothing but its own column.
void PresortedSearch::sort_column(std::uint64_t f) {
    Column& col = store_.columns[f];
    col.own_order.resize(fit_.n);
    col.own_vals.resize(fit_.n);
    std::vector<std::uint64_t> keys(fit_.n);
    std::vector<double> column(fit_.n);
    for (std::uint64_t r = 0; r < fit_.n; ++r) {
        column[r] = fit_.X(r, f);
        keys[r] = order_key(column[r]);
    }
    fit_.sorter.sort(keys.data(), fit_.n, col.own_order.data());
    for (std::uint64_t p = 0; p < fit_.n; ++p) col.own_vals[p] = column[col.own_order[p]];
    col.order = col.own_order.data();
    col.vals = col.own_vals.data();
}

// The bootstrap's rows grouped by the source row they copy, for deriving
// its columns; held only while they are derived.
void PresortedSearch::group_copies() {
    const std::uint64_t N = fit_.X.X.rows;
    store_.copy_start.assign(N + 1, 0);
    for (std::uint64_t i = 0; i < fit_.n; ++i) ++store_.copy_start[fit_.X.rows[i] + 1];
    for (std::uint64_t r = 0; r < N; ++r) store_.copy_start[r + 1] += store_.copy_start[r];
    store_.copies.resize(fit_.n);
    // The write cursors are a separate copy, since derive_column still needs the untouched starts.
    std::vector<std::uint32_t> next(store_.copy_start.begin(), store_.copy_start.end() - 1);
    for (std::uint64_t i = 0; i < fit_.n; ++i) store_.copies[next[fit_.X.rows[i]]++] = static_cast<std::uint32_t>(i);
}

void PresortedSearch::presort() {
    store_.columns.assign(fit_.d, Column{});
    store_.positions = false;
    if (fit_.in_source_space) {
        for (std::uint64_t f = 0; f < fit_.d; ++f) {
            const std::uint64_t c = fit_.X.source_col(f);
            // These pointers are borrowed from shared_, and the columns list every source row,
            // including those outside the tree.
            store_.columns[f].order = shared_->order(c);
            store_.columns[f].vals = shared_->sorted_values(c);
        }
        store_.own_columns = false;
    } else if (fit_.from_shared) {
        group_copies();
        parallel_for_helped(pool_, fit_.d, active_helpers_, [&](std::uint64_t f) { derive_column(f); });
        store_.positions = true;
        // The grouping is dropped only after the helped loop has finished, as every derive_column
        // call reads it.
        decltype(store_.copy_start)().swap(store_.copy_start);
        decltype(store_.copies)().swap(store_.copies);
        store_.own_columns = true;
    } else {
        for (std::uint64_t f = 0; f < fit_.d; ++f) sort_column(f);
        store_.own_columns = true;
    }
    store_.m = fit_.space;
    store_.in_play.assign(fit_.space, 1);
    store_.presorted = true;
}

// Numbers each row's label, by its place in the model's class list if every label is found there,
// else by rank among the labels present. A NaN target stops it early, leaving class_of and
// n_classes unset for this fit, so nan_target must be looked at first.
void PresortedSearch::prepare_classes(const std::vector<double>& classes) {
    fit_.classes_ready = true;
    fit_.nan_target = false;
    for (std::uint64_t r = 0; r < fit_.space; ++r)
        if (std::isnan(fit_.y[r])) fit_.nan_target = true;
    if (fit_.nan_target) return;

    // A classification model already knows its sorted distinct labels.
    fit_.class_of.resize(fit_.space);
    bool all_found = !classes.empty();
    for (std::uint64_t r = 0; r < fit_.space && all_found; ++r) {
        const auto it = std::lower_bound(classes.begin(), classes.end(), fit_.y[r], nan_last_less);
        // lower_bound gives the first class not below the label, so equality must still be tested.
        // One unknown label abandons the model's numbering for all rows.
        all_found = it != classes.end() && *it == fit_.y[r];
        if (all_found) fit_.class_of[r] = static_cast<std::uint32_t>(it - classes.begin());
    }
    fit_.model_classes = all_found;
    if (all_found) {
        fit_.n_classes = static_cast<std::uint32_t>(classes.size());
        return;
    }

    std::vector<std::uint64_t> keys(fit_.space);
    for (std::uint64_t r = 0; r < fit_.space; ++r) keys[r] = order_key(fit_.y[r]);
    std::vector<std::uint32_t> order(fit_.space);
    fit_.sorter.sort(keys.data(), fit_.space, order.data());
    fit_.class_of.resize(fit_.space);
    fit_.n_classes = 0;
    // The number rises whenever the key changes in sorted order. Targets {3, 1, 3} are visited as
    // rows 1, 0, 2 and get classes 1, 0, 1; the last increment turns the highest number, 1, into
    // the count, 2. Rows outside the tree carry y[0] and so add no class.
    for (std::uint64_t p = 0; p < fit_.space; ++p) {
        if (p > 0 && keys[order[p]] != keys[order[p - 1]]) ++fit_.n_classes;
        fit_.class_of[order[p]] = fit_.n_classes;
    }
    if (fit_.space > 0) ++fit_.n_classes;
}

// Reads the targets from target_place, which bind fills only for criteria that read targets; for
// gini and entropy that array is empty.
void PresortedSearch::prepare_target_order() {
    fit_.target_order_ready = true;
    std::vector<std::uint64_t> keys(fit_.space);
    for (std::uint64_t r = 0; r < fit_.space; ++r) keys[r] = order_key(router_.target_place[r].y);
    fit_.target_order.resize(fit_.space);
    fit_.sorter.sort(keys.data(), fit_.space, fit_.target_order.data());
}

}  // namespace qmv
