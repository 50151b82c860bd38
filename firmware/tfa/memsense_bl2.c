// SPDX-License-Identifier: MIT
/*
 * The DRAM facts of qemu's arm64 virt machine, published by TF-A's BL2 in
 * the tree it hands to BL33 (update_dt() in qemu_bl2_setup.c calls this
 * between fdt_open_into() and fdt_pack()). A real board has the facts from
 * its DRAM training, so one image carries one set: the build option
 * MEMSENSE_FACTS names the entry of the table below.
 *
 * Copyright (c) memsense developers
 */
#include <string.h>

#include <common/debug.h>
#include <lib/utils_def.h>

#include "memsense_fdt.h"

void memsense_bl2_publish(void *fdt);

static const struct {
	const char *name;
	struct memsense_dram dram;
} facts[] = {
	{ "lpddr5-8g", { "LPDDR5", 32, 6400000000ULL, 0x200000000ULL, 0x06010010 } },
	{ "lpddr4x-nomr", { "LPDDR4X", 16, 4266000000ULL, 0x80000000ULL, 0 } },
	/* Facts that the node cannot carry: BL2 says so and boots on. */
	{ "type-too-long", { "LPDDR4X-EX", 16, 4266000000ULL, 0x80000000ULL, 0 } },
};

void memsense_bl2_publish(void *fdt)
{
	const struct memsense_dram *dram = NULL;
	unsigned int i;
	int ret;

	for (i = 0; i < ARRAY_SIZE(facts); i++)
		if (strcmp(MEMSENSE_FACTS, facts[i].name) == 0) {
			dram = &facts[i].dram;
			break;
		}
	if (dram == NULL) {
		WARN("memsense: no facts named %s\n", MEMSENSE_FACTS);
		return;
	}
	/*
	 * The tree was opened into all the room BL2 has for it: on
	 * -FDT_ERR_NOSPACE there is none to grow into, and what lies beyond
	 * is not the tree's. BL33 still boots, without the facts.
	 */
	ret = memsense_fdt_publish(fdt, dram);
	if (ret != 0) {
		WARN("memsense: /firmware/zavareru not written: %s\n",
		     fdt_strerror(ret));
		return;
	}
	NOTICE("memsense: /firmware/zavareru written (%s, %s)\n",
	       facts[i].name, dram->type);
}
