"""How a fit runs: one plan per estimator.

Every fit takes four steps in this order. The estimator checks all its
settings, before any data is read (``_fit_plan``, which gives the plan);
the native model is built from them, one plain value of settings by the
names the native builders take; the run fits it; the install puts the
model in place with its fitted attributes. The local estimators run the
plan in this process (``NativeEstimator._run_plan``); the Dask estimators
run the same plan on a cluster, replacing only the run.
"""

from . import _qmv_engine
from ._constraints import native_constraints
from ._validation import max_features_spec, max_samples_fraction, stopping_patience

_BUILDERS = {
    "tree": _qmv_engine.build_tree,
    "forest": _qmv_engine.build_forest,
    "boosting": _qmv_engine.build_boosting,
}


def build_native(kind, settings, n_samples=None, validated=None):
    """The unfitted native model of ``kind`` ('tree', 'forest' or 'boosting')
    with every one of ``settings``.

    ``settings`` is a plain dict, so that it travels to a cluster's workers
    as it is: ``max_features`` holds the estimator's checked value, and
    ``max_samples`` the forest's and ``early_stopping`` with
    ``n_iter_no_change`` boosting's, which need the training rows
    (``n_samples``) to become what the native model takes; ``monotonic_cst``
    and ``interaction_cst`` need the training columns, from what the
    validation of X recorded (``validated``).
    """
    native = native_constraints(settings, validated)
    if "max_features" in native:
        native["max_features"] = max_features_spec(native["max_features"])
    if "max_samples" in native:
        native["max_samples"] = max_samples_fraction(native["max_samples"], native["bootstrap"], n_samples)
    if "early_stopping" in native:
        native["n_iter_no_change"] = stopping_patience(
            native.pop("early_stopping"), native["n_iter_no_change"], n_samples
        )
    return _BUILDERS[kind](native)


class FitPlan:
    """One fit, its settings checked.

    ``settings`` builds the native model of ``kind`` (see build_native);
    ``run(model, data)`` fits it on the prepared training data in this
    process; ``attributes(model)`` gives the estimator's fitted attributes
    of the fitted model. A warm start of a forest also names the fitted
    forest it grows further (``kept``). ``keeps_float32``: the run bins X
    and reads its values as they are, so a float32 X is not copied to
    float64 (the binned fits).
    """

    def __init__(self, kind, settings, run, attributes, kept=None, keeps_float32=False):
        self.kind = kind
        self.settings = settings
        self.run = run
        self.attributes = attributes
        self.kept = kept
        self.keeps_float32 = keeps_float32

    def build(self, n_samples, validated=None):
        """The unfitted native model, for a fit on ``n_samples`` rows whose
        validation recorded ``validated`` (the columns of X)."""
        return build_native(self.kind, self.settings, n_samples, validated)
