/* SPDX-License-Identifier: MIT */
/*
 * Publishes the DRAM facts that memsense reads as /firmware/zavareru in a
 * flattened device tree, with libfdt. Freestanding C99: the same two files
 * build in U-Boot, TF-A, barebox or any loader that carries libfdt.
 *
 * Copyright (c) memsense developers
 */
#ifndef MEMSENSE_FDT_H
#define MEMSENSE_FDT_H

#include <stdint.h>
#include <libfdt.h>

struct memsense_dram {
	const char *type;	/* "LPDDR4X": 1 to 7 of A-Z a-z 0-9 _ . + - */
	uint32_t buswidth;	/* bits */
	uint64_t datarate;	/* bit/s */
	uint64_t totalsize;	/* bytes */
	uint32_t mr5678;	/* MR5 in the top byte, MR8 in the lowest; 0: none */
};

/*
 * The bytes of free space in the blob that are always enough for
 * memsense_fdt_publish() with these facts, or -FDT_ERR_BADVALUE when it
 * would refuse them. Grow the blob by this much (fdt_open_into()) after
 * -FDT_ERR_NOSPACE and call memsense_fdt_publish() again.
 */
int memsense_fdt_space(const struct memsense_dram *dram);

/*
 * Writes /firmware/zavareru anew (making /firmware when missing) and
 * touches nothing else. Returns 0, or a negative libfdt error with the blob
 * left byte for byte as it was: -FDT_ERR_BADVALUE for facts the node cannot
 * carry, -FDT_ERR_NOSPACE when the blob lacks room, or libfdt's own error
 * for a blob that is not a writable tree.
 */
int memsense_fdt_publish(void *fdt, const struct memsense_dram *dram);

#endif /* MEMSENSE_FDT_H */
