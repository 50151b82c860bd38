##@ The builds on a real kernel (tests/kernel/)

.PHONY: test-kernel

# One boot per node in tests/kernel/scenarios.py, the node added to qemu's
# own tree as the boot firmware would add it (tests/kernel/run.sh).
test-kernel: ## the arm64 and armhf builds, dynamic and static, on Debian's arm64 kernel under qemu
	tests/kernel/run.sh
