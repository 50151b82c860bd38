/*
 * Writes a fixture node out as a directory, runs the binary under test on it through a wrapper in
 * a forked child, and hands back its output, errors and status. The child writes to files in a
 * temporary directory, which are read back after it ends and before the directory is removed.
 * Fixtures are plain vectors of files, so a test derives a faulty node from the complete one by
 * value. The wrapper, a launcher and the binary itself can each be replaced through the
 * environment. Before the body of a node test runs, the wrapper is asked whether it can work here.
 */
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Marks a run that the harness could not set up, apart from 127 for a failed execv and 128 and up
// for a signal.
constexpr int SETUP_FAILED = 125;

// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Splits on whitespace alone, with no quoting, so a word cannot hold a space. An empty string
// gives no words.
std::vector<std::string> split_words(const std::string &s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// An empty path means that the directory could not be made, and callers must check for it. The
// destructor removes the whole tree and ignores errors, so it does not throw.
struct temp_dir {
  std::string path;
  temp_dir() {
    std::string tmpl = env_or("TMPDIR", "/tmp") + "/memsense-test.XXXXXX";
    // mkdtemp() replaces the X's in place, so tmpl holds the real name afterwards.
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~temp_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// With MEMSENSE_TEST_NODE_DUMP set to a directory, every fixture node is also
// copied there, under the name of its test, so that tests outside this
// program (the devicetree binding's) can hold their verdicts to the same nodes.
void dump_node(const std::string &node_dir) {
  std::string dump = env_or("MEMSENSE_TEST_NODE_DUMP", "");
  const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
  if (dump.empty() || test == nullptr) return;
  // One test may run the binary several times; the serial number keeps its copies apart.
  static int serial = 0;
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // Names of parameterized tests hold slashes, which would read as subdirectories: "Json/E2eTest"
  // becomes "Json.E2eTest".
  std::ranges::replace(name, '/', '.');
  std::error_code ignored;
  std::filesystem::copy(node_dir, dump + "/" + name + "." + std::to_string(serial++),
                        std::filesystem::copy_options::recursive, ignored);
}

}  // namespace

std::string be32(uint32_t v) {
  std::string s;
  // Most significant byte first: 32 gives 00 00 00 20.
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift & 0xff);
  return s;
}

std::string be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// The terminating NUL is part of the property, so "LPDDR4" takes 7 bytes.
std::string dt_string(std::string_view text) { return std::string(text) + '\0'; }

fw_node complete_node() {
  return {
      {.name = "dram-type", .bytes = dt_string("LPDDR4")},
      {.name = "dram-buswidth", .bytes = be32(32)},
      {.name = "dram-datarate", .bytes = be64(800000000)},
      {.name = "dram-totalsize", .bytes = be64(uint64_t{1} << 29)},
  };
}

fw_node complete_node_with_mr(std::string mr5678) {
  return with_file(complete_node(), {.name = "dram-mr5678", .bytes = std::move(mr5678)});
}

// A replaced file keeps its place in the order; a new one goes last. The caller's node is
// untouched, being passed by value.
fw_node with_file(fw_node node, node_file file) {
  for (node_file &f : node)
    if (f.name == file.name) {
      f = std::move(file);
      return node;
    }
  node.push_back(std::move(file));
  return node;
}

fw_node with_type(std::string bytes) {
  return with_file(complete_node(), {.name = "dram-type", .bytes = std::move(bytes)});
}

fw_node without_file(fw_node node, std::string_view name) {
  std::erase_if(node, [&](const node_file &f) { return f.name == name; });
  return node;
}

run_result run_memsense(const std::optional<fw_node> &node, const std::vector<std::string> &args,
                        out_sink sink) {
  temp_dir tmp;
  if (tmp.path.empty())
    return {.out = "", .err = "harness: mkdtemp failed", .status = SETUP_FAILED};
  // "-" tells the wrapper that there is no node. An empty fw_node is another case: it still gets a
  // directory, with nothing in it.
  std::string node_dir = "-";
  if (node) {
    node_dir = tmp.path + "/node";
    mkdir(node_dir.c_str(), 0755);
    for (const node_file &f : *node) {
      std::string p = node_dir + "/" + f.name;
      if (f.directory)
        mkdir(p.c_str(), 0755);
      else
        spit(p, f.bytes);
    }
  }

  if (node) dump_node(node_dir);

  // The command is the wrapper, the node's directory, the launcher's words if there are any, the
  // binary, then the test's arguments.
  std::vector<std::string> argv = {env_or("WITH_FW_NODE", WITH_FW_NODE_BIN), node_dir};
  for (std::string &w : split_words(env_or("MEMSENSE_TEST_LAUNCHER", ""))) argv.push_back(w);
  argv.push_back(env_or("MEMSENSE_TEST_BINARY", MEMSENSE_BIN));
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  cargv.reserve(argv.size() + 1);
  // These pointers lead into argv's strings, so argv must not change from here on. Building the
  // array before fork() leaves the child nothing to allocate.
  for (std::string &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::string out_path = tmp.path + "/stdout", err_path = tmp.path + "/stderr";
  int out_fd = -1;
  int pipe_fds[2] = {-1, -1};
  switch (sink) {
    case out_sink::pipe:
      // Output goes to a file rather than a pipe, so the child cannot block on a full pipe while
      // the parent waits for it to end. dup2() clears the close-on-exec flag on descriptors 1 and
      // 2, and the originals close at execv().
      out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case out_sink::full_device:
      out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case out_sink::closed_pipe:
      if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
        // With the read end closed before fork(), no process holds it and a write fails with
        // EPIPE.
        close(pipe_fds[0]);
        out_fd = pipe_fds[1];
      }
      break;
  }
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0)
    return {.out = "", .err = "harness: cannot open output files", .status = SETUP_FAILED};

  pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across execv(). Otherwise SIGPIPE would kill the writer
    // before it could see the error.
    if (sink == out_sink::closed_pipe) signal(SIGPIPE, SIG_IGN);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(cargv[0], cargv.data());
    // _exit() leaves alone the stdio buffers inherited from the parent, which exit() would flush a
    // second time.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid)
    return {.out = "", .err = "harness: fork failed", .status = SETUP_FAILED};

  run_result r;
  r.out = sink == out_sink::pipe ? slurp(out_path) : "";
  r.err = slurp(err_path);
  // A death by signal is reported as a shell does it: SIGSEGV, 11, gives 139.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// The status is the raw one from pclose(), not an exit code: on Linux, exit 1 shows as 256.
// Comparing it with 0 is enough to tell success.
std::string command_output(const std::string &cmd, int *status) {
  std::string out;
  int ignored;
  int *result = status != nullptr ? status : &ignored;
  *result = -1;
  // Running a shell command line is what this helper is for.
  FILE *p = popen(cmd.c_str(), "r");  // NOLINT(cert-env33-c)
  if (p == nullptr) return out;
  char buf[512];
  // Reads up to end of file before pclose(), and appends by count, so NUL bytes are kept.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *result = pclose(p);
  return out;
}

void NodeTest::SetUp() {
  // The static makes the check run once per process, and later tests reuse its answer. An empty
  // string means that namespaces can be had.
  static const std::string unavailable = [] {
    int status;
// GCC 12 at -O3 sees an overlapping memcpy in the inlined `"'" + std::string`
// that cannot happen, a known false positive of GCC 12, and -Werror would
// make it fatal.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    std::string reason = command_output(
        "'" + env_or("WITH_FW_NODE", WITH_FW_NODE_BIN) + "' --check - 2>&1", &status);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
    // A failure that printed nothing needs a text of its own, since an empty reason would read as
    // success.
    if (status == 0) return std::string();
    return reason.empty() ? std::string("with-fw-node --check failed") : reason;
  }();
  if (unavailable.empty()) return;
  // FAIL() returns from SetUp(), so the skip below is not reached.
  if (env_or("CI", "") == "true") FAIL() << "private mount namespaces are needed: " << unavailable;
  GTEST_SKIP() << "private mount namespaces cannot be had here: " << unavailable;
}

void PrintTo(const run_result &r, std::ostream *os) {
  *os << "status " << r.status << ", stdout " << testing::PrintToString(r.out) << ", stderr "
      << testing::PrintToString(r.err);
}

TEST_P(E2eTest, WritesExactlyTheExpectedBytes) {
  const e2e_case &c = GetParam();
  run_result r = run_memsense(c.node, c.args);
  // Stops here if the setup failed, so that the harness's message is shown instead of three
  // mismatches.
  ASSERT_NE(r.status, SETUP_FAILED) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}
