// A preload library for the tests: close() on a descriptor of the same file
// as standard output (a duplicate, or standard output itself) closes it and
// then fails with the error number in CLOSE_FAILS_ERRNO (EIO when unset), as
// a write error that shows only at the close would: NFS, or a full disk
// behind a cache. Writes are left alone.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace {

bool same_file_as_stdout(int fd) {
  struct stat a = {};
  struct stat b = {};
  return fstat(fd, &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

extern "C" int close(int fd) {
  using close_fn = int (*)(int);
  // The C library's own; looked up on each call, as a function-local static
  // would need the C++ runtime's guard.
  auto real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
  if (real_close == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  bool fail = same_file_as_stdout(fd);
  int result = real_close(fd);
  if (result != 0 || !fail) return result;
  const char *wanted = std::getenv("CLOSE_FAILS_ERRNO");
  long e = wanted != nullptr ? std::strtol(wanted, nullptr, 10) : 0;
  errno = e > 0 ? static_cast<int>(e) : EIO;
  return -1;
}
