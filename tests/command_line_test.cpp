// The command-line rules and the exit status when standard output cannot be
// written, through the real binary.
#include <string>

#include "harness.h"

namespace {

// A literal copy of the text in src/main.cpp, so a change of wording there fails these cases until
// it is repeated here.
const std::string USAGE =
    "usage: memsense [-j | -J | -s]\n"
    "    -j  Output as json.\n"
    "    -J  Output as json with whitespace.\n"
    "    -s  Output as shell variables.\n";
// Built from USAGE, which must stay defined above it: constants of one source file are initialized
// in order of definition.
const std::string BAD = "unknown option(s).\n" + USAGE;
// No vendor or mode registers lead the line, the form print_summary gives when the mode register
// word is absent or zero. Its 512MB is totalsize shifted right by 20, as 536870912 >> 20 = 512.
const std::string LINE = "LPDDR4 x32 512MB @ 800Mbps\n";

// dram-type as a directory would make any read of the node speak on
// standard error, so a silent stderr proves that nothing was read.
fw_node unreadable_node() { return with_file(complete_node(), dir_entry("dram-type")); }

// The program compares its one argument whole, so "-js", "-jx" and "" match no option. The
// argument count is checked first, which is why "-h" given twice is an error and not help.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, E2eTest,
    testing::Values(e2e_case{"help on a node", complete_node(), {"-h"}, USAGE, "", 0},
                    e2e_case{"help reads nothing", unreadable_node(), {"-h"}, USAGE, "", 0},
                    e2e_case{"help without a node", std::nullopt, {"-h"}, USAGE, "", 0},
                    e2e_case{"unknown option reads nothing", unreadable_node(), {"-x"}, "", BAD, 1},
                    e2e_case{"two options", unreadable_node(), {"-j", "-J"}, "", BAD, 1},
                    e2e_case{"help twice", complete_node(), {"-h", "-h"}, "", BAD, 1},
                    e2e_case{"combined flags are not split", complete_node(), {"-js"}, "", BAD, 1},
                    e2e_case{"long help", complete_node(), {"--help"}, "", BAD, 1},
                    e2e_case{"case matters", complete_node(), {"-S"}, "", BAD, 1},
                    e2e_case{"empty argument", complete_node(), {""}, "", BAD, 1},
                    e2e_case{"option with trailing text", complete_node(), {"-jx"}, "", BAD, 1},
                    e2e_case{"bare dash", complete_node(), {"-"}, "", BAD, 1},
                    e2e_case{"no argument", complete_node(), {}, LINE, "", 0}),
    case_name<e2e_case>);

// The part after the colon is strerror's text for ENOSPC.
const std::string WRITE_FAILED = "Error when writing to standard output: No space left on device\n";

// Has no field for the expected standard output, since that goes into the sink; only standard
// error and the status are judged.
struct sink_case {
  std::string label;
  std::optional<fw_node> node;
  std::vector<std::string> args;
  out_sink sink;
  std::string err;
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// sink_case.
void PrintTo(const sink_case &c, std::ostream *os) { *os << c.label; }

class OutputTest : public NodeTest, public testing::WithParamInterface<sink_case> {};

TEST_P(OutputTest, StatusTellsWhetherTheOutputWasWritten) {
  const sink_case &c = GetParam();
  // The report waits in the program's buffer until end_run flushes it, so a full device shows only
  // there and turns a status of 0 into 1.
  run_result r = run_memsense(c.node, c.args, c.sink);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// In the two cases that fail before any output, the flush has nothing to write: status 1 comes
// from the failure itself, and WRITE_FAILED must not appear.
INSTANTIATE_TEST_SUITE_P(
    WriteErrors, OutputTest,
    testing::Values(
        sink_case{
            "report to a full device", complete_node(), {}, out_sink::full_device, WRITE_FAILED, 1},
        sink_case{"no data line to a full device",
                  std::nullopt,
                  {},
                  out_sink::full_device,
                  WRITE_FAILED,
                  1},
        sink_case{
            "help to a full device", std::nullopt, {"-h"}, out_sink::full_device, WRITE_FAILED, 1},
        // Nothing goes to standard output, so there is nothing to fail.
        sink_case{
            "bad option with a full stdout", std::nullopt, {"-x"}, out_sink::full_device, BAD, 1},
        sink_case{"failure with a full stdout",
                  with_file(complete_node(), {"dram-datarate", ""}),
                  {},
                  out_sink::full_device,
                  "Value in '" + std::string(NODE_PATH) +
                      "dram-datarate' has unexpected size 0 instead of 8.\n"
                      "Failed to get basic DRAM information.\n",
                  1},
        // A reader that stops early chose to: not an error.
        sink_case{"report to a closed pipe", complete_node(), {}, out_sink::closed_pipe, "", 0}),
    case_name<sink_case>);

}  // namespace
