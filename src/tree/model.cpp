#include "tree/model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace qmv {

Task parse_task(const std::string& name) {
    return name == "classification" ? Task::classification : Task::regression;
}

Criterion parse_criterion(const std::string& name) {
    if (name == "gini") return Criterion::gini;
    if (name == "entropy") return Criterion::entropy;
    if (name == "mse") return Criterion::mse;
    if (name == "mae") return Criterion::mae;
    throw std::invalid_argument("Unknown criterion: " + name);
}

QMVModel::QMVModel(const TreeParams& p) : params(p) {}

QMVModel::QMVModel(const std::string& task, const std::string& criterion,
                   std::int32_t max_depth, std::int32_t min_samples_split,
                   std::int32_t min_samples_leaf, double min_impurity_decrease)
    : params{parse_task(task), parse_criterion(criterion), max_depth, min_samples_split,
             min_samples_leaf, min_impurity_decrease} {}

namespace {

// Destroys a subtree in a loop and without allocating: a node with a left
// child is rotated right (its left child takes its place), a node without
// one is freed after handing its place to its right child.
void destroy_subtree(std::unique_ptr<Node> cur) noexcept {
    while (cur) {
        if (cur->left) {
            std::unique_ptr<Node> l = std::move(cur->left);
            cur->left = std::move(l->right);
            l->right = std::move(cur);
            cur = std::move(l);
        } else {
            cur = std::move(cur->right);  // frees the old node, now childless
        }
    }
}

}  // namespace

Node::~Node() {
    destroy_subtree(std::move(left));
    destroy_subtree(std::move(right));
}

QMVModel::QMVModel(QMVModel&& other) noexcept
    : params(other.params),
      root(std::move(other.root)),
      classes_(std::move(other.classes_)),
      depth_features_(std::move(other.depth_features_)),
      depth_improvements_(std::move(other.depth_improvements_)),
      n_features(other.n_features),
      owned_by_ensemble(other.owned_by_ensemble),
      keep_training_rows(other.keep_training_rows),
      weigh_importances(other.weigh_importances),
      n_jobs(other.n_jobs),
      weighted_importances_(std::move(other.weighted_importances_)),
      lock(other.lock),
      compiled(std::move(other.compiled)) {
    // Moved-from standard containers are only "valid but unspecified";
    // the source must read as an unfitted model.
    other.classes_.clear();
    other.depth_features_.clear();
    other.depth_improvements_.clear();
    other.weighted_importances_.clear();
    other.n_features = 0;
}

QMVModel& QMVModel::operator=(QMVModel&& other) noexcept {
    // Same transfer as the move constructor, so both leave the source empty.
    if (this != &other) {
        std::destroy_at(this);
        std::construct_at(this, std::move(other));
    }
    return *this;
}

void check_targets_and_weights(const MatrixView& X, const VectorView& y,
                               const VectorView* sample_weight, Task task) {
    if (y.size != X.rows)
        throw std::invalid_argument("y has " + std::to_string(y.size) + " values but X has " +
                                    std::to_string(X.rows) + " rows");
    if (sample_weight && sample_weight->size != X.rows)
        throw std::invalid_argument("sample_weight has " + std::to_string(sample_weight->size) +
                                    " values but X has " + std::to_string(X.rows) + " rows");
    if (task == Task::classification)
        for (std::uint64_t i = 0; i < y.size; ++i)
            if (std::isnan(y[i]))
                throw std::invalid_argument("y contains NaN at position " + std::to_string(i) +
                                            "; classification labels must be numbers");
}

void check_float32_binned(const MatrixView& X, std::int32_t max_bins) {
    if (X.float32 && max_bins == 0)
        throw std::invalid_argument(
            "a float32 X is read by the binned search only: set max_bins, or pass X as float64");
}

std::vector<double> sorted_labels(const VectorView& y) {
    // Labels are usually few: kept in order as they are met, each equality
    // class by its first value (0.0 or -0.0, whichever comes first), which is
    // what the stable sort below keeps too. NaN and many labels take the sort.
    constexpr std::size_t kFew = 256;
    std::vector<double> few;
    bool only_few = true;
    for (std::uint64_t i = 0; i < y.size && only_few; ++i) {
        const double v = y[i];
        if (std::isnan(v)) {
            only_few = false;
            break;
        }
        const auto it = std::lower_bound(few.begin(), few.end(), v);
        if (it != few.end() && *it == v) continue;
        if (few.size() == kFew) {
            only_few = false;
            break;
        }
        few.insert(it, v);
    }
    if (only_few) return few;

    std::vector<double> labels(y.size);
    for (std::uint64_t i = 0; i < y.size; ++i) labels[i] = y[i];
    // A total order: a plain comparison sort over NaN is undefined.
    std::stable_sort(labels.begin(), labels.end(), [](double a, double b) {
        return std::isnan(b) ? !std::isnan(a) : a < b;
    });
    labels.erase(std::unique(labels.begin(), labels.end(), [](double a, double b) { return a == b; }),
                 labels.end());
    return labels;
}

OwnedMatrix select_submatrix(const MatrixView& X, const IndexList* rows, const IndexList& cols) {
    const std::uint64_t n_rows = rows ? rows->size() : X.rows;
    const std::uint64_t n_cols = cols.size();
    // Bounds are checked up front so the copy loop reads only inside X.
    for (std::uint32_t c : cols)
        if (c >= X.cols) throw std::out_of_range("select_submatrix: column out of range");
    OwnedMatrix out;
    out.storage.resize(n_rows * n_cols);
    double* dst = out.storage.data();
    for (std::uint64_t i = 0; i < n_rows; ++i) {
        const std::uint64_t src = rows ? (*rows)[i] : i;
        if (src >= X.rows) throw std::out_of_range("select_submatrix: row out of range");
        for (std::uint64_t j = 0; j < n_cols; ++j) *dst++ = X(src, cols[j]);
    }
    out.view = MatrixView{out.storage.data(), n_rows, n_cols, true};
    return out;
}

}  // namespace qmv
