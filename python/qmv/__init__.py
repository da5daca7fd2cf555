"""qmv: level-wise decision trees, random forests and gradient boosting."""

# Development builds keep the compiled module in a separate tree
# (PYTHONPATH=python:<build>/pkg); extend_path lets this package find it.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

from . import _qmv_native  # noqa: E402,F401
from ._base import native_settings  # noqa: E402
from ._boosting import GradientBoostingClassifier, GradientBoostingRegressor  # noqa: E402
from ._export import export_graphviz, export_text, plot_tree  # noqa: E402
from ._forest import RandomForestClassifier, RandomForestRegressor  # noqa: E402
from ._tree import QMVClassifier, QMVRegressor  # noqa: E402
from ._tree_arrays import tree_arrays  # noqa: E402

__version__ = "0.1.0"

__all__ = [
    "QMVClassifier",
    "QMVRegressor",
    "RandomForestClassifier",
    "RandomForestRegressor",
    "GradientBoostingClassifier",
    "GradientBoostingRegressor",
    "export_text",
    "export_graphviz",
    "plot_tree",
    "native_settings",
    "tree_arrays",
    "to_onnx",
]


def to_onnx(estimator, X_sample, **options):
    """:func:`qmv.onnx.to_onnx`, imported on first use (it needs the onnx
    package, which qmv does not require)."""
    from .onnx import to_onnx as convert

    return convert(estimator, X_sample, **options)
