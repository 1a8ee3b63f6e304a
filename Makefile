# SPDX-License-Identifier: MIT
# The two set-up commands (demo, check) install what is missing, configure, build and run.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps build check lint unit e2e demo bench format clean install deb

all: build

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DKOVRA_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

check: build lint
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Fails on C++ sources clang-format would change (`make format` fixes them) and on any finding
# of clang-tidy with the checks in .clang-tidy (skipped when clang-tidy is not installed).
lint: build
	@scripts/format.sh --check
	@scripts/tidy.sh $(BUILD)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '^e2e$$'

e2e: build
	KOVRA_BIN=$(abspath $(BUILD))/kovra /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e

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

clean:
	rm -rf $(BUILD)
