# Two commands set up everything on a fresh Debian machine with Python 3.11:
#   make demo   installs the package into .venv and runs the demo
#   make test   installs the package into .venv and runs the whole test suite
# `make test-sanitize` runs the native checks and the suite again against an
# AddressSanitizer and UndefinedBehaviorSanitizer build; `make test-wheel` builds the
# wheel and runs the suite against it under every CPython 3.11+ it finds.
# `make fuzz` runs every fuzz target (tests/fuzz/) for FUZZ_SECONDS each, FUZZ_JOBS at
# once, under the sanitizers; it alone needs clang, which it installs; `make fuzz-ci`
# gives each target 60 seconds.
#
# Every build made here treats compiler warnings as errors (OMBRIX_WERROR); a plain
# `pip install .` does not, so a user's newer compiler cannot break an install.

PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEBIAN_PACKAGES := libssl-dev zlib1g-dev libdeflate-dev libicu-dev g++
PY_PACKAGES := scikit-build-core cmake ninja numpy pytest hypothesis PyJWT cryptography
SAN_DIR := build/sanitize
CMAKE_CONFIGURE := $(VENV)/bin/cmake -S . -G Ninja -DOMBRIX_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY))
WHEEL_DIR := build/wheel
# Looked for by test-wheel (each reported when absent); newer ones found are tested too.
WHEEL_PYTHONS := 3.11 3.12 3.13
# What the wheel's test environments do not need of PY_PACKAGES.
BUILD_PACKAGES := scikit-build-core cmake ninja
# Debian 12's newest clang with its libFuzzer and sanitizer runtimes, for the fuzz
# build only; atheris runs the Python targets from a virtual environment of its own.
FUZZ_DEBIAN_PACKAGES := clang-19 libclang-rt-19-dev
FUZZ_CXX := clang++-19
FUZZ_DIR := build/fuzz
FUZZ_VENV := $(FUZZ_DIR)/venv
FUZZ_PY_PACKAGES := atheris numpy
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= $(shell nproc)
FUZZ_TARGETS = $(basename $(notdir $(wildcard tests/fuzz/targets/*.cpp))) \
               $(addprefix py_,$(basename $(notdir $(wildcard tests/fuzz/python/*.py))))

.PHONY: deps venv install test demo native-test test-sanitize test-wheel bench clean fuzz-deps fuzz-build fuzz fuzz-ci

# Installs those of the Debian packages $(1) that are missing.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "installing$$missing"; \
	  $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; fi
endef

deps:
	$(call install_missing,$(DEBIAN_PACKAGES))

$(VENV)/.ready: Makefile
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PY_PACKAGES)
	touch $@

venv: deps $(VENV)/.ready

install: venv
	$(PY) -m pip install -q --no-build-isolation --no-deps -C cmake.define.OMBRIX_WERROR=ON .

native-test: venv
	$(CMAKE_CONFIGURE) -B build/native -DOMBRIX_NATIVE_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build build/native --target native_tests
	build/native/native_tests

test: install native-test
	$(PY) -m pytest -q

demo: install
	$(PY) examples/demo.py

# The native checks run as an instrumented program of their own, leak detection
# included. The sanitizer build of the extension is loaded from a staging folder
# ahead of the installed package; the interpreter itself is not instrumented, so the
# runtime is preloaded and leak detection stays off.
test-sanitize: venv
	$(CMAKE_CONFIGURE) -B $(SAN_DIR) -DOMBRIX_SANITIZE=ON -DOMBRIX_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	$(VENV)/bin/cmake --build $(SAN_DIR) --target _core native_tests
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(SAN_DIR)/native_tests
	rm -rf $(SAN_DIR)/pkg && mkdir -p $(SAN_DIR)/pkg/ombrix
	cp python/ombrix/*.py $(SAN_DIR)/pkg/ombrix/ && cp $(SAN_DIR)/_core*.so $(SAN_DIR)/pkg/ombrix/
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONPATH=$(SAN_DIR)/pkg OMBRIX_EXPECT_PATH=$(SAN_DIR)/pkg $(PY) -m pytest -q -p no:cacheprovider

# One wheel, installed into a virtual environment per interpreter under build/.
test-wheel: venv
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps --wheel-dir $(WHEEL_DIR) .
	tools/test_wheel.sh $(WHEEL_DIR)/ombrix-*.whl "$(WHEEL_PYTHONS)" \
	  "$(filter-out $(BUILD_PACKAGES),$(PY_PACKAGES))"

# One build with clang: the engine and the extension instrumented for coverage with
# AddressSanitizer and UndefinedBehaviorSanitizer, one libFuzzer program per native
# target, and the extension staged for atheris as in test-sanitize.
fuzz-deps:
	$(call install_missing,$(FUZZ_DEBIAN_PACKAGES))

$(FUZZ_VENV)/.ready: Makefile
	$(PYTHON) -m venv $(FUZZ_VENV)
	$(FUZZ_VENV)/bin/python -m pip install -q $(FUZZ_PY_PACKAGES)
	touch $@

fuzz-build: venv fuzz-deps $(FUZZ_VENV)/.ready
	$(VENV)/bin/cmake -S . -G Ninja -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DOMBRIX_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_DIR) --target fuzzers _core
	rm -rf $(FUZZ_DIR)/pkg && mkdir -p $(FUZZ_DIR)/pkg/ombrix
	cp python/ombrix/*.py $(FUZZ_DIR)/pkg/ombrix/ && cp $(FUZZ_DIR)/_core*.so $(FUZZ_DIR)/pkg/ombrix/

fuzz: fuzz-build
	tools/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=60

bench: install
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
