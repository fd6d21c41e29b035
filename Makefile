# Entry points of the project. Everything runs from the project virtualenv, which the first
# target that needs it creates and fills (scripts/bootstrap_venv.sh).
#
#   make test     every test: C++ tests (plain, ASan+UBSan, TSan) and Python tests of both builds
#   make demo     one decoding step checked against the reference (GPU when present, else emulated)
#   make build    both libraries, installed into the package and the virtualenv
#   make report   static resource usage and instruction mix of every kernel of the real build, the
#                 attention kernel's instructions per key block and the throughput model built on them,
#                 written into docs/performance.md
#   make bench    standard shapes timed on the GPU beside the model, or without one the report, the
#                 model and the emulator's traffic table
#   make sanitize compute-sanitizer (memcheck, racecheck, synccheck, initcheck) over a small subset of
#                 the tests' GPU lane; without a Hopper GPU it says so and succeeds

SHELL := /bin/bash
.DEFAULT_GOAL := build

VENV ?= .venv
BUILD_ROOT ?= build
JOBS ?= $(shell nproc)

PY := $(abspath $(VENV))/bin/python
STAMP := $(VENV)/.dapple-deps
MAIN := $(BUILD_ROOT)/main
GENERATOR := $(if $(shell command -v ninja),-G Ninja,)
CONFIGURE = cmake -S . -B $(1) $(GENERATOR) -DCMAKE_BUILD_TYPE=$(or $(2),Release) -DPython3_EXECUTABLE=$(PY)

.PHONY: venv build test test-cpp test-asan test-tsan test-python demo report bench bench-emu fuzz sanitize clean

venv: $(STAMP)

$(STAMP): scripts/requirements.txt scripts/cutlass-requirement.txt scripts/bootstrap_venv.sh
	scripts/bootstrap_venv.sh $(VENV) $@

build: $(STAMP)
	$(call CONFIGURE,$(MAIN))
	cmake --build $(MAIN) -j $(JOBS)
	cmake --install $(MAIN) --component python --prefix torch-ext
	$(PY) scripts/install_package.py torch-ext

test: test-cpp test-asan test-tsan test-python

test-cpp: build
	ctest --test-dir $(MAIN) --output-on-failure -j $(JOBS)

# The sanitizer variants build only the emulator and the C++ tests, with clang, unoptimised:
# the kernel tests compile several times faster at -O0 and still run in seconds.
test-asan test-tsan: test-%: $(STAMP)
	CC=clang CXX=clang++ $(call CONFIGURE,$(BUILD_ROOT)/$*,Debug) -DDAPPLE_SANITIZE=$(if $(filter asan,$*),address,thread)
	cmake --build $(BUILD_ROOT)/$* -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1 \
	  ctest --test-dir $(BUILD_ROOT)/$* --output-on-failure -j $(JOBS)

test-python: build
	$(PY) -m pytest tests/python

# Long property-based runs of the operators on the emulated device (not part of make test), each
# test running 2000 examples: 30 minutes each before pytest-timeout fails it.
fuzz: build
	DAPPLE_FUZZ_PROFILE=long $(PY) -m pytest tests/python/test_fuzz.py --timeout 1800

demo: build
	$(PY) -m dapple_mla.demo

report: build
	$(PY) bench/report.py $(MAIN) --doc docs/performance.md
	$(PY) bench/model.py --build-dir $(MAIN) --doc docs/performance.md

bench-emu: build
	cmake --build $(MAIN) -j $(JOBS) --target dapple_emu_bench dapple_emu_core_bench
	$(MAIN)/dapple_emu_bench
	$(MAIN)/dapple_emu_core_bench
	$(PY) bench/emu_layer_bench.py

# On a Hopper GPU: time per call, TFLOPS and GB/s of standard shapes beside the model's time;
# without one: the kernel report, the model's predictions and the emulator's global-memory
# traffic of the standard shapes against the minima each call needs.
bench: build
	$(PY) bench/bench.py --build-dir $(MAIN)

# Builds only when there is a GPU to check on: without one it prints one line.
sanitize: $(STAMP)
	@scripts/sanitize.sh $(VENV) "$(MAKE)" $(JOBS)

clean:
	rm -rf $(BUILD_ROOT) torch-ext/dapple_mla/*.so
