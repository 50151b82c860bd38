#include "dram_desc.h"

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace {

// Owns one open descriptor, so that every return closes it.
class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr char FW_NODE_DIR[] = "/sys/firmware/devicetree/base/firmware/zavareru";
// A path is the directory, a slash, the name and a terminator, in a buffer
// of fixed size on the stack: 80 bytes hold names of up to 31 characters
// (ours have 14 at most). read_fw_property checks each name against it when
// the call is compiled.
constexpr std::size_t FW_PATH_SIZE = 80;

// FW_NODE_DIR, a slash and the name, which fits (see FW_PATH_SIZE). Copied,
// not formatted (the cost of a run: CMakeLists.txt).
void form_property_path(std::string_view name, std::span<char, FW_PATH_SIZE> path) {
  constexpr std::string_view dir = FW_NODE_DIR;
  // memcpy, not string_view::copy(): that one can throw, and an unoptimised
  // build would then need libstdc++ at run time.
  char *end = path.data();
  std::memcpy(end, dir.data(), dir.size());
  end += dir.size();
  *end++ = '/';
  std::memcpy(end, name.data(), name.size());
  end[name.size()] = '\0';
}

// Device-tree cells are big-endian; assembling from bytes keeps alignment and
// host byte order out of it.
uint32_t decode_be32(std::span<const std::byte, 4> b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

uint64_t decode_be64(std::span<const std::byte, 8> b) {
  return static_cast<uint64_t>(decode_be32(b.first<4>())) << 32 | decode_be32(b.last<4>());
}

// The name is held in the entry, not pointed to (the cost of a run:
// CMakeLists.txt).
struct vendor_entry {
  uint8_t mr5;
  char name[8];
};

// MR5 is the JEDEC LPDDR manufacturer identifier.
constexpr vendor_entry VENDORS[] = {
    {.mr5 = 0x01, .name = "Samsung"}, {.mr5 = 0x05, .name = "Nanya"},
    {.mr5 = 0x06, .name = "Hynix"},   {.mr5 = 0x08, .name = "Winbond"},
    {.mr5 = 0xff, .name = "Micron"},
};

// Out of line: read_dram_desc inlines each read, and needs this rare path
// only once.
[[gnu::noinline]] void report_bad_read(const char *path, ssize_t got, std::size_t len) {
  if (got < 0)
    std::fprintf(stderr, "Error when reading from '%s': %s\n", path, std::strerror(errno));
  else
    std::fprintf(stderr, "Value in '%s' has unexpected size %zi instead of %zu.\n", path, got, len);
}

// Reads property `name` (at most 31 characters) of the firmware node with a
// single read of `len` bytes into `buffer`, which must hold `len` bytes, and
// one more when `terminate` asks for the text to be ended with a zero.
// Reports read errors and short values on standard error; a missing property
// fails silently.
template <std::size_t N>
bool read_fw_property(const char (&name)[N], std::span<std::byte> buffer, std::size_t len,
                      bool terminate) {
  // The directory's terminator counts for the slash, the name's for the path's.
  static_assert(sizeof FW_NODE_DIR + N <= FW_PATH_SIZE, "the property's path exceeds FW_PATH_SIZE");
  if (len + (terminate ? 1 : 0) > buffer.size()) return false;
  std::array<char, FW_PATH_SIZE> path_buffer;
  form_property_path({name, N - 1}, path_buffer);
  const char *path = path_buffer.data();

  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;  // a missing property is an ordinary event

  ssize_t got = read(fd.get(), buffer.data(), len);
  if (got >= 0 && terminate) {
    buffer[len] = std::byte{0};
    return true;
  }
  if (std::cmp_equal(got, len)) return true;
  report_bad_read(path, got, len);
  return false;
}

const char *dram_vendor_name(uint8_t mr5) {
  for (const vendor_entry &v : VENDORS)
    if (v.mr5 == mr5) return v.name;
  return "Unknown";
}

}  // namespace

// Each read inlined, so that its path is formed by a few moves (the cost of
// a run: CMakeLists.txt).
[[gnu::flatten]] desc_outcome read_dram_desc(dram_desc &desc) {
  using enum desc_outcome;
  // Zeroed first: a type shorter than asked and without its own terminator
  // is then exactly the bytes read.
  std::memset(desc.type, 0, sizeof desc.type);
  if (!read_fw_property("dram-type", std::as_writable_bytes(std::span(desc.type)),
                        sizeof desc.type - 1, true))
    return DESC_ABSENT;

  std::array<std::byte, 4> buswidth;
  std::array<std::byte, 8> datarate;
  std::array<std::byte, 8> totalsize;
  if (!read_fw_property("dram-buswidth", buswidth, buswidth.size(), false) ||
      !read_fw_property("dram-datarate", datarate, datarate.size(), false) ||
      !read_fw_property("dram-totalsize", totalsize, totalsize.size(), false))
    return DESC_INCOMPLETE;

  // Optional, and a truncated word is not trusted: either way it counts as
  // absent, and any message the reader wrote stands.
  std::array<std::byte, 4> mr5678{};
  bool have_mr = read_fw_property("dram-mr5678", mr5678, mr5678.size(), false);

  desc.buswidth = decode_be32(buswidth);
  desc.datarate = decode_be64(datarate);
  desc.totalsize = decode_be64(totalsize);
  desc.mr5678 = have_mr ? decode_be32(mr5678) : 0;
  return DESC_COMPLETE;
}

mode_registers decode_mode_registers(const dram_desc &desc) {
  auto byte_at = [&](int shift) { return static_cast<uint8_t>(desc.mr5678 >> shift); };
  uint8_t mr5 = byte_at(24);
  return {.present = desc.mr5678 != 0,
          .mr5 = mr5,
          .mr6 = byte_at(16),
          .mr7 = byte_at(8),
          .mr8 = byte_at(0),
          .vendor = dram_vendor_name(mr5)};
}
