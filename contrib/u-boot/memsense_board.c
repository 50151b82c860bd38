// SPDX-License-Identifier: MIT
/*
 * The board's side of publishing the DRAM facts in U-Boot proper: U-Boot
 * calls ft_board_setup() on the very tree it boots the kernel with
 * (CONFIG_OF_BOARD_SETUP). A board that has an ft_board_setup() already
 * calls memsense_board_publish() from it instead.
 *
 * The facts are the board's (memsense_board_dram()): from its DRAM driver,
 * or from the record that SPL handed over (memsense_spl.c).
 *
 * Copyright (c) memsense developers
 */
#include <log.h>
#include <fdt_support.h>

#include "memsense_board.h"

void memsense_board_publish(void *blob)
{
	struct memsense_dram dram;
	int ret;

	if (memsense_board_dram(&dram))
		return;
	ret = memsense_fdt_publish(blob, &dram);
	/*
	 * The tree is not grown here: U-Boot gave it CONFIG_SYS_FDT_PAD bytes
	 * of room, and what lies after them (often the initramfs) is not its.
	 * The size said is what the node may take, the most the pad must add.
	 */
	if (ret == -FDT_ERR_NOSPACE)
		log_err("memsense: no room for /firmware/zavareru (up to %d bytes): raise CONFIG_SYS_FDT_PAD\n",
			memsense_fdt_space(&dram));
	else if (ret)
		log_err("memsense: /firmware/zavareru not written: %s\n",
			fdt_strerror(ret));
	else
		log_info("memsense: /firmware/zavareru written (%s)\n",
			 dram.type);
}

/*
 * Returns 0 whatever happened to the node: an error here stops the boot
 * ("ERROR: board-specific fdt fixup failed"), and a kernel without the
 * facts is better than none.
 */
int ft_board_setup(void *blob, struct bd_info *bd)
{
	memsense_board_publish(blob);
	return 0;
}
