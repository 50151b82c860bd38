/*
 * Runs the memsense binary on a made-up firmware node and hands back its output, exit status and,
 * if asked, its use of the property files. start_run writes the node into a scratch directory,
 * builds one command line of nested wrappers and forks; finish_run turns the wait status and the
 * files left in that directory into a run_result. run_memsense does this for one run, and
 * run_memsense_all for many at a time, with results in the order of the requests. The scratch
 * directory goes away with its started_run, so results have to be read before that object is
 * destroyed. The other helpers build node contents, predict the reports, probe the host for tools
 * and evaluate output in real shells.
 */
#include "harness.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace {

// The status of a run that never started. E2eTest checks for it first, so that the harness's own
// message in `err` is shown and not a mismatch of output.
constexpr int SETUP_FAILED = 125;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Splits at whitespace alone; quotes mean nothing here. An empty string gives no words, so an
// empty launcher adds nothing to the command line.
std::vector<std::string> split_words(const std::string &s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp fills in the X's in place, hence the writable string. An empty path marks failure,
    // which the users of this type check for.
    std::string tmpl = env_or("TMPDIR", "/tmp") + "/memsense-test.XXXXXX";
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
  // Outside a running test there is no name to file the copy under.
  if (dump.empty() || test == nullptr) return;
  // One test can run several nodes, so a number that grows over the whole process keeps their
  // copies apart.
  static int serial = 0;
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // Names of parameterized tests contain slashes, which would be taken for subdirectories.
  std::ranges::replace(name, '/', '.');
  std::error_code ignored;
  std::filesystem::copy(node_dir, dump + "/" + name + "." + std::to_string(serial++),
                        std::filesystem::copy_options::recursive, ignored);
}

}  // namespace

// A file that cannot be opened reads as an empty string; callers rely on this for output that was
// never written.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Most significant byte first: be32(32) is 00 00 00 20. The shift has to be signed, as the loop
// ends when it drops from 0 to -8.
std::string be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift & 0xff);
  return s;
}

// High word first: 800000000 is 0x2faf0800 and becomes 00 00 00 00 2f af 08 00.
std::string be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// The terminating NUL is part of the value, so "LPDDR4" takes 7 bytes.
std::string dt_string(std::string_view text) { return std::string(text) + '\0'; }

// expected_report has the same width, data rate and size written into its texts, so a change here
// needs one there.
fw_node complete_node() {
  return {
      {.name = "dram-type", .bytes = dt_string("LPDDR4")},
      {.name = "dram-buswidth", .bytes = be32(32)},
      {.name = "dram-datarate", .bytes = be64(800000000)},
      {.name = "dram-totalsize", .bytes = be64(uint64_t{1} << 29)},
  };
}

// The bytes go in as given, MR5 first, with no check of their length, so a test can also pass a
// value of the wrong size.
fw_node complete_node_with_mr(std::string mr5678) {
  return with_file(complete_node(), {.name = "dram-mr5678", .bytes = std::move(mr5678)});
}

// Replaces the file of the same name in its place, or appends a new one, so no name is added
// twice. It works on its own copy of the node; the caller's stays as it was.
fw_node with_file(fw_node node, node_file file) {
  for (node_file &f : node)
    if (f.name == file.name) {
      f = std::move(file);
      return node;
    }
  node.push_back(std::move(file));
  return node;
}

// No NUL is added: a well-formed string has to come through dt_string, and a malformed one can be
// passed as it is.
fw_node with_type(std::string bytes) {
  return with_file(complete_node(), {.name = "dram-type", .bytes = std::move(bytes)});
}

fw_node without_file(fw_node node, std::string_view name) {
  std::erase_if(node, [&](const node_file &f) { return f.name == name; });
  return node;
}

namespace {

// One run between its start and its end.
struct started_run {
  temp_dir tmp;
  pid_t pid = -1;
  run_options options;
  std::string setup_error;
  int terminal = -1;  // out_sink::stopped_terminal's master side, open until the run has ended
  started_run() = default;
  // A copy would remove the same scratch directory and close the same terminal a second time, so
  // runs are passed around by unique_ptr.
  started_run(const started_run &) = delete;
  started_run &operator=(const started_run &) = delete;
  ~started_run() {
    if (terminal >= 0) close(terminal);
  }
};

// A pseudo-terminal's master side, and its other side, opened with
// `flags`, in `other` (-1 each when none can be had).
int open_terminal(int flags, int *other) {
  *other = -1;
  // O_NOCTTY keeps this from becoming the harness's controlling terminal, and O_CLOEXEC keeps the
  // master side out of the programs started later.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  std::array<char, 64> name{};
  if (grantpt(master) == 0 && unlockpt(master) == 0 &&
      ptsname_r(master, name.data(), name.size()) == 0)
    *other = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC | flags);
  // `*other` is still -1 whether the grant, the unlock, the name or the open failed, so this one
  // test covers them all.
  if (*other < 0) {
    close(master);
    return -1;
  }
  return master;
}

std::string trace_path(const started_run &run) { return run.tmp.path + "/trace"; }

// strace's lines for the node's property files, as run_result::events. With
// -f a call can be split over two lines ("<unfinished ...>" and "<... NAME
// resumed>"); the parts are joined first.
std::vector<std::string> node_events(const std::string &trace) {
  std::vector<std::string> events;
  std::map<std::string, std::string> unfinished;  // by pid
  std::map<long, std::string> open_fds;           // fd -> property
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::string pid = line.substr(0, line.find(' '));
    // Parts are kept by pid because calls of several processes can interleave. `12 openat(...,
    // O_RDONLY <unfinished ...>` followed by `12 <... openat resumed>) = 3` becomes `12
    // openat(..., O_RDONLY) = 3`.
    if (auto cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[pid] = line.substr(0, cut);
      continue;
    }
    if (auto resumed = line.find(" resumed>"); resumed != std::string::npos) {
      line = unfinished[pid] + line.substr(resumed + std::strlen(" resumed>"));
      unfinished.erase(pid);
    }
    // strace pads the call to a column before " = RESULT".
    auto eq = line.rfind(" = ");
    // Lines without a result, such as those for signals, are not calls.
    if (eq == std::string::npos) continue;
    // strtol stops after the number, so `-1 ENOENT (...)` gives -1. The 3 skips " = ".
    long result = std::strtol(line.c_str() + eq + 3, nullptr, 10);
    // The opening quote is part of the search, so only a path that begins with NODE_PATH matches.
    auto quote = line.find("\"" + std::string(NODE_PATH));
    if (quote != std::string::npos && line.find("open") != std::string::npos) {
      auto name_start = quote + 1 + NODE_PATH.size();
      std::string name = line.substr(name_start, line.find('"', name_start) - name_start);
      auto flags_start = line.find('"', name_start) + 1;
      std::string flags = line.substr(flags_start, eq - flags_start);
      // Creating or truncating counts as writing even along with O_RDONLY. A creat() call shows no
      // O_RDONLY at all and is therefore reported as writable too.
      bool read_only = flags.find("O_RDONLY") != std::string::npos &&
                       flags.find("O_CREAT") == std::string::npos &&
                       flags.find("O_TRUNC") == std::string::npos;
      if (result < 0)
        events.push_back("open " + name + " fails");
      else {
        events.push_back("open " + name + (read_only ? "" : " writable"));
        // Remembered so that the close, which shows only a number, can be put down to the
        // property.
        open_fds[result] = name;
      }
      continue;
    }
    auto call = line.find("close(");
    if (call != std::string::npos && result == 0) {
      long fd = std::strtol(line.c_str() + call + 6, nullptr, 10);
      if (auto f = open_fds.find(fd); f != open_fds.end()) {
        events.push_back("close " + f->second);
        // The kernel hands the number out again, so a later close of another file must not be
        // credited to this property.
        open_fds.erase(f);
      }
    }
  }
  return events;
}

// Never returns null: a failure is left in `setup_error`, and a caller may wait for `pid` only
// when that is empty. Each wrapper runs the rest of the line, from the outside in: with-fw-node,
// the ulimit shell, env, strace, the launcher, then the binary and its arguments.
std::unique_ptr<started_run> start_run(const std::optional<fw_node> &node,
                                       const std::vector<std::string> &args,
                                       const run_options &options, bool dump) {
  auto run = std::make_unique<started_run>();
  run->options = options;
  const std::string &tmp = run->tmp.path;
  if (tmp.empty()) {
    run->setup_error = "harness: mkdtemp failed";
    return run;
  }
  // Passed in place of a directory when there is no node; a node without files still gets a
  // directory, so the two cases stay distinct.
  std::string node_dir = "-";
  if (node) {
    node_dir = tmp + "/node";
    mkdir(node_dir.c_str(), 0755);
    for (const node_file &f : *node) {
      std::string p = node_dir + "/" + f.name;
      // A directory in place of a property can be opened for reading, but reading it fails, which
      // is the case read_error describes.
      if (f.directory)
        mkdir(p.c_str(), 0755);
      else
        spit(p, f.bytes);
    }
  }

  // Copied before the fork, so the copy holds the node as the test described it.
  if (node && dump) dump_node(node_dir);

  std::vector<std::string> argv = {env_or("WITH_FW_NODE", WITH_FW_NODE_BIN), node_dir};
  // The word after an `sh -c` script becomes $0, so the limit is not among the "$@" that gets
  // executed. The lowered limit also holds for env, strace and the launcher, which come after it.
  if (options.max_files > 0)
    argv.insert(argv.end(),
                {"sh", "-c", R"(ulimit -n "$0" && exec "$@")", std::to_string(options.max_files)});
  std::vector<std::string> env = options.env;
  // LeakSanitizer stops the process under ptrace to scan it, which a traced
  // process cannot have; the same nodes run untraced elsewhere, leaks and all.
  if (options.trace || options.stdout_close_errno != 0)
    env.push_back("ASAN_OPTIONS=" + with_asan_option("detect_leaks=0"));
  if (!env.empty()) {
    // Placed after with-fw-node and the ulimit shell, so a variable such as LD_PRELOAD does not
    // reach those two.
    argv.emplace_back("env");
    argv.insert(argv.end(), env.begin(), env.end());
  }
  // The trace goes to a file of its own because tests compare standard error byte for byte.
  if (options.trace)
    argv.insert(argv.end(), {"strace", "-qq", "-f", "-e", "trace=open,openat,openat2,creat,close",
                             "-o", trace_path(*run)});
  std::string out_path = tmp + "/stdout", err_path = tmp + "/stderr";
  // -P matches a descriptor by the path the kernel names for it.
  if (options.stdout_close_errno != 0) {
    // If TMPDIR leads through a symbolic link, the path as written would differ from the kernel's
    // and nothing would match, so it is resolved first.
    char *real = realpath(tmp.c_str(), nullptr);
    std::string real_out = (real != nullptr ? std::string(real) : tmp) + "/stdout";
    std::free(real);
    std::string inject = "inject=close:error=" + std::to_string(options.stdout_close_errno);
    argv.insert(argv.end(), {"strace", "-qq", "-f", "-o", "/dev/null", "-P", real_out, "-e",
                             "trace=close", "-e", inject});
  }
  for (std::string &w : split_words(test_launcher())) argv.push_back(w);
  argv.push_back(env_or("MEMSENSE_TEST_BINARY", MEMSENSE_BIN));
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argv`, which must not change from here to the execv.
  // Building the array before the fork leaves the child nothing to allocate.
  std::vector<char *> cargv;
  cargv.reserve(argv.size() + 1);
  for (std::string &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out_fd = -1;
  int pipe_fds[2] = {-1, -1};
  switch (options.sink) {
    case out_sink::pipe:
      // A regular file takes output of any length without the harness having to read while the
      // program runs; finish_run reads it afterwards.
      out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case out_sink::full_device:
      // Opening this device succeeds and each write to it fails with ENOSPC.
      out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case out_sink::closed_pipe:
      if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
        // With the only read end closed before the fork, the program's first write already finds
        // no reader.
        close(pipe_fds[0]);
        out_fd = pipe_fds[1];
      }
      break;
    case out_sink::stopped_terminal:
      // Output on a stopped terminal would block for good; O_NONBLOCK makes the write fail with
      // EAGAIN instead. The master side stays open in `run`, as closing it would hang up the
      // terminal and change the error.
      run->terminal = open_terminal(O_NONBLOCK, &out_fd);
      if (out_fd >= 0 && tcflow(out_fd, TCOOFF) != 0) {
        close(out_fd);
        out_fd = -1;
      }
      break;
  }
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The one check for all sinks: each failure above leaves `out_fd` at -1.
  if (out_fd < 0 || err_fd < 0) {
    run->setup_error = "harness: cannot open output files";
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return run;
  }

  run->pid = fork();
  if (run->pid == 0) {
    // An ignored signal stays ignored across execv, so the program gets EPIPE from its write.
    // Otherwise the signal could kill it, giving status 128 + 13 = 141.
    if (options.sink == out_sink::closed_pipe) signal(SIGPIPE, SIG_IGN);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // dup2 leaves the copy without close-on-exec, so descriptors 0 to 2 survive the execv while
    // the originals made with O_CLOEXEC vanish.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(cargv[0], cargv.data());
    // _exit and not exit: the child must not flush stdio buffers or run exit handlers it inherited
    // from the test program.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  // `pid` is -1 here, and waitpid(-1) would wait for any child at all, so callers must look at
  // `setup_error` first.
  if (run->pid < 0) run->setup_error = "harness: fork failed";
  return run;
}

// To be called once the process has ended. Death by a signal is reported as shells do it, so
// SIGABRT (6) gives 134. Only the `pipe` sink leaves output to read back; for the others `out` is
// empty.
run_result finish_run(const started_run &run, int wstatus) {
  run_result r;
  r.out = run.options.sink == out_sink::pipe ? slurp(run.tmp.path + "/stdout") : "";
  r.err = slurp(run.tmp.path + "/stderr");
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (run.options.trace) r.events = node_events(slurp(trace_path(run)));
  return r;
}

run_result setup_failure(const std::string &why) {
  return {.out = "", .err = why, .status = SETUP_FAILED, .events = {}};
}

}  // namespace

run_result run_memsense(const std::optional<fw_node> &node, const std::vector<std::string> &args,
                        const run_options &options) {
  std::unique_ptr<started_run> run = start_run(node, args, options, true);
  if (!run->setup_error.empty()) return setup_failure(run->setup_error);
  int wstatus = 0;
  if (waitpid(run->pid, &wstatus, 0) != run->pid) return setup_failure("harness: waitpid failed");
  return finish_run(*run, wstatus);
}

// Results stand at the index of their request, whatever order the runs end in. No other child of
// this process may be running meanwhile: reap_one waits for any child, and one it does not know
// makes it give up on all the runs in progress.
std::vector<run_result> run_memsense_all(const std::vector<run_request> &requests) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // Between 2 and 8 at a time: one processor, or an unknown count, gives 2, and sixteen give 8.
  std::size_t parallel =
      std::clamp<std::size_t>(cpus > 0 ? static_cast<std::size_t>(cpus) : 2, 2, 8);
  std::vector<run_result> results(requests.size());
  std::map<pid_t, std::pair<std::size_t, std::unique_ptr<started_run>>> running;
  auto reap_one = [&] {
    int wstatus = 0;
    pid_t pid = waitpid(-1, &wstatus, 0);
    auto it = running.find(pid);
    // A failed waitpid also ends up here, as -1 is never a key.
    if (it == running.end()) {
      // Nothing of ours is left to wait for.
      for (auto &[p, entry] : running)
        results[entry.first] = setup_failure("harness: waitpid failed");
      running.clear();
      return;
    }
    // Has to come before the erase, which destroys the run and its scratch directory with the
    // output in it.
    results[it->second.first] = finish_run(*it->second.second, wstatus);
    running.erase(it);
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    while (running.size() >= parallel) reap_one();
    const run_request &q = requests[i];
    // Only the first request's node may be dumped, so a large batch adds at most one copy.
    std::unique_ptr<started_run> run = start_run(q.node, q.args, q.options, i == 0);
    if (!run->setup_error.empty()) {
      results[i] = setup_failure(run->setup_error);
      // A run that could not start takes no slot and does not stop the others.
      continue;
    }
    // Read before the move: within one call the order of evaluating arguments is not fixed, and
    // `run` could already be empty.
    pid_t pid = run->pid;
    running.emplace(pid, std::make_pair(i, std::move(run)));
  }
  while (!running.empty()) reap_one();
  return results;
}

std::vector<run_request> runs_of_types(const std::vector<std::string> &types,
                                       const std::vector<std::string> &args) {
  std::vector<run_request> runs;
  runs.reserve(types.size());
  for (const std::string &t : types)
    runs.push_back({.node = with_type(dt_string(t)), .args = args, .options = {}});
  return runs;
}

// Describes a program that closes each property before it opens the next: {"a", "b"} gives open a,
// close a, open b, close b. The words have to match those of node_events.
std::vector<std::string> opened_and_closed(const std::vector<std::string> &names) {
  std::vector<std::string> events;
  for (const std::string &n : names) {
    events.push_back("open " + n);
    events.push_back("close " + n);
  }
  return events;
}

namespace {

// The top byte, MR5, selects the vendor: 0x01060010 has 0x01 there and gives Samsung.
const char *vendor_of(uint32_t w) {
  switch (w >> 24) {
    case 0x01:
      return "Samsung";
    case 0x05:
      return "Nanya";
    case 0x06:
      return "Hynix";
    case 0x08:
      return "Winbond";
    case 0xff:
      return "Micron";
    default:
      return "Unknown";
  }
}

// For 0x01060010 and n = 1 the shift is 8 * (3 - 1) = 16, which leaves 0x06.
unsigned mr(uint32_t w, int n) { return w >> (8 * (3 - n)) & 0xff; }  // n: 0 for MR5 .. 3 for MR8

}  // namespace

// Builds the text from scratch, so it can serve as a check on the binary. Any form other than
// empty, "-s" and "-j" is taken as "-J". `type` goes in unescaped, so this fits only types that
// need no quoting in the form asked for.
std::string expected_report(const std::string &form, const std::string &type,
                            const std::optional<uint32_t> &mr5678) {
  const std::optional<uint32_t> &w = mr5678;
  const std::string basic_json =
      R"("type":")" + type + R"(","buswidth":32,"datarate":800000000,"totalsize":536870912)";
  if (form.empty()) {
    // The size counts in units of 2^20 bytes (536870912 is 512MB), the data rate in units of 10^6
    // (800000000 is 800Mbps).
    std::string line = type + " x32 512MB @ 800Mbps\n";
    if (!w) return line;
    char head[64];
    // The registers are hexadecimal here but decimal in the other forms: 0x10 shows as 10 in this
    // line and as 16 there.
    std::snprintf(head, sizeof head, "%s %02x-%02x-%02x-%02x ", vendor_of(*w), mr(*w, 0), mr(*w, 1),
                  mr(*w, 2), mr(*w, 3));
    return head + line;
  }
  if (form == "-s") {
    std::string out = "DRAM_TYPE=" + type +
                      "\nDRAM_BUSWIDTH=32\nDRAM_DATARATE=800000000\nDRAM_TOTALSIZE=536870912\n";
    if (!w) return out;
    out += std::string("DRAM_VENDOR=") + vendor_of(*w) + "\n";
    for (int n = 0; n < 4; ++n)
      out += "DRAM_MR" + std::to_string(5 + n) + "=" + std::to_string(mr(*w, n)) + "\n";
    return out;
  }
  if (form == "-j") {
    std::string out = "{" + basic_json;
    if (w) {
      out += std::string(R"(,"vendor":")") + vendor_of(*w) + "\"";
      for (int n = 0; n < 4; ++n)
        out += ",\"mr" + std::to_string(5 + n) + "\":" + std::to_string(mr(*w, n));
    }
    return out + "}\n";
  }
  std::string out = "{\n  \"type\": \"" + type +
                    "\",\n  \"buswidth\": 32,\n  \"datarate\": 800000000,\n  \"totalsize\": "
                    "536870912";
  if (w) {
    out += std::string(",\n  \"vendor\": \"") + vendor_of(*w) + "\"";
    for (int n = 0; n < 4; ++n)
      out += ",\n  \"mr" + std::to_string(5 + n) + "\": " + std::to_string(mr(*w, n));
  }
  return out + "\n}\n";
}

std::string read_error(const std::string &property) {
  return "Error when reading from '" + std::string(NODE_PATH) + property + "': Is a directory\n";
}

std::string size_error(const std::string &property, int got, int wanted) {
  return "Value in '" + std::string(NODE_PATH) + property + "' has unexpected size " +
         std::to_string(got) + " instead of " + std::to_string(wanted) + ".\n";
}

// Appended because the later of two settings wins in ASan's list, while whatever else the
// environment asked for is kept.
std::string with_asan_option(const std::string &option) {
  std::string options = env_or("ASAN_OPTIONS", "");
  return options.empty() ? option : options + ":" + option;
}

std::string test_launcher() { return env_or("MEMSENSE_TEST_LAUNCHER", ""); }

std::string test_libc() { return env_or("MEMSENSE_TEST_LIBC", "glibc"); }

// No PT_INTERP program header: nothing can be preloaded into it. Only the
// host's own class and byte order are read; a binary of another machine
// needs a launcher anyway.
bool binary_is_static() {
  std::string image = slurp(env_or("MEMSENSE_TEST_BINARY", MEMSENSE_BIN));
  ElfW(Ehdr) header;
  // A binary that cannot be read, or is too short for a header, counts as not static.
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::size_t at = header.e_phoff + i * header.e_phentsize;
    if (at + sizeof segment > image.size()) break;
    std::memcpy(&segment, image.data() + at, sizeof segment);
    if (segment.p_type == PT_INTERP) return false;
  }
  return true;
}

// The name is put between single quotes, so it must not contain one. If no shell can be started,
// the status stays -1 and the tool counts as missing.
bool tool_available(const std::string &tool) {
  int status;
  command_output("command -v '" + tool + "' >/dev/null 2>&1", &status);
  return status == 0;
}

bool terminal_available() {
  int other = -1;
  int master = open_terminal(0, &other);
  if (master < 0) return false;
  close(other);
  close(master);
  return true;
}

// Only the exact value "true" counts. Where it holds, a missing facility fails the tests that need
// it instead of skipping them.
bool ci_run() { return env_or("CI", "") == "true"; }

// The status is what pclose returns, a wait status and not an exit code: on Linux, exit 1 shows up
// as 256. Compare it with 0 only, or decode it first. It is -1 when the command could not be
// started. Standard error is not captured unless the command redirects it.
std::string command_output(const std::string &cmd, int *status) {
  std::string out;
  int ignored;
  int *result = status != nullptr ? status : &ignored;
  *result = -1;
  // Running a shell command line is what this helper is for.
  FILE *p = popen(cmd.c_str(), "r");  // NOLINT(cert-env33-c)
  if (p == nullptr) return out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *result = pclose(p);
  return out;
}

eval_dir::eval_dir() {
  std::string tmpl = env_or("TMPDIR", "/tmp") + "/memsense-eval.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return;
  path = tmpl;
  for (const char *sub : {"/bin", "/cwd"}) std::filesystem::create_directory(path + sub);
  for (const char *cmd : {"halt", "reboot", "x", "id"}) {
    std::string p = path + "/bin/" + cmd;
    spit(p, "#!/bin/sh\necho \"" + std::string(cmd) + " $*\" >> '" + path + "/ran'\n");
    chmod(p.c_str(), 0755);
  }
}

eval_dir::~eval_dir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

// Each entry is the tail of an env command line, a locale setting and then the shell, and
// eval_in_shell relies on that form.
std::vector<std::string> real_shells() {
  std::vector<std::string> all;
  std::set<std::string> seen;
  for (const char *sh : {"sh", "dash", "bash"}) {
    std::string path = command_output(std::string("command -v ") + sh);
    if (path.empty()) continue;
    std::error_code ignored;
    std::string real = std::filesystem::canonical(path.substr(0, path.find('\n')), ignored);
    // The same program under two names is used once: where sh is a link to dash, "sh" stays and
    // "dash" is dropped. If the path cannot be resolved, the bare name serves as the key.
    if (!seen.insert(real.empty() ? sh : real).second) continue;
    all.push_back("LC_ALL=C " + std::string(sh));
    if (std::string(sh) == "bash") all.emplace_back("LC_ALL=C.UTF-8 bash");
  }
  return all;
}

// One shell process evaluates all the outputs, each in a subshell of its own, so that variables
// set or an exit called by one cannot touch the next. Results follow the order of `outputs`, and
// their values that of `variables`. An unset variable and an empty one both read as an empty
// string.
std::vector<shell_values> eval_in_shell(const eval_dir &dir, const std::string &shell,
                                        const std::vector<std::string> &outputs,
                                        const std::vector<std::string> &variables, int *status) {
  temp_dir work;
  std::vector<shell_values> results(outputs.size());
  *status = -1;
  if (work.path.empty()) return results;
  for (const char *sub : {"/in", "/res"}) std::filesystem::create_directory(work.path + sub);
  // The script counts up from 0 and stops at the first number without a file, so the names must
  // have no gaps.
  for (std::size_t i = 0; i < outputs.size(); ++i)
    spit(work.path + "/in/" + std::to_string(i), outputs[i]);
  std::string names;
  // The script splits this at spaces and puts each name into an eval, so they must be plain shell
  // identifiers.
  for (const std::string &v : variables) names += v + " ";
  // $1 the scratch directory, $2 the work directory, $3 the names.
  spit(work.path + "/eval.sh", R"(cd "$1/cwd" || exit 1
i=0
while [ -e "$2/in/$i" ]; do
  (
    text=
    while IFS= read -r line; do text="$text$line
"; done <"$2/in/$i"
    eval "$text"
    for name in $3; do eval "printf %s \"\${$name-}\"" >"$2/res/$i.$name"; done
  ) >"$2/res/$i.out" 2>"$2/res/$i.err" </dev/null
  i=$((i + 1))
done
)");
  // env -i starts from an empty environment; otherwise a variable inherited from the test run
  // could pass for one that the output had set.
  command_output("env -i PATH='" + dir.path + "/bin:/usr/bin:/bin' HOME='" + dir.path + "' " +
                     shell + " '" + work.path + "/eval.sh' '" + dir.path + "' '" + work.path +
                     "' '" + names + "' 2>&1",
                 status);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::string res = work.path + "/res/" + std::to_string(i);
    // If the evaluated text ended its subshell early, these files do not exist and the values read
    // as empty.
    for (const std::string &v : variables) results[i].values.push_back(slurp(res + "." + v));
    results[i].out = slurp(res + ".out");
    results[i].err = slurp(res + ".err");
  }
  return results;
}

// Arguments are put between single quotes and so must not contain any. Standard error is mixed
// into the result, so a Python traceback shows up in the returned text.
std::string python_output(const std::string &script, const std::vector<std::string> &args,
                          int *status) {
  temp_dir work;
  *status = -1;
  if (work.path.empty()) return "harness: mkdtemp failed";
  spit(work.path + "/script.py", script);
  std::string cmd = "python3 '" + work.path + "/script.py'";
  for (const std::string &a : args) cmd += " '" + a + "'";
  return command_output(cmd + " 2>&1", status);
}

void NodeTest::SetUp() {
  // Checked once per process and kept for all the tests; an empty string means that the namespaces
  // can be had.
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
    if (status == 0) return std::string();
    // The reason must not be empty, or a check that failed silently would look like one that
    // passed.
    return reason.empty() ? std::string("with-fw-node --check failed") : reason;
  }();
  if (unavailable.empty()) return;
  // A fatal failure in SetUp, like a skip, keeps the test body from running.
  if (ci_run()) FAIL() << "private mount namespaces are needed: " << unavailable;
  GTEST_SKIP() << "private mount namespaces cannot be had here: " << unavailable;
}

void PrintTo(const run_result &r, std::ostream *os) {
  *os << "status " << r.status << ", stdout " << testing::PrintToString(r.out) << ", stderr "
      << testing::PrintToString(r.err);
}

TEST_P(E2eTest, WritesExactlyTheExpectedBytes) {
  const e2e_case &c = GetParam();
  run_result r = run_memsense(c.node, c.args);
  // Stops here if the run never started, as the comparisons below would only bury the harness's
  // message.
  ASSERT_NE(r.status, SETUP_FAILED) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}
