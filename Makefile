# SPDX-License-Identifier: MIT
# The two set-up commands (demo, check) install what is missing, configure, build and run.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
# The sanitizer build (AddressSanitizer + UBSan) that `check` also tests, and the fuzz build.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 30
FUZZ_SMOKE_RUNS ?= 20000
HAVE_CLANG := $(shell command -v clang++ >/dev/null 2>&1 && echo yes)

.PHONY: all help deps build check test lint unit e2e asan fuzz-build fuzz fuzz-smoke demo bench format hooks clean install deb

all: build

help:
	@echo 'make demo        build kovra, start a local vault server and run a scripted session'
	@echo 'make check       build and run every test: lint, unit, end-to-end, sanitizers, fuzz smoke'
	@echo 'make build       configure and build into $$(BUILD) (default build/)'
	@echo 'make test        every test of $$(BUILD): unit, end-to-end and package checks (ctest)'
	@echo 'make unit        the unit tests only (ctest without the end-to-end suite)'
	@echo 'make e2e         the end-to-end suite against the local vault server'
	@echo 'make lint        clang-format check and clang-tidy'
	@echo 'make format      rewrite the C++ sources as clang-format says'
	@echo 'make asan        the whole suite on the AddressSanitizer + UBSan build'
	@echo 'make fuzz        each fuzz target for FUZZ_SECONDS (default 60)'
	@echo 'make bench       the benchmark; writes bench/RESULTS.md'
	@echo 'make deb         the Debian package in $$(BUILD)/'
	@echo 'make install     install under PREFIX (default /usr/local)'
	@echo 'make hooks       install the commit-msg hook that checks commit subjects'
	@echo 'make clean       remove the build trees'

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DKOVRA_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite on the normal build and on the sanitizer build, a short run of each fuzz
# target (when clang is installed) and lint. The four do not wait for one another: the three
# builds and their tests run side by side, lint beside them once the normal build is done, and
# each one's output is printed whole when it ends.
check:
	@$(MAKE) --no-print-directory -j 4 --output-sync=target test asan fuzz-smoke lint

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKOVRA_WERROR=ON -DKOVRA_SANITIZE=ON $(CMAKE_FLAGS)

# disable_coredump=0: kovra lowers its own core limit; the sanitizer must not lower it for
# the programs `run` starts, whose limit the tests check.
asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:disable_coredump=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKOVRA_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=600 for a longer run).
fuzz: fuzz-build
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

ifeq ($(HAVE_CLANG),yes)
fuzz-smoke: fuzz-build
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) $(JOBS) $(FUZZ_SMOKE_RUNS)
else
fuzz-smoke:
	@echo "fuzz smoke runs skipped: clang++ is not installed (scripts/deps.sh installs it)"
	@if [ -n "$$CI" ]; then echo "fuzz smoke runs: clang++ is required in CI" >&2; exit 1; fi
endif

# Fails on C++ sources clang-format would change (`make format` fixes them) and on any finding
# of clang-tidy with the checks in .clang-tidy (skipped when clang-tidy is not installed).
lint: build
	@scripts/format.sh --check
	@scripts/tidy.sh $(BUILD)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '^e2e$$'

e2e: build
	KOVRA_BIN=$(abspath $(BUILD))/kovra /usr/bin/python3 -m pytest -q -p no:cacheprovider -n auto tests/e2e

# Installs the stripped binary, the manual page, the completions and the licence under PREFIX
# (DESTDIR, when given, is put in front of every path, as for a staged install).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The Debian package, $(BUILD)/kovra_VERSION-RELEASE_ARCH.deb, for `apt install ./...`.
deb: build
	cpack --config $(BUILD)/CPackConfig.cmake -B $(abspath $(BUILD))

demo: build
	@scripts/demo.sh $(abspath $(BUILD))/kovra

bench: build
	@scripts/deps.sh bench
	/usr/bin/python3 bench/run.py --kovra $(abspath $(BUILD))/kovra

format:
	@scripts/format.sh

hooks:
	install -m 755 scripts/commit-msg "$$(git rev-parse --git-path hooks)/commit-msg"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
