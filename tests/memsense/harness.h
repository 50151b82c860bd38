// Runs the built memsense, unchanged, against a fixture node at its real
// path inside a private mount namespace (through with-fw-node), and captures
// what it writes and its status.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

// What memsense says with no node, with a node it cannot read, and for the
// typical board's node (tests/fixtures/sample-node.sh).
inline const std::string NO_DATA = "No DRAM information available.\n";
inline const std::string FAILED = "Failed to get basic DRAM information.\n";
inline const std::string LINE = "LPDDR4 x32 512MB @ 800Mbps\n";

inline constexpr std::string_view NODE_PATH = "/sys/firmware/devicetree/base/firmware/zavareru/";

struct node_file {
  std::string name;
  std::string bytes;
  bool directory = false;  // a directory in place of the file makes read() fail
};
using fw_node = std::vector<node_file>;

enum class out_sink {
  pipe,         // captured
  full_device,  // /dev/full: every write fails with ENOSPC
  closed_pipe,  // a pipe whose reader is gone, with SIGPIPE ignored
  // a pseudo-terminal (which stdio would write line by line) whose output is
  // stopped, opened non-blocking: every write fails with EAGAIN
  stopped_terminal,
};

// How one run is made, beyond its node and arguments. The wrappers run
// inside the node's namespace, between with-fw-node and the launcher.
struct run_options {
  out_sink sink = out_sink::pipe;
  // Records the node's property files opened and closed (strace), in
  // run_result::events.
  bool trace = false;
  // NAME=VALUE pairs for the binary (and its launcher) alone.
  std::vector<std::string> env;
  // RLIMIT_NOFILE for the binary (and its launcher); 0 leaves it.
  int max_files = 0;
  // When not 0, every close() of a descriptor of standard output's file
  // fails with this error number, left open, while writes succeed: strace's
  // fault injection, which reaches a static binary and one under a
  // launcher as well. Not together with `trace`.
  int stdout_close_errno = 0;
};

struct run_result {
  std::string out;
  std::string err;
  int status;
  // With run_options::trace: "open NAME" for a read-only open of a property
  // file, "open NAME fails" when the open failed, "open NAME writable" for
  // any other open, and "close NAME" when its descriptor is closed.
  std::vector<std::string> events;
};

// Big-endian cells and device-tree strings, as the firmware writes them.
std::string be32(uint32_t v);
std::string be64(uint64_t v);
std::string dt_string(std::string_view text);
inline node_file dir_entry(std::string name) {
  return {.name = std::move(name), .bytes = {}, .directory = true};
}

// A complete node (LPDDR4, x32, 800 Mbit/s, 512 MiB), with or without the
// mode-register word.
fw_node complete_node();
fw_node complete_node_with_mr(std::string mr5678);
// `node` with `name` replaced (or added) by `file`, or removed when absent.
fw_node with_file(fw_node node, node_file file);
fw_node without_file(fw_node node, std::string_view name);
// complete_node() with dram-type holding exactly `bytes`.
fw_node with_type(std::string bytes);

// The report of `form` ("" for the summary, "-s", "-j", "-J") for
// complete_node() with the type shown as `type` (plain ASCII that no form
// quotes or escapes) and the mode-register word `mr5678` (none when empty).
std::string expected_report(const std::string &form, const std::string &type,
                            const std::optional<uint32_t> &mr5678);

// The reader's messages about `property`: a read that fails as on a
// directory, and a value of `got` bytes where `wanted` were asked for.
std::string read_error(const std::string &property);
std::string size_error(const std::string &property, int got, int wanted);

// Empty optional: the device tree has no node directory at all.
run_result run_memsense(const std::optional<fw_node> &node, const std::vector<std::string> &args,
                        const run_options &options = {});

struct run_request {
  std::optional<fw_node> node;
  std::vector<std::string> args;
  run_options options;
};

// Many runs at once, a few at a time in parallel, for tests that hold a rule
// to a whole class of inputs; results in the order of the requests. Only
// the first request's node goes to the node dump: a batch is one class, and
// a copy of every member would add nothing but time for the binding's test.
std::vector<run_result> run_memsense_all(const std::vector<run_request> &requests);

// One run per type: complete_node() with dram-type holding the type and its
// terminator, each with `args`.
std::vector<run_request> runs_of_types(const std::vector<std::string> &types,
                                       const std::vector<std::string> &args);

// The events of a run that opens each of `names` in turn, read-only, and
// closes it before the next.
std::vector<std::string> opened_and_closed(const std::vector<std::string> &names);

// Whether the binary under test is statically linked (no program
// interpreter), and the launcher that runs it ("" when none).
bool binary_is_static();
std::string test_launcher();

// The C library of the binary under test, "glibc" unless
// MEMSENSE_TEST_LIBC says otherwise (toolchains/cross.sh sets "musl"): the
// text of an error number is the C library's own.
std::string test_libc();

// ASAN_OPTIONS as the tests got it, with `option` added.
std::string with_asan_option(const std::string &option);

// Skips (or fails under CI=true) unless `tool` is on PATH.
#define REQUIRE_TOOL(tool)                            \
  do {                                                \
    if (!tool_available(tool)) {                      \
      if (ci_run()) FAIL() << (tool) << " is needed"; \
      GTEST_SKIP() << (tool) << " is not installed";  \
    }                                                 \
  } while (false)
bool tool_available(const std::string &tool);
// Whether a pseudo-terminal can be had here (out_sink::stopped_terminal).
bool terminal_available();
bool ci_run();

// Runs `cmd` with sh and returns all it wrote on standard output; its wait
// status goes to `status` (-1 when it could not be started).
std::string command_output(const std::string &cmd, int *status = nullptr);

// The whole of a file's bytes ("" when it cannot be read), and a file made
// to hold exactly `bytes`.
std::string slurp(const std::string &path);
void spit(const std::string &path, const std::string &bytes);

// A scratch directory, removed at the end, for holding -s output to real
// shells: fake commands in PATH/bin (halt, reboot, x, id) leave a mark in
// PATH/ran when anything runs them, and PATH/cwd is an empty working
// directory that a redirection would write into. `path` is empty when the
// directory could not be made.
struct eval_dir {
  std::string path;
  eval_dir();
  eval_dir(const eval_dir &) = delete;
  eval_dir &operator=(const eval_dir &) = delete;
  ~eval_dir();
};

// The real shells to hold -s output to: sh, and dash and bash where sh is
// not already one of them; bash in the C locale and in UTF-8 too. Each is a
// command line's head ("LC_ALL=C dash").
std::vector<std::string> real_shells();

// What one shell made of one -s output: the values of the variables asked
// for, in their order, and what the evaluation wrote.
struct shell_values {
  std::vector<std::string> values;
  std::string out, err;
};

// Evaluates every one of `outputs` in `shell`, each in a subshell of its
// own, as eval "$(memsense -s)" would (the text read without a command
// substitution's fork, then given to eval whole), in `dir`'s cwd with its
// bin first on PATH and nothing else in the environment, and returns the
// values of `variables` after each. The shell's wait status goes to
// `status`.
std::vector<shell_values> eval_in_shell(const eval_dir &dir, const std::string &shell,
                                        const std::vector<std::string> &outputs,
                                        const std::vector<std::string> &variables, int *status);

// Runs `script` with python3 and `args`; returns all it wrote on standard
// output and standard error, and its wait status in `status`.
std::string python_output(const std::string &script, const std::vector<std::string> &args,
                          int *status);

// Base for tests that need namespaces: skips with the reason when they cannot
// be had, and fails instead when CI=true.
class NodeTest : public testing::Test {
 protected:
  void SetUp() override;
};

// Prints run results readably in failure messages.
void PrintTo(const run_result &r, std::ostream *os);

// One end-to-end case: the node, the arguments, and the exact expected
// standard output, standard error and status.
struct e2e_case {
  std::string label;
  std::optional<fw_node> node;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// The one runner for every table of cases: TEST_P(E2eTest, ...) lives in
// harness.cpp, and each table instantiates it with INSTANTIATE_TEST_SUITE_P.
class E2eTest : public NodeTest, public testing::WithParamInterface<e2e_case> {};

// Test names from the cases' labels, which read as sentences.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
  std::string name;
  for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Cases show as their labels in test listings and failure messages.
inline void PrintTo(const e2e_case &c, std::ostream *os) { *os << c.label; }
