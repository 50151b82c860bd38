// SPDX-License-Identifier: MIT
/*
 * Every size is worked out before the first write: a refused call leaves
 * the blob as it was, so that a kernel never gets half a node. Writing
 * first and undoing on a refusal cannot keep that promise: libfdt's moves
 * leave stale bytes in the free space, and a copy of the tree would need a
 * buffer as large as the loader's, which a firmware does not have to spare.
 *
 * The sizes rest on these behaviours of libfdt's fdt_rw.c and fdt.c, the
 * same in dtc 1.6.1 (bookworm's libfdt, TF-A 2.8's copy), U-Boot 2023.01's
 * copy and dtc 1.7.2 and 1.8.1 (trixie's and sid's libfdt):
 * - a node takes a struct fdt_node_header, its name and NUL padded to
 *   FDT_TAGSIZE, and an FDT_END_NODE tag; a property a struct fdt_property
 *   and its value padded to FDT_TAGSIZE;
 * - a property's name is added to the strings block unless the block holds
 *   it with its NUL anywhere, as the tail of a longer string too;
 * - the room is what lies after the strings block, to the total size; a
 *   call without it returns -FDT_ERR_NOSPACE;
 * - a deleted node's bytes come free at once, its names stay in the strings
 *   block; a node renamed to a name as long once padded keeps its size;
 * - every write first refuses a header below version 17 or blocks out of
 *   libfdt's order, and sets a version above 17 to 17;
 * - a name without a unit address finds a node with one.
 *
 * Copyright (c) memsense developers
 */
#include "memsense_fdt.h"

#define TAG_ALIGN(len) \
	((uint32_t)(((len) + FDT_TAGSIZE - 1) & ~(FDT_TAGSIZE - 1)))
/*
 * libfdt takes "firmware" for "firmware@1" and "zavareru" for "zavareru@1",
 * and refuses to add the one beside the other: each node is added under a
 * name that matches nothing else and is as long once aligned, then named.
 */
#define ADD_PARENT		"firmware@"
#define ADD_NAME		"zavareru@"
/* libfdt before 1.6 (U-Boot's up to 2023.01 at least) has no such error. */
#ifdef FDT_ERR_ALIGNMENT
#define ERR_ALIGNMENT		FDT_ERR_ALIGNMENT
#else
#define ERR_ALIGNMENT		FDT_ERR_BADLAYOUT
#endif

/*
 * The node's properties, in the order written. No name is the tail of
 * another or holds "dram-" past its start, so a name the call adds to the
 * strings block never serves a later one.
 */
enum {
	PROP_TYPE,
	PROP_BUSWIDTH,
	PROP_DATARATE,
	PROP_TOTALSIZE,
	PROP_MR5678,
	PROPS
};

static const char *const prop_names[PROPS] = {
	"dram-type", "dram-buswidth", "dram-datarate", "dram-totalsize",
	"dram-mr5678",
};

/*
 * The record one stage hands the next: every number big-endian, the device
 * tree's order, so that a dump of the record shows the bytes of the node's
 * cells; read byte by byte, so that it may lie at any address and every
 * core reads it alike. The offsets of its fields:
 */
enum {
	REC_MAGIC = 0,		/* "MSDR": a memsense record at all */
	REC_VERSION = 4,	/* 1: another layout is refused, not misread */
	REC_SIZE = 6,		/* 44: so is one whose version was not raised */
	REC_DATARATE = 8,	/* the facts, as in struct memsense_dram */
	REC_TOTALSIZE = 16,
	REC_BUSWIDTH = 24,
	REC_MR5678 = 28,
	REC_TYPE = 32,		/* the characters, zero bytes after them */
	REC_CRC = MEMSENSE_RECORD_SIZE - 4	/* CRC-32 of all before it */
};

static void put_be(uint8_t *p, uint64_t v, int n)
{
	while (n--) {
		p[n] = (uint8_t)v;
		v >>= 8;
	}
}

static uint64_t get_be(const uint8_t *p, int n)
{
	uint64_t v = 0;
	int i;

	for (i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

/*
 * CRC-32 as zlib, U-Boot's crc32 command and Ethernet have it, so that one
 * can check a record by hand (crc32 ADDR 28 at U-Boot's prompt). Unlike a
 * sum, it finds two bytes swapped and bits that cancel: every error of up
 * to four bits and every burst of up to 32 in a record this short. Bit by
 * bit, 320 steps: no table of 1 KiB in an SPL's few KiB of SRAM.
 */
static uint32_t record_crc(const uint8_t *p, int len)
{
	uint32_t crc = 0xffffffff;
	int bit;

	while (len--) {
		crc ^= *p++;
		for (bit = 0; bit < 8; bit++)
			crc = crc >> 1 ^ (0xedb88320 & (0 - (crc & 1)));
	}
	return ~crc;
}

/* What libfdt adds to the structure block for a node or a property. */
static uint32_t node_size(const char *name)
{
	return (uint32_t)(sizeof(struct fdt_node_header) + FDT_TAGSIZE) +
	       TAG_ALIGN((uint32_t)strlen(name) + 1);
}

static uint32_t prop_size(uint32_t len)
{
	return (uint32_t)sizeof(struct fdt_property) + TAG_ALIGN(len);
}

static uint32_t string_size(const char *s)
{
	return (uint32_t)strlen(s) + 1;
}

static int is_type_char(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	       (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' ||
	       c == '-';
}

/*
 * The length of TYPE (MEMSENSE_TYPE_MAX + 1 bytes, of which none is read
 * past the first NUL), or -FDT_ERR_BADVALUE for one the node cannot carry.
 */
static int type_len(const char *type)
{
	int len;

	for (len = 0; len <= MEMSENSE_TYPE_MAX && type[len]; len++) {
		if (!is_type_char(type[len]))
			return -FDT_ERR_BADVALUE;
	}
	if (len == 0 || len > MEMSENSE_TYPE_MAX)
		return -FDT_ERR_BADVALUE;
	return len;
}

/*
 * Property I's value in VAL (MEMSENSE_TYPE_MAX + 1 bytes), big-endian: its
 * length, or 0 for dram-mr5678 of 0, which is left out.
 */
static int prop_value(const struct memsense_dram *dram, int len, int i,
		      uint8_t *val)
{
	switch (i) {
	case PROP_TYPE:
		memcpy(val, dram->type, (size_t)len + 1);
		return len + 1;
	case PROP_BUSWIDTH:
		put_be(val, dram->buswidth, 4);
		return 4;
	case PROP_DATARATE:
		put_be(val, dram->datarate, 8);
		return 8;
	case PROP_TOTALSIZE:
		put_be(val, dram->totalsize, 8);
		return 8;
	default:
		put_be(val, dram->mr5678, 4);
		return dram->mr5678 ? 4 : 0;
	}
}

/*
 * Whether libfdt finds NAME in the strings block, and so does not add it:
 * NAME and its NUL anywhere, the tail of a longer string too.
 */
static int has_string(const void *fdt, const char *name)
{
	const char *strings = (const char *)fdt + fdt_off_dt_strings(fdt);
	uint32_t size = fdt_size_dt_strings(fdt), len = string_size(name);
	uint32_t at;

	for (at = 0; len <= size && at <= size - len; at++) {
		if (!memcmp(strings + at, name, len))
			return 1;
	}
	return 0;
}

/*
 * The structure and string bytes of the node and its properties: with FDT,
 * less the names it holds already; without, all names counted as new.
 */
static uint32_t node_need(const void *fdt, const struct memsense_dram *dram,
			  int len)
{
	uint8_t val[MEMSENSE_TYPE_MAX + 1];
	uint32_t need = node_size("zavareru");
	int i, n;

	for (i = 0; i < PROPS; i++) {
		n = prop_value(dram, len, i, val);
		if (!n)
			continue;
		need += prop_size((uint32_t)n);
		if (!fdt || !has_string(fdt, prop_names[i]))
			need += string_size(prop_names[i]);
	}
	return need;
}

int memsense_fdt_space(const struct memsense_dram *dram)
{
	int len;

	if (!dram)
		return -FDT_ERR_BADVALUE;
	len = type_len(dram->type);
	if (len < 0)
		return len;
	return (int)(node_size("firmware") + node_need(NULL, dram, len));
}

/* The child of PARENT named exactly NAME (no unit address), or an error. */
static int exact_child(const void *fdt, int parent, const char *name)
{
	int node, len, want = (int)strlen(name);
	const char *got;

	fdt_for_each_subnode(node, fdt, parent) {
		got = fdt_get_name(fdt, node, &len);
		if (!got)
			return len;
		if (len == want && !memcmp(got, name, (size_t)len))
			return node;
	}
	return node;
}

/* 0 when PARENT has no child named exactly NAME, else an error. */
static int check_name_free(const void *fdt, int parent, const char *name)
{
	int node = exact_child(fdt, parent, name);

	if (node == -FDT_ERR_NOTFOUND)
		return 0;
	return node < 0 ? node : -FDT_ERR_EXISTS;
}

/* 0 when the root's name is empty, as fdt_check_full() wants it. */
static int check_root_name(const void *fdt)
{
	int len;

	if (!fdt_get_name(fdt, 0, &len))
		return len;
	return len ? -FDT_ERR_BADSTRUCTURE : 0;
}

/* 0 when the property at OFFSET has a name and a length libfdt can read. */
static int check_prop(const void *fdt, int offset)
{
	const char *name;
	int len;

	if (!fdt_getprop_by_offset(fdt, offset, &name, &len))
		return len;
	/*
	 * libfdt 1.6.1 takes a length of 2^32 - 12 and more for a step of
	 * less than a tag, or none, and hands it on as a negative length.
	 */
	return len < 0 ? -FDT_ERR_BADSTRUCTURE : 0;
}

/*
 * 0 when the blob is a tree that libfdt writes into and that
 * fdt_check_full() accepts (firmware builds of libfdt leave fdt_check.c
 * out), with its alignment checked before a word of it is read: a core
 * with its MMU off faults on a misaligned read.
 */
static int check_tree(const void *fdt)
{
	uint64_t rsv_end, struct_end, strings_end;
	uint32_t tag, last = FDT_END;
	int ret, offset, next, depth = 0, ended = 0;

	if ((uintptr_t)fdt & 7)
		return -ERR_ALIGNMENT;
	ret = fdt_check_header(fdt);
	if (ret)
		return ret;
	if (fdt_version(fdt) < 17)
		return -FDT_ERR_BADVERSION;
	/* The error that newer libfdt's own fdt_check_header() gives. */
	if ((fdt_off_mem_rsvmap(fdt) & 7) || (fdt_off_dt_struct(fdt) & 3))
		return -ERR_ALIGNMENT;
	ret = fdt_num_mem_rsv(fdt);
	if (ret < 0)
		return ret;
	/* In 64 bits, so that no sum wraps whatever the header says. */
	rsv_end = fdt_off_mem_rsvmap(fdt) +
		  ((uint64_t)ret + 1) * sizeof(struct fdt_reserve_entry);
	struct_end = (uint64_t)fdt_off_dt_struct(fdt) + fdt_size_dt_struct(fdt);
	strings_end = (uint64_t)fdt_off_dt_strings(fdt) +
		      fdt_size_dt_strings(fdt);
	if (fdt_off_mem_rsvmap(fdt) < ((sizeof(struct fdt_header) + 7) & ~7u) ||
	    fdt_off_dt_struct(fdt) < rsv_end ||
	    fdt_off_dt_strings(fdt) < struct_end ||
	    fdt_totalsize(fdt) < strings_end)
		return -FDT_ERR_BADLAYOUT;
	/* The whole structure, so that damage anywhere fails here. */
	for (offset = 0;; offset = next) {
		tag = fdt_next_tag(fdt, offset, &next);
		if (next < 0)
			return next;
		if (offset == 0 && tag != FDT_BEGIN_NODE)
			return -FDT_ERR_BADSTRUCTURE;
		/* After the root only the end, not even a NOP. */
		if (ended && tag != FDT_END)
			return -FDT_ERR_BADSTRUCTURE;
		switch (tag) {
		case FDT_BEGIN_NODE:
			if (depth == 0) {
				ret = check_root_name(fdt);
				if (ret)
					return ret;
			}
			depth++;
			break;
		case FDT_END_NODE:
			depth--;
			ended = depth == 0;
			break;
		case FDT_PROP:
			/*
			 * libfdt does not see a property after a subnode, but
			 * would once the old node before it is gone.
			 */
			if (last == FDT_END_NODE)
				return -FDT_ERR_BADSTRUCTURE;
			ret = check_prop(fdt, offset);
			if (ret)
				return ret;
			break;
		case FDT_END:
			return depth ? -FDT_ERR_BADSTRUCTURE : 0;
		}
		if (tag != FDT_NOP)
			last = tag;
	}
}

/* The bytes that the old node under PARENT takes (0 for none), or an error. */
static int old_size(const void *fdt, int parent)
{
	int node = exact_child(fdt, parent, "zavareru"), end, depth = 0;

	if (node == -FDT_ERR_NOTFOUND)
		return 0;
	for (end = node; end >= 0 && depth >= 0;)
		end = fdt_next_node(fdt, end, &depth);
	return end < 0 ? end : end - node;
}

/*
 * 0 when the blob has room for the node, else a libfdt error; every
 * refusal that room would not mend comes first.
 */
static int check_space(const void *fdt, const struct memsense_dram *dram,
		       int len)
{
	uint64_t need = node_need(fdt, dram, len), avail;
	int parent, freed = 0, ret;

	parent = exact_child(fdt, 0, "firmware");
	if (parent == -FDT_ERR_NOTFOUND) {
		ret = check_name_free(fdt, 0, ADD_PARENT);
		need += node_size("firmware");
	} else {
		ret = parent < 0 ? parent : check_name_free(fdt, parent, ADD_NAME);
		/* The old node's bytes come free before the new one is written. */
		if (!ret)
			freed = old_size(fdt, parent);
		if (freed < 0)
			ret = freed;
	}
	if (ret)
		return ret;
	/* check_tree() saw the strings block end within the total size. */
	avail = fdt_totalsize(fdt) - (uint64_t)fdt_off_dt_strings(fdt) -
		fdt_size_dt_strings(fdt);
	return need > avail + (uint64_t)freed ? -FDT_ERR_NOSPACE : 0;
}

int memsense_fdt_publish(void *fdt, const struct memsense_dram *dram)
{
	uint8_t val[MEMSENSE_TYPE_MAX + 1];
	int len, ret, parent, node, i, n;

	if (!fdt || !dram)
		return -FDT_ERR_BADVALUE;
	len = type_len(dram->type);
	if (len < 0)
		return len;
	ret = check_tree(fdt);
	if (!ret)
		ret = check_space(fdt, dram, len);
	if (ret)
		return ret;

	/* From here on every call has its room. */
	parent = exact_child(fdt, 0, "firmware");
	if (parent < 0) {
		parent = fdt_add_subnode(fdt, 0, ADD_PARENT);
		if (parent < 0)
			return parent;
		ret = fdt_set_name(fdt, parent, "firmware");
		if (ret)
			return ret;
	}
	node = exact_child(fdt, parent, "zavareru");
	if (node >= 0) {
		ret = fdt_del_node(fdt, node);
		if (ret)
			return ret;
	}
	node = fdt_add_subnode(fdt, parent, ADD_NAME);
	if (node < 0)
		return node;
	ret = fdt_set_name(fdt, node, "zavareru");
	for (i = 0; !ret && i < PROPS; i++) {
		n = prop_value(dram, len, i, val);
		if (n)
			ret = fdt_setprop(fdt, node, prop_names[i], val, n);
	}
	return ret;
}

int memsense_record_pack(void *rec, const struct memsense_dram *dram)
{
	uint8_t *p = rec;
	int len;

	if (!p || !dram)
		return -FDT_ERR_BADVALUE;
	len = type_len(dram->type);
	if (len < 0)
		return len;
	put_be(p + REC_MAGIC, MEMSENSE_RECORD_MAGIC, 4);
	put_be(p + REC_VERSION, MEMSENSE_RECORD_VERSION, 2);
	put_be(p + REC_SIZE, MEMSENSE_RECORD_SIZE, 2);
	put_be(p + REC_DATARATE, dram->datarate, 8);
	put_be(p + REC_TOTALSIZE, dram->totalsize, 8);
	put_be(p + REC_BUSWIDTH, dram->buswidth, 4);
	put_be(p + REC_MR5678, dram->mr5678, 4);
	memset(p + REC_TYPE, 0, MEMSENSE_TYPE_MAX + 1);
	memcpy(p + REC_TYPE, dram->type, (size_t)len);
	put_be(p + REC_CRC, record_crc(p, REC_CRC), 4);
	return 0;
}

int memsense_record_unpack(struct memsense_dram *dram, const void *rec,
			   uint32_t len)
{
	const uint8_t *p = rec;
	struct memsense_dram got;
	int type, i;

	if (!dram)
		return -FDT_ERR_BADVALUE;
	if (!p)
		return -FDT_ERR_NOTFOUND;
	if (len < REC_VERSION)
		return -FDT_ERR_TRUNCATED;
	if (get_be(p + REC_MAGIC, 4) != MEMSENSE_RECORD_MAGIC)
		return -FDT_ERR_BADMAGIC;
	if (len < REC_DATARATE)
		return -FDT_ERR_TRUNCATED;
	if (get_be(p + REC_VERSION, 2) != MEMSENSE_RECORD_VERSION ||
	    get_be(p + REC_SIZE, 2) != MEMSENSE_RECORD_SIZE)
		return -FDT_ERR_BADVERSION;
	if (len < MEMSENSE_RECORD_SIZE)
		return -FDT_ERR_TRUNCATED;
	if (get_be(p + REC_CRC, 4) != record_crc(p, REC_CRC))
		return -FDT_ERR_BADSTRUCTURE;
	got.datarate = get_be(p + REC_DATARATE, 8);
	got.totalsize = get_be(p + REC_TOTALSIZE, 8);
	got.buswidth = (uint32_t)get_be(p + REC_BUSWIDTH, 4);
	got.mr5678 = (uint32_t)get_be(p + REC_MR5678, 4);
	memcpy(got.type, p + REC_TYPE, MEMSENSE_TYPE_MAX + 1);
	type = type_len(got.type);
	if (type < 0)
		return type;
	/* What pack() never writes: bytes after the type's NUL. */
	for (i = type + 1; i <= MEMSENSE_TYPE_MAX; i++) {
		if (got.type[i])
			return -FDT_ERR_BADVALUE;
	}
	*dram = got;
	return 0;
}
