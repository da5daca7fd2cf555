// Every settings comparison (a warm start, a forest's pieces, a saved
// forest's trees) goes through the models' field lists: a field changed
// anywhere in a settings struct must make two settings differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "boosting/settings_fields.h"
#include "forest/settings_fields.h"
#include "tree/settings_fields.h"

namespace qmv {
namespace {

// Changes field number `target` of the visit (an integer or double by one, a
// flag to its opposite, an enumeration to another value).
struct ChangeField {
    std::size_t target;
    std::size_t at = 0;
    bool since(std::uint32_t) const { return true; }
    template <class T> void number(T& field, const char*) {
        if (at++ == target) field = static_cast<T>(field + 1);
    }
    void flag(bool& field, const char*) {
        if (at++ == target) field = !field;
    }
    template <class E> void enumeration(E& field, const char*, E) {
        if (at++ == target) field = static_cast<E>(static_cast<std::int32_t>(field) == 0 ? 1 : 0);
    }
    template <class E> void with_nodes(E& field, const char* name, E largest) { enumeration(field, name, largest); }
    template <class G> void group(G& field, const char*) { visit_settings(field, *this); }
};

template <class P> void expect_every_field_counts(const P& base) {
    const auto fields = settings_fields(base);
    ASSERT_GT(fields.size(), 5u);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(std::string(fields[i].name));
        P changed = base;
        ChangeField change{i};
        visit_settings(changed, change);
        EXPECT_FALSE(same_settings(base, changed));
        EXPECT_TRUE(same_settings_except(base, changed, {fields[i].name}));
    }
    EXPECT_TRUE(same_settings(base, base));
}

TEST(SettingsFields, EveryFieldOfEveryModelCounts) {
    TreeParams tree;
    tree.max_depth = 4;
    expect_every_field_counts(tree);
    ForestParams forest;
    forest.n_estimators = 10;
    forest.max_samples = 0.5;
    expect_every_field_counts(forest);
    BoostingParams boosting;
    boosting.learning_rate = 0.1;
    expect_every_field_counts(boosting);
}

TEST(SettingsFields, DoublesCompareBitForBit) {
    BoostingParams a, b;
    a.tree.min_impurity_decrease = 0.0;
    b.tree.min_impurity_decrease = -0.0;
    EXPECT_FALSE(same_settings(a, b));
    a.tol = b.tol = std::numeric_limits<double>::quiet_NaN();
    b.tree.min_impurity_decrease = 0.0;
    EXPECT_TRUE(same_settings(a, b));  // the same NaN is the same setting
}

}  // namespace
}  // namespace qmv
