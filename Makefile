# The README's commands. Each installs what it needs first (see scripts/deps.sh).
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all run test demo sanitize bench format format-check clean

all: $(BUILD)/memsense

$(BUILD)/CMakeCache.txt:
	scripts/deps.sh build test
	cmake -S . -B $(BUILD) -DMEMSENSE_WERROR=ON $(CMAKE_FLAGS)

$(BUILD)/memsense: $(BUILD)/CMakeCache.txt FORCE
	cmake --build $(BUILD) -j $(JOBS)

# Builds and runs the tool on this machine.
run:
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	./$(BUILD)/memsense

# Builds and runs the whole test suite.
test:
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite again, built with the address and undefined-behaviour sanitizers.
sanitize:
	scripts/deps.sh build test
	cmake -S . -B $(SANITIZE_BUILD) -DMEMSENSE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMEMSENSE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every form against the node of a typical board, for those without one.
demo: $(BUILD)/memsense
	@scripts/demo.sh $(BUILD)

# The arm64 build on Debian's own arm64 kernel under qemu, one boot per node
# in tests/kernel/scenarios.py.
.PHONY: test-kernel
test-kernel:
	tests/kernel/run.sh

# The Ansible fact and the node_exporter textfile script (contrib/) against
# the real engines from Debian, each run with a fixture node.
.PHONY: test-fleet
test-fleet:
	scripts/deps.sh build test fleet
	$(MAKE) --no-print-directory $(BUILD)/memsense
	tests/fleet/run.sh $(BUILD)

bench: $(BUILD)/memsense
	scripts/deps.sh bench
	bench/run.sh $(BUILD)

FORMATTED = src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.c

format:
	scripts/deps.sh lint
	clang-format -i $(FORMATTED)

format-check:
	scripts/deps.sh lint
	clang-format --dry-run --Werror $(FORMATTED)

# Cross builds into build-arm64 and build-s390x (ARCH=arm64, s390x or both),
# and the host's end-to-end suite run against them under qemu-user: s390x is
# big-endian, so a byte-order fault fails there even when both little-endian
# runs pass. See scripts/cross.sh.
ARCH ?= both
CROSS_ARCHES = $(if $(filter both,$(ARCH)),arm64 s390x,$(ARCH))

.PHONY: cross test-cross clean-cross

cross:
	@set -e; for arch in $(CROSS_ARCHES); do scripts/cross.sh build $$arch; done

test-cross:
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	@set -e; for arch in $(CROSS_ARCHES); do \
	  scripts/cross.sh build $$arch; scripts/cross.sh test $$arch $(BUILD); done

# Debian packages, built from a scratch copy into build-deb/native/ and
# build-deb/arm64/.
.PHONY: deb deb-arm64 deb-check
deb:
	scripts/deb.sh native

deb-arm64:
	scripts/deb.sh arm64

# Both packages, linted; the native one installed and run on the sample node.
deb-check: $(BUILD)/memsense
	scripts/deb-check.sh $(BUILD)

# The same suite built by Clang, plain and with its sanitizers.
CLANG_BUILD ?= build-clang
CLANG_SANITIZE_BUILD ?= build-sanitize-clang
CLANG_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: test-clang sanitize-clang matrix tidy shellcheck lint clean-clang

test-clang:
	scripts/deps.sh clang
	$(MAKE) --no-print-directory test BUILD=$(CLANG_BUILD) CMAKE_FLAGS="$(CLANG_FLAGS) $(CMAKE_FLAGS)"

sanitize-clang:
	scripts/deps.sh clang
	$(MAKE) --no-print-directory sanitize SANITIZE_BUILD=$(CLANG_SANITIZE_BUILD) \
	  CMAKE_FLAGS="$(CLANG_FLAGS) $(CMAKE_FLAGS)"

# g++ and clang++ in each build type, warnings as errors, the suite on each;
# every build directory is removed once it has passed.
matrix:
	scripts/deps.sh build test clang
	JOBS=$(JOBS) scripts/matrix.sh

# clang-tidy over src/ and tests/ (.clang-tidy), shellcheck over every shell
# script in the tree.
tidy:
	scripts/deps.sh build test tidy
	JOBS=$(JOBS) scripts/tidy.sh

shellcheck:
	scripts/deps.sh shellcheck
	scripts/shellcheck.sh

lint: tidy shellcheck

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
	rm -rf build-deb

clean: clean-clang
clean-clang:
	rm -rf $(CLANG_BUILD) $(CLANG_SANITIZE_BUILD) build-matrix build-tidy

clean: clean-cross
clean-cross:
	rm -rf build-arm64 build-s390x

FORCE:
