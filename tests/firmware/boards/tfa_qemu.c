// SPDX-License-Identifier: MIT
/*
 * The facts of the test platform that TF-A's qemu becomes with
 * contrib/tf-a/memsense_bl2.c: it has no DRAM training, so the build option
 * MEMSENSE_FACTS names an entry of facts.h, or the one below, and each
 * flash image carries one set, as a board's carries its own training's.
 *
 * Copyright (c) memsense developers
 */
#include <errno.h>
#include <string.h>

#include <common/debug.h>
#include <lib/utils_def.h>

#include "memsense_bl2.h"
#include "facts.h"

/* Facts that the node cannot carry (a space in the type): BL2 says so. */
static const struct memsense_test_facts refused = {
	.name = "bad-type",
	.dram = {
		.datarate = 4266000000ULL,
		.totalsize = 0x80000000ULL,
		.buswidth = 16,
		.type = "LP DDR5",
	},
};

int memsense_plat_dram(struct memsense_dram *dram)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(memsense_test_facts); i++) {
		if (strcmp(MEMSENSE_FACTS, memsense_test_facts[i].name) == 0) {
			*dram = memsense_test_facts[i].dram;
			return 0;
		}
	}
	if (strcmp(MEMSENSE_FACTS, refused.name) == 0) {
		*dram = refused.dram;
		return 0;
	}
	ERROR("memsense test: no facts named %s\n", MEMSENSE_FACTS);
	return -ENOENT;
}
