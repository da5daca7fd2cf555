import subprocess
import sys

import qmv._qmv_native as native


def test_targets_python_312():
    # The modules are built for CPython 3.12 only, as pyproject.toml's
    # requires-python says.
    assert sys.version_info[:2] == (3, 12)


def test_module_has_no_docstring_and_loads_in_a_fresh_interpreter():
    assert native.__doc__ is None
    out = subprocess.run([sys.executable, "-c", "import qmv._qmv_native as n; print(n.__name__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "qmv._qmv_native"
