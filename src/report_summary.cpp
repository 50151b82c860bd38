#include <cinttypes>
#include <cstdio>

#include "report.h"

namespace {

// Rounds halves up without the overflow that adding 500000 first would risk
// near 2^64.
uint64_t rate_in_mbps(uint64_t bits_per_second) {
  constexpr uint64_t MEGA = 1000000;
  return bits_per_second / MEGA + (bits_per_second % MEGA >= MEGA / 2 ? 1 : 0);
}

}  // namespace

void print_summary_no_data() { std::fputs("No DRAM information available.\n", stdout); }

// One formatted write per line (the cost of a run: CMakeLists.txt).
void print_summary(const dram_desc &desc) {
  mode_registers mr = decode_mode_registers(desc);
  uint64_t megabytes = desc.totalsize >> 20;
  uint64_t mbps = rate_in_mbps(desc.datarate);
  if (mr.present)
    std::printf("%s %02x-%02x-%02x-%02x %s x%" PRIu32 " %" PRIu64 "MB @ %" PRIu64 "Mbps\n",
                mr.vendor, mr.mr5, mr.mr6, mr.mr7, mr.mr8, desc.type, desc.buswidth, megabytes,
                mbps);
  else
    std::printf("%s x%" PRIu32 " %" PRIu64 "MB @ %" PRIu64 "Mbps\n", desc.type, desc.buswidth,
                megabytes, mbps);
}
