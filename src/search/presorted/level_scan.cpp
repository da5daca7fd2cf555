#include "search/presorted/level_scan.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "data/training_set.h"
#include "parallel/balanced_groups.h"
#include "search/presorted/presorted_search.h"
#include "search/reference/exhaustive_search.h"

namespace qmv {

LevelSplit PresortedSearch::find(const QMVModel& model, const SampleView& X, const VectorView& y,
                                 const VectorView* sample_weight, const std::vector<Node*>& expandable,
                                 const IndexList* only) {
    const TreeParams& p = model.params;
    // The kept partitions can follow only the split this search returned last.
    const bool split_noted = router_.split_noted;
    router_.split_noted = false;
    if (expandable.empty() || model.n_features == 0) return {};
    if (model.n_features > X.n_cols)
        throw std::invalid_argument("the model has more features than the training matrix has columns");
    if (y.size < X.n_rows || (sample_weight && sample_weight->size < X.n_rows))
        throw std::invalid_argument("targets or weights are shorter than the training matrix");

    const bool class_based = p.criterion == Criterion::gini || p.criterion == Criterion::entropy;
    const bool mae = !class_based && p.criterion != Criterion::mse;
    const auto reference = [&] { return find_sample_level_split(model, X, y, sample_weight, expandable, only); };
    std::uint64_t rows_in_nodes = 0;
    for (const Node* node : expandable) rows_in_nodes += node->indices.size();
    active_helpers_ = rows_in_nodes >= min_shared_rows() ? helpers_ : 0;
    if (!same_data(model, X, y, sample_weight)) bind(model, X, y, sample_weight);
    rules_.monotone = monotone_applies(model);
    if (class_based) {
        if (!fit_.classes_ready) prepare_classes(model.classes_);
        // Every NaN target is a class of its own there; dense ids cannot say so.
        if (fit_.nan_target) return reference();
        // A monotonic column orders the share of classes_[1], which ids of
        // other labels do not tell.
        if (rules_.monotone && !fit_.model_classes) return reference();
    }
    const double least = side_weight_floor(p.constraints.min_weight_fraction_leaf, sample_weight, X.n_rows);
    rules_.weight_floor = sample_weight ? least : 0.0;
    rules_.msl = sample_weight ? p.min_samples_leaf : count_floor(p.min_samples_leaf, least);
    if (mae && !fit_.target_order_ready) prepare_target_order();
    if (!store_.presorted) presort();

    const Routing routing =
        router_.route(expandable, p.min_samples_split, fit_, store_.in_play.data(), pool_, active_helpers_);
    if (routing == Routing::reference) return reference();
    if (routing == Routing::stale) presort();  // rows dropped at an earlier depth are asked for again
    // Partitions serve every column of every depth: a depth that scans only
    // some columns gathers.
    const bool parts = keep_partitions_ && !class_based && !mae && !only;
    const bool parts_follow = parts && routing == Routing::ok && split_noted && router_.parts.ready() && follow_last_split();
    if (!parts) router_.parts.clear();

    router_.two_class = false;
    if (class_based) {
        local_classes(expandable);
        router_.two_class = true;
        for (std::size_t s = 0; s < expandable.size(); ++s)
            if (router_.count[s] > 0 && router_.n_local[s] != 2) router_.two_class = false;
    }
    if (mae) router_.target_ranks(fit_);
    router_.node_sums.clear();
    if (!class_based && !mae && fit_.screen_ok) router_.sum_nodes(expandable, fit_, pool_, active_helpers_);
    // Unit weights for unweighted fits: the training set's when it has
    // enough, else the search's own.
    fit_.unit = nullptr;
    if (fit_.w.empty()) {
        if (shared_ && router_.total <= shared_->rows()) {
            fit_.unit = shared_->unit_weights();
        } else {
            if (fit_.ones.size() < router_.total) fit_.ones.assign(router_.total, 1.0);
            fit_.unit = fit_.ones.data();
        }
    }
    router_.largest = 0;
    for (std::uint64_t c : router_.count) router_.largest = std::max(router_.largest, c);

    // Rows that left play are dropped from the columns: always from the
    // tree's own columns, and from the shared ones (which then become the
    // tree's own) once that saves a quarter of every later pass.
    // A depth that scans only some columns compacts none, so that every
    // column keeps the rows the next depth may ask for.
    // Kept partitions need no compaction: they hold the rows in play only.
    const bool compact = !parts && !only && router_.total != store_.m && (store_.own_columns || 4 * router_.total <= 3 * store_.m);
    if (parts && !parts_follow) router_.parts.lay_out(model.n_features, router_.count, !fit_.w.empty());
    // (Columns that give their values by position are gathered instead.)
    const bool root_parts = parts && !parts_follow && whole_column() && !store_.positions;
    if (root_parts) gather_root_into_parts(model.n_features);
    best_.start();
    const bool gather_parts = parts && !parts_follow && !root_parts;
    // With fewer features than the threads can share evenly, every feature's
    // nodes are scanned in groups, side by side, once the entries are in the
    // partitions (which hold the nodes apart).
    const std::vector<std::uint64_t> groups =
        parts ? balanced_groups(router_.count, groups_per_job(active_helpers_ + 1, model.n_features, router_.count.size(), router_.total))
              : std::vector<std::uint64_t>{};
    if (groups.size() > 2) {
        if (gather_parts)
            parallel_for_helped(pool_, model.n_features, active_helpers_,
                                [&](std::uint64_t f) { gather_into_parts(f, scratch()); });
        const std::uint64_t k = router_.off.size(), n_groups = groups.size() - 1;
        scanner_.found.resize(model.n_features * k);
        parallel_for_helped(pool_, model.n_features * n_groups, active_helpers_, [&](std::uint64_t i) {
            const std::uint64_t f = i / n_groups, g = i % n_groups;
            Worker& wk = scratch();
            const FeatureEntries e = feature_entries(model, f, wk, false, true, false);
            scan_nodes(model, f, e, groups[g], groups[g + 1], wk, scanner_.found.data() + f * k);
        });
        for (std::uint64_t f = 0; f < model.n_features; ++f) keep_if_best(f, scanner_.found.data() + f * k);
    } else {
        // mse scans with screens, and class scans of two classes and unit
        // weights, take their entries from the columns as they pass, unless
        // the partitions hold them.
        // Streams know a node's weights only at its end: a weight floor
        // narrows from its entries, and a monotonic column picks its
        // boundaries from them.
        const bool streamed = !parts && !mae && fit_.screen_ok &&
                              (!class_based || (router_.two_class && fit_.w.empty())) && rules_.weight_floor == 0.0;
        parallel_for_helped(pool_, only ? only->size() : model.n_features, active_helpers_, [&](std::uint64_t i) {
            const std::uint64_t f = only ? (*only)[i] : i;
            Worker& wk = scratch();
            if (streamed && rules_.monotone && monotone_direction(model, f) != 0)
                scan_feature(model, f, scratch(), compact, parts, gather_parts);
            else if (streamed && p.criterion == Criterion::gini)
                stream_two_class_feature<false>(model, f, wk, compact, wk.gini_streams);
            else if (streamed && p.criterion == Criterion::entropy)
                stream_two_class_feature<true>(model, f, wk, compact, wk.entropy_streams);
            else if (streamed)
                stream_feature(model, f, wk, compact);
            else
                scan_feature(model, f, scratch(), compact, parts, gather_parts);
        });
    }
    if (parts) router_.parts.set_ready();
    if (compact) {
        store_.m = router_.total;
        for (Column& col : store_.columns) col.compacted = 0;
        store_.own_columns = true;
        for_row_chunks(fit_.space, [&](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t r = b; r < e; ++r) store_.in_play[r] = router_.places[r].slot >= 0;
        });
    }

    LevelSplit best = best_.level_split(expandable);
    if (best.feature < 0) return best;
    sides(best.goes_left, parts);
    return best;
}

SearchScratchRelease::~SearchScratchRelease() { PresortedSearch::release_scratch(); }

PresortedLevelSearch::PresortedLevelSearch(const TrainingSet* data, ThreadPool* pool, std::uint64_t helpers)
    : search_(std::make_unique<PresortedSearch>(data, pool, helpers)) {}

PresortedLevelSearch::~PresortedLevelSearch() = default;

void PresortedLevelSearch::begin_tree() { search_->reset(); }

LevelSplit PresortedLevelSearch::find(const QMVModel& model, const SampleView& X, const VectorView& y,
                                      const VectorView* sample_weight, const std::vector<Node*>& expandable,
                                      const IndexList* columns) {
    return search_->find(model, X, y, sample_weight, expandable, columns);
}

void PresortedLevelSearch::keep_node_partitions() { search_->keep_partitions(); }

}  // namespace qmv
