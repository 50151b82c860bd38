##@ Versions and releases (release/)

.PHONY: dist dist-check release

# The source tar, the static musl files for arm64, armhf and amd64 and
# SHA256SUMS: the same bytes from any directory (release/dist.sh).
dist: ## the release files of the commit checked out, into dist/
	release/dist.sh dist

dist-check: ## the release files built twice in two directories, compared byte for byte
	release/dist.sh check

# NEWS's unreleased entry gets VERSION and the date and goes into
# debian/changelog, VERSION is set, the three are committed as the release,
# and the release is built and tested (release/release.sh).
release: ## with VERSION=X.Y.Z, makes release X.Y.Z
	release/release.sh $(VERSION)
