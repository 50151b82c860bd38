// SPDX-License-Identifier: MIT
/*
 * SPL's side of the test board that U-Boot's qemu-riscv64_spl_defconfig
 * becomes with contrib/u-boot/memsense_spl.c: it has no DRAM training, so
 * a word that the test puts into memory before SPL starts (qemu's
 * -device loader,addr=MEMSENSE_TEST_KNOB,data=N,data-len=4) says what SPL
 * hands over: bits 0-7 the entry of facts.h (1 the first; 0 no record),
 * bits 8-15 what becomes of the record before U-Boot proper reads it.
 *
 * Copyright (c) memsense developers
 */
#include <log.h>
#include <bloblist.h>
#include <spl.h>
#include <linux/kernel.h>

#include "memsense_board.h"
#include "facts.h"

#define MEMSENSE_TEST_KNOB	0x81200000

enum memsense_test_record {
	MEMSENSE_TEST_KEPT,		/* as SPL packed it */
	MEMSENSE_TEST_DAMAGED,		/* a byte of the facts flipped */
	MEMSENSE_TEST_OTHER_LAYOUT,	/* version 2, say a later one */
};

/* Read before SPL loads U-Boot proper, whose loading may write over it. */
static u32 knob;

/* Where a board hands over its DRAM driver's results. */
void spl_board_init(void)
{
	unsigned int entry;

	knob = *(u32 *)MEMSENSE_TEST_KNOB;
	entry = knob & 0xff;

	if (!entry || entry > ARRAY_SIZE(memsense_test_facts)) {
		log_info("memsense test: no DRAM record\n");
		return;
	}
	memsense_spl_record(&memsense_test_facts[entry - 1].dram);
}

/* After SPL loaded U-Boot proper, before the bloblist is sealed. */
void spl_perform_fixups(struct spl_image_info *spl_image)
{
	u8 *rec = bloblist_find(MEMSENSE_BLOBLIST_TAG, MEMSENSE_RECORD_SIZE);

	if (!rec)
		return;
	switch ((knob >> 8) & 0xff) {
	case MEMSENSE_TEST_DAMAGED:
		rec[12] ^= 0x01;
		log_info("memsense test: DRAM record damaged\n");
		break;
	case MEMSENSE_TEST_OTHER_LAYOUT:
		rec[5] = 2;
		log_info("memsense test: DRAM record of layout 2\n");
		break;
	}
}
