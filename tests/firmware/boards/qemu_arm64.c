// SPDX-License-Identifier: MIT
/*
 * The facts of the test board that Debian's U-Boot for qemu_arm64 becomes
 * with contrib/u-boot/memsense_board.c: it has no DRAM training, so the
 * variable memsense_facts picks an entry of facts.h (the first when
 * unset), and one build boots each.
 *
 * Copyright (c) memsense developers
 */
#include <env.h>
#include <errno.h>
#include <log.h>
#include <linux/kernel.h>
#include <linux/string.h>

#include "memsense_board.h"
#include "facts.h"

int memsense_board_dram(struct memsense_dram *dram)
{
	const char *want = env_get("memsense_facts");
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(memsense_test_facts); i++) {
		if (!want || !strcmp(want, memsense_test_facts[i].name)) {
			*dram = memsense_test_facts[i].dram;
			return 0;
		}
	}
	log_err("memsense: no facts named %s\n", want);
	return -ENOENT;
}
