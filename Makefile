# The two commands of the README: `make demo` and `make test`. Both create the
# virtual environment and build the extension when needed.
VENV ?= .venv
PY := $(VENV)/bin/python
PYTHON ?= python3
BUILD_DEPS := "scikit-build-core>=0.8" "numpy>=2.0" ninja cmake

.PHONY: demo test install bench sanitize clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(BUILD_DEPS)

install: $(PY)
	$(PY) -m pip install -q --no-build-isolation -e ".[test]"

demo: install
	$(PY) -m morvik demo

test: install
	$(PY) -m pytest -q tests

sanitize:
	bash scripts/sanitize.sh

bench: install
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV) .venv-asan .venv-matrix
