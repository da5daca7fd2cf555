// Stopping block predictions: a set flag ends every prediction of every
// model with FitStopped before it writes a row, on one thread and on many; a
// clear flag changes no bit; another thread's stop ends a long prediction
// before its last block.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "parallel/stop.h"
#include "predict/block_predict.h"
#include "test_data.h"
#include "tree/model.h"

namespace qmv {
namespace {

using namespace test_data;

// Several blocks' worth of rows, every output of each model kind.
struct Models {
    Data d;
    QMVModel tree{TreeParams{Task::classification, Criterion::gini, 6, 2, 1, 0.0}};
    RandomForestModel forest{forest_settings()};
    GradientBoostingModel boosting{boosting_settings()};

    // The members are already built from their settings when this body runs, so it only has to
    // make the data and then fit all three models to it. They are classifiers, so that each has
    // probabilities as well.
    Models() {
        std::mt19937_64 rng(41);
        d = make_data(DataSpec{5000, 4, true, Weights::none, 0, 0.02}, rng);
        tree.fit(d.X(), d.Y(), nullptr);
        forest.fit(d.X(), d.Y(), nullptr);
        boosting.fit(d.X(), d.Y(), nullptr);
    }
    static ForestParams forest_settings() {
        ForestParams p;
        p.tree = TreeParams{Task::classification, Criterion::gini, 5, 2, 1, 0.0};
        p.n_estimators = 4;
        p.max_features = MaxFeaturesSpec::all();
        p.random_state = 2;
        return p;
    }
    static BoostingParams boosting_settings() {
        BoostingParams p;
        p.tree = TreeParams{Task::classification, Criterion::mse, 3, 2, 1, 0.0};
        p.n_estimators = 3;
        p.random_state = 2;
        return p;
    }
};

// One prediction into a buffer of doubles it fills (leaf ids and paths
// copied in as doubles), the buffer filled with NaN beforehand.
struct Prediction {
    // name appears in failure messages and also decides which outputs the stop test leaves
    // uncounted, so the spelling used there has to match.
    std::string name;
    std::function<void(const PredictRun&, std::vector<double>&)> run;
};

// The closures keep a reference to the model and a copy of the view, which itself points into the
// data. Both must therefore outlive the list that is filled here.
template <class Model>
void add_predictions(std::vector<Prediction>& out, const std::string& kind, const Model& m, const MatrixView& X) {
    const std::uint64_t rows = X.rows, k = m.n_classes(), trees = tree_count(m);
    out.push_back({kind + " predict", [&m, X, rows](const PredictRun& run, std::vector<double>& v) {
                       // Filled before the call, so that after a throw every row the prediction
                       // did not reach is still NaN and can be told from a written one.
                       v.assign(rows, NAN);
                       predict_into(m, X, run, v.data());
                   }});
    out.push_back({kind + " predict_proba", [&m, X, rows, k](const PredictRun& run, std::vector<double>& v) {
                       v.assign(rows * k, NAN);
                       predict_proba_into(m, X, run, v.data());
                   }});
    out.push_back({kind + " apply", [&m, X, rows, trees](const PredictRun& run, std::vector<double>& v) {
                       // Integers have no NaN, so -1 marks an unwritten id; real ids start at 0.
                       std::vector<std::int64_t> ids(rows * trees, -1);
                       try {
                           apply_into(m, X, run, ids.data());
                       } catch (...) {
                           // When the call is stopped, ids already written are carried over and
                           // the rest become NaN, so written() can count them as in the other
                           // outputs. The bare throw passes the same exception on, which the
                           // caller needs in order to see FitStopped.
                           v.assign(ids.size(), NAN);
                           for (std::size_t i = 0; i < ids.size(); ++i)
                               if (ids[i] >= 0) v[i] = static_cast<double>(ids[i]);
                           throw;
                       }
                       v.assign(ids.begin(), ids.end());
                   }});
    out.push_back({kind + " decision_paths", [&m, X](const PredictRun& run, std::vector<double>& v) {
                       // Paths are returned and not written into a buffer. A stopped call
                       // therefore leaves v empty, which counts as no rows written.
                       v.clear();
                       const DecisionPaths p = decision_paths(m, X, run);
                       v.insert(v.end(), p.indptr.begin(), p.indptr.end());
                       v.insert(v.end(), p.indices.begin(), p.indices.end());
                   }});
}

// The returned closures refer to m and its data, so m has to stay alive while they are in use.
std::vector<Prediction> every_prediction(const Models& m) {
    std::vector<Prediction> out;
    const MatrixView X = m.d.X();
    add_predictions(out, "tree", m.tree, X);
    add_predictions(out, "forest", m.forest, X);
    add_predictions(out, "boosting", m.boosting, X);
    const GradientBoostingModel& g = m.boosting;
    out.push_back({"boosting raw_scores", [&g, X](const PredictRun& run, std::vector<double>& v) {
                       v.assign(X.rows * g.trees_per_stage, NAN);
                       raw_scores_into(g, X, run, v.data());
                   }});
    out.push_back({"boosting stages 1..3", [&g, X](const PredictRun& run, std::vector<double>& v) {
                       // This call adds to what the buffer holds, so it starts from 0.0; NaN would
                       // swallow every score added to it.
                       v.assign(X.rows * g.trees_per_stage, 0.0);
                       add_stage_scores(g, X, run, 1, 3, v.data());
                   }});
    return out;
}

// Unwritten values are recognised by the NaN they were filled with, so this suits only outputs
// that are not NaN themselves.
bool written(double v) { return !std::isnan(v); }

TEST(PredictStop, ASetFlagStopsEveryPredictionBeforeItWritesARow) {
    const Models m;
    StopFlag stop{true};
    // Each prediction runs on one thread and on three, and with the compiled form as well as the
    // node walk, since every one of these routes has to look at the flag.
    for (const Prediction& p : every_prediction(m))
        for (std::int32_t jobs : {1, 3}) {
            for (bool walk : {false, true}) {
                PredictRun run(jobs, &stop);
                run.walk_nodes = walk;
                std::vector<double> out;
                EXPECT_THROW(p.run(run, out), FitStopped) << p.name << ", " << jobs << " threads";
                // Boosting's raw scores start from the initial scores, and
                // the staged ones from the caller's: only blocks are refused.
                if (p.name == "boosting raw_scores" || p.name == "boosting stages 1..3") continue;
                std::size_t rows_written = 0;
                // The bool adds 0 or 1, so the sum is the number of values that were filled in
                // despite the stop.
                for (double v : out) rows_written += written(v);
                EXPECT_EQ(rows_written, 0u) << p.name << ", " << jobs << " threads";
            }
        }
}

TEST(PredictStop, AClearFlagChangesNoBit) {
    const Models m;
    StopFlag clear{false};
    for (const Prediction& p : every_prediction(m))
        for (std::int32_t jobs : {1, 3, -1}) {
            std::vector<double> with, without;
            p.run(PredictRun(jobs, &clear), with);
            p.run(PredictRun(jobs), without);
            // The lengths must agree before the bytes are compared. For decision paths the length
            // is itself a result, as it depends on how many nodes the rows pass.
            ASSERT_EQ(with.size(), without.size()) << p.name;
            EXPECT_EQ(0, std::memcmp(with.data(), without.data(), with.size() * sizeof(double)))
                << p.name << ", " << jobs << " threads";
        }
}

// A chain 2000 levels deep (alternating labels on 0 .. n-1), and rows
// that walk it all the way to its leaves: a prediction of seconds, stopped
// after a few milliseconds.
TEST(PredictStop, AnotherThreadStopsALongPrediction) {
    // 200 copies of the 2000 training rows make 400000 rows to predict.
    const std::size_t n = 2000, repeats = 200;
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = static_cast<double>(i);
        ys[i] = static_cast<double>(i % 2);
    }
    // The depth limit of 100000 lies far above what 2000 rows can reach, so it never cuts the
    // chain short.
    QMVModel chain(TreeParams{Task::classification, Criterion::gini, 100000, 2, 1, 0.0});
    chain.fit(MatrixView{xs.data(), n, 1, true}, VectorView{ys.data(), n}, nullptr);
    std::vector<double> rows;
    for (std::size_t r = 0; r < repeats; ++r) rows.insert(rows.end(), xs.begin(), xs.end());
    const MatrixView X{rows.data(), rows.size(), 1, true};
    for (std::int32_t jobs : {1, 3}) {
        // Flag and buffer are new for each thread count. A flag still set from the first round
        // would stop the second before its first block.
        StopFlag stop{false};
        std::vector<double> out(X.rows, NAN);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stop.store(true);
        });
        EXPECT_THROW(predict_into(chain, X, PredictRun(jobs, &stop), out.data()), FitStopped);
        // Joined before stop and out leave scope, since the stopper refers to the flag; a thread
        // that is destroyed unjoined would end the program.
        stopper.join();
        std::size_t rows_written = 0;
        for (double v : out) rows_written += written(v);
        // Blocks finished before the stop may keep their values, so the count need not be 0; it
        // only has to stay below the 400000 rows of a complete run.
        EXPECT_LT(rows_written, X.rows) << jobs << " threads: the prediction ran to its end";
    }
}

}  // namespace
}  // namespace qmv
