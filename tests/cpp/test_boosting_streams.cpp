// The random streams a boosting fit draws its rows, columns and validation
// split from, and the coincidences of their numbering.
#include <gtest/gtest.h>

#include <cstdint>

#include "boosting/gradient_boosting.h"
#include "data/sampling.h"
#include "model_fixtures.h"
#include "test_data.h"

namespace qmv {
namespace {

using Settings = test_data::PlainBoostingSettings;

using test_data::Data;
using test_data::tens_label_data;

// Stage s draws class column k's rows and columns from stream 1000 s + k + 2
// and the validation split from stream 241. The numbering stays as it is
// (another would change the draws of every fit), and with it two known
// coincidences that these tests fix: with 240 classes or more, class 239's
// stream at stage 0 is the validation split's; with 1001 classes or more,
// class k >= 1000 of stage s shares its stream with class k - 1000 of stage
// s + 1. Each column list below is the stream's first draw.
IndexList columns_of_stream(std::uint64_t random_state, std::uint64_t stream, std::uint32_t d, std::uint32_t m) {
    Engine e = make_engine(random_state, stream);
    return sample_without_replacement(e, d, m);
}

GradientBoostingModel fit_many_classes(std::uint64_t n_classes, std::int32_t stages, bool early_stopping) {
    Data d = tens_label_data(n_classes, 16, 0, 3);
    for (std::uint64_t r = 0; r < d.rows; ++r) d.y[r] = static_cast<double>(r % n_classes);
    Settings s;
    s.task = "classification";
    s.loss = "log_loss";
    s.max_depth = 1;
    s.n_estimators = stages;
    s.learning_rate = 0.0;  // no stage improves, so early stopping needs three stages to end
    s.max_features = MaxFeaturesSpec::sqrt();  // 4 of the 16 columns per tree
    s.validation_fraction = early_stopping ? 0.25 : 0.0;
    s.n_iter_no_change = early_stopping ? 3 : 0;
    s.random_state = 11;
    GradientBoostingModel m = s.build();
    m.fit(d.X(), d.Y(), nullptr);
    return m;
}

TEST(BoostingStreams, Class239AtStageZeroDrawsFromTheValidationSplitsStream) {
    const GradientBoostingModel m = fit_many_classes(240, 1, true);
    ASSERT_EQ(m.trees_per_stage, 240u);
    ASSERT_EQ(m.feature_subsets_.size(), 240u);
    for (std::uint64_t k = 0; k < 240; ++k)
        EXPECT_EQ(m.feature_subsets_[k], columns_of_stream(11, k + 2, 16, 4)) << "class " << k;
    // The same engine, from its start, that drew the validation rows.
    const std::uint64_t validation_stream = 241;
    EXPECT_EQ(m.feature_subsets_[239], columns_of_stream(11, validation_stream, 16, 4));
    Engine split_engine = make_engine(11, validation_stream);
    Engine class_engine = make_engine(11, 239 + 2);
    EXPECT_EQ(split_engine(), class_engine());
}

TEST(BoostingStreams, ClassesFromOneThousandOnShareTheNextStagesStreams) {
    const std::uint64_t K = 1001;
    const GradientBoostingModel m = fit_many_classes(K, 2, false);
    ASSERT_EQ(m.trees_per_stage, K);
    ASSERT_EQ(m.feature_subsets_.size(), 2 * K);
    for (std::uint64_t stage = 0; stage < 2; ++stage)
        for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{998}, std::uint64_t{999}, std::uint64_t{1000}})
            EXPECT_EQ(m.feature_subsets_[stage * K + k], columns_of_stream(11, 1000 * stage + k + 2, 16, 4))
                << "stage " << stage << " class " << k;
    // Class 1000 of stage 0 and class 0 of stage 1: stream 1002 both.
    EXPECT_EQ(m.feature_subsets_[1000], m.feature_subsets_[K + 0]);
    // Class 998 of stage 0 (stream 1000) and 999 (1001) take streams that no
    // class of stage 1 uses: stage 1 starts at 1002.
    EXPECT_NE(m.feature_subsets_[998], m.feature_subsets_[K + 0]);
}

}  // namespace
}  // namespace qmv
