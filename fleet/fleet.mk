##@ The fleet: facts, metrics, rules and alerts (fleet/, tests/fleet/)

# A fleet test's status 77 is a skip (no namespaces here), but under CI=true,
# where it fails.
fleet_run = PYTHONDONTWRITEBYTECODE=1 $(1) || { status=$$?; [ $$status -eq 77 ] && [ "$${CI:-}" != true ]; }
# check-alertmanager: the releases whose amtool checks the example.
SUITES ?= bookworm trixie forky sid

.PHONY: test-fleet test-fleet-scale test-alertmanager check-alertmanager test-fleet-shards test-fleet-ha test-rules

test-fleet: ## the Ansible fact and the textfile script against the real engines, with fixture nodes
	scripts/deps.sh build test fleet
	$(MAKE) --no-print-directory $(BUILD)/memsense
	tests/fleet/run.sh $(BUILD)

# promtool's check and unit tests, the stale alert against the timer's
# schedule (tests/fleet/schedule_test.py), then a real Prometheus server
# over 120 simulated boards, each with its own node, exporter and textfile
# (tests/fleet/scale_test.py).
test-fleet-scale: ## the Prometheus rules: promtool's unit tests, and a real server over 120 boards
	scripts/deps.sh build test fleet-scale
	$(MAKE) --no-print-directory $(BUILD)/memsense
	promtool check rules contrib/prometheus/memsense.rules.yml
	promtool test rules tests/fleet/memsense.rules.test.yml tests/fleet/memsense.rules.outage.test.yml
	PYTHONDONTWRITEBYTECODE=1 tests/fleet/schedule_test.py
	$(call fleet_run,tests/fleet/scale_test.py $(BUILD))

# amtool's check, then the fleet of test-fleet-scale with a real
# Alertmanager on the loopback, whose notifications to a webhook of the
# test's own must be one per fault, not one per board, and name the boards
# (tests/fleet/alertmanager_test.py).
test-alertmanager: ## the Alertmanager example on a real Alertmanager: one notification per fault
	scripts/deps.sh build test alertmanager
	$(MAKE) --no-print-directory $(BUILD)/memsense
	amtool check-config contrib/prometheus/memsense.alertmanager.yml
	$(call fleet_run,tests/fleet/alertmanager_test.py $(BUILD))

check-alertmanager: ## the Alertmanager example by the amtool of each release in SUITES, in fresh roots
	scripts/deps.sh root
	fleet/check-alertmanager.sh $(SUITES)

# promtool's checks, then four shard Prometheus servers over 48 simulated
# boards, writing what the rules read into a central one behind TLS and
# basic auth that evaluates them and sends its alerts to an Alertmanager
# with the example's route and a webhook of the test's own; writes without
# the credentials refused, a change of N from 4 to 5 with alerts firing on
# moving boards, the new shard stopped at the end (tests/fleet/shards_test.py).
test-fleet-shards: ## the sharded example: four shards into a locked central, a change of N, a shard stopped
	scripts/deps.sh build test fleet-shards
	$(MAKE) --no-print-directory $(BUILD)/memsense
	promtool check config contrib/prometheus/memsense.shard.yml
	promtool check config contrib/prometheus/memsense.shard.moving.yml
	promtool check config contrib/prometheus/memsense.central.yml
	$(call fleet_run,tests/fleet/shards_test.py $(BUILD))

# Two shards writing to two centrals, which send to a cluster of two
# Alertmanagers on the loopback: one notification per fault with all up and
# with a central and an Alertmanager stopped, nothing again when they are
# back (tests/fleet/ha_test.py).
test-fleet-ha: ## the pair: two centrals and two clustered Alertmanagers, one notification per fault
	scripts/deps.sh build test fleet-shards
	$(MAKE) --no-print-directory $(BUILD)/memsense
	$(call fleet_run,tests/fleet/ha_test.py $(BUILD))

# PROMETHEUS=N fails unless that is Prometheus N. CI runs SUITE=sid
# PROMETHEUS=3: the other stages have bookworm's and trixie's Prometheus 2.
test-rules: ## the rules' check and unit tests by the promtool of SUITE, in a fresh root of it
	fleet/test-rules.sh $(SUITE) $(PROMETHEUS)
