// The settings of every model, field by field, in the order a saved model
// stores them. Each settings struct has exactly one field list, a function
// template `visit_settings(params, visitor)` that hands every field with its
// name to a visitor; the same list drives saving, loading and every
// comparison of settings, so that they cannot drift apart. This file holds
// the tree's list and the comparison; the ensembles' lists stand beside
// their settings (forest/settings_fields.h, boosting/settings_fields.h).
//
// A visitor has `number(field, name)` for integers and doubles (stored with
// their own width), `flag(field, name)` for booleans (one byte, 0 or 1),
// `enumeration(field, name, largest)` for values stored as i32 in
// [0, largest], `group(field, name)` for a settings struct of its own (the
// column count an ensemble draws) and `with_nodes(field, name, largest)` for
// an enumeration that a saved model keeps with its trees' nodes rather than
// among its settings; `since(version)` tells whether the saved format being
// handled holds the fields a format version added (everything else: always).
//
// The names are the settings' names as the package's builder takes them
// (engine_bindings/build.cpp), and what a corrupted blob's message names.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tree/model.h"

namespace qmv {

template <class P, class Base>
concept SettingsOf = std::same_as<std::remove_const_t<P>, Base>;

template <SettingsOf<TreeParams> P, class V> void visit_settings(P& p, V& v) {
    v.enumeration(p.task, "task", Task::regression);
    v.enumeration(p.criterion, "criterion", Criterion::mae);
    v.number(p.max_depth, "max_depth");
    v.number(p.min_samples_split, "min_samples_split");
    v.number(p.min_samples_leaf, "min_samples_leaf");
    v.number(p.min_impurity_decrease, "min_impurity_decrease");
    if (v.since(3)) v.enumeration(p.leaf_values, "leaf_values", LeafValues::loss);
    // Each tree's flags say whether it learns where missing values go, and
    // each split which side it sends them to.
    v.with_nodes(p.missing, "missing", Missing::learned);
    // Saved from format 4 on, which only binned models need: an exact
    // model saves as format 3, as before the binned search.
    if (v.since(4)) v.number(p.max_bins, "max_bins");
}

// One field as a comparison sees it: its name and its bits.
struct SettingsField {
    std::string_view name;
    std::uint64_t bits;  // doubles bit for bit (so 0.0 and -0.0 differ, a NaN equals itself)
};

struct SettingsFieldList {
    std::vector<SettingsField> fields;
    bool since(std::uint32_t) const { return true; }
    template <class T> void number(const T& field, const char* name) {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &field, sizeof field);
        fields.push_back({name, bits});
    }
    void flag(const bool& field, const char* name) { fields.push_back({name, field ? 1u : 0u}); }
    template <class E> void enumeration(const E& field, const char* name, E) {
        fields.push_back({name, static_cast<std::uint64_t>(static_cast<std::int64_t>(field))});
    }
    template <class E> void with_nodes(const E& field, const char* name, E largest) {
        enumeration(field, name, largest);
    }
    template <class G> void group(const G& field, const char*) { visit_settings(field, *this); }
};

template <class P> std::vector<SettingsField> settings_fields(const P& p) {
    SettingsFieldList list;
    visit_settings(p, list);
    return list.fields;
}

// Every field of a and b the same, bit for bit, but those named in `ignored`.
template <class P>
bool same_settings_except(const P& a, const P& b, std::initializer_list<std::string_view> ignored = {}) {
    const std::vector<SettingsField> x = settings_fields(a), y = settings_fields(b);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::find(ignored.begin(), ignored.end(), x[i].name) != ignored.end()) continue;
        if (x[i].bits != y[i].bits) return false;
    }
    return true;
}

template <class P> bool same_settings(const P& a, const P& b) { return same_settings_except(a, b); }

}  // namespace qmv
