// SPDX-License-Identifier: MIT
/*
 * The board's side of publishing the DRAM facts, as built into Debian's
 * U-Boot for qemu's arm64 virt machine: U-Boot calls ft_board_setup() on
 * the tree it boots the kernel with (CONFIG_OF_BOARD_SETUP).
 *
 * A real board has the facts from its DRAM training (the driver's results,
 * or a record SPL handed over) and publishes those. This one is a test
 * board without training: a table, whose entry the variable memsense_facts
 * picks (the first when unset), so that one build boots each.
 *
 * Copyright (c) memsense developers
 */
#include <common.h>
#include <env.h>
#include <fdt_support.h>

#include "memsense_fdt.h"

static const struct {
	const char *name;
	struct memsense_dram dram;
} facts[] = {
	{ "lpddr5-8g", { "LPDDR5", 32, 6400000000ULL, 0x200000000ULL, 0x06010010 } },
	{ "lpddr4x-nomr", { "LPDDR4X", 16, 4266000000ULL, 0x80000000ULL, 0 } },
};

int ft_board_setup(void *blob, struct bd_info *bd)
{
	const char *want = env_get("memsense_facts");
	const struct memsense_dram *dram = NULL;
	unsigned int i;
	int ret;

	for (i = 0; i < ARRAY_SIZE(facts); i++)
		if (!want || !strcmp(want, facts[i].name)) {
			dram = &facts[i].dram;
			break;
		}
	if (!dram) {
		printf("memsense: no facts named %s\n", want);
		return 0;
	}
	ret = memsense_fdt_publish(blob, dram);
	/*
	 * No growing the tree here: U-Boot gave it CONFIG_SYS_FDT_PAD bytes
	 * of room, and what lies beyond them (often the initramfs) is not
	 * the tree's. The kernel still boots, without the facts.
	 */
	if (ret == -FDT_ERR_NOSPACE) {
		printf("memsense: no room for /firmware/zavareru (%d bytes): raise CONFIG_SYS_FDT_PAD\n",
		       memsense_fdt_space(dram));
		return 0;
	}
	if (ret) {
		printf("memsense: /firmware/zavareru not written: %s\n",
		       fdt_strerror(ret));
		return 0;
	}
	printf("memsense: /firmware/zavareru written (%s, %s)\n",
	       facts[i].name, dram->type);
	return 0;
}
