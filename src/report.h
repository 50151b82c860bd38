// The report forms. Each form has a pair of writers: one for a node that
// gives no DRAM information, one for a complete description. All write to
// standard output.
#pragma once

#include "dram_desc.h"

// Hidden, so that code forms the writers' addresses itself (the cost of a
// run: CMakeLists.txt).
#pragma GCC visibility push(hidden)

enum class report_mode { REPORT_SUMMARY, REPORT_SHELL, REPORT_JSON, REPORT_JSON_INDENTED };

void print_summary_no_data();
void print_summary(const dram_desc &desc);

void print_shell_no_data();
void print_shell(const dram_desc &desc);

void print_json_no_data();  // both JSON modes: the empty object, never indented
void print_json_compact(const dram_desc &desc);
void print_json_indented(const dram_desc &desc);

#pragma GCC visibility pop
