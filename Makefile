# memsense's make targets. This file holds the README's commands and what a
# user of the tool meets; each concern's targets are in a fragment beside its
# files, included below. `make help` lists every target, a line each, grouped
# by the file that defines it (a target's `## ` comment is its line there).
#
# Only `make run` and `make test`, the README's commands, install what they
# need (with apt-get, through sudo when not root). Every other target names
# the packages it lacks and stops, unless INSTALL_DEPS=yes lets it install
# them (scripts/deps.sh).

##@ The tool (Makefile)

# What the targets of every file share. ARCH and LIBC are explained in
# toolchains/toolchains.mk; SUITE, a Debian release, is every target's that runs
# in a fresh root of one.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
SUITE ?= trixie
# Whether scripts/deps.sh may install, for the targets' own scripts too.
INSTALL_DEPS ?= $(MEMSENSE_INSTALL_DEPS)
export MEMSENSE_INSTALL_DEPS := $(INSTALL_DEPS)

.PHONY: all run test sanitize demo clean help FORCE

all: $(BUILD)/memsense ## builds build/memsense (names the packages it lacks and stops)

$(BUILD)/CMakeCache.txt:
	scripts/deps.sh build test
	cmake -S . -B $(BUILD) -DMEMSENSE_WERROR=ON $(CMAKE_FLAGS)

$(BUILD)/memsense: $(BUILD)/CMakeCache.txt FORCE
	cmake --build $(BUILD) -j $(JOBS)

run: ## builds, then runs ./build/memsense on this machine; installs what it lacks
	MEMSENSE_INSTALL_DEPS=yes scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	./$(BUILD)/memsense

test: ## builds, then runs the tool's suite with ctest; installs what it lacks
	MEMSENSE_INSTALL_DEPS=yes scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	scripts/ctest.sh $(BUILD) --output-on-failure -j $(JOBS)

sanitize: ## the tool's suite built with the address and undefined-behaviour sanitizers
	scripts/deps.sh build test
	cmake -S . -B $(SANITIZE_BUILD) -DMEMSENSE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMEMSENSE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	scripts/ctest.sh $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

demo: $(BUILD)/memsense ## every form against the sample node of a typical board, saying it is a sample
	@scripts/demo.sh $(BUILD)

clean: clean-clang clean-cross ## removes every build directory
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-fuzz build-deb dist

help: ## this list
	@awk -F ':[^#]*## ' '/^##@ / { sub(/^##@ /, ""); printf "%s%s\n", sep, $$0; sep = "\n"; next } \
	  /^[a-z][a-z0-9.-]*:[^=]*## / { printf "  make %-19s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

FORCE:

include lint/lint.mk
include toolchains/toolchains.mk
include release/release.mk
include deb/deb.mk
include tests/kernel/kernel.mk
include tests/board/board.mk
include firmware/firmware.mk
include tests/binding/binding.mk
include fleet/fleet.mk
include bench/bench.mk
