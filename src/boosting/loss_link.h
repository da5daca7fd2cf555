// How a fitted boosting model's raw scores become predictions: the link of
// its loss, chosen once per model from its task and class columns and shared
// by the model's own predictions, the block predictions and the staged ones.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/model.h"

namespace qmv {

class LossLink {
public:
    virtual ~LossLink() = default;
    // The prediction for one row from its K raw scores: the value itself in
    // regression, else the class (from `classes`, sorted) the scores favour.
    virtual double label(const double* scores, std::uint64_t K, const std::vector<double>& classes) const = 0;
    // Classification: the class probabilities of one row into row[0 .. K-1]
    // (row[0 .. 1] with one column); the caller zeroes the rest.
    virtual void probabilities(const double* scores, std::uint64_t K, double* row) const = 0;
};

// Regression: the score; one class column (two classes): the logistic
// function of it; K > 1 columns: the softmax over them.
const LossLink& loss_link(Task task, std::uint64_t trees_per_stage);

}  // namespace qmv
