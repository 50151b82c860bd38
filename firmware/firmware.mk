##@ The firmware side: the library, U-Boot and TF-A (firmware/, tests/firmware/)

# contrib/firmware's library under libFuzzer (tests/firmware/fuzz.sh):
# test-fuzz, CI's, FUZZ_CI_RUNS inputs from the seed corpus; fuzz, a long
# run of FUZZ_RUNS inputs in FUZZ_JOBS processes, then the lines reached.
FUZZ_CI_RUNS ?= 200000
FUZZ_RUNS ?= 10000000
FUZZ_JOBS ?= 4

.PHONY: test-firmware test-fuzz fuzz test-uboot test-uboot-build test-uboot-spl test-tfa

# gcc and clang, hosted and freestanding, arm64 and armhf; nothing undefined
# but libfdt and five string functions; bookworm's and trixie's U-Boot
# checkpatch over it, the U-Boot hook and SPL's handoff, and with TF-A's
# options over contrib/tf-a's BL2 files (tests/firmware/library.sh).
test-firmware: ## contrib/firmware's library built as firmware builds it, and checkpatch over it and the U-Boot and TF-A glue
	scripts/deps.sh firmware uboot-source tfa-source
	tests/firmware/library.sh

test-fuzz: ## the library under libFuzzer, ASan and UBSan: the seed corpus and FUZZ_CI_RUNS inputs
	scripts/deps.sh fuzz
	tests/firmware/fuzz.sh $(FUZZ_CI_RUNS)

fuzz: ## the long run: FUZZ_RUNS inputs in FUZZ_JOBS processes, then the library's lines reached
	scripts/deps.sh fuzz fuzz-coverage
	tests/firmware/fuzz.sh $(FUZZ_RUNS) $(FUZZ_JOBS)
	tests/firmware/fuzz.sh coverage

# One boot of the kernel test's guest per scenario in
# tests/firmware/uboot_scenarios.py, with the tree that the script changed.
test-uboot: ## contrib/u-boot/memsense-node.cmd under Debian's U-Boot on qemu's arm64 virt machine
	scripts/deps.sh uboot
	tests/kernel/run.sh tests/firmware/boot_uboot.py

# Debian's U-Boot source built for qemu_arm64 with the library in its board
# code, called from ft_board_setup() (contrib/u-boot/memsense_board.c),
# twice: as it comes, and with too small a CONFIG_SYS_FDT_PAD
# (firmware/uboot.sh, cached); then booted once per scenario of
# UBOOT_BUILD_SCENARIOS in tests/firmware/uboot_scenarios.py.
test-uboot-build: ## Debian's U-Boot source built with the library in ft_board_setup(), then booted
	scripts/deps.sh uboot uboot-source uboot-build
	uboot=$$(firmware/uboot.sh) && \
	  MEMSENSE_UBOOT=$$uboot tests/kernel/run.sh tests/firmware/boot_uboot.py

# U-Boot SPL and U-Boot proper of bookworm (2023.01) and of trixie
# (2025.01) built from the archive's source for qemu-riscv64_spl, SPL handing
# the facts to U-Boot proper in a bloblist record (contrib/u-boot/memsense_spl.c;
# firmware/uboot-spl.sh, cached), each booted by distro boot to trixie's
# riscv64 kernel once per scenario of SPL_SCENARIOS in
# tests/firmware/uboot_scenarios.py, the scenario a word SPL reads.
test-uboot-spl: ## U-Boot SPL's record of the facts, published by U-Boot proper: bookworm's and trixie's U-Boot on riscv64
	scripts/deps.sh kernel-riscv64 uboot-spl
	bookworm=$$(firmware/uboot-spl.sh bookworm) && trixie=$$(firmware/uboot-spl.sh trixie) && \
	  MEMSENSE_UBOOT_SPL="$$bookworm $$trixie" tests/kernel/run.sh --arch riscv64 tests/firmware/boot_spl.py

# Debian's TF-A source built for qemu with the library in BL2's tree update,
# one flash image per set of facts, BL33 Debian's U-Boot (firmware/tfa.sh,
# cached), then booted once per scenario of tests/firmware/tfa_scenarios.py.
test-tfa: ## Debian's TF-A source built with the library in BL2, then booted through U-Boot
	scripts/deps.sh uboot tfa-build
	tfa=$$(firmware/tfa.sh) && \
	  MEMSENSE_TFA=$$tfa tests/kernel/run.sh tests/firmware/boot_tfa.py
