// Entry point of the extension. Registration order is part of the module's
// contract: Node, QMVModel, MaxFeaturesSpec, the five factories,
// RandomForestModel, GradientBoostingModel.
#include "native_bindings/registration.h"

NB_MODULE(_qmv_native, m) {
    using namespace qmv::bindings;
    register_tree(m);
    register_max_features(m);
    register_forest(m);
    register_boosting(m);
}
