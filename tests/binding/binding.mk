##@ The devicetree binding (tests/binding/)

.PHONY: test-binding

# With this machine's dt-schema and with trixie's, in a fresh trixie root
# (tests/binding/run.sh).
test-binding: ## contrib/devicetree's binding: dt-doc-validate, every fixture node by dt-validate and memsense
	scripts/deps.sh build test
	$(MAKE) --no-print-directory $(BUILD)/memsense
	tests/binding/run.sh $(BUILD)
