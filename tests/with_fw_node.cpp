// with-fw-node: runs a command in a private mount namespace in which the
// firmware node holds exactly the files of a fixture directory, so that the
// real binary reads them at its real path. Nothing changes outside.
//
//   with-fw-node [--check] NODE_DIR|- COMMAND [ARG...]
//
// "-" gives a device tree without the node. Files are copied byte for byte;
// a subdirectory becomes an empty directory of the same name. Setup failures
// exit with status 125 and a reason on standard error.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr int SETUP_FAILED = 125;

[[noreturn]] void fail(const char *what, const std::string &where = {}) {
  std::fprintf(stderr, "with-fw-node: %s%s%s: %s\n", what, where.empty() ? "" : " ", where.c_str(),
               std::strerror(errno));
  std::exit(SETUP_FAILED);
}

bool write_file(const char *path, const char *text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, std::strlen(text));
  close(fd);
  return std::cmp_equal(n, std::strlen(text));
}

// fakeroot (as in a package build) makes geteuid() say 0 without the
// privilege behind it, so the ids come from the kernel itself.
uid_t kernel_euid() { return static_cast<uid_t>(syscall(SYS_geteuid)); }
gid_t kernel_egid() { return static_cast<gid_t>(syscall(SYS_getegid)); }

void enter_namespace() {
  if (kernel_euid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  } else {
    uid_t uid = kernel_euid();
    gid_t gid = kernel_egid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    std::string uid_map = "0 " + std::to_string(uid) + " 1\n";
    std::string gid_map = "0 " + std::to_string(gid) + " 1\n";
    if (!write_file("/proc/self/setgroups", "deny")) fail("writing", "/proc/self/setgroups");
    if (!write_file("/proc/self/uid_map", uid_map.c_str())) fail("writing", "/proc/self/uid_map");
    if (!write_file("/proc/self/gid_map", gid_map.c_str())) fail("writing", "/proc/self/gid_map");
  }
}

// The tmpfs must not propagate to the namespace we came from, so the mount
// it goes on is made private first. That takes the root of a mount: in a
// plain chroot / is only a directory, and the mount holding it lies outside,
// out of reach; /sys, mounted there by most builders, holds the mount point
// too. Without either nothing here can be kept from the outside.
void make_private(const std::string &mount_point) {
  for (const char *top : {"/", "/sys", "/sys/firmware"}) {
    std::string prefix = std::strcmp(top, "/") == 0 ? "/" : std::string(top) + "/";
    if (mount_point != top && !mount_point.starts_with(prefix)) continue;
    if (mount(nullptr, top, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return;
    if (errno != EINVAL) fail("making private", top);
  }
  fail("no mount to make private above", mount_point + " (/ is no mount point: a plain chroot?)");
}

void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", path);
}

void copy_file(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("open", from);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (out < 0) fail("create", to);
  char buf[4096];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, static_cast<size_t>(n)) != n) fail("write", to);
  if (n < 0) fail("read", from);
  close(in);
  close(out);
}

void populate_node(const char *fixture, const std::string &node) {
  make_dir(node);
  DIR *dir = opendir(fixture);
  if (dir == nullptr) fail("opendir", fixture);
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string from = std::string(fixture) + "/" + name;
    std::string to = node + "/" + name;
    struct stat st;
    if (stat(from.c_str(), &st) != 0) fail("stat", from);
    if (S_ISDIR(st.st_mode))
      make_dir(to);
    else
      copy_file(from, to);
  }
  closedir(dir);
}

// A tmpfs over /sys/firmware hides the machine's own firmware tree; where the
// folder does not exist (as on most non-device-tree hosts' containers) the
// tmpfs goes over /sys itself.
void build_tree(const char *fixture) {
  struct stat st;
  std::string root = stat("/sys/firmware", &st) == 0 ? "/sys/firmware" : "/sys";
  make_private(root);
  if (mount("fixture", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    fail("mounting a tmpfs on", root);
  std::string dir = "/sys";
  for (const char *part : {"firmware", "devicetree", "base", "firmware"}) {
    dir += "/";
    dir += part;
    make_dir(dir);
  }
  if (std::strcmp(fixture, "-") != 0) populate_node(fixture, dir + "/zavareru");
}

}  // namespace

int main(int argc, char **argv) {
  int first = 1;
  bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  if (check) ++first;
  if (argc - first < (check ? 1 : 2)) {
    std::fputs("usage: with-fw-node [--check] NODE_DIR|- COMMAND [ARG...]\n", stderr);
    return SETUP_FAILED;
  }
  enter_namespace();
  build_tree(argv[first]);
  if (check) return 0;
  execvp(argv[first + 1], argv + first + 1);
  fail("exec", argv[first + 1]);
}
