##@ Versions and releases (release/)

.PHONY: dist dist-check release

# The source tar, the static musl files for arm64, armhf, riscv64 and amd64
# (ARCH: some of them) and SHA256SUMS: the same bytes from any directory
# (release/dist.sh).
DIST_ARCHES = $(call arches,arm64 armhf riscv64 amd64,arm64 armhf riscv64 amd64)

dist: ## the release files of the commit checked out, into dist/
	DIST_ARCHES="$(DIST_ARCHES)" release/dist.sh dist

dist-check: ## the release files built twice in two directories, compared byte for byte
	DIST_ARCHES="$(DIST_ARCHES)" release/dist.sh check

# NEWS's unreleased entry gets VERSION and the date and goes into
# debian/changelog, VERSION is set, the three are committed as the release,
# and the release is built and tested (release/release.sh).
release: ## with VERSION=X.Y.Z, makes release X.Y.Z
	release/release.sh $(VERSION)
