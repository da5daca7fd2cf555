import importlib.metadata
import os
import subprocess
import sys

import qmv._qmv_native as native


def test_modules_use_the_stable_abi_of_every_supported_interpreter():
    # CPython 3.12 and newer, as pyproject.toml's requires-python says: one
    # build's modules, tagged abi3, load on each of them.
    assert sys.version_info[:2] >= (3, 12)
    import qmv._qmv_engine as engine

    for module in (native, engine):
        assert os.path.basename(module.__file__).endswith(".abi3.so"), module.__file__
    wheel = importlib.metadata.distribution("qmv").read_text("WHEEL")
    assert "Tag: cp312-abi3-" in wheel


def test_module_has_no_docstring_and_loads_in_a_fresh_interpreter():
    assert native.__doc__ is None
    out = subprocess.run([sys.executable, "-c", "import qmv._qmv_native as n; print(n.__name__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "qmv._qmv_native"
