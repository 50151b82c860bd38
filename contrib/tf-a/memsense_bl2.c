// SPDX-License-Identifier: MIT
/*
 * BL2's side of publishing the DRAM facts: the platform's update of the
 * tree that BL2 hands to BL33 calls memsense_bl2_publish() between
 * fdt_open_into() and fdt_pack(), as qemu_bl2_setup.patch does in qemu's
 * update_dt(). The facts are the platform's (memsense_plat_dram()), from
 * the DRAM training that BL2 has just done.
 *
 * Copyright (c) memsense developers
 */
#include <common/debug.h>

#include "memsense_bl2.h"

void memsense_bl2_publish(void *fdt)
{
	struct memsense_dram dram;
	int ret;

	if (memsense_plat_dram(&dram) != 0)
		return;
	/*
	 * The tree was opened into all the room BL2 keeps for it: on
	 * -FDT_ERR_NOSPACE there is none to grow into, and what lies beyond
	 * is not the tree's. BL33 still boots, without the facts. ERROR and
	 * NOTICE, as release builds (LOG_LEVEL 20) drop WARN and INFO.
	 */
	ret = memsense_fdt_publish(fdt, &dram);
	if (ret != 0) {
		ERROR("memsense: /firmware/zavareru not written: %s\n",
		      fdt_strerror(ret));
		return;
	}
	NOTICE("memsense: /firmware/zavareru written (%s)\n", dram.type);
}
