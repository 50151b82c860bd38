/* SPDX-License-Identifier: MIT */
/*
 * Publishes the DRAM facts that memsense reads as /firmware/zavareru in a
 * flattened device tree, with libfdt, and hands them from one boot stage to
 * the next in a record of fixed layout. Freestanding C99: the same two files
 * build in U-Boot, TF-A, barebox or any loader that carries libfdt.
 *
 * Copyright (c) memsense developers
 */
#ifndef MEMSENSE_FDT_H
#define MEMSENSE_FDT_H

#include <stdint.h>
#include <libfdt.h>

#define MEMSENSE_TYPE_MAX	7

/**
 * struct memsense_dram - the DRAM facts, all by value
 * @datarate: data rate in bit/s
 * @totalsize: total size in bytes
 * @buswidth: data bus width in bits
 * @mr5678: MR5 in the top byte, MR8 in the lowest; 0 for none
 * @type: "LPDDR4X": 1 to MEMSENSE_TYPE_MAX of A-Z a-z 0-9 _ . + -, then NUL
 *
 * The 64-bit fields first, so that no padding lies between the fields.
 */
struct memsense_dram {
	uint64_t datarate;
	uint64_t totalsize;
	uint32_t buswidth;
	uint32_t mr5678;
	char type[MEMSENSE_TYPE_MAX + 1];
};

/**
 * memsense_fdt_space - the room memsense_fdt_publish() may need
 * @dram: the facts
 *
 * Grow the blob by this much (fdt_open_into()) after -FDT_ERR_NOSPACE and
 * call memsense_fdt_publish() again: it is always enough.
 *
 * Return: the bytes of free space, or a negative libfdt error:
 * * -FDT_ERR_BADVALUE - @dram is NULL, or facts the node cannot carry
 */
int memsense_fdt_space(const struct memsense_dram *dram);

/**
 * memsense_fdt_publish - write /firmware/zavareru anew
 * @fdt: the blob, at an 8-byte address
 * @dram: the facts, not inside the blob
 *
 * Makes /firmware when missing (beside a /firmware@... if there is one),
 * replaces the node whole, and touches nothing else but a header version
 * above 17, which libfdt sets to 17. A refusal leaves the blob byte for
 * byte as it was, and NOSPACE comes only when nothing else is wrong.
 *
 * A libfdt built to assume valid trees (FDT_ASSUME_MASK, as a U-Boot SPL
 * may be) skips the bounds checks that the tree's checks rest on.
 *
 * Return: 0, or a negative libfdt error:
 * * -FDT_ERR_BADVALUE - @fdt or @dram NULL, or facts the node cannot carry
 * * -FDT_ERR_ALIGNMENT - the blob not at an 8-byte address, its memory
 *   reservation block not on 8 bytes or its structure block not on 4
 *   (-FDT_ERR_BADLAYOUT in a libfdt without FDT_ERR_ALIGNMENT)
 * * -FDT_ERR_BADMAGIC, -FDT_ERR_BADVERSION, -FDT_ERR_BADLAYOUT,
 *   -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADOFFSET, -FDT_ERR_TRUNCATED - not a
 *   tree libfdt writes into, or one that fdt_check_full() refuses
 * * -FDT_ERR_EXISTS - a node /firmware@ (and no /firmware) or
 *   /firmware/zavareru@, whose names the call needs for a moment
 * * -FDT_ERR_NOSPACE - the blob lacks room, and nothing else is wrong
 */
int memsense_fdt_publish(void *fdt, const struct memsense_dram *dram);

/*
 * The record one stage hands the next, decoded from bytes: magic, version,
 * size, the facts, CRC-32 (memsense_fdt.c tells the layout and why).
 */
#define MEMSENSE_RECORD_SIZE	44
#define MEMSENSE_RECORD_MAGIC	0x4d534452	/* "MSDR" */
#define MEMSENSE_RECORD_VERSION	1

/**
 * memsense_record_pack - the record of the facts
 * @rec: MEMSENSE_RECORD_SIZE bytes, at any address
 * @dram: the facts
 *
 * Return: 0, or a negative libfdt error with nothing written:
 * * -FDT_ERR_BADVALUE - @rec or @dram NULL, or facts the node cannot carry
 */
int memsense_record_pack(void *rec, const struct memsense_dram *dram);

/**
 * memsense_record_unpack - the facts of a record, checked
 * @dram: filled on success, left as it was on an error
 * @rec: the record as the loader found it, at any address; NULL for none
 * @len: its length in bytes; those after MEMSENSE_RECORD_SIZE are not read
 *
 * Every damaged byte is refused: in the magic as BADMAGIC, in the version
 * or the size as BADVERSION, elsewhere as BADSTRUCTURE.
 *
 * Return: 0, or a negative libfdt error, in this order:
 * * -FDT_ERR_BADVALUE - @dram NULL
 * * -FDT_ERR_NOTFOUND - @rec NULL: no record
 * * -FDT_ERR_TRUNCATED - @len too short for the record
 * * -FDT_ERR_BADMAGIC - not a memsense record
 * * -FDT_ERR_BADVERSION - a record of another layout
 * * -FDT_ERR_BADSTRUCTURE - a damaged record: the CRC-32 differs
 * * -FDT_ERR_BADVALUE - facts the node cannot carry
 */
int memsense_record_unpack(struct memsense_dram *dram, const void *rec,
			   uint32_t len);

#endif /* MEMSENSE_FDT_H */
