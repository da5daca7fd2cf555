// Hostile blobs: truncations at every length, random byte flips, length and
// count fields set to huge values, and random payloads behind a valid
// header. Every load must either throw std::invalid_argument or give a
// model that predicts, walks and saves again without reading out of bounds;
// run under AddressSanitizer and UndefinedBehaviorSanitizer to catch the
// latter. The checksum would refuse almost every mutation on its own, so
// most mutations are resealed to reach the payload checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "forest_fixtures.h"
#include "state_fixtures.h"

namespace qmv::state_test {
namespace {

// Counts what happened to the mutations of one blob.
struct Outcome {
    std::size_t refused = 0;
    std::size_t loaded = 0;
};

void walk(const QMVModel& m) {
    std::vector<const Node*> stack;
    if (m.root) stack.push_back(m.root.get());
    std::uint64_t rows = 0;
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        for (std::uint32_t r : n->indices) rows += r;
        if (n->left) stack.push_back(n->left.get());
        if (n->right) stack.push_back(n->right.get());
    }
    EXPECT_GE(rows, 0u);
}

// A matrix with the model's column count, when that is small enough to make.
bool probe_matrix(std::uint64_t cols, std::vector<double>& storage, MatrixView& X) {
    if (cols > 4096) return false;
    const std::uint64_t rows = 16;
    storage.assign(rows * std::max<std::uint64_t>(cols, 1), 0.0);
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<double>(i % 7) / 7.0;
    X = MatrixView{storage.data(), rows, cols, true};
    return true;
}

// Uses a loaded model the way callers do. Its own refusals (an unfitted
// model, for instance) are fine; anything else fails the test.
template <class Predict> void exercise(Predict&& predict) {
    try {
        predict();
    } catch (const std::invalid_argument&) {
    }
}

void use(const QMVModel& m) {
    walk(m);
    std::vector<double> s;
    MatrixView X;
    if (probe_matrix(m.n_features, s, X))
        exercise([&] {
            m.predict(X);
            m.predict_proba(X);
        });
    EXPECT_NO_THROW(load_tree_state(save_state(m)));
}

void use(const RandomForestModel& m) {
    for (const QMVModel& t : m.trees()) walk(t);
    std::vector<double> s;
    MatrixView X;
    if (probe_matrix(m.n_features, s, X))
        exercise([&] {
            m.predict_proba(X);
            m.predict(X);
        });
    EXPECT_NO_THROW(load_forest_state(save_state(m)));
}

void use(const GradientBoostingModel& m) {
    for (const QMVModel& t : m.trees) walk(t);
    std::vector<double> s;
    MatrixView X;
    if (probe_matrix(m.n_features, s, X))
        exercise([&] {
            m.predict(X);
            if (m.params.tree.task == Task::classification) m.predict_proba(X);
        });
    EXPECT_NO_THROW(load_boosting_state(save_state(m)));
}

template <class Load> void try_load(const StateBytes& blob, Load&& load, Outcome& out) {
    bool ok = false;
    try {
        auto model = load(blob);
        ok = true;
        use(model);
    } catch (const std::invalid_argument&) {
        if (ok) throw;
        ++out.refused;
        return;
    }
    ++out.loaded;
}

void put_at(StateBytes& blob, std::size_t offset, const void* value, std::size_t bytes) {
    std::memcpy(blob.data() + offset, value, bytes);
}

template <class Load> void fuzz(const StateBytes& good, Load&& load, std::uint64_t seed) {
    ASSERT_GT(good.size(), kStateHeaderSize);
    {
        Outcome o;
        try_load(good, load, o);
        ASSERT_EQ(o.loaded, 1u) << "the unmutated blob must load";
    }

    // Truncation at every length, as stored and with the header resealed so
    // that the payload decoder meets the short payload.
    for (std::size_t n = 0; n < good.size(); ++n) {
        StateBytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        Outcome o;
        try_load(cut, load, o);
        EXPECT_EQ(o.refused, 1u) << "truncated to " << n << " bytes";
        if (n >= kStateHeaderSize) {
            reseal_state(cut);
            Outcome r;
            try_load(cut, load, r);
            EXPECT_EQ(r.refused, 1u) << "truncated and resealed to " << n << " bytes";
        }
    }

    // Huge and boundary values in every 8- and 4-byte window of the payload:
    // every count and length field is hit at each of its offsets.
    const std::uint64_t wide[] = {~0ULL, 1ULL << 63, 1ULL << 32, 0xFFFFFFFFULL,
                                  static_cast<std::uint64_t>(good.size())};
    const std::uint32_t narrow[] = {~0U, 1U << 31, 0x7FFFFFFFU};
    Outcome fields;
    for (std::size_t at = kStateHeaderSize; at + 8 <= good.size(); ++at)
        for (std::uint64_t v : wide) {
            StateBytes blob = good;
            put_at(blob, at, &v, 8);
            reseal_state(blob);
            try_load(blob, load, fields);
        }
    for (std::size_t at = kStateHeaderSize; at + 4 <= good.size(); ++at)
        for (std::uint32_t v : narrow) {
            StateBytes blob = good;
            put_at(blob, at, &v, 4);
            reseal_state(blob);
            try_load(blob, load, fields);
        }
    EXPECT_GT(fields.refused, 0u);

    // Random flips of 1 to 8 bytes: the checksum refuses them as stored;
    // resealed, the payload checks refuse them or they are harmless.
    std::mt19937_64 gen(seed);
    Outcome raw, sealed;
    for (int round = 0; round < 3000; ++round) {
        StateBytes blob = good;
        const int flips = 1 + static_cast<int>(gen() % 8);
        for (int k = 0; k < flips; ++k) {
            const std::size_t at = kStateHeaderSize + gen() % (good.size() - kStateHeaderSize);
            blob[at] = static_cast<std::uint8_t>(blob[at] ^ (1u + gen() % 255));
        }
        try_load(blob, load, raw);
        reseal_state(blob);
        try_load(blob, load, sealed);
    }
    EXPECT_EQ(raw.loaded, 0u) << "a flipped byte got past the checksum";
    EXPECT_GT(sealed.refused, 0u);

    // Random payloads behind a valid header of the right kind.
    Outcome noise;
    for (int round = 0; round < 500; ++round) {
        StateBytes blob(good.begin(), good.begin() + kStateHeaderSize);
        const std::size_t n = gen() % 512;
        for (std::size_t i = 0; i < n; ++i) blob.push_back(static_cast<std::uint8_t>(gen()));
        reseal_state(blob);
        try_load(blob, load, noise);
    }
    EXPECT_EQ(noise.refused, 500u);
}

TEST(StateFuzz, Tree) {
    const Data d = make_data(40, 3, 3);
    fuzz(save_state(fitted_tree(true, "gini", 3, d)), [](const StateBytes& b) { return load_tree_state(b); }, 1);
}

TEST(StateFuzz, RegressionTree) {
    const Data d = make_data(30, 2, 0);
    fuzz(save_state(fitted_tree(false, "mae", 2, d)), [](const StateBytes& b) { return load_tree_state(b); }, 2);
}

TEST(StateFuzz, Forest) {
    const Data d = make_data(30, 4, 2);
    fuzz(save_state(fitted_forest(true, true, d, 3, 2)),
         [](const StateBytes& b) { return load_forest_state(b); }, 3);
}

TEST(StateFuzz, Boosting) {
    const Data d = make_data(30, 3, 3);
    BoostingSettings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.n_estimators = 2;
    s.max_features = MaxFeaturesSpec::from_int(2);
    fuzz(save_state(fitted_boosting(s, d)), [](const StateBytes& b) { return load_boosting_state(b); }, 4);
}

TEST(StateFuzz, UnfittedModels) {
    fuzz(save_state(QMVModel("regression", "mse", 3, 2, 1, 0.0)),
         [](const StateBytes& b) { return load_tree_state(b); }, 5);
    forest_test::ForestSettings unfitted;
    unfitted.max_depth = 3;
    unfitted.n_estimators = 4;
    unfitted.oob_score = false;
    fuzz(save_state(forest_test::make_forest(unfitted)),
         [](const StateBytes& b) { return load_forest_state(b); }, 6);
    fuzz(save_state(make_boosting(BoostingSettings{})),
         [](const StateBytes& b) { return load_boosting_state(b); }, 7);
}

// A chain of 200000 levels written by hand, with as many split depths as
// the bound allows: refused while the structure is read, before any node is
// built, so neither loading nor destruction recurses on it.
TEST(StateFuzz, DeepChainIsRefusedBeforeBuilding) {
    const std::uint64_t levels = 200000;
    const std::uint64_t depth = static_cast<std::uint64_t>(kMaxStateTreeDepth);
    StateBytes payload;
    auto put = [&](const auto& v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        payload.insert(payload.end(), p, p + sizeof v);
    };
    put(std::int32_t{1});          // regression
    put(std::int32_t{2});          // mse
    put(std::int32_t{1 << 30});    // max_depth
    put(std::int32_t{2});
    put(std::int32_t{1});
    put(0.0);
    put(std::uint64_t{1});         // n_features
    put(std::uint64_t{0});         // classes
    put(depth);                    // depth maps: 0 .. depth-1, feature 0
    for (std::uint64_t i = 0; i < depth; ++i) put(static_cast<std::int32_t>(i));
    for (std::uint64_t i = 0; i < depth; ++i) put(std::int32_t{0});
    for (std::uint64_t i = 0; i < depth; ++i) put(1.0);
    const std::uint64_t nodes = 2 * levels + 1;  // every left child a leaf
    put(nodes);
    for (std::uint64_t i = 0; i < nodes; ++i) put(static_cast<std::uint8_t>(i % 2 == 0 && i + 1 < nodes ? 3 : 4));
    for (std::uint64_t i = 0; i < nodes; ++i) put(static_cast<std::int32_t>(i % 2 == 0 && i + 1 < nodes ? 0 : -1));
    for (std::uint64_t i = 0; i < 2 * nodes; ++i) put(0.0);
    for (std::uint64_t i = 0; i < 2 * nodes; ++i) put(std::uint32_t{0});
    StateBytes blob = save_state(QMVModel("regression", "mse", 1, 2, 1, 0.0));
    blob.resize(kStateHeaderSize);
    blob.insert(blob.end(), payload.begin(), payload.end());
    reseal_state(blob);
    EXPECT_THROW(load_tree_state(blob), std::invalid_argument);
    // One split depth more than the bound is refused by the depth count alone.
    blob = save_state(QMVModel("regression", "mse", 1, 2, 1, 0.0));
    blob.resize(kStateHeaderSize);
    payload.resize(44);  // settings, n_features and the empty class list
    put(depth + 1);
    for (std::uint64_t i = 0; i <= depth; ++i) put(static_cast<std::int32_t>(i));
    for (std::uint64_t i = 0; i <= depth; ++i) put(std::int32_t{0});
    for (std::uint64_t i = 0; i <= depth; ++i) put(1.0);
    put(std::uint64_t{0});
    blob.insert(blob.end(), payload.begin(), payload.end());
    reseal_state(blob);
    try {
        load_tree_state(blob);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("more split depths"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace qmv::state_test
