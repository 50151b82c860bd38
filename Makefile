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
	scripts/ctest.sh $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again, built with the address and undefined-behaviour sanitizers.
sanitize:
	scripts/deps.sh build test
	cmake -S . -B $(SANITIZE_BUILD) -DMEMSENSE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMEMSENSE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	scripts/ctest.sh $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# Every form against the node of a typical board, for those without one.
demo: $(BUILD)/memsense
	@scripts/demo.sh $(BUILD)

# The arm64 build on Debian's own arm64 kernel under qemu, one boot per node
# in tests/kernel/scenarios.py.
.PHONY: test-kernel
test-kernel:
	tests/kernel/run.sh

# The packages (make deb-ARCH) on a booted Debian trixie board with systemd
# and Debian's node_exporter, under qemu-system-aarch64: two boards, with the
# typical node in the device tree and without it, judged from the host, and
# a Prometheus server of our own over both (tests/board/run.sh). ARCH=arm64
# (the default) or armhf, a 32-bit userland on the same kernel. make board
# boots one on this terminal (NODE=complete, the default, or none).
BOARD_ARCH = $(if $(filter both all,$(ARCH)),arm64,$(ARCH))
NODE ?= complete

.PHONY: test-board board
test-board:
	tests/board/run.sh $(BOARD_ARCH)

board:
	tests/board/run.sh $(BOARD_ARCH) console $(NODE)

# contrib/u-boot/memsense-node.cmd under Debian's U-Boot on qemu's arm64
# virt machine: one boot of the kernel test's guest per scenario in
# tests/kernel/uboot_scenarios.py, with the tree that the script changed.
.PHONY: test-uboot
test-uboot:
	scripts/deps.sh uboot
	tests/kernel/run.sh tests/kernel/boot_uboot.py

# Debian's U-Boot source (the version of the installed u-boot-qemu) built for
# qemu_arm64 with contrib/firmware's library in its board code, called from
# ft_board_setup() (contrib/u-boot/memsense_board.c), twice: as it comes, and
# with too small a CONFIG_SYS_FDT_PAD (tests/uboot-build/build.sh, cached);
# then booted as make test-uboot boots, once per scenario of
# UBOOT_BUILD_SCENARIOS in tests/kernel/uboot_scenarios.py.
.PHONY: test-uboot-build
test-uboot-build:
	scripts/deps.sh uboot uboot-source uboot-build
	uboot=$$(tests/uboot-build/build.sh) && \
	  MEMSENSE_UBOOT=$$uboot tests/kernel/run.sh tests/kernel/boot_uboot.py

# Debian's TF-A source (the version of the installed
# arm-trusted-firmware-tools) built for qemu with contrib/firmware's library
# in BL2's tree update, one flash image per set of facts, BL33 Debian's U-Boot
# (tests/tfa-build/build.sh, cached), then booted once per scenario of
# TFA_SCENARIOS in tests/kernel/uboot_scenarios.py (tests/kernel/boot_tfa.py).
.PHONY: test-tfa
test-tfa:
	scripts/deps.sh uboot tfa-build
	tfa=$$(tests/tfa-build/build.sh) && \
	  MEMSENSE_TFA=$$tfa tests/kernel/run.sh tests/kernel/boot_tfa.py

# contrib/firmware's library built as firmware builds it: gcc and clang,
# hosted and freestanding, and for arm64 and armhf; nothing undefined in it
# but libfdt and five string functions; and U-Boot's checkpatch over it and
# the U-Boot hook (tests/firmware/builds.sh).
.PHONY: test-firmware
test-firmware:
	scripts/deps.sh firmware uboot-source
	tests/firmware/builds.sh

# contrib/firmware's library under libFuzzer with the address and
# undefined-behaviour sanitizers, beside a libfdt built with them from
# Debian's source (tests/firmware/fuzz.sh): test-fuzz, CI's, for
# FUZZ_CI_RUNS inputs from the seed corpus; fuzz, a long run of FUZZ_RUNS
# inputs in FUZZ_JOBS processes, then the lines of the library reached.
FUZZ_CI_RUNS ?= 200000
FUZZ_RUNS ?= 10000000
FUZZ_JOBS ?= 4
.PHONY: test-fuzz fuzz
test-fuzz:
	scripts/deps.sh fuzz
	tests/firmware/fuzz.sh $(FUZZ_CI_RUNS)

fuzz:
	scripts/deps.sh fuzz fuzz-coverage
	tests/firmware/fuzz.sh $(FUZZ_RUNS) $(FUZZ_JOBS)
	tests/firmware/fuzz.sh coverage

# The devicetree binding in contrib/devicetree: dt-doc-validate, then every
# fixture node of the tests through dt-validate and through memsense, whose
# verdicts must agree; with this machine's dt-schema and with trixie's, in a
# fresh trixie root (tests/binding/run.sh).
.PHONY: test-binding
test-binding:
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	tests/binding/run.sh $(BUILD)

# The Ansible fact and the node_exporter textfile script (contrib/) against
# the real engines from Debian, each run with a fixture node.
.PHONY: test-fleet
test-fleet:
	scripts/deps.sh build test fleet
	$(MAKE) --no-print-directory $(BUILD)/memsense
	tests/fleet/run.sh $(BUILD)

# The Prometheus rules in contrib/: promtool's check and unit tests, then a
# real Prometheus server over 120 simulated boards, each with its own node,
# exporter and textfile (tests/fleet/scale_test.py). Status 77 is a skip (no
# namespaces here), but under CI=true, where it fails. Between them, the stale
# alert against the timer's schedule (tests/fleet/schedule_test.py).
.PHONY: test-fleet-scale
test-fleet-scale:
	scripts/deps.sh build test fleet-scale
	$(MAKE) --no-print-directory $(BUILD)/memsense
	promtool check rules contrib/prometheus/memsense.rules.yml
	promtool test rules tests/fleet/memsense.rules.test.yml tests/fleet/memsense.rules.outage.test.yml
	PYTHONDONTWRITEBYTECODE=1 tests/fleet/schedule_test.py
	PYTHONDONTWRITEBYTECODE=1 tests/fleet/scale_test.py $(BUILD) || \
	  { status=$$?; [ $$status -eq 77 ] && [ "$${CI:-}" != true ]; }

# The Alertmanager example in contrib/ (memsense.alertmanager.yml and
# memsense.tmpl): amtool's check, then the fleet of test-fleet-scale with a
# real Alertmanager on the loopback, whose notifications to a webhook of the
# test's own must be one per fault, not one per board, and name the boards
# (tests/fleet/alertmanager_test.py); status 77 as there.
# check-alertmanager checks the example with the amtool of each release in
# SUITES (default: every supported one), each in a fresh root.
SUITES ?= bookworm trixie forky sid
.PHONY: test-alertmanager check-alertmanager
test-alertmanager:
	scripts/deps.sh build test alertmanager
	$(MAKE) --no-print-directory $(BUILD)/memsense
	amtool check-config contrib/prometheus/memsense.alertmanager.yml
	PYTHONDONTWRITEBYTECODE=1 tests/fleet/alertmanager_test.py $(BUILD) || \
	  { status=$$?; [ $$status -eq 77 ] && [ "$${CI:-}" != true ]; }

check-alertmanager:
	scripts/deps.sh root
	scripts/check-alertmanager.sh $(SUITES)

# The sharded fleet of contrib/prometheus (memsense.shard.yml,
# memsense.central.yml, memsense.shards.rules.yml): promtool's checks, then
# four shard Prometheus servers over 48 simulated boards, writing what the
# rules read into a central one that evaluates them over all the shards and
# sends its alerts to an Alertmanager with the example's route and a webhook
# of the test's own; a shard stopped at the end (tests/fleet/shards_test.py).
# Status 77 as for test-alertmanager.
.PHONY: test-fleet-shards
test-fleet-shards:
	scripts/deps.sh build test alertmanager
	$(MAKE) --no-print-directory $(BUILD)/memsense
	promtool check config contrib/prometheus/memsense.shard.yml
	promtool check config contrib/prometheus/memsense.central.yml
	PYTHONDONTWRITEBYTECODE=1 tests/fleet/shards_test.py $(BUILD) || \
	  { status=$$?; [ $$status -eq 77 ] && [ "$${CI:-}" != true ]; }

# The rules' check and unit tests by the promtool of SUITE's prometheus, in a
# fresh root of SUITE (scripts/test-rules.sh); PROMETHEUS=N fails unless that
# is Prometheus N. CI runs SUITE=sid PROMETHEUS=3: the other stages have
# bookworm's and trixie's Prometheus 2 only.
.PHONY: test-rules
test-rules:
	scripts/test-rules.sh $(SUITE) $(PROMETHEUS)

bench: $(BUILD)/memsense
	scripts/deps.sh bench
	bench/run.sh $(BUILD)

# What the Prometheus rules cost a real server as the fleet grows: history
# backfilled with promtool, simulated boards scraped live, each rule group's
# evaluation time and samples read, the server's memory and series, and the
# alerts checked against the fleet (bench/fleet_rules.py). By default both
# sweeps (1h, 1d, 1w at 1,000 boards; 1,000, 10,000, 100,000 boards at 1h);
# BOARDS=N[,N...] and HISTORY=1h|1d|1w[,...] for chosen points instead, on
# BENCH_CORES cores (default 4).
BENCH_CORES ?= 4
.PHONY: bench-fleet
bench-fleet:
	scripts/deps.sh bench-fleet
	PYTHONDONTWRITEBYTECODE=1 bench/fleet_rules.py --cores $(BENCH_CORES) \
	  $(if $(BOARDS),--boards $(BOARDS)) $(if $(HISTORY),--history $(HISTORY))

# The static amd64 build against a static C yardstick.
.PHONY: bench-static
bench-static: $(BUILD)/memsense
	scripts/deps.sh bench
	scripts/cross.sh build amd64-static
	cmake --build build-amd64-static --target yardstick
	bench/run.sh build-amd64-static 2000 $(BUILD)

# The musl files (ARCH as for static) beside their musl yardsticks and the
# glibc static files: stripped sizes and instructions (bench/musl.sh).
.PHONY: bench-musl
bench-musl: $(BUILD)/memsense
	scripts/deps.sh bench
	@set -e; for arch in $(STATIC_ARCHES); do \
	  scripts/cross.sh build $$arch-musl; cmake --build build-$$arch-musl --target yardstick; \
	  scripts/cross.sh build $$arch-static; done
	bench/musl.sh $(BUILD) $(STATIC_ARCHES)

FORMATTED = src/*.cpp src/*.h tests/*.cpp tests/*.h tests/firmware/*.cpp bench/*.c

format:
	scripts/deps.sh lint
	clang-format -i $(FORMATTED)

format-check:
	scripts/deps.sh lint
	clang-format --dry-run --Werror $(FORMATTED)

# Cross builds into build-arm64 and build-s390x (ARCH=arm64, s390x or both;
# armhf, for 32-bit Arm userlands, into build-armhf),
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

# One fully static, hardened executable for a board without packages
# (ARCH=arm64, armhf, amd64 or all, the default for these two targets), with
# its stripped size: LIBC=musl (the default, the release files) into
# build-ARCH-musl/, LIBC=glibc into build-ARCH-static/, LIBC=both for both.
# test-static also checks with readelf that it needs no loader and no
# library, and runs the end-to-end suite against it: natively for amd64,
# under qemu-user without a sysroot for the others.
STATIC_ARCHES = $(if $(filter both all,$(ARCH)),arm64 armhf amd64,$(ARCH))
LIBC ?= musl
STATIC_KINDS = $(or $(if $(filter musl,$(LIBC)),musl)$(if $(filter glibc,$(LIBC)),static)$(if \
  $(filter both,$(LIBC)),musl static),$(error LIBC is musl, glibc or both, not '$(LIBC)'))

.PHONY: static test-static
static:
	@set -e; for arch in $(STATIC_ARCHES); do for kind in $(STATIC_KINDS); do \
	  scripts/cross.sh build $$arch-$$kind; done; done

test-static:
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	@set -e; for arch in $(STATIC_ARCHES); do for kind in $(STATIC_KINDS); do \
	  scripts/cross.sh build $$arch-$$kind; scripts/cross.sh test $$arch-$$kind $(BUILD); done; done

# The release files of the commit checked out, into dist/: the source tar,
# the static executables for arm64, armhf and amd64, SHA256SUMS; the same
# bytes from any directory (dist-check builds them twice and compares).
.PHONY: dist dist-check
dist:
	scripts/dist.sh dist

dist-check:
	scripts/dist.sh check

# A release: NEWS's unreleased entry gets VERSION and the date and goes into
# debian/changelog, VERSION is set, the three are committed as the release,
# and the release is built and tested (scripts/release.sh).
.PHONY: release
release:
	scripts/release.sh $(VERSION)

# Debian packages, built from a scratch copy into build-deb/native/,
# build-deb/arm64/ and build-deb/armhf/.
.PHONY: deb deb-arm64 deb-armhf deb-check
deb:
	scripts/deb.sh native

deb-arm64:
	scripts/deb.sh arm64

deb-armhf:
	scripts/deb.sh armhf

# All packages, linted; the native ones installed with dpkg and what they
# install (the tool, the textfile service's command, both facts) run on the
# sample node.
deb-check: $(BUILD)/memsense
	scripts/deb-check.sh $(BUILD)

# The packages through their life, each check in a fresh root of a release
# (scripts/root.sh), on the packages in build-deb/native (built first when
# there are none): see scripts/deb-life.sh. SUITE=bookworm|trixie|forky|sid
# (default trixie, as for test-release).
#   deb-life     install, remove, reinstall and purge with a real node_exporter
#                serving the textfile directory
#   autopkgtest  debian/tests run by autopkgtest itself in SUITE
#   deb-lint     SUITE's lintian, --pedantic -I, has nothing to say
#   piuparts     install and purge, install-remove-install, and the upgrade
#                from the newest release older than the tree, in SUITE
#   deb-repro    the packages built twice in two directories: the same bytes
#   deb-upgrade  from the packages of the newest release older than the tree
#                (built from its commit; FROM=COMMIT for another) to today's,
#                with apt as an operator upgrades, then purged
.PHONY: deb-life autopkgtest deb-lint piuparts deb-repro deb-upgrade
deb-life:
	scripts/deb-life.sh life $(SUITE)

deb-upgrade:
	scripts/deb-life.sh upgrade $(SUITE) $(FROM)

autopkgtest piuparts:
	scripts/deb-life.sh $@ $(SUITE)

deb-lint:
	scripts/deb-life.sh lintian $(SUITE)

deb-repro:
	scripts/deb-life.sh repro

# The package build, its whole suite included, in a plain chroot of SUITE
# (its / no mount point, as several Debian builders give), with /sys mounted
# and without: see scripts/chroot-check.sh.
.PHONY: test-chroot
test-chroot:
	scripts/chroot-check.sh $(SUITE)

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

# g++ and clang++ in each build type, warnings as errors, the suite on each
# (the odd nodes under memcheck in the Release builds); every build directory
# is removed once it has passed. MATRIX_SKIP='gcc-RelWithDebInfo ...' leaves
# out builds that the caller has just made and tested.
matrix:
	scripts/deps.sh build test clang
	JOBS=$(JOBS) scripts/matrix.sh $(MATRIX_SKIP)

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
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-fuzz
	rm -rf build-deb dist

clean: clean-clang
clean-clang:
	rm -rf $(CLANG_BUILD) $(CLANG_SANITIZE_BUILD) build-matrix build-tidy

clean: clean-cross
clean-cross:
	rm -rf build-arm64 build-s390x build-armhf build-*-static build-*-musl

FORCE:

# The committed HEAD in a fresh root of another Debian release (bookworm,
# trixie, forky, sid), made and entered by scripts/root.sh: by default the two
# commands above, make tidy, the package build with that release's lintian and
# the installed-package test; RUN='...' runs something else there, for example
# RUN='bash .ci/run' (taken as written: no need to double a $).
SUITE ?= trixie
.PHONY: test-release
test-release:
	scripts/test-release.sh $(SUITE) $(if $(value RUN),'$(subst ','\'',$(value RUN))')
