# The two commands of the README: `make demo` and `make test`. Both create the
# virtual environment and build the extension when needed, every tool at the
# version of the lock (constraints.txt, through scripts/venv.sh).
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON ?= python3
LOCK := constraints.txt
# Stamp of the build tools: made again when the lock changes, so an old
# environment follows a new lock.
TOOLS := $(VENV)/.tools-$(shell cksum < $(LOCK) | cut -d' ' -f1)

.PHONY: demo test native native-portable install bench sanitize lock drift clean

$(TOOLS): $(LOCK)
	rm -f $(VENV)/.tools-*
	bash scripts/venv.sh $(VENV) $(PYTHON) --tools
	touch $@

install: $(TOOLS)
	bash scripts/venv.sh $(VENV) --package

demo: install
	$(PY) -m morvik demo

# The core's own build (no Python): doctest suite under CTest, the harnesses
# the Python tests drive, and the C++ benchmarks.
NATIVE := build/native
native: $(TOOLS)
	$(VENV)/bin/cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DMORVIK_NATIVE_TESTS=ON > /dev/null
	$(VENV)/bin/cmake --build $(NATIVE)
	$(VENV)/bin/ctest --test-dir $(NATIVE) --output-on-failure

# The same suite on the portable copy of the vectorised loops alone (the
# loader picks the AVX2 copy on machines that have it, so `native` never
# runs the other one there).
native-portable: $(TOOLS)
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

# Refreshes the lock from the newest versions the registry serves.
lock:
	bash scripts/lock.sh

# The suite against the newest versions (the lock ignored), in .venv-drift:
# a breaking release shows up here as a report, not as a red CI.
drift:
	bash scripts/drift.sh

clean:
	rm -rf build $(VENV) .venv-asan .venv-matrix
