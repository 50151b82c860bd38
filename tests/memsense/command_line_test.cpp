// The command-line rules and the exit status when standard output cannot be
// written, through the real binary.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

const std::string USAGE =
    "usage: memsense [-j | -J | -s]\n"
    "    -j  Output as json.\n"
    "    -J  Output as json with whitespace.\n"
    "    -s  Output as shell variables.\n";
const std::string BAD = "unknown option(s).\n" + USAGE;

// dram-type as a directory would make any read of the node speak on
// standard error, so a silent stderr proves that nothing was read.
fw_node unreadable_node() { return with_file(complete_node(), dir_entry("dram-type")); }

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

// Every option with something before or after it, each alone without its
// dash, the empty argument, and every two arguments: all are refused whole,
// before any property file is opened.
std::vector<std::vector<std::string>> refused_command_lines() {
  const std::vector<std::string> options = {"-j", "-J", "-s", "-h"};
  std::vector<std::vector<std::string>> lines = {{""}, {"-"}, {"--"}, {"", ""}};
  for (const std::string &o : options) {
    for (const char *before : {"x", "-", " ", "+"}) lines.push_back({before + o});
    for (const char *after : {"x", "-", " ", "\n", "\t", "=", "=1"}) lines.push_back({o + after});
    lines.push_back({o + o.substr(1)});
    lines.push_back({o.substr(1)});
    lines.push_back({"--" + o.substr(1)});
    lines.push_back({o, ""});
    lines.push_back({"", o});
    for (const std::string &other : options) lines.push_back({o, other});
    lines.push_back({o, o, o});
  }
  for (const char *upper : {"-S", "-H"}) lines.push_back({upper});
  for (const char *word : {"-help", "--help", "-json", "--json", "-shell", "--shell"})
    lines.push_back({word});
  return lines;
}

TEST_F(NodeTest, EveryOtherCommandLineIsRefusedBeforeAnythingIsRead) {
  REQUIRE_TOOL("strace");
  std::vector<std::vector<std::string>> lines = refused_command_lines();
  std::vector<run_request> runs;
  runs.reserve(lines.size());
  run_options traced;
  traced.trace = true;
  for (const auto &args : lines)
    runs.push_back(
        {.node = complete_node_with_mr("\x01\x06\x00\x10"s), .args = args, .options = traced});
  std::vector<run_result> results = run_memsense_all(runs);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(lines[i]));
    EXPECT_EQ(results[i].out, "");
    EXPECT_EQ(results[i].err, BAD);
    EXPECT_EQ(results[i].status, 1);
    EXPECT_EQ(results[i].events, std::vector<std::string>{});
  }
}

const std::string WRITE_FAILED = "Error when writing to standard output: No space left on device\n";
const std::string WOULD_BLOCK =
    "Error when writing to standard output: Resource temporarily unavailable\n";

struct sink_case {
  std::string label;
  std::optional<fw_node> node;
  std::vector<std::string> args;
  out_sink sink;
  std::string err;
  int status;
};

void PrintTo(const sink_case &c, std::ostream *os) { *os << c.label; }

class OutputTest : public NodeTest, public testing::WithParamInterface<sink_case> {};

TEST_P(OutputTest, StatusTellsWhetherTheOutputWasWritten) {
  const sink_case &c = GetParam();
  if (c.sink == out_sink::stopped_terminal && !terminal_available()) {
    if (ci_run()) FAIL() << "a pseudo-terminal is needed";
    GTEST_SKIP() << "no pseudo-terminal can be had here";
  }
  run_options options;
  options.sink = c.sink;
  run_result r = run_memsense(c.node, c.args, options);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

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
        sink_case{"report to a closed pipe", complete_node(), {}, out_sink::closed_pipe, "", 0},
        // Written at the end and not line by line, as stdio would to a
        // terminal, the report fails in the one flush whose error names the
        // cause.
        sink_case{"summary to a stopped terminal",
                  complete_node(),
                  {},
                  out_sink::stopped_terminal,
                  WOULD_BLOCK,
                  1},
        sink_case{"shell lines to a stopped terminal",
                  complete_node_with_mr("\x01\x06\x00\x10"s),
                  {"-s"},
                  out_sink::stopped_terminal,
                  WOULD_BLOCK,
                  1}),
    case_name<sink_case>);

struct close_case {
  std::string label;
  std::optional<fw_node> node;
  std::vector<std::string> args;
  std::string out;
};

// The report is written whole and only closing standard output fails: the
// run must still say so, in the C library's words, and end with status 1.
// The close fails in one of two ways: where a library can be preloaded, a
// close() that closes first and then fails, as NFS does; elsewhere (static
// builds, qemu) strace's fault injection. strace finds stdout by its path,
// which it does not match in a plain chroot, where the preload serves.
TEST_F(NodeTest, ErrorOnClosingStandardOutputFailsTheRun) {
  REQUIRE_TOOL("strace");
  bool preload = test_launcher().empty() && !binary_is_static();
  const std::vector<close_case> cases = {
      {.label = "summary", .node = complete_node(), .args = {}, .out = LINE},
      {.label = "-s",
       .node = complete_node(),
       .args = {"-s"},
       .out = expected_report("-s", "LPDDR4", std::nullopt)},
      {.label = "-j",
       .node = complete_node(),
       .args = {"-j"},
       .out = expected_report("-j", "LPDDR4", std::nullopt)},
      {.label = "-J",
       .node = complete_node(),
       .args = {"-J"},
       .out = expected_report("-J", "LPDDR4", std::nullopt)},
      {.label = "no data",
       .node = std::nullopt,
       .args = {"-s"},
       .out = "# No DRAM information available\n"},
      {.label = "help", .node = std::nullopt, .args = {"-h"}, .out = USAGE},
  };
  // ASan wants its runtime first among the libraries; a preload comes
  // before it, which does no harm here, as the library replaces only close().
  std::string asan_options = "ASAN_OPTIONS=" + with_asan_option("verify_asan_link_order=0");
  std::string eio = test_libc() == "musl" ? "I/O error" : "Input/output error";
  for (const auto &[number, text] :
       {std::pair{EIO, eio}, std::pair{ENOSPC, std::string("No space left on device")}})
    for (bool injected : {true, false}) {
      if (injected == preload) continue;
      run_options failing_close;
      if (injected)
        failing_close.stdout_close_errno = number;
      else
        failing_close.env = {"LD_PRELOAD=" CLOSE_FAILS_LIB,
                             "CLOSE_FAILS_ERRNO=" + std::to_string(number), asan_options};
      for (const close_case &c : cases) {
        SCOPED_TRACE(c.label + ", " + text + (injected ? ", strace" : ", preload"));
        run_result r = run_memsense(c.node, c.args, failing_close);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "Error when writing to standard output: " + text + "\n");
        EXPECT_EQ(r.status, 1);
      }
    }
}

}  // namespace
