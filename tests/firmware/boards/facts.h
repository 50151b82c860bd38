/* SPDX-License-Identifier: MIT */
/*
 * The test boards' DRAM: what their "training" finds, one entry per set of
 * facts that the boots check (tests/firmware/uboot_scenarios.py has the node
 * and the reports each must give). A real board has its DRAM driver's.
 *
 * Copyright (c) memsense developers
 */
#ifndef MEMSENSE_TEST_FACTS_H
#define MEMSENSE_TEST_FACTS_H

#include "memsense_fdt.h"

static const struct memsense_test_facts {
	const char *name;
	struct memsense_dram dram;
} memsense_test_facts[] = {
	{
		.name = "lpddr5-8g",
		.dram = {
			.datarate = 6400000000ULL,
			.totalsize = 0x200000000ULL,
			.buswidth = 32,
			.mr5678 = 0x06010010,
			.type = "LPDDR5",
		},
	},
	{
		.name = "lpddr4x-nomr",
		.dram = {
			.datarate = 4266000000ULL,
			.totalsize = 0x80000000ULL,
			.buswidth = 16,
			.type = "LPDDR4X",
		},
	},
};

#endif /* MEMSENSE_TEST_FACTS_H */
