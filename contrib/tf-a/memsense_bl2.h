/* SPDX-License-Identifier: MIT */
/*
 * BL2's side of publishing the DRAM facts, for a TF-A platform whose BL2
 * trains the DRAM: memsense_bl2.c, called from the platform's update of the
 * tree that BL2 hands to BL33 (qemu_bl2_setup.patch shows where for qemu).
 *
 * Copyright (c) memsense developers
 */
#ifndef MEMSENSE_BL2_H
#define MEMSENSE_BL2_H

#include "memsense_fdt.h"

/**
 * memsense_plat_dram - the facts that BL2's DRAM training found
 * @dram: filled on success
 *
 * The platform's own: its DRAM driver's results, after the training.
 *
 * Return: 0, or a negative error number with the reason on the console:
 * BL33 then boots without the node.
 */
int memsense_plat_dram(struct memsense_dram *dram);

/**
 * memsense_bl2_publish - write the node into the tree that BL2 hands on
 * @fdt: the tree, opened with room (fdt_open_into()) and not yet packed
 *
 * Publishes memsense_plat_dram()'s facts into the room the tree has and
 * says on the console what it did, at levels that release builds print.
 * Nothing to return: BL33 boots with the node or without it, never with
 * half of one.
 */
void memsense_bl2_publish(void *fdt);

#endif /* MEMSENSE_BL2_H */
