// The firmware reader's outcomes and messages, and the summary line, through
// the real binary.
#include <cstdint>
#include <string>

#include "harness.h"

namespace {

using namespace std::string_literals;

// Expected on standard output with exit status 0: a machine without the data is not an error. The
// type alone decides this. If dram-type is missing or cannot be read, this line is the whole
// output even when the other properties are present. In the unreadable case the read error still
// goes to standard error beside it.
const std::string NO_DATA = "No DRAM information available.\n";
// Expected on standard error with exit status 1 and an empty standard output, once the type has
// been read but bus width, rate or size has not. When the property exists but is unreadable or
// short, its own message comes first and this one is appended. A missing property leaves this line
// alone.
const std::string FAILED = "Failed to get basic DRAM information.\n";
// What complete_node() gives without mode registers: 536870912 bytes / 2^20 = 512MB and 800000000
// bit/s / 10^6 = 800Mbps. Cases that change a basic property spell out their full line instead, so
// if the values in complete_node() change, those literals have to change along with this one.
const std::string PLAIN_LINE = "LPDDR4 x32 512MB @ 800Mbps\n";

// The two parts are joined with nothing between them and the property names carry no slash, so the
// separator has to come from the end of NODE_PATH.
std::string path_of(const std::string &property) { return std::string(NODE_PATH) + property; }
std::string read_error(const std::string &property) {
  // The tail is the system's text for EISDIR, which Linux returns from read() on a directory
  // although opening it read-only succeeds. This expectation therefore fits only properties
  // replaced through dir_entry(). A file that fails in another way would need another text.
  return "Error when reading from '" + path_of(property) + "': Is a directory\n";
}
// Only for files shorter than their cell: `got` is the file's length and `wanted` the cell's
// width, 4 for dram-buswidth and dram-mr5678, 8 for dram-datarate and dram-totalsize. For example,
// be32(800) stored as dram-datarate gives "size 4 instead of 8". Longer files are read up to the
// width without a message, and dram-type has no minimum length, so neither has a case with this
// text.
std::string size_error(const std::string &property, int got, int wanted) {
  return "Value in '" + path_of(property) + "' has unexpected size " + std::to_string(got) +
         " instead of " + std::to_string(wanted) + ".\n";
}

// Builds a partial node by copying the named files out of complete_node(), so what is kept has the
// usual valid contents and only the absence of the rest is under test. A name that complete_node()
// does not hold adds nothing and raises no error: a misspelt name, or dram-mr5678, would quietly
// give a smaller node than the case claims.
fw_node only(std::initializer_list<const char *> names) {
  fw_node all = complete_node(), kept;
  // The names drive the outer loop, so the files are kept in the order asked for, and a name given
  // twice would be copied twice.
  for (const char *n : names)
    for (const node_file &f : all)
      if (f.name == n) kept.push_back(f);
  return kept;
}

// Changes the rate and nothing else, as the 8 big-endian bytes the firmware would store, so the
// expected line differs from PLAIN_LINE only in its Mbps figure.
fw_node with_rate(uint64_t rate) {
  return with_file(complete_node(), {.name = "dram-datarate", .bytes = be64(rate)});
}
// The counterpart for the size, given in bytes: only the MB figure may differ from PLAIN_LINE. The
// argument has to be computed in 64 bits, as in uint64_t{4} << 30, because the same shift on an
// int would overflow before it got here.
fw_node with_size(uint64_t size) {
  return with_file(complete_node(), {.name = "dram-totalsize", .bytes = be64(size)});
}
// `prefix` is the vendor name, a space and the four mode register bytes in file order as two-digit
// lower-case hex joined by dashes, such as "Samsung 01-06-00-10". The rest of the line stays as it
// is without mode registers.
std::string mr_line(const char *prefix) { return std::string(prefix) + " " + PLAIN_LINE; }

// The fields are label, node, arguments, standard output, standard error and exit status; empty
// arguments select the summary. std::nullopt means no node directory, while fw_node{} is a
// directory with no files, and both must read as no data. The only() cases grow the node by one
// property at a time, so that bus width, rate and size are each the first one missing in turn.
// Missing mode registers are no failure: the line merely loses its prefix.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, E2eTest,
    testing::Values(
        e2e_case{"no node directory", std::nullopt, {}, NO_DATA, "", 0},
        e2e_case{"empty node", fw_node{}, {}, NO_DATA, "", 0},
        e2e_case{"type missing, rest present",
                 without_file(complete_node(), "dram-type"),
                 {},
                 NO_DATA,
                 "",
                 0},
        e2e_case{"only type", only({"dram-type"}), {}, "", FAILED, 1},
        e2e_case{"no datarate", only({"dram-type", "dram-buswidth"}), {}, "", FAILED, 1},
        e2e_case{"no totalsize",
                 only({"dram-type", "dram-buswidth", "dram-datarate"}),
                 {},
                 "",
                 FAILED,
                 1},
        e2e_case{"buswidth missing alone",
                 without_file(complete_node(), "dram-buswidth"),
                 {},
                 "",
                 FAILED,
                 1},
        e2e_case{"complete without mode registers", complete_node(), {}, PLAIN_LINE, "", 0},
        e2e_case{"complete with mode registers",
                 complete_node_with_mr("\x01\x06\x00\x10"s),
                 {},
                 mr_line("Samsung 01-06-00-10"),
                 "",
                 0}),
    case_name<e2e_case>);

// A directory in place of a property file opens but fails to read.
INSTANTIATE_TEST_SUITE_P(
    ReaderMessages, E2eTest,
    testing::Values(e2e_case{"type unreadable",
                             with_file(complete_node(), dir_entry("dram-type")),
                             {},
                             NO_DATA,
                             read_error("dram-type"),
                             0},
                    e2e_case{"buswidth unreadable",
                             with_file(complete_node(), dir_entry("dram-buswidth")),
                             {},
                             "",
                             read_error("dram-buswidth") + FAILED,
                             1},
                    e2e_case{"mr5678 unreadable",
                             with_file(complete_node(), dir_entry("dram-mr5678")),
                             {},
                             PLAIN_LINE,
                             read_error("dram-mr5678"),
                             0},
                    // The directory in place of dram-totalsize shows that it is never opened.
                    e2e_case{"short datarate stops the reads",
                             with_file(with_file(complete_node(), {"dram-datarate", be32(800)}),
                                       dir_entry("dram-totalsize")),
                             {},
                             "",
                             size_error("dram-datarate", 4, 8) + FAILED,
                             1},
                    e2e_case{"empty buswidth",
                             with_file(complete_node(), {"dram-buswidth", ""}),
                             {},
                             "",
                             size_error("dram-buswidth", 0, 4) + FAILED,
                             1},
                    e2e_case{"short totalsize",
                             with_file(complete_node(), {"dram-totalsize", "\0\0\0"s}),
                             {},
                             "",
                             size_error("dram-totalsize", 3, 8) + FAILED,
                             1}),
    case_name<e2e_case>);

// A type shows at most 7 bytes, so "LPDDR4X-EX" becomes "LPDDR4X". An empty type file still counts
// as present, which leaves the line starting with a space. Overlong cells count from the front: 00
// 00 00 10 ff ff must give 16, where the last four bytes would give 1114111. A short dram-mr5678
// is reported but keeps exit status 0, unlike a short basic property. The s suffix on byte strings
// keeps zero bytes that a plain literal would end at.
INSTANTIATE_TEST_SUITE_P(
    Sizes, E2eTest,
    testing::Values(e2e_case{"type of 7 characters and terminator",
                             with_type(dt_string("LPDDR4X")),
                             {},
                             "LPDDR4X x32 512MB @ 800Mbps\n",
                             "",
                             0},
                    e2e_case{"type of 10 characters is cut to 7",
                             with_type(dt_string("LPDDR4X-EX")),
                             {},
                             "LPDDR4X x32 512MB @ 800Mbps\n",
                             "",
                             0},
                    e2e_case{"short type without terminator",
                             with_type("DDR4"),
                             {},
                             "DDR4 x32 512MB @ 800Mbps\n",
                             "",
                             0},
                    e2e_case{"empty type", with_type(""), {}, " x32 512MB @ 800Mbps\n", "", 0},
                    e2e_case{"buswidth of 6 bytes uses the first 4",
                             with_file(complete_node(), {"dram-buswidth", be32(16) + "\xff\xff"s}),
                             {},
                             "LPDDR4 x16 512MB @ 800Mbps\n",
                             "",
                             0},
                    e2e_case{
                        "datarate of 12 bytes uses the first 8",
                        with_file(complete_node(), {"dram-datarate", be64(1600000000) + be32(7)}),
                        {},
                        "LPDDR4 x32 512MB @ 1600Mbps\n",
                        "",
                        0},
                    e2e_case{"mr5678 of 2 bytes counts as absent",
                             complete_node_with_mr("\x01\x06"s),
                             {},
                             PLAIN_LINE,
                             size_error("dram-mr5678", 2, 4),
                             0},
                    e2e_case{"mr5678 of 3 bytes counts as absent",
                             complete_node_with_mr("\xff\x06\x01"s),
                             {},
                             PLAIN_LINE,
                             size_error("dram-mr5678", 3, 4),
                             0},
                    e2e_case{"mr5678 of 8 bytes uses the first 4",
                             complete_node_with_mr("\x08\x01\x02\x03\x04\x05\x06\x07"s),
                             {},
                             mr_line("Winbond 08-01-02-03"),
                             "",
                             0}),
    case_name<e2e_case>);

// Every byte of every cell is distinct, so a swapped, shifted or truncated
// decode cannot pass.
INSTANTIATE_TEST_SUITE_P(
    ByteOrder, E2eTest,
    testing::Values(e2e_case{"buswidth big-endian",
                             with_file(complete_node(), {"dram-buswidth", "\x01\x02\x03\x04"s}),
                             {},
                             "LPDDR4 x16909060 512MB @ 800Mbps\n",
                             "",
                             0},
                    e2e_case{"totalsize uses all 8 bytes",
                             with_file(complete_node(),
                                       {"dram-totalsize", "\x01\x02\x03\x04\x05\x06\x07\x08"s}),
                             {},
                             "LPDDR4 x32 69259509840MB @ 800Mbps\n",
                             "",
                             0},
                    e2e_case{"datarate uses all 8 bytes",
                             with_file(complete_node(),
                                       {"dram-datarate", "\x00\x00\x01\x02\x03\x04\x05\x06"s}),
                             {},
                             "LPDDR4 x32 512MB @ 1108152Mbps\n",
                             "",
                             0},
                    e2e_case{"4 GiB needs the high word",
                             with_size(uint64_t{4} << 30),
                             {},
                             "LPDDR4 x32 4096MB @ 800Mbps\n",
                             "",
                             0}),
    case_name<e2e_case>);

// Rates go to the nearest Mbit/s with halves up. UINT64_MAX leaves a remainder of 551615 and
// rounds up to 18446744073710; adding 500000 before dividing would wrap to 499999 and show 0.
// UINT64_MAX - 500000 is the largest rate for which that sum still fits; its remainder of 51615
// rounds down. Sizes are cut to whole MiB, not rounded: 10^9 / 2^20 is 953.67 and shows 953, one
// byte less than 1 MiB shows 0, and UINT64_MAX shows 2^44 - 1.
INSTANTIATE_TEST_SUITE_P(
    Rounding, E2eTest,
    testing::Values(
        e2e_case{"half rounds up", with_rate(666500000), {}, "LPDDR4 x32 512MB @ 667Mbps\n", "", 0},
        e2e_case{"just below half rounds down",
                 with_rate(666499999),
                 {},
                 "LPDDR4 x32 512MB @ 666Mbps\n",
                 "",
                 0},
        e2e_case{"zero rate", with_rate(0), {}, "LPDDR4 x32 512MB @ 0Mbps\n", "", 0},
        e2e_case{"largest rate does not wrap",
                 with_rate(UINT64_MAX),
                 {},
                 "LPDDR4 x32 512MB @ 18446744073710Mbps\n",
                 "",
                 0},
        e2e_case{"rate just below the wrap",
                 with_rate(UINT64_MAX - 500000),
                 {},
                 "LPDDR4 x32 512MB @ 18446744073709Mbps\n",
                 "",
                 0},
        e2e_case{"10^9 bytes are 953MB",
                 with_size(1000000000),
                 {},
                 "LPDDR4 x32 953MB @ 800Mbps\n",
                 "",
                 0},
        e2e_case{"below 1 MiB is 0MB",
                 with_size((uint64_t{1} << 20) - 1),
                 {},
                 "LPDDR4 x32 0MB @ 800Mbps\n",
                 "",
                 0},
        e2e_case{"largest size",
                 with_size(UINT64_MAX),
                 {},
                 "LPDDR4 x32 17592186044415MB @ 800Mbps\n",
                 "",
                 0}),
    case_name<e2e_case>);

// The first byte, MR5, picks the vendor: 1 Samsung, 5 Nanya, 6 Hynix, 8 Winbond, 255 Micron. The
// unknown values 2, 7, 9 and 254 sit right beside known ones, so a range or an off-by-one in the
// lookup would show. MR5 may itself be 0: with MR8 at 0x10 the word is not zero, so the registers
// are printed under "Unknown". The bytes ff, 80 and fe would print as ffffffff and the like if
// they passed through a signed char on the way to hex.
INSTANTIATE_TEST_SUITE_P(ModeRegisters, E2eTest,
                         testing::Values(e2e_case{"all-zero word is absent",
                                                  complete_node_with_mr(std::string(4, '\0')),
                                                  {},
                                                  PLAIN_LINE,
                                                  "",
                                                  0},
                                         e2e_case{"MR8 alone makes them present",
                                                  complete_node_with_mr("\x00\x00\x00\x10"s),
                                                  {},
                                                  mr_line("Unknown 00-00-00-10"),
                                                  "",
                                                  0},
                                         e2e_case{"high bytes are not sign-extended",
                                                  complete_node_with_mr("\xff\x80\x7f\xfe"s),
                                                  {},
                                                  mr_line("Micron ff-80-7f-fe"),
                                                  "",
                                                  0},
                                         e2e_case{"Hynix",
                                                  complete_node_with_mr("\x06\x01\x00\x10"s),
                                                  {},
                                                  mr_line("Hynix 06-01-00-10"),
                                                  "",
                                                  0},
                                         e2e_case{"Nanya",
                                                  complete_node_with_mr("\x05\x01\x02\x03"s),
                                                  {},
                                                  mr_line("Nanya 05-01-02-03"),
                                                  "",
                                                  0},
                                         e2e_case{"Winbond",
                                                  complete_node_with_mr("\x08\x01\x02\x03"s),
                                                  {},
                                                  mr_line("Winbond 08-01-02-03"),
                                                  "",
                                                  0},
                                         e2e_case{"MR5 2 is unknown",
                                                  complete_node_with_mr("\x02\x01\x02\x03"s),
                                                  {},
                                                  mr_line("Unknown 02-01-02-03"),
                                                  "",
                                                  0},
                                         e2e_case{"MR5 7 is unknown",
                                                  complete_node_with_mr("\x07\x01\x02\x03"s),
                                                  {},
                                                  mr_line("Unknown 07-01-02-03"),
                                                  "",
                                                  0},
                                         e2e_case{"MR5 9 is unknown",
                                                  complete_node_with_mr("\x09\x01\x02\x03"s),
                                                  {},
                                                  mr_line("Unknown 09-01-02-03"),
                                                  "",
                                                  0},
                                         e2e_case{"MR5 254 is unknown",
                                                  complete_node_with_mr("\xfe\x01\x02\x03"s),
                                                  {},
                                                  mr_line("Unknown fe-01-02-03"),
                                                  "",
                                                  0}),
                         case_name<e2e_case>);

}  // namespace
