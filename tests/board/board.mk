##@ A booted board (tests/board/)

# The packages (make deb-ARCH) on a booted Debian trixie board with systemd
# and Debian's node_exporter, under qemu-system-aarch64: two boards, with
# the typical node in the device tree and without it, judged from the host,
# and a Prometheus server of our own over both (tests/board/run.sh).
# ARCH: arm64 by default, armhf (a 32-bit userland on the same kernel), all
# for both. make board boots one on this terminal (NODE=complete, the
# default, or none).
BOARD_ARCHES = $(call arches,arm64,arm64 armhf)
NODE ?= complete

.PHONY: test-board board

test-board: ## the packages on two booted boards, with the node and without (ARCH: arm64, armhf)
	@set -e; for arch in $(BOARD_ARCHES); do tests/board/run.sh $$arch; done

board: ## boots one such board on this terminal (NODE=complete or none; ARCH: one of them)
	tests/board/run.sh $(word 1,$(BOARD_ARCHES)) console $(NODE)
