import os
import subprocess
import sys

import qmv._qmv_native as native


def test_modules_are_built_for_this_interpreter():
    # CPython 3.12 and newer, as pyproject.toml's requires-python says; each
    # build's modules carry the tag of the interpreter they were built for.
    assert sys.version_info[:2] >= (3, 12)
    import qmv._qmv_engine as engine

    tag = f"cpython-{sys.version_info.major}{sys.version_info.minor}"
    for module in (native, engine):
        assert tag in os.path.basename(module.__file__), module.__file__


def test_module_has_no_docstring_and_loads_in_a_fresh_interpreter():
    assert native.__doc__ is None
    out = subprocess.run([sys.executable, "-c", "import qmv._qmv_native as n; print(n.__name__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "qmv._qmv_native"
