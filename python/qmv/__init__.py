"""qmv: level-wise decision trees, random forests and gradient boosting."""

# Development builds keep the compiled module in a separate tree
# (PYTHONPATH=python:<build>/pkg); extend_path lets this package find it.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

from . import _qmv_native  # noqa: E402,F401
from ._estimators import (  # noqa: E402
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    QMVClassifier,
    QMVRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)

__version__ = "0.1.0"

__all__ = [
    "QMVClassifier",
    "QMVRegressor",
    "RandomForestClassifier",
    "RandomForestRegressor",
    "GradientBoostingClassifier",
    "GradientBoostingRegressor",
]
