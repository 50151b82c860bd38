##@ The builds on a real kernel (tests/kernel/)

.PHONY: test-kernel

# One boot per node in tests/kernel/scenarios.py, the node added to qemu's
# own tree as the boot firmware would add it (tests/kernel/run.sh).
# ARCH=riscv64: the riscv64 builds on trixie's riscv64 kernel; all: both.
KERNEL_ARCHES = $(call arches,arm64,arm64 riscv64)
test-kernel: ## the arm64 and armhf builds, dynamic and static, on Debian's arm64 kernel under qemu (ARCH=riscv64: riscv64's)
	@set -e; for arch in $(KERNEL_ARCHES); do tests/kernel/run.sh --arch $$arch; done
