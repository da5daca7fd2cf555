// The estimators' models, built from one value of settings: a dict that
// names every field of the model's settings list (tree/settings_fields.h and
// the ensembles' beside it) by the name the list gives it, with the few
// settings that belong to the fit rather than the model (which rows a
// fitted tree keeps, the single tree's thread count, the trees' split
// constraints, tree/split_constraints.h). Nothing is set on a
// model after it is built and nothing is passed at fit time, so a model is
// what its settings say. The estimators check every setting first, with
// errors in their own terms; the builder refuses what they should never send
// (a missing or unknown name, a value of the wrong kind) naming the setting.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <type_traits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "boosting/settings_fields.h"
#include "engine_bindings/registration.h"
#include "forest/random_forest.h"
#include "forest/settings_fields.h"
#include "tree/model.h"
#include "tree/settings_fields.h"

namespace qmv::bindings {
namespace {

// The names of each enumeration's values, in value order, as the estimators
// spell them.
constexpr std::array<std::string_view, 2> value_names(Task) { return {"classification", "regression"}; }
constexpr std::array<std::string_view, 4> value_names(Criterion) { return {"gini", "entropy", "mse", "mae"}; }
constexpr std::array<std::string_view, 2> value_names(LeafValues) { return {"mean", "loss"}; }
constexpr std::array<std::string_view, 2> value_names(Missing) { return {"right", "learn"}; }
constexpr std::array<std::string_view, 2> value_names(MaxFeaturesPer) { return {"tree", "depth"}; }
constexpr std::array<std::string_view, 6> value_names(Loss) {
    return {"log_loss", "exponential", "squared_error", "absolute_error", "huber", "quantile"};
}

class SettingsDict {
public:
    explicit SettingsDict(const nb::dict& given) : given_(given) {}

    bool since(std::uint32_t) const { return true; }

    template <class T> void number(T& field, const char* name) { field = cast<T>(name, "a number"); }
    void flag(bool& field, const char* name) { field = cast<bool>(name, "True or False"); }
    template <class E> void enumeration(E& field, const char* name, E) {
        const std::string value = cast<std::string>(name, "a string");
        const auto names = value_names(field);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == value) {
                field = static_cast<E>(i);
                return;
            }
        std::string known;
        for (std::string_view n : names) known += (known.empty() ? "'" : ", '") + std::string(n) + "'";
        throw std::invalid_argument("setting '" + std::string(name) + "' must be one of " + known + ", got '" +
                                    value + "'");
    }
    template <class E> void with_nodes(E& field, const char* name, E largest) { enumeration(field, name, largest); }
    void group(MaxFeaturesSpec& field, const char* name) { field = cast<MaxFeaturesSpec>(name, "a MaxFeaturesSpec"); }
    template <class T> void value(T& field, const char* name, const char* kind) { field = cast<T>(name, kind); }

    // Every name given must have been read: a name no field has is a typo.
    void check_all_read() const {
        for (auto [key, value] : given_) {
            const std::string name = nb::cast<std::string>(nb::str(key));
            bool known = false;
            for (const std::string& r : read_) known = known || r == name;
            if (!known) throw std::invalid_argument("unknown setting '" + name + "'");
        }
    }

private:
    template <class T> T cast(const char* name, const char* kind) {
        if (!given_.contains(name)) throw std::invalid_argument("the settings lack '" + std::string(name) + "'");
        read_.emplace_back(name);
        T value;
        if (!nb::try_cast(given_[name], value))
            throw std::invalid_argument("setting '" + std::string(name) + "' must be " + kind + ", got " +
                                        nb::cast<std::string>(nb::repr(given_[name])));
        return value;
    }

    const nb::dict& given_;
    std::vector<std::string> read_;
};

// The other way: every field of a model's settings list into a dict, by the
// same names and values the builder takes.
class SettingsOut {
public:
    bool since(std::uint32_t) const { return true; }

    template <class T> void number(const T& field, const char* name) { out_[name] = field; }
    void flag(const bool& field, const char* name) { out_[name] = field; }
    template <class E> void enumeration(const E& field, const char* name, E) {
        out_[name] = std::string(value_names(field)[static_cast<std::size_t>(field)]);
    }
    template <class E> void with_nodes(const E& field, const char* name, E largest) {
        enumeration(field, name, largest);
    }
    void group(const MaxFeaturesSpec& field, const char* name) { out_[name] = field; }

    nb::dict take() { return std::move(out_); }

private:
    nb::dict out_;
};

template <class Params> nb::dict settings_of(const Params& p) {
    SettingsOut out;
    visit_settings(p, out);
    return out.take();
}

// The split constraints of every tree of the model, as the estimators
// resolve them: the fraction, a direction per column (or none) and the
// interaction groups of columns (or none).
void read_constraints(SettingsDict& read, SplitConstraints& c) {
    read.number(c.min_weight_fraction_leaf, "min_weight_fraction_leaf");
    std::vector<int> directions;
    read.value(directions, "monotonic_cst", "a list of -1, 0 and 1");
    c.monotonic.clear();
    for (int d : directions) {
        if (d < -1 || d > 1)
            throw std::invalid_argument("setting 'monotonic_cst' must hold -1, 0 and 1 only, got " +
                                        std::to_string(d));
        c.monotonic.push_back(static_cast<std::int8_t>(d));
    }
    std::vector<std::vector<std::uint32_t>> groups;
    read.value(groups, "interaction_cst", "a list of lists of columns");
    c.interaction_groups.assign(groups.begin(), groups.end());
}

TreeParams& tree_of(TreeParams& p) { return p; }
TreeParams& tree_of(ForestParams& p) { return p.tree; }
TreeParams& tree_of(BoostingParams& p) { return p.tree; }

// The model's settings list, then what the fit keeps.
template <class Model, class Params> Model build(const nb::dict& settings, Params& (*params_of)(Model&)) {
    SettingsDict read(settings);
    Model model{Params{}};
    visit_settings(params_of(model), read);
    read_constraints(read, tree_of(params_of(model)).constraints);
    read.flag(model.keep_training_rows, "keep_training_rows");
    if constexpr (std::is_same_v<Model, QMVModel>) read.number(model.n_jobs, "n_jobs");
    read.check_all_read();
    // The estimators report the weighted importances of every fit.
    model.weigh_importances = true;
    return model;
}

TreeParams& tree_params(QMVModel& m) { return m.params; }
ForestParams& forest_params(RandomForestModel& m) { return m.params; }
BoostingParams& boosting_params(GradientBoostingModel& m) { return m.params; }

}  // namespace

void register_build(nb::module_& m) {
    m.def(
        "build_tree", [](const nb::dict& settings) { return build(settings, &tree_params); }, nb::arg("settings"),
        "A tree to be fitted, from a dict of all its settings by name, with keep_training_rows, n_jobs and the "
        "split constraints (min_weight_fraction_leaf, monotonic_cst, interaction_cst).");
    m.def(
        "build_forest", [](const nb::dict& settings) { return build(settings, &forest_params); },
        nb::arg("settings"),
        "A forest to be fitted, from a dict of all its settings by name, with keep_training_rows and the trees' split "
        "constraints.");
    m.def(
        "build_boosting", [](const nb::dict& settings) { return build(settings, &boosting_params); },
        nb::arg("settings"),
        "A boosting model to be fitted, from a dict of all its settings by name, with keep_training_rows and the "
        "trees' split constraints.");
    const char* doc = "Every setting of the model's settings list, by the names the builders take.";
    m.def("settings", [](const QMVModel& model) { return settings_of(model.params); }, nb::arg("model"), doc);
    m.def("settings", [](const RandomForestModel& model) { return settings_of(model.params); }, nb::arg("model"), doc);
    m.def("settings", [](const GradientBoostingModel& model) { return settings_of(model.params); }, nb::arg("model"), doc);
}

}  // namespace qmv::bindings
