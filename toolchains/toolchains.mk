##@ Other compilers, build types, machines and C libraries (toolchains/)

# ARCH names the Debian architectures a target builds, tests or boots, one
# or several (ARCH="arm64 armhf"). Unset, each target takes its own default
# set; ARCH=all, every architecture it serves. `arches` gives the list: its
# arguments are the target's default set and all it serves. `both`, the old
# name of the cross builds' default, still means it there.
ARCH ?=
arches = $(if $(filter all,$(ARCH)),$(2),$(if $(filter both,$(ARCH)),$(1),$(or $(ARCH),$(1))))
# riscv64 only where named (or all): on a Debian before trixie it builds in a
# trixie root (toolchains/cross.sh).
CROSS_ARCHES = $(call arches,arm64 s390x,arm64 armhf riscv64 s390x)
STATIC_ARCHES = $(call arches,arm64 armhf amd64,arm64 armhf riscv64 amd64)
# LIBC, the static builds' C library: musl (the release files), glibc or both.
LIBC ?= musl
STATIC_KINDS = $(or $(if $(filter musl,$(LIBC)),musl)$(if $(filter glibc,$(LIBC)),static)$(if \
  $(filter both,$(LIBC)),musl static),$(error LIBC is musl, glibc or both, not '$(LIBC)'))

CLANG_BUILD ?= build-clang
CLANG_SANITIZE_BUILD ?= build-sanitize-clang
CLANG_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: test-clang sanitize-clang matrix cross test-cross static test-static clean-clang clean-cross

test-clang: ## make test built by Clang, in build-clang
	scripts/deps.sh clang
	$(MAKE) --no-print-directory test BUILD=$(CLANG_BUILD) CMAKE_FLAGS="$(CLANG_FLAGS) $(CMAKE_FLAGS)"

sanitize-clang: ## make sanitize built by Clang, in build-sanitize-clang
	scripts/deps.sh clang
	$(MAKE) --no-print-directory sanitize SANITIZE_BUILD=$(CLANG_SANITIZE_BUILD) \
	  CMAKE_FLAGS="$(CLANG_FLAGS) $(CMAKE_FLAGS)"

# MATRIX_SKIP='gcc-RelWithDebInfo ...' leaves out builds that the caller has
# just made and tested (toolchains/matrix.sh).
matrix: ## g++ and clang++ in every build type, warnings as errors, the suite on each
	scripts/deps.sh build test clang
	JOBS=$(JOBS) toolchains/matrix.sh $(MATRIX_SKIP)

# s390x is big-endian, so a byte-order fault fails there even when both
# little-endian runs pass (toolchains/cross.sh).
cross: ## cross builds into build-ARCH (ARCH: arm64 s390x by default; armhf; riscv64; all)
	@set -e; for arch in $(CROSS_ARCHES); do toolchains/cross.sh build $$arch; done

test-cross: ## the tool's suite against each cross build under qemu-user (ARCH as for cross)
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	@set -e; for arch in $(CROSS_ARCHES); do \
	  toolchains/cross.sh build $$arch; toolchains/cross.sh test $$arch $(BUILD); done

# One fully static, hardened executable for a board without packages: with
# musl into build-ARCH-musl/ (LIBC=musl, the release files), with glibc into
# build-ARCH-static/ (LIBC=glibc), or both (LIBC=both).
static: ## a static, hardened file per ARCH (arm64 armhf amd64 by default; riscv64) and LIBC (musl)
	@set -e; for arch in $(STATIC_ARCHES); do for kind in $(STATIC_KINDS); do \
	  toolchains/cross.sh build $$arch-$$kind; done; done

# readelf: no loader and no library; then the suite, natively for amd64,
# under qemu-user without a sysroot for the others.
test-static: ## each static file checked with readelf, then the tool's suite against it
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	@set -e; for arch in $(STATIC_ARCHES); do for kind in $(STATIC_KINDS); do \
	  toolchains/cross.sh build $$arch-$$kind; toolchains/cross.sh test $$arch-$$kind $(BUILD); done; done

clean-clang: ## removes the Clang, matrix and clang-tidy build directories
	rm -rf $(CLANG_BUILD) $(CLANG_SANITIZE_BUILD) build-matrix build-tidy

clean-cross: ## removes the cross and static build directories
	rm -rf build-arm64 build-s390x build-armhf build-riscv64 build-*-static build-*-musl
