// SPDX-License-Identifier: MIT
/*
 * The board's side of publishing the DRAM facts on qemu's arm64 virt
 * machine: U-Boot calls ft_board_setup() on the tree it boots the kernel
 * with (CONFIG_OF_BOARD_SETUP). Real firmware has the facts from its DRAM
 * training; this board has a table, and the variable memsense_facts picks
 * the entry (the first when unset), so that one build boots each.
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
	if (ret == -FDT_ERR_NOSPACE) {
		ret = fdt_increase_size(blob, memsense_fdt_space(dram));
		if (!ret)
			ret = memsense_fdt_publish(blob, dram);
	}
	if (ret) {
		/* The kernel still boots, without the facts. */
		printf("memsense: /firmware/zavareru not written: %s\n",
		       fdt_strerror(ret));
		return 0;
	}
	printf("memsense: /firmware/zavareru written (%s, %s)\n",
	       facts[i].name, dram->type);
	return 0;
}
