// qmv._qmv_engine. The model classes are registered by qmv._qmv_native, which
// is imported first so that nanobind knows them; this module takes objects of
// exactly those classes.
#include "engine_bindings/registration.h"

NB_MODULE(_qmv_engine, m) {
    nanobind::module_::import_("qmv._qmv_native");
    qmv::bindings::register_build(m);
    qmv::bindings::register_fit(m);
    qmv::bindings::register_predict(m);
    qmv::bindings::register_tree_arrays(m);
    qmv::bindings::register_contributions(m);
    qmv::bindings::register_boosting_members(m);
    qmv::bindings::register_fit_record(m);
    qmv::bindings::register_pieces(m);
    qmv::bindings::register_boosting_steps(m);
    qmv::bindings::register_part_fits(m);
    qmv::bindings::register_importances(m);
    qmv::bindings::register_saved_state(m);
}
