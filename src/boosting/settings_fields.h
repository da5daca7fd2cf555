// Boosting's settings field by field (see tree/settings_fields.h).
#pragma once

#include "boosting/gradient_boosting.h"
#include "forest/settings_fields.h"
#include "tree/settings_fields.h"

namespace qmv {

template <SettingsOf<BoostingParams> P, class V> void visit_settings(P& p, V& v) {
    visit_settings(p.tree, v);
    v.number(p.n_estimators, "n_estimators");
    v.number(p.learning_rate, "learning_rate");
    v.number(p.subsample, "subsample");
    v.group(p.max_features, "max_features");
    v.enumeration(p.loss, "loss", Loss::quantile);
    v.number(p.validation_fraction, "validation_fraction");
    v.number(p.n_iter_no_change, "n_iter_no_change");
    v.number(p.tol, "tol");
    v.number(p.reg_alpha, "reg_alpha");
    v.number(p.reg_lambda, "reg_lambda");
    v.number(p.huber_delta, "huber_delta");
    v.number(p.quantile_alpha, "quantile_alpha");
    v.number(p.random_state, "random_state");
    v.number(p.n_jobs, "n_jobs");
    // Saved from format 5 on, which only models with the setting on need.
    if (v.since(5)) v.flag(p.weighted_initial_score, "weighted_initial_score");
}

}  // namespace qmv
