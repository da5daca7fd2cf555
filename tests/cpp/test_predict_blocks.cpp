// Block predictions against the models' own predict, predict_proba and
// raw_scores, bit for bit, for one thread and many, over several blocks;
// leaf ids and decision paths against a walk of the nodes; the compiled form
// of every model against the node walk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "predict/block_predict.h"
#include "test_data.h"
#include "predict/compiled.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

// The fatal assertions return from this helper alone, and the calling test goes on. The size check
// comes first because the loop reads got at the indices of want.
void expect_same(const std::vector<double>& want, const std::vector<double>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(same_bits(want[i], got[i])) << "value " << i << ": " << want[i] << " vs " << got[i];
}

// Joins rows end to end, the layout the block functions write: with K values per row, value k of
// row r lands at r * K + k.
std::vector<double> flat(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Column-major boosting scores as rows of K.
std::vector<double> by_rows(const std::vector<std::vector<double>>& columns) {
    std::vector<double> out;
    // No columns at all gives no rows. Otherwise the first column sets the row count, so the
    // others must be at least as long. For {{1, 2}, {3, 4}} the result is 1, 3, 2, 4.
    const std::size_t n = columns.empty() ? 0 : columns[0].size();
    for (std::size_t j = 0; j < n; ++j)
        for (const auto& c : columns) out.push_back(c[j]);
    return out;
}

// More rows than two blocks, NaN and infinities included.
Data prediction_rows(std::uint64_t seed, bool classes, bool binary = false) {
    std::mt19937_64 rng(seed);
    return make_data(DataSpec{5000, 5, classes, Weights::none, 12, 0.05, 1.0, 0.0, false, binary}, rng);
}

TreeParams tree_params(Task task, Criterion c, std::int32_t depth) {
    return TreeParams{task, c, depth, 2, 1, 0.0};
}

// Every block prediction is compared with the same expected values under each of these settings,
// so the number of threads must not change a single bit.
constexpr std::int32_t kThreadCounts[] = {1, 3, -1};

ForestParams forest_params(Task task, Criterion c) {
    ForestParams p;
    p.tree = tree_params(task, c, 6);
    p.n_estimators = 9;
    // With a share of the columns per tree, a split's feature number is a position in that tree's
    // own subset and not a column of X. The path test below maps it back through feature_subsets_.
    p.max_features = MaxFeaturesSpec::from_float(0.6);
    p.bootstrap = true;
    p.max_samples = 0.3;  // small samples: some trees miss a class
    p.random_state = 5;
    p.n_jobs = 2;
    return p;
}

// One boosting setup. binary goes to prediction_rows to choose the labels, so it has to suit the
// loss; the two reg values switch the regularization terms on and off.
struct BoostingCase {
    Task task;
    Loss loss;
    bool binary;
    double reg_alpha, reg_lambda;
};

// The nodes of a tree in preorder, as the ids number them.
std::vector<const Node*> preorder(const Node* root) {
    std::vector<const Node*> out, stack{root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        out.push_back(n);
        // The right child is pushed first so that the left one is popped first, which puts a whole
        // left subtree before its sibling. A root with children L and R, where L has children A
        // and B, comes out as root, L, A, B, R. The root itself must not be null, as it is read
        // without a check.
        if (n->right) stack.push_back(n->right.get());
        if (n->left) stack.push_back(n->left.get());
    }
    return out;
}

// Every output of a model through its compiled form, for several runs,
// against the node walk.
template <class Model>
void expect_compiled_equals_walk(const Model& m, const MatrixView& X, bool classification,
                                 std::size_t width, std::uint64_t trees) {
    // The reference answers come from one run on a single thread with walk_nodes set. Each later
    // run leaves that switch alone and must reproduce them exactly.
    PredictRun walk(1);
    walk.walk_nodes = true;
    std::vector<double> want(X.rows), want_proba(X.rows * width);
    std::vector<std::int64_t> want_leaves(X.rows * trees);
    predict_into(m, X, walk, want.data());
    // Probabilities are asked for only in classification, because the call throws for a regression
    // model. In regression want_proba stays unused, and width may be 0.
    if (classification) predict_proba_into(m, X, walk, want_proba.data());
    apply_into(m, X, walk, want_leaves.data());
    const DecisionPaths want_paths = decision_paths(m, X, walk);
    // The sizes aim at the block borders. With 5000 rows, blocks of 1 make every row a border,
    // blocks of 7 leave a last block of 2 rows (714 * 7 = 4998), and 100000 is larger than the
    // whole input.
    for (std::uint64_t block : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{0}, std::uint64_t{100000}}) {
        for (std::int32_t jobs : {1, 2, -1}) {
            PredictRun run(jobs);
            run.block_rows = block;
            // The buffers are made anew for each run, so values left by an earlier run cannot pass
            // for this one's output.
            std::vector<double> got(X.rows), got_proba(X.rows * width);
            std::vector<std::int64_t> leaves(X.rows * trees);
            predict_into(m, X, run, got.data());
            expect_same(want, got);
            if (classification) {
                predict_proba_into(m, X, run, got_proba.data());
                expect_same(want_proba, got_proba);
            }
            apply_into(m, X, run, leaves.data());
            ASSERT_EQ(want_leaves, leaves) << "block " << block << " jobs " << jobs;
            const DecisionPaths paths = decision_paths(m, X, run);
            // indptr is compared before indices, so a path of the wrong length shows up as such
            // and not as a shifted list of ids.
            ASSERT_EQ(want_paths.indptr, paths.indptr);
            ASSERT_EQ(want_paths.indices, paths.indices);
            ASSERT_EQ(want_paths.offsets, paths.offsets);
        }
    }
}

// The same rows stored column by column.
std::vector<double> transposed(const Data& d) {
    // Value (r, c) moves from r * cols + c to r + c * rows. Two rows of three, {1, 2, 3, 4, 5, 6},
    // become {1, 4, 2, 5, 3, 6}.
    std::vector<double> t(d.rows * d.cols);
    for (std::size_t r = 0; r < d.rows; ++r)
        for (std::size_t c = 0; c < d.cols; ++c) t[r + c * d.rows] = d.x[r * d.cols + c];
    return t;
}

// Whether some tree of the compiled form sends NaN left at a split.
bool sends_nan_left(const CompiledTrees& c) {
    // A null nan_left(t) is read as a tree with no split that sends NaN left, so one non-null
    // entry settles the answer.
    for (std::uint64_t t = 0; t < c.tree_count(); ++t)
        if (c.nan_left(t)) return true;
    return false;
}

// Builds an inner node by hand and takes ownership of both subtrees. A value at or below the
// threshold belongs to l, a larger one to r.
std::unique_ptr<Node> split(std::int32_t feature, double threshold, std::unique_ptr<Node> l,
                            std::unique_ptr<Node> r) {
    auto n = std::make_unique<Node>();
    n->has_split = true;
    n->split_feature = feature;
    n->split_threshold = threshold;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
}

// Builds an end node for split() to hang into a tree; it has no children, and value is what a row
// ending here is given.
std::unique_ptr<Node> leaf(double value) {
    auto n = std::make_unique<Node>();
    n->is_terminal = true;
    n->value = value;
    return n;
}

// ---- Block predictions against the models' own ----

TEST(BlockPredict, TreeMatchesItsOwnPrediction) {
    for (bool classification : {true, false}) {
        const Data d = prediction_rows(11, classification);
        // The criterion has to fit the task, so both are chosen by the same flag.
        QMVModel m(tree_params(classification ? Task::classification : Task::regression,
                               classification ? Criterion::entropy : Criterion::mse, 7));
        m.fit(d.X(), d.Y(), nullptr);
        for (std::int32_t jobs : kThreadCounts) {
            std::vector<double> out(d.rows);
            predict_into(m, d.X(), jobs, out.data());
            expect_same(m.predict(d.X()), out);
            if (classification) {
                // One row of n_classes() values per input row, the same order flat() gives to the
                // model's own nested result.
                std::vector<double> proba(d.rows * m.n_classes());
                predict_proba_into(m, d.X(), jobs, proba.data());
                expect_same(flat(m.predict_proba(d.X())), proba);
            }
        }
    }
}

TEST(BlockPredict, ForestMatchesItsOwnPrediction) {
    for (bool classification : {true, false}) {
        const Data d = prediction_rows(12, classification);
        // The trees are fitted on small bootstrap samples, so a tree may never have seen some
        // class. Its votes must still land in the right columns of the forest's probabilities,
        // which the comparison below checks over f.n_classes() columns.
        RandomForestModel f(forest_params(classification ? Task::classification : Task::regression,
                                          classification ? Criterion::gini : Criterion::mse));
        f.fit(d.X(), d.Y(), nullptr);
        for (std::int32_t jobs : kThreadCounts) {
            std::vector<double> out(d.rows);
            predict_into(f, d.X(), jobs, out.data());
            expect_same(f.predict(d.X()), out);
            if (classification) {
                std::vector<double> proba(d.rows * f.n_classes());
                predict_proba_into(f, d.X(), jobs, proba.data());
                expect_same(flat(f.predict_proba(d.X())), proba);
            }
        }
    }
}

TEST(BlockPredict, BoostingMatchesItsOwnPrediction) {
    // The cases cover regression and classification, binary and other labels, and each
    // regularization term at zero and above it. log_loss appears twice because its binary and its
    // multiclass form are both to be checked.
    const BoostingCase cases[] = {
        {Task::regression, Loss::squared_error, false, 0.0, 0.0},
        {Task::regression, Loss::huber, false, 0.01, 0.5},
        {Task::classification, Loss::log_loss, true, 0.0, 0.0},
        {Task::classification, Loss::exponential, true, 0.0, 1.0},
        {Task::classification, Loss::log_loss, false, 0.02, 0.0},
    };
    for (const BoostingCase& c : cases) {
        const Data d = prediction_rows(13, c.task == Task::classification, c.binary);
        BoostingParams p;
        p.tree = tree_params(c.task, Criterion::mse, 3);
        p.n_estimators = 6;
        p.learning_rate = 0.3;
        p.subsample = 0.7;
        p.max_features = MaxFeaturesSpec::from_float(0.8);
        p.loss = c.loss;
        p.reg_alpha = c.reg_alpha;
        p.reg_lambda = c.reg_lambda;
        p.random_state = 3;
        GradientBoostingModel g(p);
        g.fit(d.X(), d.Y(), nullptr);
        for (std::int32_t jobs : kThreadCounts) {
            std::vector<double> scores(d.rows * g.trees_per_stage), out(d.rows);
            raw_scores_into(g, d.X(), jobs, scores.data());
            // The model's own raw_scores returns one vector per score column, while
            // raw_scores_into writes row after row, so the expected values are reordered before
            // the comparison.
            expect_same(by_rows(g.raw_scores(d.X())), scores);
            predict_into(g, d.X(), jobs, out.data());
            expect_same(g.predict(d.X()), out);
            if (c.task == Task::classification) {
                std::vector<double> proba(d.rows * g.classes_.size());
                predict_proba_into(g, d.X(), jobs, proba.data());
                expect_same(flat(g.predict_proba(d.X())), proba);
            }
        }
    }
}

// ---- Leaf ids and decision paths ----

TEST(BlockPredict, LeafIdsAndPathsFollowTheNodes) {
    const Data d = prediction_rows(14, true);
    RandomForestModel f(forest_params(Task::classification, Criterion::gini));
    f.fit(d.X(), d.Y(), nullptr);
    const std::uint64_t T = tree_count(f);
    // Nine is n_estimators in forest_params. The sizes of the arrays below depend on it.
    ASSERT_EQ(T, 9u);
    std::vector<std::vector<const Node*>> nodes;
    // A node's position in this list is the id expected for it, so nodes[t][id] turns an answer
    // back into a node that can be compared by address.
    for (const QMVModel& t : f.trees()) nodes.push_back(preorder(t.root.get()));
    const std::vector<std::uint64_t> counts = node_counts(f);
    for (std::uint64_t t = 0; t < T; ++t) EXPECT_EQ(counts[t], nodes[t].size());

    std::vector<std::int64_t> leaves(d.rows * T), leaves_threaded(d.rows * T);
    // The leaf of row r in tree t is stored at r * T + t. The same call with another thread
    // setting must fill the array identically.
    apply_into(f, d.X(), 1, leaves.data());
    apply_into(f, d.X(), -1, leaves_threaded.data());
    EXPECT_EQ(leaves, leaves_threaded);
    const DecisionPaths paths = decision_paths(f, d.X(), 3);
    // The paths are in compressed row form: the ids of row r fill indices from indptr[r] up to,
    // but not including, indptr[r + 1], hence one entry more than there are rows. offsets likewise
    // has one entry more than there are trees.
    ASSERT_EQ(paths.indptr.size(), d.rows + 1);
    ASSERT_EQ(paths.offsets.size(), T + 1);

    for (std::uint64_t r = 0; r < d.rows; ++r) {
        const double* row = d.x.data() + r * d.cols;
        std::int64_t at = paths.indptr[r];
        for (std::uint64_t t = 0; t < T; ++t) {
            // Walk the nodes themselves and compare with both answers.
            const IndexList& cols = f.feature_subsets_[t];
            const Node* node = f.trees()[t].root.get();
            std::vector<const Node*> path{node};
            while (!node->is_leaf()) {
                // A value equal to the threshold goes left. NaN compares false and so goes right,
                // which matches these trees because they are fitted without learned sides for NaN.
                // split_feature passes through cols, since the tree counts only the columns of its
                // own subset.
                node = row[cols[node->split_feature]] <= node->split_threshold ? node->left.get()
                                                                               : node->right.get();
                path.push_back(node);
            }
            const std::int64_t leaf = leaves[r * T + t];
            // The cast turns a negative id into a huge number, so this one comparison refuses both
            // ends before nodes[t] is indexed.
            ASSERT_LT(static_cast<std::uint64_t>(leaf), nodes[t].size());
            ASSERT_EQ(nodes[t][leaf], node) << "row " << r << " tree " << t;
            for (const Node* on_path : path) {
                // Checked before the read, so a path that is too short fails here and does not run
                // into the ids of the next row.
                ASSERT_LT(at, paths.indptr[r + 1]);
                // Ids in indices are numbered across the whole forest, and taking off the tree's
                // offset gives the id within the tree: with offsets[t] = 31, entry 33 is node 2 of
                // tree t.
                const std::int64_t id = paths.indices[at++] - paths.offsets[t];
                ASSERT_EQ(nodes[t][id], on_path);
            }
        }
        // The walk must have used up the row's ids exactly; anything left over would be a node
        // that the row never visited.
        EXPECT_EQ(at, paths.indptr[r + 1]);
    }
}

// ---- Refused inputs ----

TEST(BlockPredict, RefusesWhatTheModelsRefuse) {
    const Data d = prediction_rows(15, false);
    QMVModel unfitted(tree_params(Task::regression, Criterion::mse, 3));
    std::vector<double> out(d.rows * 3);
    EXPECT_THROW(predict_into(unfitted, d.X(), 1, out.data()), std::invalid_argument);
    QMVModel m(tree_params(Task::regression, Criterion::mse, 3));
    m.fit(d.X(), d.Y(), nullptr);
    // One column fewer than the model was fitted on. With 5 columns and 5000 rows this is a view
    // of 1000 rows by 4, well inside the values x holds, so the column count is what the call has
    // to object to.
    const MatrixView narrow{d.x.data(), d.rows / d.cols, d.cols - 1, true};
    EXPECT_THROW(predict_into(m, narrow, 1, out.data()), std::invalid_argument);
    // m is a regression model and has no classes to give probabilities for. The input itself is
    // valid, as the fit above accepted it.
    EXPECT_THROW(predict_proba_into(m, d.X(), 1, out.data()), std::invalid_argument);
    std::vector<std::int64_t> ids(d.rows);
    EXPECT_THROW(apply_into(unfitted, d.X(), 1, ids.data()), std::invalid_argument);
}

// ---- The compiled form against the node walk ----

// With NaN going right everywhere, and with trees that learned per split
// where it goes (some of them left).
TEST(CompiledTrees, EqualTheNodeWalkForEveryModel) {
    for (Missing missing : {Missing::right, Missing::learned})
        for (bool classification : {true, false}) {
            SCOPED_TRACE(missing == Missing::learned ? "learned" : "right");
            const bool learned = missing == Missing::learned;
            const Data d = prediction_rows(31, classification);
            const std::vector<double> by_column = transposed(d);
            // The view only points into by_column, so that vector has to live as long as the view
            // is used.
            const MatrixView column_major{by_column.data(), d.rows, d.cols, false};
            const Task task = classification ? Task::classification : Task::regression;

            TreeParams tp = tree_params(task, classification ? Criterion::gini : Criterion::mse, 9);
            tp.missing = missing;
            QMVModel tree(tp);
            tree.fit(d.X(), d.Y(), nullptr);
            // Compiling reads the fitted nodes, so it has to come after the fit; a new fit would
            // need a new form.
            tree.compiled = compile(tree);
            // This works in both directions. Learned sides must send NaN left at some split, or
            // the run would not exercise that case, and without them no split may do so.
            EXPECT_EQ(sends_nan_left(*tree.compiled), learned);
            for (const MatrixView& X : {d.X(), column_major})
                expect_compiled_equals_walk(tree, X, classification, tree.n_classes(), 1);

            ForestParams fp = forest_params(task, classification ? Criterion::entropy : Criterion::mse);
            fp.tree.missing = missing;
            RandomForestModel f(fp);
            f.fit(d.X(), d.Y(), nullptr);
            f.compiled = compile(f);
            EXPECT_EQ(sends_nan_left(*f.compiled), learned);
            for (const MatrixView& X : {d.X(), column_major})
                expect_compiled_equals_walk(f, X, classification, f.n_classes(), tree_count(f));

            BoostingParams p;
            p.tree = tree_params(task, Criterion::mse, 4);
            p.tree.missing = missing;
            p.n_estimators = 5;
            p.learning_rate = 0.2;
            p.reg_alpha = 0.01;
            p.reg_lambda = 0.3;
            p.max_features = MaxFeaturesSpec::from_float(0.7);
            p.loss = classification ? Loss::log_loss : Loss::absolute_error;
            p.random_state = 8;
            GradientBoostingModel g(p);
            g.fit(d.X(), d.Y(), nullptr);
            g.compiled = compile(g);
            EXPECT_EQ(sends_nan_left(*g.compiled), learned);
            // Shallow level-wise trees take their complete form, with the
            // sides of NaN where a split sends it left.
            for (std::uint64_t t = 0; t < g.compiled->tree_count(); ++t) {
                EXPECT_NE(g.compiled->complete(t).thresholds, nullptr);
                // The complete form carries sides for NaN exactly when the tree has them, so
                // neither a missing table nor a needless one passes.
                EXPECT_EQ(g.compiled->complete(t).nan_left != nullptr, g.compiled->nan_left(t) != nullptr);
            }
            // The full comparison uses the row-major input; the column-major one is covered for
            // boosting by the raw scores that follow.
            expect_compiled_equals_walk(g, d.X(), classification, g.classes_.size(), tree_count(g));
            std::vector<double> want(d.rows * g.trees_per_stage), got(want.size());
            PredictRun walk(2);
            // The expected scores walk the nodes over row-major input on two threads, and the
            // others use the compiled form over column-major input on three. Equal bits therefore
            // cover layout, thread count and form at once.
            walk.walk_nodes = true;
            raw_scores_into(g, d.X(), walk, want.data());
            raw_scores_into(g, column_major, PredictRun(3), got.data());
            expect_same(want, got);
        }
}

TEST(CompiledTrees, RootOnlyAndVeryDeepTrees) {
    // A single leaf: no column is read, even of an X without columns.
    std::vector<double> x(10, 1.0), y{0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    // A maximum depth of 0 allows no split, so the root stays a leaf. The two labels still give
    // two classes, hence the width of 2 passed below.
    QMVModel leaf(tree_params(Task::classification, Criterion::gini, 0));
    leaf.fit(MatrixView{x.data(), 10, 1, true}, VectorView{y.data(), 10}, nullptr);
    leaf.compiled = compile(leaf);
    EXPECT_EQ(leaf.compiled->height(0), 0u);
    EXPECT_EQ(leaf.compiled->columns_read(), 0u);
    expect_compiled_equals_walk(leaf, MatrixView{x.data(), 10, 1, true}, true, 2, 1);

    // Alternating labels on 0..n-1 grow a chain: leaves at every depth, far
    // deeper than 64 levels.
    const std::size_t n = 300;
    // Row i has the value i and the label i % 2, so neighbouring rows always differ in class and a
    // pure leaf can never hold two neighbours.
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = static_cast<double>(i);
        ys[i] = static_cast<double>(i % 2);
    }
    QMVModel chain(tree_params(Task::classification, Criterion::gini, 1000));
    chain.fit(MatrixView{xs.data(), n, 1, true}, VectorView{ys.data(), n}, nullptr);
    chain.compiled = compile(chain);
    EXPECT_GT(chain.compiled->height(0), 64u);
    // Rows between and beyond the training values, NaN and infinities.
    std::vector<double> probe{-1.0, 0.5, 150.25, 298.5, 1e9, test_data::kNaN, test_data::kInf, -test_data::kInf};
    // Adds 0, 3, 6 up to 297, which are exact training values. With the eight values above that
    // makes 108 rows, enough to end at many different depths.
    for (std::size_t i = 0; i < n; i += 3) probe.push_back(xs[i]);
    expect_compiled_equals_walk(chain, MatrixView{probe.data(), probe.size(), 1, true}, true, 2, 1);
}

TEST(CompiledTrees, AStaleFormIsNotUsed) {
    const Data d = prediction_rows(33, false);
    QMVModel small(tree_params(Task::regression, Criterion::mse, 2));
    small.fit(d.X(), d.Y(), nullptr);
    RandomForestModel f(forest_params(Task::regression, Criterion::mse));
    // The fit comes first and the foreign form is assigned afterwards, replacing whatever form the
    // forest held. The call must then answer from the nine trees without throwing.
    f.fit(d.X(), d.Y(), nullptr);
    // A form of other trees (here: one tree for a forest of nine) is ignored.
    f.compiled = compile(small);
    std::vector<double> got(d.rows);
    predict_into(f, d.X(), 2, got.data());
    expect_same(f.predict(d.X()), got);
}

// No fit makes it, but a tree whose splits at one depth read different
// columns still predicts what its nodes say.
TEST(CompiledTrees, SplitsOfOneDepthOnDifferentColumns) {
    QMVModel m(tree_params(Task::regression, Criterion::mse, 3));
    // Depth 1 splits on column 1 on the left and on column 2 on the right. A row (-1, 0.5, 0) goes
    // left at the root, and left again because 0.5 <= 0.5, giving 1.0. A row (0.5, 0, -1) goes
    // right, then left because -1 <= -0.5, giving 3.0.
    m.root = split(0, 0.0, split(1, 0.5, leaf(1.0), leaf(2.0)),
                   split(2, -0.5, leaf(3.0), split(1, 0.0, leaf(4.0), leaf(5.0))));
    // No fit has run to set this, so it is filled in by hand before compiling; the splits above
    // read columns 0 to 2.
    m.n_features = 3;
    m.compiled = compile(m);
    // Null means that tree 0 has no single column for each depth, which is the case that needs
    // each node's own column.
    EXPECT_EQ(m.compiled->depth_columns(0), nullptr);
    const Data d = prediction_rows(41, false);
    const MatrixView X{d.x.data(), d.rows, d.cols, true};
    // A regression tree needs no probabilities, so the width is 0; the 1 is its single tree.
    expect_compiled_equals_walk(m, X, false, 0, 1);
    // A fitted tree reads one column per depth.
    QMVModel fitted(tree_params(Task::regression, Criterion::mse, 5));
    fitted.fit(X, d.Y(), nullptr);
    // Nothing here calls compile(), so the form comes from the fit itself. The pointer is asserted
    // before the next line follows it.
    ASSERT_NE(fitted.compiled, nullptr);
    EXPECT_NE(fitted.compiled->depth_columns(0), nullptr);
}

}  // namespace
}  // namespace qmv
