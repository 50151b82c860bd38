// The firmware's DRAM description: reading the node's properties and
// decoding them into one plain record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Nothing here is exported: hidden, the code forms these addresses itself
// instead of loading them from a table the static-pie start relocates.
#pragma GCC visibility push(hidden)

inline constexpr char FW_NODE_DIR[] = "/sys/firmware/devicetree/base/firmware/zavareru";

struct dram_desc {
  char type[8];  // at most 7 characters and their terminator
  uint32_t buswidth;
  uint64_t datarate;   // bit/s
  uint64_t totalsize;  // bytes
  uint32_t mr5678;     // MR5 in the top byte down to MR8; 0 when absent
};

enum desc_outcome { DESC_ABSENT, DESC_INCOMPLETE, DESC_COMPLETE };

// The mode registers as the reports show them; `present` is false when the
// firmware gave none (a word of all zeros counts as none).
struct mode_registers {
  bool present;
  uint8_t mr5, mr6, mr7, mr8;
  const char *vendor;
};

// Reads property `name` (at most 31 characters) of the firmware node with a
// single read of `len` bytes into `buffer`, which must hold `len` bytes, and
// one more when `terminate` asks for the text to be ended with a zero.
// Reports read errors and short values on standard error; a missing property
// fails silently.
bool read_fw_property(std::string_view name, std::span<std::byte> buffer, std::size_t len,
                      bool terminate);

desc_outcome read_dram_desc(dram_desc &desc);

const char *dram_vendor_name(uint8_t mr5);

mode_registers decode_mode_registers(const dram_desc &desc);

#pragma GCC visibility pop
