// SPDX-License-Identifier: MIT
/*
 * Where U-Boot SPL trains the DRAM, U-Boot proper makes the tree that the
 * kernel boots with: SPL hands the facts over in a bloblist record of fixed
 * layout (CONFIG_SPL_BLOBLIST and CONFIG_BLOBLIST at one fixed address),
 * and U-Boot proper takes them from it for ft_board_setup()
 * (memsense_board.c). Built into both: each links only what it calls.
 *
 * Copyright (c) memsense developers
 */
#include <log.h>
#include <bloblist.h>
#include <errno.h>
#include <linux/string.h>

#include "memsense_board.h"

int memsense_spl_record(const struct memsense_dram *dram)
{
	u8 rec[MEMSENSE_RECORD_SIZE];
	void *blob;

	/* Packed first: facts the node cannot carry add nothing. */
	if (memsense_record_pack(rec, dram)) {
		log_err("memsense: DRAM facts not handed over: not what the node carries\n");
		return -EINVAL;
	}
	blob = bloblist_add(MEMSENSE_BLOBLIST_TAG, sizeof(rec), 0);
	if (!blob) {
		log_err("memsense: no room in the bloblist for the DRAM record: raise CONFIG_BLOBLIST_SIZE\n");
		return -ENOSPC;
	}
	memcpy(blob, rec, sizeof(rec));
	log_debug("memsense: DRAM record handed over (%s)\n", dram->type);
	return 0;
}

/* What U-Boot proper says of a record it refuses, by the library's code. */
static const char *refusal(int err)
{
	switch (err) {
	case -FDT_ERR_NOTFOUND:
		return "no DRAM record from SPL";
	case -FDT_ERR_BADMAGIC:
		return "SPL's DRAM record is not memsense's";
	case -FDT_ERR_BADVERSION:
		return "SPL's DRAM record is of another layout";
	case -FDT_ERR_BADSTRUCTURE:
		return "SPL's DRAM record is damaged";
	default:
		return "SPL's DRAM record has facts the node cannot carry";
	}
}

int memsense_board_dram(struct memsense_dram *dram)
{
	/* NULL for none, or for one of another size: the library says so. */
	const void *rec = bloblist_find(MEMSENSE_BLOBLIST_TAG,
					MEMSENSE_RECORD_SIZE);
	int ret = memsense_record_unpack(dram, rec, MEMSENSE_RECORD_SIZE);

	if (ret) {
		log_warning("memsense: %s (%s): /firmware/zavareru not written\n",
			    refusal(ret), fdt_strerror(ret));
		return -ENOENT;
	}
	return 0;
}
