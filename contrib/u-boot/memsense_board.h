/* SPDX-License-Identifier: MIT */
/*
 * The board's side of publishing the DRAM facts from U-Boot: U-Boot
 * proper's ft_board_setup() (memsense_board.c), and, where SPL trains the
 * DRAM, the record that SPL hands U-Boot proper (memsense_spl.c).
 *
 * Copyright (c) memsense developers
 */
#ifndef MEMSENSE_BOARD_H
#define MEMSENSE_BOARD_H

#include <version.h>

#include "memsense_fdt.h"

/*
 * The record's bloblist tag, in the range that the U-Boot release leaves to
 * records of a vendor's own: the vendor area (0xc000 to 0xffff) in 2023.01,
 * the private area (from 0xfff000, above U-Boot's own tags there) since
 * the bloblist follows the firmware handoff format (2025.01). A board on
 * another release takes the area its include/bloblist.h names.
 */
#if U_BOOT_VERSION_NUM < 2024
#define MEMSENSE_BLOBLIST_TAG	0xc3d0
#else
#define MEMSENSE_BLOBLIST_TAG	0xfff3d0
#endif

/**
 * memsense_board_dram - the facts that U-Boot proper publishes
 * @dram: filled on success
 *
 * The board's: from its DRAM driver where U-Boot proper trains the DRAM,
 * from SPL's record (memsense_spl.c) where SPL does.
 *
 * Return: 0, or a negative error number with the reason on the console:
 * the kernel then boots without the node.
 */
int memsense_board_dram(struct memsense_dram *dram);

/**
 * memsense_board_publish - write the node into the tree the kernel gets
 * @blob: the tree, as ft_board_setup() has it
 *
 * Publishes memsense_board_dram()'s facts into the room the tree has, and
 * says on the console what it did. Nothing to return: the kernel boots
 * with the node or without it, never with half of one.
 */
void memsense_board_publish(void *blob);

/**
 * memsense_spl_record - hand the facts to U-Boot proper
 * @dram: the facts, as SPL's DRAM training found them
 *
 * SPL calls it once its bloblist is set up (spl_board_init(), with
 * CONFIG_SPL_BOARD_INIT), after the DRAM is trained.
 *
 * Return: 0, or a negative error number with the reason on the console:
 * * -EINVAL - facts the node cannot carry; no record is added
 * * -ENOSPC - no room in the bloblist (raise CONFIG_BLOBLIST_SIZE)
 */
int memsense_spl_record(const struct memsense_dram *dram);

#endif /* MEMSENSE_BOARD_H */
