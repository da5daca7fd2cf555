// The settings of every model, field by field, in the order the blob stores
// them. Each settings struct has exactly one field list, a function template
// that hands every field with its name to a visitor; the same list drives
// sizing, writing, reading and comparing, so that they cannot drift apart.
//
// A visitor has `number(field, name)` for integers and doubles (stored with
// their own width), `flag(field, name)` for booleans (one byte, 0 or 1) and
// `enumeration(field, name, largest)` for values stored as i32 in
// [0, largest]; `since(version)` tells whether the blob being handled holds
// the fields a format version added (a writer always writes the newest).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "state/byte_io.h"
#include "tree/model.h"

namespace qmv::state_detail {

template <class P, class Base>
concept SettingsOf = std::same_as<std::remove_const_t<P>, Base>;

template <SettingsOf<TreeParams> P, class V> void visit_settings(P& p, V& v) {
    v.enumeration(p.task, "the task", Task::regression);
    v.enumeration(p.criterion, "the criterion", Criterion::mae);
    v.number(p.max_depth, "max_depth");
    v.number(p.min_samples_split, "min_samples_split");
    v.number(p.min_samples_leaf, "min_samples_leaf");
    v.number(p.min_impurity_decrease, "min_impurity_decrease");
    if (v.since(3)) v.enumeration(p.leaf_values, "leaf_values", LeafValues::loss);
}

template <SettingsOf<MaxFeaturesSpec> P, class V> void visit_settings(P& s, V& v) {
    v.enumeration(s.kind, "the max_features kind", static_cast<std::int32_t>(MaxFeaturesKind::Float));
    v.number(s.int_value, "the max_features count");
    v.number(s.fraction, "the max_features fraction");
}

template <SettingsOf<ForestParams> P, class V> void visit_settings(P& p, V& v) {
    visit_settings(p.tree, v);
    v.number(p.n_estimators, "n_estimators");
    visit_settings(p.max_features, v);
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

template <SettingsOf<BoostingParams> P, class V> void visit_settings(P& p, V& v) {
    visit_settings(p.tree, v);
    v.number(p.n_estimators, "n_estimators");
    v.number(p.learning_rate, "learning_rate");
    v.number(p.subsample, "subsample");
    visit_settings(p.max_features, v);
    v.enumeration(p.loss, "the loss", Loss::quantile);
    v.number(p.validation_fraction, "validation_fraction");
    v.number(p.n_iter_no_change, "n_iter_no_change");
    v.number(p.tol, "tol");
    v.number(p.reg_alpha, "reg_alpha");
    v.number(p.reg_lambda, "reg_lambda");
    v.number(p.huber_delta, "huber_delta");
    v.number(p.quantile_alpha, "quantile_alpha");
    v.number(p.random_state, "random_state");
    v.number(p.n_jobs, "n_jobs");
}

template <class Out> struct SettingsWriter {
    Out& out;
    bool since(std::uint32_t) const { return true; }
    template <class T> void number(const T& field, const char*) {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
        out.put(field);
    }
    void flag(const bool& field, const char*) { put_bool(out, field); }
    template <class E> void enumeration(const E& field, const char*, E) {
        static_assert(sizeof(E) == sizeof(std::int32_t));
        out.put(static_cast<std::int32_t>(field));
    }
};

struct SettingsReader {
    Reader& in;
    std::uint32_t version;
    bool since(std::uint32_t added) const { return version >= added; }
    template <class T> void number(T& field, const char* name) { field = in.get<T>(name); }
    void flag(bool& field, const char* name) { field = in.get_bool(name); }
    template <class E> void enumeration(E& field, const char* name, E largest) {
        field = static_cast<E>(in.get_enum(name, static_cast<std::int32_t>(largest)));
    }
};

template <class Out, class P> void write_settings(Out& out, const P& p) {
    SettingsWriter<Out> v{out};
    visit_settings(p, v);
}

// Fields added after `version` keep their defaults, the native behaviour.
template <class P> P read_settings(Reader& in, std::uint32_t version) {
    P p;
    SettingsReader v{in, version};
    visit_settings(p, v);
    return p;
}

// Equal as stored: every field the same, doubles bit for bit.
template <class P> bool same_settings(const P& a, const P& b) {
    Sizer sizer;
    write_settings(sizer, a);
    std::vector<std::uint8_t> x(sizer.size()), y(sizer.size());
    Writer wa(x.data(), x.data() + x.size()), wb(y.data(), y.data() + y.size());
    write_settings(wa, a);
    write_settings(wb, b);
    return x == y;
}

}  // namespace qmv::state_detail
