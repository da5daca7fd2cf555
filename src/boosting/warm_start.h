// Growing a fitted boosting model further: a fit that takes the stages of a
// previous one over and runs only the stages after them.
//
// Each stage's random draws come from a stream of its own (the seed and the
// stage number), the held-out rows from the seed and the row count, so the
// stages after the kept ones depend only on the raw scores those leave. The
// continued fit starts from exactly these scores (each row routed through
// the kept trees, their outputs added in stage order as the fit adds them)
// and from early stopping's state replayed over the kept held-out losses:
// on the same data it equals, bit for bit, a fit from scratch with the
// larger n_estimators. A previous fit that early stopping had ended gets no
// stage more, as the fit from scratch would stop there too.
#pragma once

#include <vector>

#include "boosting/gradient_boosting.h"

namespace qmv {

// Fits `next` as the continuation of `previous`, which is taken apart (its
// trees move into `next`; it is left unfitted, its settings and classes aside). `validation_score` holds
// previous's held-out losses, one per stage with early stopping and none
// without (the saved state of a model does not keep them).
//
// Refuses (std::invalid_argument, before touching either model): an
// unfitted previous model; settings that differ other than n_estimators
// and n_jobs; fewer stages in next.params.n_estimators than previous ran;
// X with another column count or y with other classes; held-out losses
// that do not match the stages. Any failure of the fit itself leaves
// `next` unfitted, as fit does.
void fit_continuing(GradientBoostingModel& next, GradientBoostingModel& previous,
                    const std::vector<double>& validation_score, const MatrixView& X, const VectorView& y,
                    const VectorView* sample_weight, const FitControl& control = {});

}  // namespace qmv
