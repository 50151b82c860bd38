// Nodes with several faults at once, odd property files in every form, and
// the reader's descriptors: which property is named, which files are opened
// and whether each is closed before the next.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

const std::vector<std::string> ALL = {"dram-type", "dram-buswidth", "dram-datarate",
                                      "dram-totalsize", "dram-mr5678"};

// The first `n` properties opened and closed in turn.
std::vector<std::string> first(std::size_t n) {
  return opened_and_closed({ALL.begin(), ALL.begin() + static_cast<std::ptrdiff_t>(n)});
}
std::vector<std::string> then_missing(std::vector<std::string> events, const std::string &name) {
  events.push_back("open " + name + " fails");
  return events;
}

struct fault_case {
  std::string label;
  fw_node node;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> events;
};
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.label; }

fw_node with(std::initializer_list<node_file> files, fw_node node = complete_node()) {
  for (const node_file &f : files) node = with_file(std::move(node), f);
  return node;
}

class Faults : public NodeTest, public testing::WithParamInterface<fault_case> {};

// The output, and the property files opened: each read-only, each closed
// before the next is opened, none after the first failure of a basic one.
TEST_P(Faults, FirstFaultIsNamedAndNothingAfterItIsOpened) {
  REQUIRE_TOOL("strace");
  const fault_case &c = GetParam();
  run_options traced;
  traced.trace = true;
  run_result r = run_memsense(c.node, {}, traced);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.events, c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Several, Faults,
    testing::Values(
        fault_case{"complete node", complete_node_with_mr("\x01\x06\x00\x10"s),
                   "Samsung 01-06-00-10 " + LINE, "", 0, first(5)},
        fault_case{"no mode registers", complete_node(), LINE, "", 0,
                   then_missing(first(4), "dram-mr5678")},
        fault_case{
            "no type, the rest broken",
            without_file(with({dir_entry("dram-buswidth"), {"dram-datarate", ""}}), "dram-type"),
            NO_DATA,
            "",
            0,
            {"open dram-type fails"}},
        fault_case{"type unreadable and buswidth short",
                   with({dir_entry("dram-type"), {"dram-buswidth", "\0\0"s}}),
                   NO_DATA,
                   read_error("dram-type"),
                   0,
                   {"open dram-type", "close dram-type"}},
        fault_case{"buswidth and datarate short",
                   with({{"dram-buswidth", "\0\0"s}, {"dram-datarate", be32(1)}}), "",
                   size_error("dram-buswidth", 2, 4) + FAILED, 1, first(2)},
        fault_case{"buswidth and datarate unreadable",
                   with({dir_entry("dram-buswidth"), dir_entry("dram-datarate")}), "",
                   read_error("dram-buswidth") + FAILED, 1, first(2)},
        // The missing one says nothing, and the unreadable one after it is
        // never opened to speak.
        fault_case{"buswidth missing and datarate unreadable",
                   without_file(with({dir_entry("dram-datarate")}), "dram-buswidth"), "", FAILED, 1,
                   then_missing(first(1), "dram-buswidth")},
        fault_case{"datarate unreadable and totalsize short",
                   with({dir_entry("dram-datarate"), {"dram-totalsize", "\0"s}}), "",
                   read_error("dram-datarate") + FAILED, 1, first(3)},
        fault_case{"totalsize and mr5678 short",
                   with({{"dram-totalsize", "\0\0\0"s}, {"dram-mr5678", "\x01"s}}), "",
                   size_error("dram-totalsize", 3, 8) + FAILED, 1, first(4)},
        fault_case{
            "only type and mode registers",
            fw_node{{"dram-type", dt_string("LPDDR4")}, {"dram-mr5678", "\x01\x06\x00\x10"s}}, "",
            FAILED, 1, then_missing(first(1), "dram-buswidth")},
        fault_case{"short unterminated type and short mr5678",
                   with({{"dram-type", "DD"}, {"dram-mr5678", "\x01\x06"s}}),
                   "DD x32 512MB @ 800Mbps\n", size_error("dram-mr5678", 2, 4), 0, first(5)},
        fault_case{"mr5678 unreadable, buswidth long",
                   with({dir_entry("dram-mr5678"), {"dram-buswidth", be32(32) + "\xff\xff"s}}),
                   LINE, read_error("dram-mr5678"), 0, first(5)},
        fault_case{"every file empty",
                   fw_node{{"dram-type", ""},
                           {"dram-buswidth", ""},
                           {"dram-datarate", ""},
                           {"dram-totalsize", ""},
                           {"dram-mr5678", ""}},
                   "", size_error("dram-buswidth", 0, 4) + FAILED, 1, first(2)}),
    case_name<fault_case>);

// Types shorter than their 7 bytes without a terminator of their own, empty,
// exactly 7 and longer, in every form: the bytes after the read must not
// show (memcheck runs these, see check_memcheck.sh).
std::vector<e2e_case> odd_types() {
  struct type_case {
    std::string label, bytes, shown;
  };
  const std::vector<type_case> types = {
      {.label = "unterminated 1 byte", .bytes = "D", .shown = "D"},
      {.label = "unterminated 4 bytes", .bytes = "DDR4", .shown = "DDR4"},
      {.label = "unterminated 6 bytes", .bytes = "LPDDR4", .shown = "LPDDR4"},
      {.label = "unterminated 7 bytes", .bytes = "LPDDR4X", .shown = "LPDDR4X"},
      {.label = "unterminated 13 bytes", .bytes = "LPDDR4XEXTRA1", .shown = "LPDDR4X"},
      {.label = "empty file", .bytes = "", .shown = ""},
      {.label = "only a terminator", .bytes = "\0"s, .shown = ""},
      {.label = "terminator inside", .bytes = "DDR\0XYZ"s, .shown = "DDR"},
  };
  std::vector<e2e_case> all;
  for (const type_case &t : types)
    for (const char *form : {"", "-s", "-j", "-J"}) {
      std::vector<std::string> args;
      if (*form != '\0') args.emplace_back(form);
      all.push_back({.label = t.label + " in " + (*form != '\0' ? form : "the summary"),
                     .node = with_type(t.bytes),
                     .args = args,
                     .out = expected_report(form, t.shown, std::nullopt),
                     .err = "",
                     .status = 0});
    }
  return all;
}
INSTANTIATE_TEST_SUITE_P(OddTypes, E2eTest, testing::ValuesIn(odd_types()), case_name<e2e_case>);

// With one descriptor to spare beyond what the launcher needs, every
// property must still be read: a descriptor left open would make the next
// open fail, and a failed open reads as a missing property, so the mode
// registers (read last) would vanish without a word.
TEST_F(NodeTest, OneSpareDescriptorReadsEveryProperty) {
  int base = 0;
  for (int limit = 3; limit <= 64 && base == 0; ++limit) {
    run_options limited;
    limited.max_files = limit;
    run_result r = run_memsense(std::nullopt, {}, limited);
    if (r.status == 0 && r.out == NO_DATA && r.err.empty()) base = limit;
  }
  ASSERT_NE(base, 0) << "the binary does not start with up to 64 descriptors";
  run_options limited;
  limited.max_files = base + 1;
  run_result r = run_memsense(complete_node_with_mr("\x01\x06\x00\x10"s), {"-s"}, limited);
  EXPECT_EQ(r.out, expected_report("-s", "LPDDR4", 0x01060010)) << "limit " << limited.max_files;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
