// QMVModel::fit_sample a depth at a time, for a caller that interleaves the
// depths of several trees (the stepped boosting fit): begun on construction,
// grown through grower(), installed by finish(). The tree is the one
// fit_sample grows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tree/growth.h"
#include "tree/model.h"

namespace qmv {

class LeafImpurities;
class LevelSearch;

class SampleFit {
public:
    // Checks the input as fit_sample does, before the model changes, then
    // puts the model's fitted state aside and readies growth. Everything
    // passed must outlive the fit.
    SampleFit(QMVModel& model, const SampleView& X, const VectorView& y, const VectorView* sample_weight,
              const TreeFitContext& context);
    // A fit dropped before finish (failed, stopped) puts the state back.
    ~SampleFit();
    SampleFit(const SampleFit&) = delete;
    SampleFit& operator=(const SampleFit&) = delete;

    TreeGrower& grower() { return *grower_; }
    // Once growth has ended: the weighted importances and the grown tree.
    void finish();

private:
    void begin(const SampleView& X, const VectorView& y, const VectorView* sample_weight);
    void restore() noexcept;

    QMVModel& model_;
    const TreeFitContext& context_;
    // The fitted state put aside, put back unless finish runs.
    std::vector<double> old_classes_;
    std::map<std::int32_t, std::int32_t> old_depth_features_;
    std::map<std::int32_t, double> old_depth_improvements_;
    std::uint64_t old_n_features_ = 0;
    std::vector<double> old_importances_;
    bool finished_ = false;
    GrowOptions options_;
    std::unique_ptr<LevelSearch> own_search_;  // the fit's own search, when the context hands it none
    LevelSearch* search_ = nullptr;             // the search growth takes
    std::unique_ptr<LeafImpurities> impurities_;  // with weigh_importances only
    std::unique_ptr<TreeGrower> grower_;
};

}  // namespace qmv
