// Saving and loading settings: the writer and the reader of the field
// lists that stand beside each model's settings (tree/settings_fields.h,
// forest/settings_fields.h, boosting/settings_fields.h). A writer writes
// the fields of the format version it is given (the blob's, the oldest that
// holds the model); a reader skips the fields its blob's version predates,
// which keep their defaults (the native behaviour), and checks the values
// that bound what a fit would do with them.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "boosting/settings_fields.h"
#include "forest/settings_fields.h"
#include "search/binned/bins.h"
#include "state/byte_io.h"
#include "tree/settings_fields.h"

namespace qmv::state_detail {

template <class Out> struct SettingsWriter {
    Out& out;
    std::uint32_t version;  // the format being written
    bool since(std::uint32_t added) const { return version >= added; }
    template <class T> void number(const T& field, const char*) {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
        out.put(field);
    }
    void flag(const bool& field, const char*) { put_bool(out, field); }
    template <class E> void enumeration(const E& field, const char*, E) {
        static_assert(sizeof(E) == sizeof(std::int32_t));
        out.put(static_cast<std::int32_t>(field));
    }
    template <class E> void with_nodes(const E&, const char*, E) {}  // written with the nodes
    template <class G> void group(const G& field, const char*) { visit_settings(field, *this); }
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
    template <class E> void with_nodes(E&, const char*, E) {}  // read with the nodes
    template <class G> void group(G& field, const char*) { visit_settings(field, *this); }
};

// The thread count an ensemble's settings are saved with, whatever it was:
// no fitted model depends on it, so equal models save to equal bytes. -1,
// every core, is what a loaded model then fits and predicts on.
inline constexpr std::int32_t kSavedNJobs = -1;

template <class Out, class P> void write_settings(Out& out, const P& p, std::uint32_t version) {
    P saved = p;
    if constexpr (requires { saved.n_jobs; }) saved.n_jobs = kSavedNJobs;
    SettingsWriter<Out> v{out, version};
    visit_settings(saved, v);
}

// The read values a field list cannot bound by itself: max_bins is 0 (the
// exact search) or from 2 to kLargestMaxBins (versions before 4 leave it 0).
inline void check_read_settings(const TreeParams& p) {
    if (p.max_bins != 0 && (p.max_bins < 2 || p.max_bins > kLargestMaxBins))
        refuse("max_bins is out of range (" + std::to_string(p.max_bins) + "; 0 or 2 to " +
               std::to_string(kLargestMaxBins) + ")");
}
inline void check_read_settings(const ForestParams& p) { check_read_settings(p.tree); }
inline void check_read_settings(const BoostingParams& p) { check_read_settings(p.tree); }

// Fields added after `version` keep their defaults, the native behaviour.
template <class P> P read_settings(Reader& in, std::uint32_t version) {
    P p;
    SettingsReader v{in, version};
    visit_settings(p, v);
    check_read_settings(p);
    return p;
}

}  // namespace qmv::state_detail
