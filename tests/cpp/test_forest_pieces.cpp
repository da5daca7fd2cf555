/*
 * Fits ranges of a forest's trees separately, joins them with assemble_forest and requires the
 * result to equal one fit of all the trees. Pieces pass through a save and load before joining in
 * the main test, as they would between workers. Another test extends a small fitted forest with
 * the missing trees. The remaining tests cover refusals: ranges that don't tile the forest,
 * differing settings or data, and trees that something else still holds. A refusal must leave the
 * target model and the pieces as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "forest/forest_pieces.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "state/model_state.h"

namespace qmv {
namespace {

using test_data::Data;
using test_data::expect_same_forest;
using test_data::expect_same_tree;
using test_data::ForestSettings;
using test_data::make_forest;
using test_data::three_label_data;

// A piece as a worker hands it back: saved, then loaded on the other side.
RandomForestModel shipped(const RandomForestModel& piece) { return load_forest_state(save_state(piece)); }

// The cuts exclude both ends, so n cuts give n + 1 pieces and an empty list gives a single piece
// holding the whole forest.
struct PieceCase {
    const char* name;
    ForestSettings settings;
    std::vector<std::uint64_t> cuts;  // piece boundaries inside [0, n_estimators)
    bool weighted;
    bool missing_values = false;  // NaN in two columns, sides learned
};

// The settings are copied from one another, so order matters: half_rows starts from reg and
// inherits its regression task and 0.6 column share, while no_bootstrap starts from the
// classification settings.
std::vector<PieceCase> piece_cases() {
    ForestSettings cls;  // classification, bootstrap, oob_score, sqrt columns
    cls.n_estimators = 7;
    ForestSettings reg = cls;
    reg.classification = false;
    reg.max_features = MaxFeaturesSpec::from_float(0.6);
    ForestSettings no_bootstrap = cls;
    no_bootstrap.bootstrap = false;
    // Without bootstrap each tree sees every row, so there are no out-of-bag rows to score.
    no_bootstrap.oob_score = false;
    ForestSettings half_rows = reg;
    half_rows.max_samples = 0.5;
    half_rows.n_jobs = 3;
    return {
        {"classification, one tree per piece", cls, {1, 2, 3, 4, 5, 6}, false},
        {"classification, uneven pieces, weights", cls, {3, 4}, true},
        {"regression", reg, {2, 5}, false},
        {"without bootstrap", no_bootstrap, {4}, false},
        {"half the rows per tree, threads", half_rows, {1, 6}, true},
        {"a single piece", reg, {}, false},
        {"classification, missing values learned", cls, {2, 5}, true, true},
        {"regression, missing values learned", reg, {3}, false, true},
    };
}

TEST(ForestPieces, AssembledForestEqualsTheOnePieceFit) {
    for (const PieceCase& c : piece_cases()) {
        SCOPED_TRACE(c.name);
        Data data = three_label_data(150, 6, c.settings.classification);
        const Missing missing = c.missing_values ? Missing::learned : Missing::right;
        if (c.missing_values)
            for (std::uint64_t r = 0; r < data.rows; r += 4) {
                data.x[r * data.cols + 0] = std::numeric_limits<double>::quiet_NaN();
                // Column 0 is NaN in every fourth row and column 2 in every twelfth (0, 12, 24,
                // ...), so some rows miss one value and others both.
                if (r % 3 == 0) data.x[r * data.cols + 2] = std::numeric_limits<double>::quiet_NaN();
            }
        std::vector<double> weights(data.rows);
        // Weights cycle through 0.5, 1.5, 2.5 and 3.5, so they are unequal but always positive.
        for (std::size_t r = 0; r < weights.size(); ++r) weights[r] = 0.5 + static_cast<double>(r % 4);
        const VectorView wv{weights.data(), weights.size()};
        const VectorView* w = c.weighted ? &wv : nullptr;

        RandomForestModel whole = make_forest(c.settings);
        whole.params.tree.missing = missing;
        whole.fit(data.X(), data.Y(), w);

        // Adding both ends turns cuts into half-open ranges: cuts {2, 5} of 7 trees give bounds 0,
        // 2, 5, 7 and the pieces [0, 2), [2, 5) and [5, 7).
        std::vector<std::uint64_t> bounds{0};
        bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
        bounds.push_back(static_cast<std::uint64_t>(c.settings.n_estimators));
        std::vector<RandomForestModel> pieces;
        std::vector<std::uint64_t> firsts;
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
            ForestSettings own = c.settings;
            own.n_jobs = static_cast<std::int32_t>(k % 2 + 1);  // threads per piece do not matter
            ForestParams params = make_forest(own).params;
            params.tree.missing = missing;
            const RandomForestModel piece =
                fit_forest_piece(params, true, data.X(), data.Y(), w, bounds[k], bounds[k + 1]);
            EXPECT_EQ(piece.trees().size(), bounds[k + 1] - bounds[k]);
            pieces.push_back(shipped(piece));
            firsts.push_back(bounds[k]);
        }
        // Handed over in reverse: the order of the list does not matter.
        std::vector<ForestPiece> list;
        // The pointers are taken only once pieces has stopped growing, since a push_back could
        // move the models. The test in the loop decrements k, so the unsigned index runs from size
        // - 1 down to 0 without wrapping.
        for (std::size_t k = pieces.size(); k-- > 0;) list.emplace_back(firsts[k], &pieces[k]);
        RandomForestModel assembled = make_forest(c.settings);
        assembled.params.tree.missing = missing;  // a setting the pieces must share
        assemble_forest(assembled, list, data.X(), data.Y());
        expect_same_forest(whole, assembled, data);
        // Comparing the saved bytes also covers whatever state is saved beyond what the tree
        // comparison looks at.
        EXPECT_EQ(save_state(whole), save_state(assembled));
        // Assembly takes the trees out of the pieces instead of copying them, so a piece can't be
        // used for a second assembly.
        for (const RandomForestModel& p : pieces) EXPECT_TRUE(p.trees().empty());
    }
}

// This works only if a tree depends on its index and not on the forest's size: trees 0 to 3 of a
// four-tree forest must be the first four of the nine-tree one.
TEST(ForestPieces, GrowingOntoAFittedForestEqualsTheLargerFit) {
    ForestSettings s;
    s.n_estimators = 4;
    const Data data = three_label_data(120, 5, true);
    RandomForestModel small = make_forest(s);
    small.fit(data.X(), data.Y(), nullptr);
    s.n_estimators = 9;
    RandomForestModel larger = make_forest(s);
    larger.fit(data.X(), data.Y(), nullptr);

    RandomForestModel grown = make_forest(s);
    // The parameters are those of the nine-tree forest, as the range [4, 9) has to lie within
    // n_estimators.
    RandomForestModel more = fit_forest_piece(grown.params, true, data.X(), data.Y(), nullptr, 4, 9);
    assemble_forest(grown, {{0, &small}, {4, &more}}, data.X(), data.Y());
    expect_same_forest(larger, grown, data);
    EXPECT_EQ(save_state(larger), save_state(grown));
}

TEST(ForestPieces, RefusesPiecesThatDoNotMakeTheForest) {
    ForestSettings s;
    s.n_estimators = 6;
    const Data data = three_label_data(100, 5, true);
    const Data other_columns = three_label_data(100, 4, true);
    Data two_classes = data;
    // Label 2 becomes 1, leaving two classes while the rows and columns stay the same, so only the
    // classes can cause the refusal.
    for (double& v : two_classes.y) v = std::min(v, 1.0);
    const ForestParams params = make_forest(s).params;
    // Each variant changes a single field of the shared parameters, so a case fails for exactly
    // one reason.
    ForestParams deeper = params;
    deeper.tree.max_depth += 1;
    ForestParams reseeded = params;
    reseeded.random_state += 1;
    ForestParams learning_missing = params;
    learning_missing.tree.missing = Missing::learned;

    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // [first, last) of each piece
        ForestParams piece_params;
        const Data* piece_data;
    };
    // In the six-tree forest, "overlap" has tree 3 twice, "gap" lacks tree 2 and "too few trees"
    // lacks tree 5. The other rows cover the full range and differ only in parameters or data.
    const std::vector<Case> cases = {
        {"overlap", {{0, 4}, {3, 6}}, params, &data},
        {"gap", {{0, 2}, {3, 6}}, params, &data},
        {"too few trees", {{0, 5}}, params, &data},
        {"other depth", {{0, 6}}, deeper, &data},
        {"other seed", {{0, 6}}, reseeded, &data},
        {"other missing-value rule", {{0, 6}}, learning_missing, &data},
        {"other columns", {{0, 6}}, params, &other_columns},
        {"other classes", {{0, 6}}, params, &two_classes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForestParams p = c.piece_params;
        p.n_estimators = 6;
        std::vector<RandomForestModel> pieces;
        for (const auto& [first, last] : c.ranges)
            pieces.push_back(fit_forest_piece(p, true, c.piece_data->X(), c.piece_data->Y(), nullptr, first, last));
        std::vector<ForestPiece> list;
        for (std::size_t k = 0; k < pieces.size(); ++k) list.emplace_back(c.ranges[k].first, &pieces[k]);

        // The target is already fitted, so a refusal that came after part of the model had been
        // overwritten would show in the saved bytes.
        RandomForestModel fitted = make_forest(s);
        fitted.fit(data.X(), data.Y(), nullptr);
        const StateBytes before = save_state(fitted);
        EXPECT_THROW(assemble_forest(fitted, list, data.X(), data.Y()), std::invalid_argument);
        // Nothing changed: the model keeps its trees, the pieces theirs.
        EXPECT_EQ(save_state(fitted), before);
        // The tree counts show that no piece was emptied before the refusal, so the caller can
        // still use them all.
        for (std::size_t k = 0; k < pieces.size(); ++k)
            EXPECT_EQ(pieces[k].trees().size(), c.ranges[k].second - c.ranges[k].first);
    }
}

TEST(ForestPieces, RefusesARangeOutsideTheForestAndSharedTrees) {
    ForestSettings s;
    s.n_estimators = 3;
    const Data data = three_label_data(60, 4, false);
    const ForestParams params = make_forest(s).params;
    // The forest has trees 0 to 2: [2, 4) runs past the end, and [2, 1) ends before it starts.
    EXPECT_THROW(fit_forest_piece(params, true, data.X(), data.Y(), nullptr, 2, 4), std::invalid_argument);
    EXPECT_THROW(fit_forest_piece(params, true, data.X(), data.Y(), nullptr, 2, 1), std::invalid_argument);
    // Here the range [0, 1) is valid, so the throw comes from the data having no rows.
    const Data empty = three_label_data(0, 4, false);
    EXPECT_THROW(fit_forest_piece(params, true, empty.X(), empty.Y(), nullptr, 0, 1), std::invalid_argument);

    RandomForestModel piece = fit_forest_piece(params, true, data.X(), data.Y(), nullptr, 0, 3);
    // Holding this handle keeps a second owner on the piece's trees. Assembly would have to move
    // them away from under that reader, so it must refuse, leaving the reader's three trees in
    // place and the model empty.
    const auto reader = piece.tree_generation;  // a reader of the piece's trees
    RandomForestModel model = make_forest(s);
    EXPECT_THROW(assemble_forest(model, {{0, &piece}}, data.X(), data.Y()), std::invalid_argument);
    EXPECT_EQ(reader->size(), 3u);
    EXPECT_TRUE(model.trees().empty());
}

}  // namespace
}  // namespace qmv
