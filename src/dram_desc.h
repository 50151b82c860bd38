// The firmware's DRAM description: reading the node's properties and
// decoding them into one plain record.
#pragma once

#include <cstdint>

struct dram_desc {
  char type[8];  // at most 7 characters and their terminator
  uint32_t buswidth;
  uint64_t datarate;   // bit/s
  uint64_t totalsize;  // bytes
  uint32_t mr5678;     // MR5 in the top byte down to MR8; 0 when absent
};

// Scoped, so that an outcome is never taken for a truth value.
enum class desc_outcome { DESC_ABSENT, DESC_INCOMPLETE, DESC_COMPLETE };

// The mode registers as the reports show them; `present` is false when the
// firmware gave none (a word of all zeros counts as none).
struct mode_registers {
  bool present;
  uint8_t mr5, mr6, mr7, mr8;
  const char *vendor;
};

desc_outcome read_dram_desc(dram_desc &desc);

mode_registers decode_mode_registers(const dram_desc &desc);
