// The shell-variable report through the real binary, and its safety under
// eval in real shells.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace {

using namespace std::string_literals;

// The -s report expected for complete_node(), which has no mode registers. The cases below compare
// whole outputs with it or append to it.
const std::string FOUR_LINES =
    "DRAM_TYPE=LPDDR4\n"
    "DRAM_BUSWIDTH=32\n"
    "DRAM_DATARATE=800000000\n"
    "DRAM_TOTALSIZE=536870912\n";

std::string type_line(const std::string &value) {
  // Replaces only the first line: the substr starts after the first newline, at DRAM_BUSWIDTH. The
  // value goes in as given, so callers pass it already quoted, as in '$(halt)' with its quotes.
  return "DRAM_TYPE=" + value + "\n" + FOUR_LINES.substr(FOUR_LINES.find('\n') + 1);
}

// In the last case a'b becomes 'a'\''b': the quote closes, an escaped quote stands alone, and a
// new quoted part opens for b.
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

// Fake commands that leave a mark if anything in the output runs them.
class ShellEval : public NodeTest, public testing::WithParamInterface<std::string> {
 protected:
  // Stays empty until the directory exists, which is how TearDown knows whether there is anything
  // to remove.
  std::string dir;

  void SetUp() override {
    NodeTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here as well.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/memsense-eval.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char *cmd : {"halt", "reboot", "x", "id"}) {
      std::string p = dir + "/" + cmd;
      // The temporary stream closes at the end of the statement, so the script is complete on disk
      // before a shell can run it.
      std::ofstream(p) << "#!/bin/sh\necho " << cmd << " >> '" << dir << "/ran'\n";
      chmod(p.c_str(), 0755);
    }
  }
  // Runs even after SetUp skipped or failed, hence the check for an empty path. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  // Evaluates `output` as a script would, then prints DRAM_TYPE's bytes.
  std::string eval_in(const char *shell, const std::string &output) {
    std::ofstream(dir + "/out", std::ios::binary) << output;
    // With the scratch directory first in PATH, halt or reboot finds the fake command. As HOME and
    // working directory it also makes an unquoted ~ or * expand to something other than itself.
    // The quotes around $(cat out) keep inner newlines, so a type like a, newline, halt reaches
    // eval intact.
    std::string cmd = "cd '" + dir + "' && PATH='" + dir + ":/usr/bin:/bin' HOME='" + dir + "' " +
                      shell + " -c 'eval \"$(cat out)\"; printf %s \"$DRAM_TYPE\"'";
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
    // access() gives 0 only if the mark exists, and both shells share the directory.
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the output ran a command";
  }
}

// Each type fits in 7 bytes, since the tool shows no more of a longer one and the comparison would
// fail.
INSTANTIATE_TEST_SUITE_P(HostileTypes, ShellEval,
                         testing::Values("$(halt)", ";reboot", "`halt`", "a'b", "'';halt", "a b",
                                         "~", "~x", "a\nhalt", "\xff\x80\xc3", "$HOME", "x&&id",
                                         "*", "a\\nb", "\"a\"", "LPDDR4", ""));

}  // namespace
