##@ One style and the static analysers (lint/)

FORMATTED = src/*.cpp src/*.h tests/memsense/*.cpp tests/memsense/*.h tests/fixtures/*.cpp \
  tests/firmware/*.cpp bench/*.c

.PHONY: format format-check tidy shellcheck lint

format: ## clang-format over the sources, in place
	scripts/deps.sh lint
	clang-format -i $(FORMATTED)

format-check: ## the same, changing nothing, failing on a difference
	scripts/deps.sh lint
	clang-format --dry-run --Werror $(FORMATTED)

tidy: ## clang-tidy over src/ and the suite's C++ with .clang-tidy (lint/tidy.sh)
	scripts/deps.sh build test tidy
	JOBS=$(JOBS) lint/tidy.sh

shellcheck: ## shellcheck over every shell script in the tree (lint/shellcheck.sh)
	scripts/deps.sh shellcheck
	lint/shellcheck.sh

lint: tidy shellcheck ## make tidy and make shellcheck
