// The mode registers are present exactly when their 32-bit word is not
// zero, whichever of its bytes makes it so: held in every report form.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

struct word_case {
  std::string label;
  fw_node node;                   // complete_node() with the word's dram-mr5678, or without one
  std::optional<uint32_t> shown;  // the word the reports show; empty: none
  std::string err;
};

const std::string TYPE = "LPDDR4";

std::string hex8(uint32_t w) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", w);
  return buf;
}

std::vector<word_case> words() {
  std::vector<word_case> all;
  // Each byte alone non-zero, with its lowest and its highest bit.
  for (int shift = 24; shift >= 0; shift -= 8)
    for (uint32_t value : {0x01u, 0x80u}) {
      uint32_t w = value << shift;
      all.push_back({.label = "word " + hex8(w),
                     .node = complete_node_with_mr(be32(w)),
                     .shown = w,
                     .err = ""});
    }
  all.push_back({.label = "word 01070018",
                 .node = complete_node_with_mr(be32(0x01070018)),
                 .shown = 0x01070018,
                 .err = ""});
  all.push_back({.label = "zero word",
                 .node = complete_node_with_mr(std::string(4, '\0')),
                 .shown = std::nullopt,
                 .err = ""});
  all.push_back(
      {.label = "no property", .node = complete_node(), .shown = std::nullopt, .err = ""});
  // Too short: the size is reported and the bytes read do not count.
  for (const std::string &b : {"\x01"s, "\x00\x10"s, "\xff\x06\x01"s})
    all.push_back({.label = std::to_string(b.size()) + " bytes",
                   .node = complete_node_with_mr(b),
                   .shown = std::nullopt,
                   .err = size_error("dram-mr5678", static_cast<int>(b.size()), 4)});
  return all;
}

std::vector<e2e_case> cases() {
  std::vector<e2e_case> all;
  for (const word_case &w : words())
    for (const char *form : {"", "-s", "-j", "-J"}) {
      std::vector<std::string> args;
      if (*form != '\0') args.emplace_back(form);
      all.push_back({.label = w.label + " in " + (*form != '\0' ? form : "the summary"),
                     .node = w.node,
                     .args = args,
                     .out = expected_report(form, TYPE, w.shown),
                     .err = w.err,
                     .status = 0});
    }
  return all;
}

INSTANTIATE_TEST_SUITE_P(ModeRegisterPresence, E2eTest, testing::ValuesIn(cases()),
                         case_name<e2e_case>);

}  // namespace
