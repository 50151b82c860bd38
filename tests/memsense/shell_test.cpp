// The shell-variable report through the real binary, and its safety under
// eval in real shells.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

const std::string FOUR_LINES =
    "DRAM_TYPE=LPDDR4\n"
    "DRAM_BUSWIDTH=32\n"
    "DRAM_DATARATE=800000000\n"
    "DRAM_TOTALSIZE=536870912\n";

std::string type_line(const std::string &value) {
  return "DRAM_TYPE=" + value + "\n" + FOUR_LINES.substr(FOUR_LINES.find('\n') + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, E2eTest,
    testing::Values(
        e2e_case{"four lines without mode registers", complete_node(), {"-s"}, FOUR_LINES, "", 0},
        e2e_case{
            "nine lines with Micron",
            complete_node_with_mr("\xff\x06\x00\x10"s),
            {"-s"},
            FOUR_LINES + "DRAM_VENDOR=Micron\nDRAM_MR5=255\nDRAM_MR6=6\nDRAM_MR7=0\nDRAM_MR8=16\n",
            "",
            0},
        e2e_case{"values are unscaled",
                 with_file(with_file(complete_node(), {"dram-datarate", be64(666499999)}),
                           {"dram-totalsize", be64(UINT64_MAX)}),
                 {"-s"},
                 "DRAM_TYPE=LPDDR4\nDRAM_BUSWIDTH=32\nDRAM_DATARATE=666499999\n"
                 "DRAM_TOTALSIZE=18446744073709551615\n",
                 "",
                 0},
        e2e_case{"no node gives the comment line",
                 std::nullopt,
                 {"-s"},
                 "# No DRAM information available\n",
                 "",
                 0},
        e2e_case{"incomplete node fails",
                 without_file(complete_node(), "dram-totalsize"),
                 {"-s"},
                 "",
                 "Failed to get basic DRAM information.\n",
                 1},
        e2e_case{"plain punctuation stays bare",
                 with_type(dt_string("a_%+,./")),
                 {"-s"},
                 type_line("a_%+,./"),
                 "",
                 0},
        e2e_case{"more plain punctuation",
                 with_type(dt_string(":=@-Z9")),
                 {"-s"},
                 type_line(":=@-Z9"),
                 "",
                 0},
        e2e_case{"empty type stays bare", with_type(""), {"-s"}, type_line(""), "", 0},
        e2e_case{"command substitution is quoted",
                 with_type(dt_string("$(halt)")),
                 {"-s"},
                 type_line("'$(halt)'"),
                 "",
                 0},
        e2e_case{"single quote is escaped",
                 with_type(dt_string("a'b")),
                 {"-s"},
                 type_line("'a'\\''b'"),
                 "",
                 0}),
    case_name<e2e_case>);

class ShellEval : public NodeTest, public testing::WithParamInterface<std::string> {
 protected:
  eval_dir scratch;
  const std::string &dir = scratch.path;

  void SetUp() override {
    NodeTest::SetUp();
    ASSERT_FALSE(dir.empty()) << "mkdtemp failed";
  }

  // Evaluates `output` as a script would, then prints DRAM_TYPE's bytes.
  std::string eval_in(const char *shell, const std::string &output) {
    std::ofstream(dir + "/out", std::ios::binary) << output;
    std::string cmd = "cd '" + dir + "' && PATH='" + dir + "/bin:/usr/bin:/bin' HOME='" + dir +
                      "' " + shell + " -c 'eval \"$(cat out)\"; printf %s \"$DRAM_TYPE\"'";
    return command_output(cmd);
  }
};

TEST_P(ShellEval, RunsNothingAndKeepsTheExactBytes) {
  const std::string &type = GetParam();
  run_result r = run_memsense(with_type(dt_string(type)), {"-s"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    EXPECT_EQ(eval_in(shell, r.out), type);
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the output ran a command";
  }
}

INSTANTIATE_TEST_SUITE_P(HostileTypes, ShellEval,
                         testing::Values("$(halt)", ";reboot", "`halt`", "a'b", "'';halt", "a b",
                                         "~", "~x", "a\nhalt", "\xff\x80\xc3", "$HOME", "x&&id",
                                         "*", "a\\nb", "\"a\"", "LPDDR4", ""));

// The bytes that the manual lets the type hold and still be written as it
// is; the test's own copy, so that a change to the tool's set shows.
const std::string BARE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_%+,./:=@-";

std::string shown(const std::string &bytes) { return testing::PrintToString(bytes); }

// Holds many -s outputs to real shells (eval_in_shell): a command "x" on
// PATH leaves a mark when anything runs it, and an empty working directory
// shows a redirection.
class ShellClass : public NodeTest {
 protected:
  eval_dir scratch;
  const std::string &dir = scratch.path;

  void SetUp() override {
    NodeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(dir.empty()) << "mkdtemp failed";
  }

  // Checks that every type's -s output evaluates to exactly its bytes in
  // every shell, with nothing on standard error and nothing run or written.
  void expect_eval_gives_types(const std::vector<std::string> &types) {
    std::vector<run_result> results = run_memsense_all(runs_of_types(types, {"-s"}));
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < types.size(); ++i) {
      ASSERT_EQ(results[i].status, 0) << shown(types[i]) << ": " << results[i].err;
      ASSERT_EQ(results[i].err, "") << shown(types[i]);
      outputs.push_back(results[i].out);
    }
    std::vector<std::string> all = real_shells();
    ASSERT_FALSE(all.empty());
    for (const std::string &sh : all) {
      SCOPED_TRACE(sh);
      int status;
      std::vector<shell_values> evaluated =
          eval_in_shell(scratch, sh, outputs, {"DRAM_TYPE"}, &status);
      ASSERT_EQ(status, 0);
      int failures = 0;
      for (std::size_t i = 0; i < types.size() && failures < 10; ++i) {
        const shell_values &e = evaluated[i];
        if (e.values[0] == types[i] && e.out.empty() && e.err.empty()) continue;
        ++failures;
        ADD_FAILURE() << "type " << shown(types[i]) << " written as " << shown(results[i].out)
                      << " evaluates to " << shown(e.values[0]) << ", stdout " << shown(e.out)
                      << ", stderr " << shown(e.err);
      }
      EXPECT_EQ(slurp(dir + "/ran"), "") << "the output ran a command";
      EXPECT_TRUE(std::filesystem::is_empty(dir + "/cwd")) << "the output wrote a file";
      std::filesystem::remove(dir + "/ran");
      for (const auto &e : std::filesystem::directory_iterator(dir + "/cwd"))
        std::filesystem::remove_all(e.path());
    }
  }
};

// Every byte a type can hold (1..255) that is outside the bare set, first,
// in the middle and last, between bytes that would run "x" if it split the
// word: the shells themselves judge whether the quoting holds.
TEST_F(ShellClass, EveryOtherByteEvaluatesToItselfAndRunsNothing) {
  std::vector<std::string> types;
  for (int v = 1; v <= 255; ++v) {
    char b = static_cast<char>(v);
    if (BARE.find(b) != std::string::npos) continue;
    // Appended, not "x" + std::string: GCC 12 at -O3 sees an overlapping
    // copy in that form that cannot happen (a known false positive).
    types.push_back(std::string(1, b).append("x"));
    types.push_back(std::string("x").append(1, b).append("x"));
    types.push_back(std::string("x").append(1, b));
  }
  expect_eval_gives_types(types);
}

// Every bare byte in every position of a 7-byte type comes out as it is,
// unquoted, and still evaluates to itself.
TEST_F(ShellClass, EveryBareByteIsWrittenAsItIsInEveryPosition) {
  std::vector<std::string> types;
  for (std::size_t i = 0; i < BARE.size(); ++i) {
    std::string t;
    for (std::size_t k = 0; k < 7; ++k) t += BARE[(i + k) % BARE.size()];
    types.push_back(t);
  }
  std::vector<run_result> results = run_memsense_all(runs_of_types(types, {"-s"}));
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(results[i].out, type_line(types[i]));
    EXPECT_EQ(results[i].err, "");
    EXPECT_EQ(results[i].status, 0);
  }
  expect_eval_gives_types(types);
}

}  // namespace
