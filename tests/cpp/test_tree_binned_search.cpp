// The binned search against a plain one that sums every side afresh from
// the rows; the binned fit against the exact one where they must agree (at
// most max_bins distinct values a column); and binned models the same bit
// for bit for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "model_fixtures.h"
#include "parallel/thread_pool.h"
#include "search/binned/binned_search.h"
#include "search/binned/bins.h"
#include "test_data.h"
#include "threaded_paths.h"
#include "tree/criteria.h"
#include "tree/growth.h"

namespace qmv {
namespace {

using namespace test_data;

// The binned search the plain way: for every column and node, every
// boundary between the node's nonempty bins (then numbers | NaN; then, when
// NaN's side is learned, each boundary again with NaN on the left), its
// left side summed from the rows for each boundary.
class PlainBinnedSearch final : public LevelSearch {
public:
    // Holds only a reference to the bins, so the matrix must outlive the search.
    explicit PlainBinnedSearch(const BinnedMatrix& bins) : bins_(bins) {}

    // Tries the columns in the order given. A column's improvement is the sum, over the nodes it
    // can split, of each node's best boundary, and the column with the largest sum wins the depth.
    // Cost grows with rows times boundaries, which is the point: no histogram is kept or
    // subtracted, so an error in the fast search's bookkeeping cannot be repeated here. Rows in a
    // node, in y and in w are numbered as in the view X, while the bins are numbered as in the
    // matrix behind it.
    LevelSplit find(const QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* w,
                    const std::vector<Node*>& expandable, const IndexList* columns) override {
        const TreeParams& p = model.params;
        const bool classes = p.criterion != Criterion::mse;
        // Regression has no classes, so k is 0 and the per-class channels vanish.
        const std::uint32_t k = classes ? static_cast<std::uint32_t>(model.classes_.size()) : 0;
        // Regression without weights sums no weight: a side weighs its count.
        const std::uint32_t channels = classes ? k + 1 : (w ? 3 : 2);
        // Without weights the largest weight is 1, which gives the weight scale a meaning in that
        // case too.
        double max_w = w ? 0.0 : 1.0, max_t = 0.0;
        // The maxima are taken over all rows of X, not one node's, so one pair of scales serves
        // the whole tree and sums from different nodes stay comparable.
        for (std::uint64_t r = 0; r < X.n_rows; ++r) {
            if (w) max_w = std::max(max_w, std::abs((*w)[r]));
            max_t = std::max(max_t, std::abs(weight_of(w, r) * y[r]));
        }
        // Sums are 64-bit integers on these scales. Integer addition does not depend on order, so
        // summing a side afresh gives the same bits as any other way to reach that sum; with
        // doubles the tests below could not demand equal bits.
        const double ws = fixed_point_scale(max_w, X.n_rows), ts = fixed_point_scale(max_t, X.n_rows);
        // Classification sums no targets, so its target scale is a plain 1.0.
        const BinScorer scorer(p.criterion, k, ws, classes ? 1.0 : ts, w != nullptr);
        // What row r adds to a side.
        const auto add = [&](std::uint32_t r, std::vector<std::int64_t>& side) {
            // A side holds k class weights and a count for classes, weight, weighted target and
            // count for weighted regression, and target and count for unweighted regression. With
            // 3 classes that is 4 channels, the count in channel 3.
            const std::int64_t weight = to_fixed(weight_of(w, r), ws);
            if (classes) {
                // The label's position in the sorted classes_ is its channel. Every label must be
                // in classes_: one above them all would land on position k, which is the count.
                // The comparison must be the order classes_ was sorted by.
                const auto label = std::lower_bound(model.classes_.begin(), model.classes_.end(), y[r],
                                                    nan_last_less) -
                                   model.classes_.begin();
                side[static_cast<std::size_t>(label)] += weight;
            } else if (w) {
                side[0] += weight;
                side[1] += to_fixed(weight_of(w, r) * y[r], ts);
            } else {
                side[0] += to_fixed(y[r], ts);
            }
            // The count is the last channel in each layout and is not scaled, so the leaf size
            // check below can read it directly, whatever the weights.
            side[channels - 1] += 1;
        };
        LevelSplit best;
        // A null column list means every column of the view.
        const std::uint64_t n_scan = columns ? columns->size() : X.n_cols;
        for (std::uint64_t i = 0; i < n_scan; ++i) {
            const std::uint64_t f = columns ? (*columns)[i] : i;
            // The view may hold a subset of columns, but the bins cover the whole matrix. Bins and
            // thresholds are therefore looked up by source column c, while the split reports the
            // view's own number f.
            const std::uint64_t c = X.source_col(f);
            const auto bin = [&](std::uint32_t r) { return bins_.code(X.source_row(r), c); };
            LevelSplit here;
            here.feature = static_cast<std::int32_t>(f);
            here.improvement = 0.0;
            for (const Node* node : expandable) {
                // The distinct bins that the node's own rows fall in, NaN aside. Boundaries next
                // to bins empty in this node would split its rows the same way as one already
                // tried.
                std::vector<std::uint32_t> present;
                bool nan = false;
                for (std::uint32_t r : node->indices) {
                    if (bin(r) == kMissingBin)
                        nan = true;
                    else
                        present.push_back(bin(r));
                }
                std::sort(present.begin(), present.end());
                present.erase(std::unique(present.begin(), present.end()), present.end());
                // Bins up to lo go left and hi is the node's next nonempty bin. If the node fills
                // bins 2, 5 and 9 and has NaN, the first pass holds 2|5, 5|9 and 9|NaN, and with a
                // learned side the second holds 2|5 and 5|9 again with NaN on the left.
                struct Boundary {
                    std::uint32_t lo, hi;
                    bool nan_left;
                };
                std::vector<Boundary> pass_right, pass_left;
                for (std::size_t j = 0; j + 1 < present.size(); ++j) {
                    pass_right.push_back({present[j], present[j + 1], false});
                    if (nan && p.missing == Missing::learned) pass_left.push_back({present[j], present[j + 1], true});
                }
                // Numbers against NaN is a boundary even when NaN's side is not learned. A node of
                // nothing but NaN has no numbers to part from, so it gets none.
                if (nan && !present.empty()) pass_right.push_back({present.back(), kMissingBin, false});
                std::vector<std::int64_t> total(channels, 0);
                for (std::uint32_t r : node->indices) add(r, total);
                // Starting below every finite number lets a node take its best boundary even when
                // that improvement is zero or negative.
                double top = -std::numeric_limits<double>::infinity();
                // Points into the two boundary lists, which must not grow from here on, or the
                // pointer would dangle.
                const Boundary* chosen = nullptr;
                // The order of the passes decides ties: the strict comparison below keeps the
                // first of equal improvements, so the lower boundary wins, and NaN on the right
                // wins over NaN on the left.
                for (const auto* pass : {&pass_right, &pass_left})
                    for (const Boundary& b : *pass) {
                        std::vector<std::int64_t> left(channels, 0);
                        for (std::uint32_t r : node->indices) {
                            const std::uint32_t x = bin(r);
                            // Read as: a NaN row goes by nan_left, any other by its bin. The
                            // missing bin must be tested first, since its code says nothing about
                            // order among the numbers.
                            if (x == kMissingBin ? b.nan_left : x <= b.lo) add(r, left);
                        }
                        // Both sides must hold min_samples_leaf rows, counted as rows and not by
                        // weight. A repeated row of a bootstrap sample counts each time it
                        // appears.
                        if (left[channels - 1] < p.min_samples_leaf ||
                            total[channels - 1] - left[channels - 1] < p.min_samples_leaf)
                            continue;
                        const double improvement = scorer.improvement(left.data(), total.data());
                        if (improvement > top) {
                            top = improvement;
                            chosen = &b;
                        }
                    }
                // A node without an allowed boundary adds nothing to the sum and gets no
                // threshold, but the column may still split the depth's other nodes.
                if (!chosen) continue;
                here.improvement += top;
                // The threshold is asked for with both bins, because they need not be neighbours:
                // between 2 and 5, bins 3 and 4 are empty in this node but may hold values
                // elsewhere.
                here.thresholds[node] = bins_.threshold(c, chosen->lo, chosen->hi);
                // A side for NaN is recorded just where it was learned from NaN rows in this node.
                if (nan && p.missing == Missing::learned) here.missing_left[node] = chosen->nan_left;
            }
            // The first column that splits a node is taken whatever its sum, even a negative one.
            // After that a strictly larger sum is needed, so the earlier column wins a tie.
            if (!here.thresholds.empty() && (best.feature < 0 || here.improvement > best.improvement))
                best = std::move(here);
        }
        // If no column splits any node, this is the untouched default, whose negative feature
        // means no split.
        return best;
    }

private:
    const BinnedMatrix& bins_;
};

// An unfitted model ready for grow_tree. The number of features and the classes are set here
// because the tests that call grow_tree directly skip fit; a caller that grows on a sampled view
// must replace both with the view's own.
QMVModel binned_model(Criterion criterion, const Data& d, std::int32_t depth, std::int32_t msl, Missing missing,
                      std::int32_t max_bins) {
    TreeParams p;
    // Any criterion but mse becomes classification, so a test of another regression criterion has
    // to set the task itself.
    p.task = criterion == Criterion::mse ? Task::regression : Task::classification;
    p.criterion = criterion;
    p.max_depth = depth;
    p.min_samples_split = 2;
    p.min_samples_leaf = msl;
    p.min_impurity_decrease = -kInf;  // split every depth that can be split
    p.missing = missing;
    p.max_bins = max_bins;
    QMVModel m(p);
    m.n_features = d.cols;
    if (p.task == Task::classification) m.classes_ = sorted_labels(d.Y());
    return m;
}

// One data set with the settings to grow on it; depth and msl become max_depth and
// min_samples_leaf.
struct Case {
    Criterion criterion;
    DataSpec spec;
    std::int32_t max_bins, depth, msl;
    Missing missing;
};

// Bin counts run from 2, which leaves a single boundary between numbers, up to 255, with leaf
// sizes above 1 and NaN both learned and sent right.
const Case kCases[] = {
    {Criterion::gini, {3000, 4, true, Weights::none, 0, 0.0}, 255, 5, 1, Missing::right},
    {Criterion::gini, {3000, 3, true, Weights::dyadic, 12, 0.1}, 8, 6, 3, Missing::learned},
    {Criterion::entropy, {2500, 5, true, Weights::continuous, 0, 0.05}, 16, 4, 1, Missing::learned},
    {Criterion::entropy, {2000, 2, true, Weights::none, 3, 0.2}, 2, 6, 1, Missing::right},
    {Criterion::mse, {4000, 4, false, Weights::none, 0, 0.0}, 64, 6, 1, Missing::right},
    {Criterion::mse, {3000, 3, false, Weights::continuous, 0, 0.1}, 255, 5, 4, Missing::learned},
    {Criterion::mse, {3000, 6, false, Weights::dyadic, 20, 0.05}, 7, 7, 2, Missing::learned},
    // Nodes of many rows, which threads sum in parts.
    {Criterion::gini, {70000, 2, true, Weights::dyadic, 0, 0.05}, 4, 3, 1, Missing::learned},
    {Criterion::mse, {70000, 2, false, Weights::none, 0, 0.0}, 3, 2, 1, Missing::right},
};

// Walks two fitted trees side by side: the same splits, thresholds and
// leaves; the depths' improvements may differ in their last bits (the
// binned search sums in fixed point, squared error in its cancelled form).
void expect_same_splits(const Node& a, const Node& b, const std::string& where) {
    // The assertion ends just this call, so a mismatch here stops the walk below this pair while
    // the siblings are still compared. The path in where, such as LR, names the failing node.
    ASSERT_EQ(a.has_split, b.has_split) << where;
    EXPECT_EQ(a.split_feature, b.split_feature) << where;
    // Compared by bits, so that 0.0 and -0.0 differ and a NaN equals the same NaN.
    EXPECT_TRUE(same_bits(a.split_threshold, b.split_threshold)) << where << " " << a.split_threshold << " "
                                                                 << b.split_threshold;
    EXPECT_EQ(a.missing_left, b.missing_left) << where;
    EXPECT_TRUE(same_bits(a.value, b.value)) << where;
    EXPECT_EQ(a.class_counts, b.class_counts) << where;
    // Once the features differ, the subtrees hold different rows and comparing them would only
    // bury the first mismatch.
    if (a.has_split && a.split_feature == b.split_feature) {
        expect_same_splits(*a.left, *b.left, where + "L");
        expect_same_splits(*a.right, *b.right, where + "R");
    }
}

// Grows each case's tree with the plain search, then with BinnedSearch alone and with three
// helpers, on the whole matrix and on a sample of it. Both searches read the same bins, so a
// difference can come only from the search or the growth.
TEST(BinnedSearch, FindsThePlainSearchsSplitsBitForBitOnAnyThreads) {
    ThreadPool pool(3, WorkerStart::optional);
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        // A seed per case keeps a case's data the same when other cases are changed.
        std::mt19937_64 rng(100 + i);
        const Data d = make_data(c.spec, rng);
        // Binned once from the full matrix, before any sampling: the sampled trees reuse these
        // bins through the view's source rows and columns.
        const BinnedMatrix bins = bin_matrix(d.X(), c.max_bins, 3, nullptr, 0);
        const VectorView w = d.W();
        const VectorView* weights = d.weighted ? &w : nullptr;
        // A bootstrap-like sample with repeated rows and a column subset,
        // as the ensembles hand their trees.
        IndexList rows, cols;
        std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(d.rows - 1));
        for (std::uint64_t r = 0; r < d.rows; ++r) rows.push_back(pick(rng));
        // Takes column 0 and then the odd ones: of 6 columns, 0, 1, 3 and 5. The gaps make view
        // and source numbers differ, so mixing them up shows; with 2 or 3 columns nothing is
        // skipped but possibly the last.
        for (std::uint32_t f = 0; f < d.cols; f += 1 + (f % 2)) cols.push_back(f);
        for (const bool sample : {false, true}) {
            const SampleView X = sample ? SampleView(d.X(), &rows, &cols) : SampleView(d.X());
            std::vector<double> ys(X.n_rows), wsv(X.n_rows);
            for (std::uint64_t r = 0; r < X.n_rows; ++r) {
                // Targets and weights are laid out by view row, so a row drawn twice has two
                // entries.
                ys[r] = d.y[X.source_row(r)];
                wsv[r] = d.weighted ? d.w[X.source_row(r)] : 1.0;
            }
            const VectorView yv{ys.data(), ys.size()}, wv{wsv.data(), wsv.size()};
            const VectorView* wp = weights ? &wv : nullptr;
            QMVModel plain = binned_model(c.criterion, d, c.depth, c.msl, c.missing, c.max_bins);
            plain.n_features = X.n_cols;
            // A sample can miss a class, so the labels are collected again from the sampled
            // targets.
            if (plain.params.task == Task::classification) plain.classes_ = sorted_labels(yv);
            PlainBinnedSearch reference(bins);
            // Rows of the view, not of the matrix: 0 to n_rows - 1, with duplicates already spread
            // over separate numbers.
            const IndexList all = iota(static_cast<std::uint32_t>(X.n_rows));
            plain.root = grow_tree(plain, X, yv, wp, all, reference);
            for (const std::uint64_t helpers : {0, 3}) {
                QMVModel fast = binned_model(c.criterion, d, c.depth, c.msl, c.missing, c.max_bins);
                // Leaves let go of their rows as they are made, as in the
                // estimators' fits: a sibling must not be derived from them.
                fast.keep_training_rows = helpers == 0;
                fast.n_features = plain.n_features;
                fast.classes_ = plain.classes_;
                // Zero helpers goes with a null pool, which is the serial path.
                BinnedSearch search(bins, helpers ? &pool : nullptr, helpers);
                GrowOptions options;
                options.pool = helpers ? &pool : nullptr;
                options.helpers = helpers;
                fast.root = grow_tree(fast, X, yv, wp, all, search, options);
                SCOPED_TRACE("case " + std::to_string(i) + (sample ? " sampled" : " whole") + " helpers " +
                             std::to_string(helpers));
                if (!fast.keep_training_rows) plain.keep_training_rows = false;
                expect_same_splits(*plain.root, *fast.root, "");
                EXPECT_EQ(plain.depth_features_, fast.depth_features_);
                // Exact equality is right here, unlike against the exact search: both sides sum
                // the same integers on the same scales.
                EXPECT_EQ(plain.depth_improvements_, fast.depth_improvements_);
                plain.keep_training_rows = true;
            }
        }
    }
}

// Compares splits, thresholds and leaves but not the depths' improvements, whose last bits may
// differ between the two searches.
TEST(BinnedFit, EqualsTheExactFitWhereEveryValueHasItsBin) {
    // Integer values from a pool of 41 (and the odd infinity): every column
    // has at most 43 distinct values, so every bin holds one value.
    for (const Criterion criterion : {Criterion::gini, Criterion::entropy, Criterion::mse})
        for (const Missing missing : {Missing::right, Missing::learned}) {
            std::mt19937_64 rng(7);
            const Data d = make_data({6000, 5, criterion != Criterion::mse, Weights::none, 40, 0.05}, rng);
            // With max_bins 0 the fit uses the exact search; 43 is the pool's 41 values plus the
            // two infinities, the least that gives each value a bin in the worst case.
            QMVModel exact = binned_model(criterion, d, 6, 1, missing, 0);
            QMVModel binned = binned_model(criterion, d, 6, 1, missing, 43);
            exact.fit(d.X(), d.Y(), nullptr, 3);
            binned.fit(d.X(), d.Y(), nullptr, 3);
            EXPECT_EQ(exact.depth_features_, binned.depth_features_);
            expect_same_splits(*exact.root, *binned.root, std::string(criterion == Criterion::mse ? "mse" : "class"));
        }
}

TEST(BinnedFit, IsTheSameForEveryThreadCount) {
    std::mt19937_64 rng(21);
    const Data classes = make_data({3000, 6, true, Weights::continuous, 0, 0.05}, rng);
    const Data numbers = make_data({3000, 6, false, Weights::dyadic, 0, 0.05}, rng);
    for (const std::int32_t n_jobs : {2, 7, -1}) {
        SCOPED_TRACE(n_jobs);
        QMVModel one = binned_model(Criterion::entropy, classes, 7, 1, Missing::learned, 32);
        QMVModel many = binned_model(Criterion::entropy, classes, 7, 1, Missing::learned, 32);
        // The single trees are fitted without weights; the forests and boosting models below use
        // the data's weights.
        one.fit(classes.X(), classes.Y(), nullptr, 1);
        many.fit(classes.X(), classes.Y(), nullptr, n_jobs);
        expect_same_model(one, many);

        ForestSettings fs;
        fs.max_depth = 6;
        fs.n_estimators = 5;
        RandomForestModel f1 = make_forest(fs), fn = make_forest(fs);
        f1.params.tree.max_bins = fn.params.tree.max_bins = 20;
        fn.params.n_jobs = n_jobs;
        const VectorView w = classes.W();
        f1.fit(classes.X(), classes.Y(), &w);
        fn.fit(classes.X(), classes.Y(), &w);
        fn.params.n_jobs = f1.params.n_jobs;  // the one setting that may differ
        expect_same_model(f1, fn);

        for (const std::string task : {"regression", "classification"}) {
            BoostingSettings bs;
            bs.task = task;
            bs.loss = task == "regression" ? "huber" : "log_loss";
            bs.max_depth = 4;
            // Subsampling draws random rows, so this also checks that the draws do not depend on
            // the thread count.
            bs.subsample = 0.7;
            bs.n_jobs = 1;
            const Data& d = task == "regression" ? numbers : classes;
            GradientBoostingModel b1 = bs.build();
            bs.n_jobs = n_jobs;
            GradientBoostingModel bn = bs.build();
            b1.params.tree.max_bins = bn.params.tree.max_bins = 50;
            const VectorView dw = d.W();
            b1.fit(d.X(), d.Y(), &dw);
            bn.fit(d.X(), d.Y(), &dw);
            // As with the forests, n_jobs is evened out after the fits, when it can no longer
            // affect them.
            bn.params.n_jobs = b1.params.n_jobs;
            expect_same_model(b1, bn);
        }
    }
}

// The same numbers as float64 and as float32: X with every value rounded
// to float, and a float32 view of it that holds no float64 data.
struct TwoPrecisions {
    Data wide;
    std::vector<float> narrow;
    // The view points into narrow, so this object must outlive it. The float64 pointer stays null,
    // so code that reads X without asking for its precision cannot quietly pass.
    MatrixView X32() const {
        MatrixView v{nullptr, wide.rows, wide.cols, true};
        v.float32 = narrow.data();
        return v;
    }
};

// Rounds first and then widens the rounded value back. A float converts to double exactly, so both
// copies hold equal numbers: 0.1 becomes about 0.10000000149 in each. Keeping the original doubles
// would compare fits of different data.
TwoPrecisions two_precisions(Data d) {
    TwoPrecisions t;
    for (double& v : d.x) {
        t.narrow.push_back(static_cast<float>(v));
        v = static_cast<double>(t.narrow.back());
    }
    t.wide = std::move(d);
    return t;
}

// Only X changes its precision: targets and weights stay float64 in both fits, so any difference
// comes from how X is read.
TEST(BinnedFit, OfAFloat32XEqualsTheFitOfItsFloat64Copy) {
    std::mt19937_64 rng(23);
    const TwoPrecisions classes = two_precisions(make_data({3000, 6, true, Weights::continuous, 0, 0.05}, rng));
    const TwoPrecisions numbers = two_precisions(make_data({3000, 6, false, Weights::none, 0, 0.05}, rng));

    QMVModel wide = binned_model(Criterion::gini, classes.wide, 6, 1, Missing::learned, 32);
    QMVModel narrow = binned_model(Criterion::gini, classes.wide, 6, 1, Missing::learned, 32);
    wide.fit(classes.wide.X(), classes.wide.Y(), nullptr, 3);
    narrow.fit(classes.X32(), classes.wide.Y(), nullptr, 3);
    expect_same_model(wide, narrow);

    // The forest scores its out-of-bag rows, and boosting walks the rows a
    // stage left out (subsample, the held-out share), on the float32 values.
    ForestSettings fs;
    fs.max_depth = 6;
    fs.max_bins = 20;
    RandomForestModel fw = make_forest(fs), fn = make_forest(fs);
    const VectorView w = classes.wide.W();
    fw.fit(classes.wide.X(), classes.wide.Y(), &w);
    fn.fit(classes.X32(), classes.wide.Y(), &w);
    expect_same_model(fw, fn);
    // These come from predicting rows outside a tree's sample, so they test the float32 walk down
    // the trees as well as the fit.
    expect_same_doubles(fw.oob_predictions_, fn.oob_predictions_);

    BoostingSettings bs;
    bs.max_depth = 4;
    bs.subsample = 0.7;
    bs.n_iter_no_change = 3;
    bs.max_bins = 50;
    GradientBoostingModel bw = bs.build(), bn = bs.build();
    bw.fit(numbers.wide.X(), numbers.wide.Y(), nullptr);
    bn.fit(numbers.X32(), numbers.wide.Y(), nullptr);
    expect_same_model(bw, bn);
    expect_same_doubles(bw.validation_score_, bn.validation_score_);

    // The exact search reads X's float64 values: it refuses a float32 X.
    QMVModel exact = binned_model(Criterion::gini, classes.wide, 3, 1, Missing::learned, 0);
    EXPECT_THROW(exact.fit(classes.X32(), classes.wide.Y(), nullptr), std::invalid_argument);
    // The same settings as above with just the bins turned off, so the refusal depends on the
    // search and not on another setting.
    fs.max_bins = 0;
    RandomForestModel exact_forest = make_forest(fs);
    EXPECT_THROW(exact_forest.fit(classes.X32(), classes.wide.Y(), nullptr), std::invalid_argument);
    bs.max_bins = 0;
    GradientBoostingModel exact_boosting = bs.build();
    EXPECT_THROW(exact_boosting.fit(numbers.X32(), numbers.wide.Y(), nullptr), std::invalid_argument);
}

TEST(BinnedFit, RefusesTheAbsoluteErrorCriterion) {
    std::mt19937_64 rng(2);
    const Data d = make_data({200, 2, false, Weights::none, 0, 0.0}, rng);
    QMVModel m = binned_model(Criterion::mae, d, 3, 1, Missing::right, 16);
    // binned_model made this a classification task. It is set to regression so that the refusal is
    // about the criterion with bins, not about a criterion that does not suit its task.
    m.params.task = Task::regression;
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too: it has to
    // point the user to the exact search.
    try {
        m.fit(d.X(), d.Y(), nullptr);
        FAIL() << "fitted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("exact search"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(m.root);  // a refused fit leaves the model unfitted
}

}  // namespace
}  // namespace qmv
