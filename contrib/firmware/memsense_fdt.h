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
 * Writes /firmware/zavareru anew (making /firmware when missing, beside a
 * /firmware@... if there is one) and touches nothing else but a header
 * version above 17, which libfdt sets to 17. Returns 0, or a
 * negative libfdt error with the blob left byte for byte as it was:
 * -FDT_ERR_BADVALUE for facts the node cannot carry; -FDT_ERR_ALIGNMENT
 * (-FDT_ERR_BADLAYOUT in a libfdt without it) for a blob not at an 8-byte
 * address, a memory reservation block not on 8 bytes or a structure block
 * not on 4; -FDT_ERR_EXISTS for a node named
 * /firmware@ (no /firmware) or /firmware/zavareru@, whose names it needs
 * for a moment; libfdt's own error for a blob that is not a tree libfdt
 * writes into or that fdt_check_full() refuses; and, only when none of
 * these, -FDT_ERR_NOSPACE when the blob lacks room. A libfdt built to
 * assume valid trees (FDT_ASSUME_MASK, as a U-Boot SPL may be) skips the
 * bounds checks that these rest on.
 */
int memsense_fdt_publish(void *fdt, const struct memsense_dram *dram);

#endif /* MEMSENSE_FDT_H */
