##@ Benchmarks: what the tool and the rules cost (bench/)

# bench-fleet: by default both sweeps (1h, 1d, 1w at 1,000 boards; 1,000,
# 10,000, 100,000 boards at 1h); BOARDS=N[,N...] and HISTORY=1h|1d|1w[,...]
# for chosen points instead, on BENCH_CORES cores.
BENCH_CORES ?= 4

.PHONY: bench bench-static bench-musl bench-fleet

bench: $(BUILD)/memsense ## the whole process against a plain C yardstick: instructions and wall time
	scripts/deps.sh bench
	bench/run.sh $(BUILD)

bench-static: $(BUILD)/memsense ## the static amd64 build against the yardstick linked statically
	scripts/deps.sh bench
	toolchains/cross.sh build amd64-static
	cmake --build build-amd64-static --target yardstick
	bench/run.sh build-amd64-static 2000 $(BUILD)

# Stripped sizes and instructions of a summary run (bench/musl.sh).
bench-musl: $(BUILD)/memsense ## each musl file (ARCH as for static) against musl yardsticks and glibc's
	scripts/deps.sh bench
	@set -e; for arch in $(STATIC_ARCHES); do \
	  toolchains/cross.sh build $$arch-musl; cmake --build build-$$arch-musl --target yardstick; \
	  toolchains/cross.sh build $$arch-static; done
	bench/musl.sh $(BUILD) $(STATIC_ARCHES)

# History backfilled with promtool, simulated boards scraped live, each rule
# group's evaluation time and samples read, the server's memory and series,
# and the alerts checked against the fleet (bench/fleet_rules.py).
bench-fleet: ## what the Prometheus rules cost a real server as the fleet grows
	scripts/deps.sh bench-fleet
	PYTHONDONTWRITEBYTECODE=1 bench/fleet_rules.py --cores $(BENCH_CORES) \
	  $(if $(BOARDS),--boards $(BOARDS)) $(if $(HISTORY),--history $(HISTORY))
