// Hostile blobs: truncations at every length, random byte flips, length and
// count fields set to huge values, and random payloads behind a valid
// header. Every load must either throw std::invalid_argument or give a
// model that predicts, walks and saves again without reading out of bounds;
// run under AddressSanitizer and UndefinedBehaviorSanitizer to catch the
// latter. The checksum would refuse almost every mutation on its own, so
// most mutations are resealed to reach the payload checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_fixtures.h"
#include "tree/covers.h"

namespace qmv::test_data {
namespace {

// Counts what happened to the mutations of one blob.
struct Outcome {
    std::size_t refused = 0;
    std::size_t loaded = 0;
};

// Reads every node and row number of a tree that loaded: a node has both
// children or none, the leaves' rows are the root's rows once each (the
// row numbers of the leaves add up to those of the root), and covers are
// known everywhere or nowhere, a split node's the sum of its children's.
void walk(const QMVModel& m) {
    std::vector<const Node*> stack;
    if (m.root) stack.push_back(m.root.get());
    std::uint64_t root_sum = 0, leaf_sum = 0;
    std::size_t leaf_rows = 0;
    if (m.root)
        for (std::uint32_t r : m.root->indices) root_sum += r;
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        ASSERT_EQ(n->left == nullptr, n->right == nullptr);
        EXPECT_EQ(has_cover(*n), has_cover(*m.root));
        if (n->left) {
            if (has_cover(*n)) {
                EXPECT_EQ(n->row_count, n->left->row_count + n->right->row_count);
            }
            stack.push_back(n->left.get());
            stack.push_back(n->right.get());
            continue;
        }
        for (std::uint32_t r : n->indices) leaf_sum += r;
        leaf_rows += n->indices.size();
    }
    if (m.root && !m.root->indices.empty()) {
        EXPECT_EQ(leaf_rows, m.root->indices.size());
        EXPECT_EQ(leaf_sum, root_sum);
    }
}

// No fit trains on 2^32 columns or more, so no loaded model may claim them.
void check_columns(std::uint64_t n_features) {
    EXPECT_LE(n_features, std::numeric_limits<std::uint32_t>::max()) << "a column count no fit makes loaded";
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
    check_columns(m.n_features);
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
    check_columns(m.n_features);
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
    check_columns(m.n_features);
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
    const Data d = banded_data(40, 3, 3);
    fuzz(save_state(fitted_tree(true, "gini", 3, d)), [](const StateBytes& b) { return load_tree_state(b); }, 1);
}

TEST(StateFuzz, RegressionTree) {
    const Data d = banded_data(30, 2, 0);
    fuzz(save_state(fitted_tree(false, "mae", 2, d)), [](const StateBytes& b) { return load_tree_state(b); }, 2);
}

TEST(StateFuzz, Forest) {
    const Data d = banded_data(30, 4, 2);
    fuzz(save_state(fitted_forest(true, true, d, 3, 2)), [](const StateBytes& b) { return load_forest_state(b); }, 3);
}

TEST(StateFuzz, Boosting) {
    const Data d = banded_data(30, 3, 3);
    BoostingSettings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.n_estimators = 2;
    s.max_features = MaxFeaturesSpec::from_int(2);
    fuzz(save_state(fitted_boosting(s, d)), [](const StateBytes& b) { return load_boosting_state(b); }, 4);
}

// Trees without row lists: the shape bits, the per-kind number columns and
// the class counts of the leaves are all that is left to damage.
TEST(StateFuzz, RowlessTreeAndForest) {
    const Data d = banded_data(40, 3, 3);
    QMVModel tree("classification", "entropy", 3, 2, 1, 0.0);
    tree.keep_training_rows = false;
    tree.fit(d.X(), d.Y(), nullptr);
    fuzz(save_state(tree), [](const StateBytes& b) { return load_tree_state(b); }, 8);

    ForestParams p;
    p.tree = TreeParams{Task::regression, Criterion::mse, 3, 2, 1, 0.0};
    p.n_estimators = 3;
    p.max_features = MaxFeaturesSpec::from_int(2);
    p.random_state = 4;
    RandomForestModel f(p);
    f.keep_training_rows = false;
    const Data r = banded_data(40, 4, 0);
    f.fit(r.X(), r.Y(), nullptr);
    fuzz(save_state(f), [](const StateBytes& b) { return load_forest_state(b); }, 9);
}

// Values other than +0.0 where a fit leaves +0.0 are stored in columns of
// their own, behind a flag.
TEST(StateFuzz, TreeWithOddValues) {
    const Data d = banded_data(30, 2, 0);
    QMVModel tree = fitted_tree(false, "mse", 2, d);
    tree.root->value = 1.5;
    fuzz(save_state(tree), [](const StateBytes& b) { return load_tree_state(b); }, 10);
}

// Binned models whose trees do not know their covers save as version 4,
// whose tree settings end in max_bins (6 for regression trees, which add
// their split nodes' means).
TEST(StateFuzz, Version4Blobs) {
    const Data d = banded_data(40, 3, 3);
    const StateBytes tree = save_state(without_covers(fitted_tree(true, "gini", 3, d, 32)));
    ASSERT_EQ(tree[8], 4u);
    fuzz(tree, [](const StateBytes& b) { return load_tree_state(b); }, 14);

    const Data r = banded_data(30, 4, 0);
    const StateBytes forest = save_state(without_covers(fitted_forest(false, true, r, 3, 2, 32)));
    ASSERT_EQ(forest[8], 6u);
    fuzz(forest, [](const StateBytes& b) { return load_forest_state(b); }, 15);

    BoostingSettings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.n_estimators = 2;
    s.max_features = MaxFeaturesSpec::from_int(2);
    s.max_bins = 32;
    const StateBytes boosting = save_state(without_covers(fitted_boosting(s, banded_data(30, 3, 3))));
    ASSERT_EQ(boosting[8], 4u);
    fuzz(boosting, [](const StateBytes& b) { return load_boosting_state(b); }, 16);
}

// Version 7 covers in both of their forms: weights of their own (a
// weighted fit) and row counts of 64 bits (set by hand: no fit here draws
// 2^32 rows into one leaf).
TEST(StateFuzz, CoversOfVersion7) {
    const Data d = banded_data(40, 3, 0);
    std::vector<double> w(d.rows);
    for (std::size_t r = 0; r < d.rows; ++r) w[r] = 0.5 + static_cast<double>(r % 4);
    const VectorView weights{w.data(), d.rows};
    QMVModel tree("regression", "mse", 3, 2, 1, 0.0);
    tree.keep_training_rows = false;
    tree.fit(d.X(), d.Y(), &weights);
    fuzz(save_state(tree), [](const StateBytes& b) { return load_tree_state(b); }, 17);

    Node* leaf = tree.root.get();
    while (leaf->left) leaf = leaf->left.get();
    leaf->row_count += std::int64_t{1} << 33;
    sum_split_covers(*tree.root);
    const StateBytes wide = save_state(tree);
    ASSERT_EQ(wide[8], 7u);
    EXPECT_EQ(load_tree_state(wide).root->row_count, tree.root->row_count);
    fuzz(wide, [](const StateBytes& b) { return load_tree_state(b); }, 18);
}

// The version 1 reader meets the same mutations.
TEST(StateFuzz, Version1Blobs) {
    fuzz(read_v1_blob("tree.bin"), [](const StateBytes& b) { return load_tree_state(b); }, 11);
    fuzz(read_v1_blob("forest.bin"), [](const StateBytes& b) { return load_forest_state(b); }, 12);
    fuzz(read_v1_blob("boosting_regression.bin"), [](const StateBytes& b) { return load_boosting_state(b); }, 13);
}

TEST(StateFuzz, UnfittedModels) {
    fuzz(save_state(QMVModel("regression", "mse", 3, 2, 1, 0.0)), [](const StateBytes& b) { return load_tree_state(b); }, 5);
    ForestSettings unfitted;
    unfitted.max_depth = 3;
    unfitted.n_estimators = 4;
    unfitted.oob_score = false;
    fuzz(save_state(make_forest(unfitted)), [](const StateBytes& b) { return load_forest_state(b); }, 6);
    fuzz(save_state(make_boosting(BoostingSettings{})), [](const StateBytes& b) { return load_boosting_state(b); }, 7);
}

// The offset of the first 8 bytes of the payload that hold `value`.
std::size_t first_u64_at(const StateBytes& blob, std::uint64_t value) {
    for (std::size_t at = kStateHeaderSize; at + 8 <= blob.size(); ++at)
        if (std::memcmp(blob.data() + at, &value, 8) == 0) return at;
    ADD_FAILURE() << "no field holds " << value;
    return 0;
}

// Column counts past 32 bits in the model's own n_features field, which
// every kind stores before anything else that could hold the same number:
// each loader refuses them with its own message rather than load a model
// that refuses every prediction.
TEST(StateFuzz, ColumnCountsPast32BitsAreRefused) {
    const Data d = banded_data(30, 5, 3);
    BoostingSettings boosting;
    boosting.n_estimators = 2;
    struct Case {
        const char* name;
        StateBytes blob;
        std::function<std::uint64_t(const StateBytes&)> columns;  // loads the blob
        const char* message;
    };
    const auto tree = [](const StateBytes& b) { return load_tree_state(b).n_features; };
    const auto forest = [](const StateBytes& b) { return load_forest_state(b).n_features; };
    const auto boosted = [](const StateBytes& b) { return load_boosting_state(b).n_features; };
    const char* tree_message = "the tree's training matrix exceeds 32-bit columns";
    const char* forest_message = "the forest's training matrix exceeds 32-bit rows or columns";
    const char* boosting_message = "the model's training matrix exceeds 32-bit columns";
    const Case cases[] = {
        {"tree", save_state(fitted_tree(true, "gini", 3, d)), tree, tree_message},
        {"tree v1", read_v1_blob("tree.bin"), tree, tree_message},
        {"forest", save_state(fitted_forest(true, true, d, 3, 2)), forest, forest_message},
        {"forest v1", read_v1_blob("forest.bin"), forest, forest_message},
        {"boosting", save_state(fitted_boosting(boosting, d)), boosted, boosting_message},
        {"boosting v1", read_v1_blob("boosting_regression.bin"), boosted, boosting_message},
    };
    for (const Case& c : cases) {
        const std::uint64_t columns = c.columns(c.blob);
        const std::size_t at = first_u64_at(c.blob, columns);
        for (const std::uint64_t huge : {(1ULL << 63) + columns, 1ULL << 32}) {
            StateBytes blob = c.blob;
            put_at(blob, at, &huge, 8);
            reseal_state(blob);
            try {
                c.columns(blob);
                ADD_FAILURE() << c.name << " loaded with " << huge << " columns";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            }
        }
    }
}

// Payloads written by hand behind a header of the given version.
struct Payload {
    StateBytes bytes;
    template <class T> void put(const T& v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof v);
    }
    StateBytes blob(std::uint32_t version) const {
        StateBytes blob = save_state(QMVModel("regression", "mse", 1, 2, 1, 0.0));
        blob.resize(kStateHeaderSize);
        std::memcpy(blob.data() + 8, &version, 4);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
        reseal_state(blob);
        return blob;
    }
};

void put_chain_settings(Payload& p, std::int32_t max_depth) {
    p.put(std::int32_t{1});  // regression
    p.put(std::int32_t{2});  // mse
    p.put(max_depth);
    p.put(std::int32_t{2});
    p.put(std::int32_t{1});
    p.put(0.0);
}

// A chain of 200000 levels (every left child a leaf) with split depths for
// only the first 4096: the nodes below have no feature, so both versions
// refuse the tree while its structure is read, before any node is built.
TEST(StateFuzz, DeepChainWithoutItsDepthsIsRefusedBeforeBuilding) {
    const std::uint64_t levels = 200000, depth = 4096;
    const std::uint64_t nodes = 2 * levels + 1;
    auto internal = [&](std::uint64_t i) { return i % 2 == 0 && i + 1 < nodes; };

    Payload v1;
    put_chain_settings(v1, 1 << 30);
    v1.put(std::uint64_t{1});  // n_features
    v1.put(std::uint64_t{0});  // classes
    v1.put(depth);             // depth maps: 0 .. depth-1, feature 0
    for (std::uint64_t i = 0; i < depth; ++i) v1.put(static_cast<std::int32_t>(i));
    for (std::uint64_t i = 0; i < depth; ++i) v1.put(std::int32_t{0});
    for (std::uint64_t i = 0; i < depth; ++i) v1.put(1.0);
    v1.put(nodes);
    for (std::uint64_t i = 0; i < nodes; ++i) v1.put(static_cast<std::uint8_t>(internal(i) ? 3 : 4));
    for (std::uint64_t i = 0; i < nodes; ++i) v1.put(static_cast<std::int32_t>(internal(i) ? 0 : -1));
    for (std::uint64_t i = 0; i < 2 * nodes; ++i) v1.put(0.0);
    for (std::uint64_t i = 0; i < 2 * nodes; ++i) v1.put(std::uint32_t{0});
    EXPECT_THROW(load_tree_state(v1.blob(1)), std::invalid_argument);

    Payload v2;
    put_chain_settings(v2, 1 << 30);
    v2.put(std::uint8_t{0});   // tree flags
    v2.put(std::uint64_t{1});  // n_features
    v2.put(std::uint64_t{0});  // classes
    v2.put(depth);
    for (std::uint64_t i = 0; i < depth; ++i) v2.put(std::int32_t{0});
    for (std::uint64_t i = 0; i < depth; ++i) v2.put(1.0);
    v2.put(nodes);
    for (std::uint64_t at = 0; at < nodes; at += 8) {
        std::uint8_t byte = 0;
        for (std::uint64_t k = 0; k < 8 && at + k < nodes; ++k)
            if (internal(at + k)) byte = static_cast<std::uint8_t>(byte | (1u << k));
        v2.put(byte);
    }
    for (std::uint64_t i = 0; i < nodes; ++i) v2.put(0.0);
    try {
        load_tree_state(v2.blob(2));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("no split feature"), std::string::npos) << e.what();
    }
}

// More split depths than max_depth allows are refused by the depth count
// alone, in both versions.
TEST(StateFuzz, MoreDepthsThanMaxDepthAreRefused) {
    const std::int32_t max_depth = 4096;
    for (std::uint32_t version : {1u, 2u}) {
        Payload p;
        put_chain_settings(p, max_depth);
        if (version == 2) p.put(std::uint8_t{0});
        p.put(std::uint64_t{1});
        p.put(std::uint64_t{0});
        p.put(static_cast<std::uint64_t>(max_depth) + 1);
        if (version == 1)
            for (std::int32_t i = 0; i <= max_depth; ++i) p.put(i);
        for (std::int32_t i = 0; i <= max_depth; ++i) p.put(std::int32_t{0});
        for (std::int32_t i = 0; i <= max_depth; ++i) p.put(1.0);
        p.put(std::uint64_t{0});
        try {
            load_tree_state(p.blob(version));
            ADD_FAILURE() << "version " << version;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("more split depths"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace qmv::test_data
