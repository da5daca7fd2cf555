// QMVModel's fit and its two predictions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "tree/criteria.h"
#include "tree/growth.h"
#include "tree/level_scan.h"
#include "tree/model.h"
#include "tree/split_search.h"

namespace qmv {
namespace {

// Row numbers are unsigned 32-bit and row counts meet the settings as signed
// 32-bit numbers, so a training matrix must stay below 2^31 rows.
constexpr std::uint64_t kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

void check_fit_input(const TreeParams& params, const MatrixView& X, const VectorView& y,
                     const VectorView* sample_weight) {
    if (X.rows > kMaxRows)
        throw std::invalid_argument("X has " + std::to_string(X.rows) + " rows but at most " +
                                    std::to_string(kMaxRows) + " are supported");
    if (y.size != X.rows)
        throw std::invalid_argument("y has " + std::to_string(y.size) + " values but X has " +
                                    std::to_string(X.rows) + " rows");
    if (sample_weight && sample_weight->size != X.rows)
        throw std::invalid_argument("sample_weight has " + std::to_string(sample_weight->size) +
                                    " values but X has " + std::to_string(X.rows) + " rows");
    // A NaN label equals no class, not even itself, so it could never be
    // counted or predicted; infinite labels are ordinary values.
    if (params.task == Task::classification)
        for (std::uint64_t i = 0; i < y.size; ++i)
            if (std::isnan(y[i]))
                throw std::invalid_argument("y contains NaN at position " + std::to_string(i) +
                                            "; classification labels must be numbers");
}

}  // namespace

void QMVModel::fit(const MatrixView& X, const VectorView& y, const VectorView* sample_weight) {
    // Everything is checked before any fitted state changes, so a refused fit
    // leaves the model as it was.
    check_fit_input(params, X, y, sample_weight);

    n_features = X.cols;
    depth_features_.clear();
    depth_improvements_.clear();
    classes_.clear();
    if (params.task == Task::classification) {
        classes_.assign(y.data, y.data + y.size);
        std::stable_sort(classes_.begin(), classes_.end(), nan_last_less);
        classes_.erase(std::unique(classes_.begin(), classes_.end(),
                                   [](double a, double b) { return a == b; }),
                       classes_.end());
    }

    IndexList rows(X.rows);
    for (std::uint64_t r = 0; r < X.rows; ++r) rows[r] = static_cast<std::uint32_t>(r);
    // Readers still holding the previous tree keep it alive; the model lets go.
    root = grow_tree(*this, X, y, sample_weight, std::move(rows), presorted_level_split_finder());
}

void QMVModel::check_predict_input(const MatrixView& X) const {
    if (!root) throw std::invalid_argument("this model is not fitted yet; call fit before predicting");
    if (X.cols < n_features)
        throw std::invalid_argument("X has " + std::to_string(X.cols) +
                                    " columns but the model was fitted on " +
                                    std::to_string(n_features));
}

const Node* QMVModel::leaf_for(const MatrixView& X, std::uint64_t r) const {
    // Growth gives every node both children or none. NaN fails <= and goes right.
    const Node* node = root.get();
    while (!node->is_leaf()) {
        const double x = X(r, static_cast<std::uint64_t>(node->split_feature));
        node = x <= node->split_threshold ? node->left.get() : node->right.get();
    }
    return node;
}

std::vector<double> QMVModel::predict(const MatrixView& X) const {
    check_predict_input(X);
    std::vector<double> out;
    out.reserve(X.rows);
    for (std::uint64_t r = 0; r < X.rows; ++r) out.push_back(leaf_for(X, r)->value);
    return out;
}

std::vector<std::vector<double>> QMVModel::predict_proba(const MatrixView& X) const {
    check_predict_input(X);
    const std::size_t k_classes = classes_.size();
    std::vector<std::vector<double>> out;
    out.reserve(X.rows);
    for (std::uint64_t r = 0; r < X.rows; ++r) {
        const std::vector<double>& counts = leaf_for(X, r)->class_counts;
        std::vector<double> row(k_classes, 0.0);
        double sum = 0.0;
        for (double c : counts) sum += c;
        if (!counts.empty() && sum > 0.0)
            for (std::size_t k = 0; k < k_classes && k < counts.size(); ++k) row[k] = counts[k] / sum;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace qmv
