"""Every estimator builds its native model from one value of settings.

The builders take a dict naming every setting of the model, so that a model
is exactly what the dict says; what a dict lacks, adds or holds of the wrong
kind is refused by name rather than left at some default. (That the models
built this way are the estimators' models of before, bit for bit, is what
the golden models test.)
"""

import pytest

from qmv import GradientBoostingClassifier, QMVRegressor
from qmv._fit_plan import build_native


def _settings(kind):
    """The settings an estimator's fit plan builds its native model with."""
    est = QMVRegressor() if kind == "tree" else GradientBoostingClassifier()
    return est._fit_plan().settings


@pytest.mark.parametrize(
    "kind, change, message",
    [
        ("tree", lambda s: s.pop("missing"), "the settings lack 'missing'"),
        ("tree", lambda s: s.pop("keep_training_rows"), "the settings lack 'keep_training_rows'"),
        ("tree", lambda s: s.update(max_dpeth=3), "unknown setting 'max_dpeth'"),
        ("tree", lambda s: s.update(missing="left"),
         "setting 'missing' must be one of 'right', 'learn', got 'left'"),
        ("tree", lambda s: s.update(criterion="squared_error"), "setting 'criterion' must be one of"),
        ("tree", lambda s: s.update(max_depth="3"), "setting 'max_depth' must be a number, got '3'"),
        ("tree", lambda s: s.update(keep_training_rows=1),
         "setting 'keep_training_rows' must be True or False"),
        ("boosting", lambda s: s.pop("learning_rate"), "the settings lack 'learning_rate'"),
        ("boosting", lambda s: s.update(loss="l2"), "setting 'loss' must be one of 'log_loss'"),
        ("boosting", lambda s: s.update(n_jobs_=1), "unknown setting 'n_jobs_'"),
    ],
    ids=["lacks missing", "lacks keep_training_rows", "typo", "bad choice", "estimator's name",
         "string for a number", "int for a flag", "boosting lacks one", "unknown loss",
         "boosting typo"],
)
def test_the_builder_refuses_settings_by_name(kind, change, message):
    settings = dict(_settings(kind))
    build_native(kind, settings)  # as the estimator gives them
    change(settings)
    with pytest.raises(ValueError, match=message):
        build_native(kind, settings)
