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
};

struct run_result {
  std::string out;
  std::string err;
  int status;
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

// Empty optional: the device tree has no node directory at all.
run_result run_memsense(const std::optional<fw_node> &node, const std::vector<std::string> &args,
                        out_sink sink = out_sink::pipe);

// Runs `cmd` with sh and returns all it wrote on standard output; its wait
// status goes to `status` (-1 when it could not be started).
std::string command_output(const std::string &cmd, int *status = nullptr);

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
