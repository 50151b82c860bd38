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
	{ "lpddr5-8g", { 6400000000ULL, 0x200000000ULL, 32, 0x06010010, "LPDDR5" } },
	{ "lpddr4x-nomr", { 4266000000ULL, 0x80000000ULL, 16, 0, "LPDDR4X" } },
	/* Eight characters, no NUL: the node cannot carry them, BL2 says so. */
	{ "type-too-long", { 4266000000ULL, 0x80000000ULL, 16, 0, "LPDDR4XE" } },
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
