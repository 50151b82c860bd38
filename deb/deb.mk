##@ The Debian packages, their QA, and fresh roots of Debian's releases (deb/)

# Each check in a fresh root of SUITE (bookworm, trixie, forky or sid;
# trixie by default) runs on the packages in build-deb/native, built first
# when there are none (deb/qa.sh, deb/root.sh).

.PHONY: deb deb-arm64 deb-armhf deb-riscv64 deb-check deb-life deb-upgrade autopkgtest piuparts deb-lint \
  deb-repro test-chroot test-release

deb: ## the packages for this machine, from a scratch copy, into build-deb/native/
	deb/build.sh native

deb-arm64: ## the same cross-built for arm64, into build-deb/arm64/
	deb/build.sh arm64

deb-armhf: ## the same cross-built for armhf, into build-deb/armhf/
	deb/build.sh armhf

# Where the archive has riscv64: trixie and later.
deb-riscv64: ## the same cross-built for riscv64, into build-deb/riscv64/
	deb/build.sh riscv64

# The native ones installed with dpkg and what they install (the tool, the
# textfile service's command, both facts) run on the sample node.
deb-check: $(BUILD)/memsense ## all built (riscv64 where the archive has it) and linted; the native ones installed and run
	deb/check.sh $(BUILD)

deb-life: ## install, remove, reinstall and purge with a real node_exporter, in SUITE
	deb/qa.sh life $(SUITE)

deb-upgrade: ## from the last release's packages (FROM=COMMIT: another's) to today's with apt
	deb/qa.sh upgrade $(SUITE) $(FROM)

autopkgtest: ## debian/tests run by autopkgtest itself on the installed packages, in SUITE
	deb/qa.sh autopkgtest $(SUITE)

piuparts: ## piuparts' install, purge and upgrade tests, in SUITE
	deb/qa.sh piuparts $(SUITE)

deb-lint: ## SUITE's lintian, --pedantic -I, has nothing to say
	deb/qa.sh lintian $(SUITE)

deb-repro: ## the packages built twice in two directories: the same bytes
	deb/qa.sh repro

# Its / no mount point, as several Debian builders give; with /sys mounted
# and without (deb/plain-chroot.sh).
test-chroot: ## the package build, its suite included, in a plain chroot of SUITE
	deb/plain-chroot.sh $(SUITE)

# By default the README's two commands, make tidy, the package build with
# that release's lintian and the installed-package test; RUN='...' runs
# something else there, for example RUN='bash .ci/run' (taken as written:
# no need to double a $).
test-release: ## the committed HEAD in a fresh root of SUITE (RUN='...': another command)
	deb/test-release.sh $(SUITE) $(if $(value RUN),'$(subst ','\'',$(value RUN))')
