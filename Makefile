# Quick start: `make demo` and `make test`. Both set up everything they need
# and are safe to run again (later runs are incremental).
SHELL := /bin/bash
comma := ,

# python3.12 from PATH, else the newest 3.12 that pyenv has installed.
PYTHON312 := $(shell if python3.12 -c '' >/dev/null 2>&1; then command -v python3.12; \
	else ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1; fi)
# python3.13 the same way: the Python tests run on it too.
PYTHON313 := $(shell if python3.13 -c '' >/dev/null 2>&1; then command -v python3.13; \
	else ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1; fi)
VENV := .venv
PY := $(VENV)/bin/python
VENV313 := .venv313
PY313 := $(VENV313)/bin/python
JOBS := $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)
BUILD_TOOLS := scikit-build-core==1.2.0 nanobind==3.1.0 cmake ninja
# Pinned: another version of either formats or flags the same code differently.
LINT_TOOLS := ruff==0.17.5 clang-format==23.1.3
CPP_SOURCES = $(shell find src tests/cpp -name '*.cpp' -o -name '*.h' | sort)

.PHONY: all venv install wheel gtest lint format cpp-test cpp-asan cpp-tsan pytest pytest-313 test demo bench clean

all: install

$(PY):
	@test -n "$(PYTHON312)" || { echo "python3.12 not found" >&2; exit 1; }
	$(PYTHON312) -m venv $(VENV)

# Build tools first: the package is built without isolation so that the
# pinned tools in the venv are used and the build directory stays warm.
$(VENV)/.tools: $(PY) Makefile
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(BUILD_TOOLS)
	touch $@

venv: $(VENV)/.tools

$(PY313):
	@test -n "$(PYTHON313)" || { echo "python3.13 not found" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV313)

$(VENV)/.lint-tools: $(PY) Makefile
	$(PY) -m pip install -q $(LINT_TOOLS)
	touch $@

# Python through ruff (settings in pyproject.toml), C++ through clang-format
# (.clang-format) in check mode: lint changes nothing, `make format` does.
lint: $(VENV)/.lint-tools
	$(VENV)/bin/ruff check .
	@echo "clang-format --dry-run --Werror on src/ and tests/cpp/"
	@$(VENV)/bin/clang-format --dry-run --Werror $(CPP_SOURCES)

format: $(VENV)/.lint-tools
	@echo "clang-format -i on src/ and tests/cpp/"
	@$(VENV)/bin/clang-format -i $(CPP_SOURCES)

# The package's build directories, kept so that installs are incremental.
# The plain C++ suite is built in 3.12's too, so that the core compiles once
# for both (switching QMV_BUILD_TESTS only reconfigures).
PKG_BUILD := build/py312
PIP_INSTALL = -m pip install -q --no-build-isolation

install: venv
	$(PY) $(PIP_INSTALL) -C build-dir=$(PKG_BUILD) ".[test]"

# GoogleTest sources from Debian, only if missing.
gtest:
	@if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -q && $$SUDO apt-get install -y -q libgtest-dev; fi

# $(call cpp_suite,dir,extra cmake args,ctest args); the test executables run
# side by side, one per core.
define cpp_suite
	$(VENV)/bin/cmake -S . -B build/$(1) $(CMAKE_GEN) -DQMV_BUILD_PYTHON=OFF -DQMV_BUILD_TESTS=ON $(2) >/dev/null
	$(VENV)/bin/cmake --build build/$(1) -j $(JOBS)
	cd build/$(1) && $(CURDIR)/$(VENV)/bin/ctest --output-on-failure --parallel $(JOBS) $(3)
endef

cpp-test: venv gtest
	$(PY) $(PIP_INSTALL) -C build-dir=$(PKG_BUILD) -C cmake.define.QMV_BUILD_TESTS=ON ".[test]"
	cd $(PKG_BUILD) && $(CURDIR)/$(VENV)/bin/ctest --output-on-failure --parallel $(JOBS)

# The sanitizer suites build at -O1 with line tables only: half the compile
# time of -O2 -g, and their reports still name every file and line.
SANITIZER_BUILD := -DCMAKE_BUILD_TYPE=RelWithDebInfo '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG'

cpp-asan: venv gtest
	$(call cpp_suite,asan,$(SANITIZER_BUILD) -DQMV_SANITIZE=address$(comma)undefined,)

# ThreadSanitizer on everything that runs on the pool: the pool, the shared
# training set, the tree's parallel search, the two ensembles, the block
# predictions and the contributions.
cpp-tsan: venv gtest
	$(call cpp_suite,tsan,$(SANITIZER_BUILD) -DQMV_SANITIZE=thread,-L 'parallel|data|tree|forest|boosting|predict|explain')

# The Python tests run in two processes (four from eight cores on): many of
# them are small fits that leave the other cores idle.
PYTEST_WORKERS := $(shell if [ $(JOBS) -ge 8 ]; then echo 4; else echo 2; fi)

pytest: install
	$(PY) -m pytest -q -n $(PYTEST_WORKERS) tests/python

# The extension modules use the stable ABI, so the wheel built on 3.12 is the
# one every newer CPython installs; wheel packs it from the warm build directory.
WHEEL_DIR := build/wheel

wheel: venv
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel -q --no-deps --no-build-isolation -C build-dir=$(PKG_BUILD) -w $(WHEEL_DIR) .

# The same tests on Python 3.13, with that wheel installed in a venv of its own.
pytest-313: $(PY313) wheel
	$(PY313) -m pip install -q "$$(ls $(WHEEL_DIR)/qmv-*.whl)[test]"
	$(PY313) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/qmv-*.whl
	$(PY313) -m pytest -q -n $(PYTEST_WORKERS) tests/python

test: lint cpp-test cpp-asan cpp-tsan pytest pytest-313

demo: install
	$(PY) examples/demo.py

bench: install
	$(PY) -m pip install -q lightgbm xgboost
	$(PY) benchmarks/run.py $(BENCH_ARGS)
	$(PY) benchmarks/bench_fit_scale.py $(SCALE_ARGS)
	$(PY) benchmarks/bench_binned.py $(BINNED_ARGS)
	$(PY) benchmarks/bench_predict.py $(PREDICT_ARGS)
	$(PY) benchmarks/bench_contributions.py $(CONTRIBUTIONS_ARGS)
	$(PY) benchmarks/bench_forest_scaling.py
	$(PY) benchmarks/bench_persistence.py
	$(PY) benchmarks/bench_estimator_path.py $(PATH_ARGS)
	$(PY) benchmarks/bench_missing.py $(MISSING_ARGS)
	$(PY) benchmarks/bench_constraints.py $(CONSTRAINTS_ARGS)
	$(PY) benchmarks/bench_dask.py $(DASK_ARGS)
	$(PY) benchmarks/bench_dask_parts.py $(DASK_PARTS_ARGS)
	$(PY) benchmarks/bench_quality.py $(QUALITY_ARGS)
	$(PY) benchmarks/bench_defaults.py --peers $(DEFAULTS_ARGS)

clean:
	rm -rf build
