#include "search/presorted/level_scan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "data/training_set.h"
#include "parallel/balanced_groups.h"
#include "search/presorted/presorted_search.h"
#include "search/reference/exhaustive_search.h"

namespace qmv {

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

LevelSplit PresortedSearch::find(const QMVModel& model, const SampleView& X, const VectorView& y,
                                 const VectorView* sample_weight, const std::vector<Node*>& expandable,
                                 const IndexList* only) {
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
    const auto reference = [&] { return find_sample_level_split(model, X, y, sample_weight, expandable, only); };
    std::uint64_t rows_in_nodes = 0;
    for (const Node* node : expandable) rows_in_nodes += node->indices.size();
    active_helpers_ = rows_in_nodes >= min_shared_rows() ? helpers_ : 0;
    if (!same_data(model, X, y, sample_weight)) bind(model, X, y, sample_weight);
    if (class_based) {
        if (!classes_ready_) prepare_classes(model.classes_);
        // Every NaN target is a class of its own there; dense ids cannot say so.
        if (nan_target_) return reference();
    }
    if (mae && !target_order_ready_) prepare_target_order();
    if (!presorted_) presort();

    const Routing routing = route(expandable, p.min_samples_split);
    if (routing == Routing::reference) return reference();
    if (routing == Routing::stale) presort();  // rows dropped at an earlier depth are asked for again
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
