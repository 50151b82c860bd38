// memsense: the DRAM description the boot firmware left in the device tree,
// as a summary line, shell assignments or JSON.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dram_desc.h"
#include "report.h"

namespace {

using enum report_mode;
using enum desc_outcome;

constexpr char USAGE[] =
    "usage: memsense [-j | -J | -s]\n"
    "    -j  Output as json.\n"
    "    -J  Output as json with whitespace.\n"
    "    -s  Output as shell variables.\n";

// The option's text is held in the entry, not pointed to (the cost of a
// run: CMakeLists.txt).
struct option_entry {
  char arg[3];
  report_mode mode;
};

constexpr option_entry OPTIONS[] = {
    {.arg = "-j", .mode = REPORT_JSON},
    {.arg = "-J", .mode = REPORT_JSON_INDENTED},
    {.arg = "-s", .mode = REPORT_SHELL},
};

struct report_writers {
  void (*no_data)();
  void (*report)(const dram_desc &desc);
};

// A switch, not a table of pointers (the cost of a run: CMakeLists.txt).
report_writers writers_for(report_mode mode) {
  switch (mode) {
    case REPORT_SUMMARY:
      return {.no_data = print_summary_no_data, .report = print_summary};
    case REPORT_SHELL:
      return {.no_data = print_shell_no_data, .report = print_shell};
    case REPORT_JSON:
      return {.no_data = print_json_no_data, .report = print_json_compact};
    case REPORT_JSON_INDENTED:
      return {.no_data = print_json_no_data, .report = print_json_indented};
  }
  return {.no_data = print_summary_no_data, .report = print_summary};
}

// A report that did not reach its reader must not end in status 0. Flushing
// alone can miss an error that only the close reports (NFS, some pipes), so a
// duplicate of the descriptor is closed too. EPIPE is left alone: the reader
// chose to stop reading. errno is read only right after the call that
// failed. Returns the cause, or nullptr when all was written.
const char *stdout_failure() {
  if (std::fflush(stdout) != 0) return errno == EPIPE ? nullptr : std::strerror(errno);
  // Set with a flush that succeeded only by a write before it, which main's
  // buffering rules out: that write's errno would be a guess by now.
  if (std::ferror(stdout) != 0) return "cause unknown";
  int fd = dup(STDOUT_FILENO);
  if (fd >= 0 && close(fd) != 0) return errno == EPIPE ? nullptr : std::strerror(errno);
  return nullptr;
}

[[noreturn]] void end_run(int status) {
  if (const char *cause = stdout_failure()) {
    std::fprintf(stderr, "Error when writing to standard output: %s\n", cause);
    status = EXIT_FAILURE;
  }
  std::exit(status);
}

[[noreturn]] void bad_command_line() {
  std::fputs("unknown option(s).\n", stderr);
  std::fputs(USAGE, stderr);
  end_run(EXIT_FAILURE);
}

report_mode parse_command_line(int argc, char **argv) {
  if (argc == 1) return REPORT_SUMMARY;
  if (argc != 2) bad_command_line();
  for (const option_entry &o : OPTIONS)
    if (std::strcmp(argv[1], o.arg) == 0) return o.mode;
  if (std::strcmp(argv[1], "-h") == 0) {
    std::fputs(USAGE, stdout);
    end_run(EXIT_SUCCESS);
  }
  bad_command_line();
}

}  // namespace

int main(int argc, char **argv) {
  // The whole output goes out in the one flush at the end, whose errno is
  // then the cause of any failure: stdio would otherwise write each line to
  // a terminal as it ends, and musl's the first line to any file. Every report
  // is far below 4096 bytes; a buffer of its own spares stdio allocating one
  // (the cost of a run: CMakeLists.txt).
  static char buffer[4096];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const report_writers writers = writers_for(parse_command_line(argc, argv));

  dram_desc desc;
  switch (read_dram_desc(desc)) {
    case DESC_ABSENT:
      writers.no_data();
      end_run(EXIT_SUCCESS);
    case DESC_INCOMPLETE:
      std::fputs("Failed to get basic DRAM information.\n", stderr);
      end_run(EXIT_FAILURE);
    case DESC_COMPLETE:
      writers.report(desc);
      end_run(EXIT_SUCCESS);
  }
  end_run(EXIT_FAILURE);
}
