#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "report.h"

namespace {

// Bytes that no shell treats specially in the value of an assignment.
bool is_plain_shell_byte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_%+,./:=@-").find(static_cast<char>(c)) != std::string_view::npos;
}

// The type comes from firmware and the output is meant for eval: anything
// beyond plain bytes is single-quoted, so that no value can run a command.
void write_shell_value(std::string_view value) {
  bool plain = true;
  for (char c : value) plain = plain && is_plain_shell_byte(static_cast<unsigned char>(c));
  if (plain) {
    std::fwrite(value.data(), 1, value.size(), stdout);
    return;
  }
  std::putchar('\'');
  for (char c : value) {
    if (c == '\'')
      std::fputs("'\\''", stdout);
    else
      std::putchar(c);
  }
  std::putchar('\'');
}

}  // namespace

void print_shell_no_data() { std::fputs("# No DRAM information available\n", stdout); }

void print_shell(const dram_desc &desc) {
  std::fputs("DRAM_TYPE=", stdout);
  write_shell_value(desc.type);
  std::printf("\nDRAM_BUSWIDTH=%" PRIu32 "\nDRAM_DATARATE=%" PRIu64 "\nDRAM_TOTALSIZE=%" PRIu64
              "\n",
              desc.buswidth, desc.datarate, desc.totalsize);
  mode_registers mr = decode_mode_registers(desc);
  if (mr.present)
    std::printf("DRAM_VENDOR=%s\nDRAM_MR5=%u\nDRAM_MR6=%u\nDRAM_MR7=%u\nDRAM_MR8=%u\n", mr.vendor,
                mr.mr5, mr.mr6, mr.mr7, mr.mr8);
}
