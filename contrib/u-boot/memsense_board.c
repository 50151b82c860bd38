// SPDX-License-Identifier: MIT
/*
 * The board's side of publishing the DRAM facts, as built into Debian's
 * U-Boot for qemu's arm64 virt machine: U-Boot calls ft_board_setup() on
 * the tree it boots the kernel with (CONFIG_OF_BOARD_SETUP). A board that
 * has an ft_board_setup() already calls publish_dram() from it instead.
 *
 * A real board has the facts from its DRAM training (the driver's results,
 * or a record that SPL handed over) and publishes those. This one is a test
 * board without training: a table, whose entry the variable memsense_facts
 * picks (the first when unset), so that one build boots each.
 *
 * Copyright (c) memsense developers
 */
#include <stdio.h>
#include <env.h>
#include <fdt_support.h>
#include <linux/kernel.h>
#include <linux/string.h>

#include "memsense_fdt.h"

static const struct {
	const char *name;
	struct memsense_dram dram;
} facts[] = {
	{ "lpddr5-8g", { 6400000000ULL, 0x200000000ULL, 32, 0x06010010, "LPDDR5" } },
	{ "lpddr4x-nomr", { 4266000000ULL, 0x80000000ULL, 16, 0, "LPDDR4X" } },
};

/* The kernel boots whatever this says: without the facts, it has none. */
static void publish_dram(void *blob)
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
		return;
	}
	ret = memsense_fdt_publish(blob, dram);
	/*
	 * The tree is not grown here: U-Boot gave it CONFIG_SYS_FDT_PAD bytes
	 * of room, and what lies after them (often the initramfs) is not its.
	 */
	if (ret == -FDT_ERR_NOSPACE)
		printf("memsense: no room for /firmware/zavareru (%d bytes): raise CONFIG_SYS_FDT_PAD\n",
		       memsense_fdt_space(dram));
	else if (ret)
		printf("memsense: /firmware/zavareru not written: %s\n",
		       fdt_strerror(ret));
	else
		printf("memsense: /firmware/zavareru written (%s, %s)\n",
		       facts[i].name, dram->type);
}

int ft_board_setup(void *blob, struct bd_info *bd)
{
	publish_dram(blob);
	return 0;
}
