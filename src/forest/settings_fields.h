// The forest's settings field by field (see tree/settings_fields.h), and
// those of the column count it draws, which boosting shares.
#pragma once

#include <cstdint>

#include "forest/max_features.h"
#include "forest/random_forest.h"
#include "tree/settings_fields.h"

namespace qmv {

template <SettingsOf<MaxFeaturesSpec> P, class V> void visit_settings(P& s, V& v) {
    v.enumeration(s.kind, "max_features kind", static_cast<std::int32_t>(MaxFeaturesKind::Float));
    v.number(s.int_value, "max_features count");
    v.number(s.fraction, "max_features fraction");
}

template <SettingsOf<ForestParams> P, class V> void visit_settings(P& p, V& v) {
    visit_settings(p.tree, v);
    v.number(p.n_estimators, "n_estimators");
    v.group(p.max_features, "max_features");
    v.flag(p.bootstrap, "bootstrap");
    v.number(p.max_samples, "max_samples");
    v.flag(p.oob_score, "oob_score");
    v.number(p.random_state, "random_state");
    v.number(p.n_jobs, "n_jobs");
    if (v.since(3)) {
        v.enumeration(p.max_features_per, "max_features_per", MaxFeaturesPer::depth);
        v.flag(p.balanced_subsample, "balanced_subsample");
    }
}

}  // namespace qmv
