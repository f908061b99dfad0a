# The two commands of the README: `make demo` and `make test`. Both create the
# virtual environment and build the extension when needed.
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON ?= python3
BUILD_DEPS := "scikit-build-core>=0.8" "numpy>=2.0" ninja cmake

.PHONY: demo test native native-portable install bench sanitize clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(BUILD_DEPS)

install: $(PY)
	$(PY) -m pip install -q --no-build-isolation -e ".[test]"

demo: install
	$(PY) -m morvik demo

# The core's own build (no Python): doctest suite under CTest, the harnesses
# the Python tests drive, and the C++ benchmarks.
NATIVE := build/native
native: $(PY)
	$(VENV)/bin/cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DMORVIK_NATIVE_TESTS=ON > /dev/null
	$(VENV)/bin/cmake --build $(NATIVE)
	$(VENV)/bin/ctest --test-dir $(NATIVE) --output-on-failure

# The same suite on the portable copy of the vectorised loops alone (the
# loader picks the AVX2 copy on machines that have it, so `native` never
# runs the other one there).
native-portable: $(PY)
	$(VENV)/bin/cmake -S . -B build/native-portable -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DMORVIK_NATIVE_TESTS=ON -DCMAKE_CXX_FLAGS=-DMORVIK_NO_LANE_CLONES > /dev/null
	$(VENV)/bin/cmake --build build/native-portable
	$(VENV)/bin/ctest --test-dir build/native-portable --output-on-failure

test: install native
	$(PY) -m pytest -q tests

sanitize:
	bash scripts/sanitize.sh

bench: install
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV) .venv-asan .venv-matrix
