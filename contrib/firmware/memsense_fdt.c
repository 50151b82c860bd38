// SPDX-License-Identifier: MIT
/*
 * Every size is worked out before the first write: a refused call leaves
 * the blob as it was, so that a kernel never gets half a node.
 *
 * Copyright (c) memsense developers
 */
#include "memsense_fdt.h"

#define MEMSENSE_TYPE_MAX	7
#define TAG_ALIGN(len)		(((len) + 3u) & ~3u)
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

static const char *const prop_names[] = {
	"dram-type", "dram-buswidth", "dram-datarate", "dram-totalsize",
	"dram-mr5678",
};

/* What libfdt adds to the structure block for a node or a property. */
static uint32_t node_size(const char *name)
{
	return 4 + TAG_ALIGN((uint32_t)strlen(name) + 1) + 4;
}

static uint32_t prop_size(uint32_t len)
{
	return (uint32_t)sizeof(struct fdt_property) + TAG_ALIGN(len);
}

static uint32_t string_size(const char *s)
{
	return (uint32_t)strlen(s) + 1;
}

static int type_ok(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	       (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' ||
	       c == '-';
}

/* The length of a type the binding accepts, or -FDT_ERR_BADVALUE. */
static int type_len(const char *type)
{
	int len;

	if (!type)
		return -FDT_ERR_BADVALUE;
	for (len = 0; type[len]; len++)
		if (len == MEMSENSE_TYPE_MAX || !type_ok(type[len]))
			return -FDT_ERR_BADVALUE;
	return len ? len : -FDT_ERR_BADVALUE;
}

/* The structure and string bytes of the node, all names counted as new. */
static uint32_t node_need(const struct memsense_dram *dram, int len)
{
	uint32_t need = node_size("zavareru") + prop_size((uint32_t)len + 1) +
			prop_size(4) + 2 * prop_size(8);
	int i, props = dram->mr5678 ? 5 : 4;

	if (dram->mr5678)
		need += prop_size(4);
	for (i = 0; i < props; i++)
		need += string_size(prop_names[i]);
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
	return (int)(node_size("firmware") + node_need(dram, len));
}

/* The child of PARENT named exactly NAME (no unit address), or an error. */
static int child(const void *fdt, int parent, const char *name)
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
static int name_free(const void *fdt, int parent, const char *name)
{
	int node = child(fdt, parent, name);

	if (node == -FDT_ERR_NOTFOUND)
		return 0;
	return node < 0 ? node : -FDT_ERR_EXISTS;
}

/*
 * Whether libfdt finds NAME in the strings block, and so does not add it:
 * NAME and its NUL anywhere, the tail of a longer string too. No name of
 * the node is the tail of another or holds "dram-" past its start, so a
 * name the call adds never serves a later one.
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

/* 0 when the root's name is empty, as fdt_check_full() wants it. */
static int root_named(const void *fdt)
{
	int len;

	if (!fdt_get_name(fdt, 0, &len))
		return len;
	return len ? -FDT_ERR_BADSTRUCTURE : 0;
}

/* 0 when the property at OFFSET has a name and a length libfdt can read. */
static int prop_ok(const void *fdt, int offset)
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
 * Whether the blob is a tree that libfdt writes into and that
 * fdt_check_full() accepts (firmware builds of libfdt leave fdt_check.c
 * out), with its alignment checked before a word of it is read: a core
 * with its MMU off faults on a misaligned read.
 */
static int writable(const void *fdt)
{
	uint32_t rsv_end, used, tag, last = FDT_END;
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
	rsv_end = fdt_off_mem_rsvmap(fdt) +
		  ((uint32_t)ret + 1) * (uint32_t)sizeof(struct fdt_reserve_entry);
	used = fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt);
	if (fdt_off_mem_rsvmap(fdt) < ((sizeof(struct fdt_header) + 7) & ~7u) ||
	    fdt_off_dt_struct(fdt) < rsv_end ||
	    fdt_off_dt_strings(fdt) <
		    fdt_off_dt_struct(fdt) + fdt_size_dt_struct(fdt) ||
	    fdt_totalsize(fdt) < used)
		return -FDT_ERR_BADLAYOUT;
	/* The whole structure, so that damage anywhere fails here. */
	for (offset = 0;; offset = next) {
		tag = fdt_next_tag(fdt, offset, &next);
		if (next < 0)
			return next;
		/*
		 * After the root only the end, not even a NOP; and no property
		 * after a subnode, which libfdt does not see, but would once
		 * the old node before it is gone.
		 */
		if ((offset == 0 && tag != FDT_BEGIN_NODE) ||
		    (ended && tag != FDT_END) ||
		    (tag == FDT_PROP && last == FDT_END_NODE))
			return -FDT_ERR_BADSTRUCTURE;
		if (tag != FDT_NOP)
			last = tag;
		ret = 0;
		if (tag == FDT_BEGIN_NODE && depth++ == 0)
			ret = root_named(fdt);
		else if (tag == FDT_END_NODE)
			ended = --depth == 0;
		else if (tag == FDT_PROP)
			ret = prop_ok(fdt, offset);
		else if (tag == FDT_END)
			return depth ? -FDT_ERR_BADSTRUCTURE : 0;
		if (ret)
			return ret;
	}
}

/* The bytes that the old node under PARENT takes, or an error. */
static int old_size(const void *fdt, int parent)
{
	int node = child(fdt, parent, "zavareru"), end, depth = 0;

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
static int room(const void *fdt, const struct memsense_dram *dram, int len)
{
	int parent, freed = 0, ret, i;
	int props = dram->mr5678 ? 5 : 4;
	uint32_t need = node_need(dram, len);
	uint32_t avail = fdt_totalsize(fdt) - fdt_off_dt_strings(fdt) -
			 fdt_size_dt_strings(fdt);

	parent = child(fdt, 0, "firmware");
	if (parent == -FDT_ERR_NOTFOUND) {
		ret = name_free(fdt, 0, ADD_PARENT);
		need += node_size("firmware");
	} else {
		ret = parent < 0 ? parent : name_free(fdt, parent, ADD_NAME);
		/* The old node's bytes come free before the new one is written. */
		if (!ret)
			freed = old_size(fdt, parent);
		if (freed < 0)
			ret = freed;
	}
	if (ret)
		return ret;
	for (i = 0; i < props; i++)
		if (has_string(fdt, prop_names[i]))
			need -= string_size(prop_names[i]);
	return need > avail + (uint32_t)freed ? -FDT_ERR_NOSPACE : 0;
}

int memsense_fdt_publish(void *fdt, const struct memsense_dram *facts)
{
	struct memsense_dram copy, *dram = &copy;
	char type[MEMSENSE_TYPE_MAX + 1];
	int len, ret, parent, node;

	if (!fdt || !facts)
		return -FDT_ERR_BADVALUE;
	len = type_len(facts->type);
	if (len < 0)
		return len;
	/* The facts may lie in the blob, in the old node, which is rewritten. */
	copy = *facts;
	memcpy(type, facts->type, (size_t)len + 1);
	copy.type = type;
	ret = writable(fdt);
	if (!ret)
		ret = room(fdt, dram, len);
	if (ret)
		return ret;

	/* From here on every call has its room. */
	parent = child(fdt, 0, "firmware");
	if (parent < 0) {
		parent = fdt_add_subnode(fdt, 0, ADD_PARENT);
		if (parent < 0)
			return parent;
		ret = fdt_set_name(fdt, parent, "firmware");
		if (ret)
			return ret;
	}
	node = child(fdt, parent, "zavareru");
	if (node >= 0) {
		ret = fdt_del_node(fdt, node);
		if (ret)
			return ret;
	}
	node = fdt_add_subnode(fdt, parent, ADD_NAME);
	if (node < 0)
		return node;
	ret = fdt_set_name(fdt, node, "zavareru");
	if (ret)
		return ret;
	ret = fdt_setprop(fdt, node, "dram-type", dram->type, len + 1);
	if (!ret)
		ret = fdt_setprop_u32(fdt, node, "dram-buswidth", dram->buswidth);
	if (!ret)
		ret = fdt_setprop_u64(fdt, node, "dram-datarate", dram->datarate);
	if (!ret)
		ret = fdt_setprop_u64(fdt, node, "dram-totalsize",
				      dram->totalsize);
	if (!ret && dram->mr5678)
		ret = fdt_setprop_u32(fdt, node, "dram-mr5678", dram->mr5678);
	return ret;
}
