// contrib/firmware's library under libFuzzer, with libfdt built from
// Debian's source beside it under the same sanitizers (tests/firmware/fuzz.sh).
// An input is a set of facts and a blob, or a record of the facts handed
// from one stage to the next (tests/firmware/corpus.py writes them); on
// every call the target asserts what the header promises.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>

#include "memsense_fdt.h"
}

namespace {

// The input: FLAGS, TYPE_LEN, TYPE[8], BUSWIDTH[4], DATARATE[8],
// TOTALSIZE[8], MR5678[4] (big-endian), then the blob, or with FLAGS' bit 3
// a record. FLAGS' low three bits move the blob or the record off an 8-byte
// address. The struct's type is TYPE's first TYPE_LEN bytes (all 8 for
// more), zero after them: with no NUL, or bytes after one, as TYPE has.
constexpr std::size_t FACTS_SIZE = 34;
constexpr uint8_t RECORD = 8;
constexpr std::size_t MOST = 1 << 16;  // the largest blob tried
constexpr std::size_t GUARD = 64;
constexpr std::size_t HEADER = sizeof(struct fdt_header);

[[noreturn]] void fail(const char *what, int err) {
  std::fprintf(stderr, "fuzz: %s (%d: %s)\n", what, err, fdt_strerror(err));
  std::abort();
}

void check(bool ok, const char *what, int err = 0) {
  if (!ok) fail(what, err);
}

uint64_t be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

std::string bytes_be(uint64_t v, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = n - 1; i >= 0; i--, v >>= 8)
    s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}

// A blob at an address of the input's choice, poisoned from its end (or
// its header's end) on so that ASan reports any access past it, with a
// guard pattern there that is checked after each call as well.
struct arena {
  std::vector<uint8_t> mem;
  std::size_t at, size, end;

  // The first SIZE bytes of DATA (LEN of them), zero beyond LEN.
  arena(const uint8_t *data, std::size_t len, std::size_t size_, std::size_t shift)
      : mem(std::max(size_, HEADER) + 8 + GUARD),
        at(shift),
        size(size_),
        end(std::max(size_, HEADER)) {
    // vector's memory comes from operator new, aligned to 16.
    std::memcpy(blob(), data, std::min(len, end));
    for (std::size_t i = at + end; i < mem.size(); i++) mem[i] = static_cast<uint8_t>(0xa5 ^ i);
    ASAN_POISON_MEMORY_REGION(mem.data() + at + end, mem.size() - at - end);
  }
  ~arena() { ASAN_UNPOISON_MEMORY_REGION(mem.data(), mem.size()); }
  arena(const arena &) = delete;
  arena &operator=(const arena &) = delete;

  uint8_t *blob() { return mem.data() + at; }
  std::vector<uint8_t> image() {
    ASAN_UNPOISON_MEMORY_REGION(mem.data(), mem.size());
    std::vector<uint8_t> copy = mem;
    ASAN_POISON_MEMORY_REGION(mem.data() + at + end, mem.size() - at - end);
    return copy;
  }
  void guard_intact() {
    ASAN_UNPOISON_MEMORY_REGION(mem.data(), mem.size());
    for (std::size_t i = at + end; i < mem.size(); i++)
      check(mem[i] == static_cast<uint8_t>(0xa5 ^ i), "a write past the blob's end");
    ASAN_POISON_MEMORY_REGION(mem.data() + at + end, mem.size() - at - end);
  }
};

// Whether every property's length is below 2^31: libfdt 1.6.1 steps back
// by the rest, and fdt_check_full goes round for ever on 2^32 - 12.
bool lengths_sane(const void *fdt) {
  int offset = 0, next;
  for (uint32_t tag = 0; tag != FDT_END; offset = next) {
    tag = fdt_next_tag(fdt, offset, &next);
    if (next < 0) return true;  // fdt_check_full says why
    const auto *len = static_cast<const fdt32_t *>(fdt_offset_ptr(fdt, offset + 4, 4));
    if (tag == FDT_PROP && fdt32_ld(len) > INT32_MAX) return false;
  }
  return true;
}

// fdt_check_full, but where libfdt 1.6.1's would dereference NULL on a
// root whose name it cannot read, or never end.
int check_full(const void *fdt, std::size_t size) {
  if (size < HEADER) return -FDT_ERR_TRUNCATED;
  int err = fdt_check_header(fdt);
  if (err) return err;
  if (fdt_totalsize(fdt) > size) return -FDT_ERR_TRUNCATED;
  // Its reads would be misaligned: the sanitizer would stop the target.
  if ((fdt_off_mem_rsvmap(fdt) & 7) || (fdt_off_dt_struct(fdt) & 3)) return -FDT_ERR_BADLAYOUT;
  int len;
  if (fdt_version(fdt) < 16 || fdt_size_dt_struct(fdt) < 8) return -FDT_ERR_BADSTRUCTURE;
  if (fdt_next_tag(fdt, 0, &len) != FDT_BEGIN_NODE || len < 0) return -FDT_ERR_BADSTRUCTURE;
  if (!fdt_get_name(fdt, 0, &len)) return len;
  if (!lengths_sane(fdt)) return -FDT_ERR_BADSTRUCTURE;
  return fdt_check_full(fdt, size);
}

// The node's offset: the first child named exactly "zavareru" of the
// first child of the root named exactly "firmware", as the library takes
// them; or a negative number.
int exact_child(const void *fdt, int parent, const char *name) {
  int node;
  fdt_for_each_subnode(node, fdt, parent) {
    int len;
    const char *got = fdt_get_name(fdt, node, &len);
    if (got && std::string(got, static_cast<std::size_t>(len)) == name) return node;
  }
  return -FDT_ERR_NOTFOUND;
}

int node_of(const void *fdt) {
  int parent = exact_child(fdt, 0, "firmware");
  return parent < 0 ? parent : exact_child(fdt, parent, "zavareru");
}

// Every node and property of a well-formed tree in a sorted list, but the
// subtree at SKIP; and the header's fields that the call keeps.
std::vector<std::string> contents(const void *fdt, int skip) {
  std::vector<std::string> all;
  std::vector<std::string> path;
  int depth = 0, skip_depth = -1;
  // Past the root's end, fdt_next_node gives a depth below 0.
  for (int node = 0; node >= 0 && depth >= 0; node = fdt_next_node(fdt, node, &depth)) {
    if (skip_depth >= 0 && depth > skip_depth) continue;
    skip_depth = node == skip ? depth : -1;
    if (skip_depth >= 0) continue;
    int len;
    const char *name = fdt_get_name(fdt, node, &len);
    check(name != nullptr, "a name unreadable in a tree that passed", len);
    path.resize(static_cast<std::size_t>(depth));
    path.emplace_back(name, static_cast<std::size_t>(len));
    std::string at;
    for (const std::string &p : path) at += p + "/";
    all.push_back("node " + at);
    int prop;
    fdt_for_each_property_offset(prop, fdt, node) {
      const char *pname;
      const void *data = fdt_getprop_by_offset(fdt, prop, &pname, &len);
      check(data != nullptr, "a property unreadable in a tree that passed", len);
      all.push_back("prop " + at + std::string(pname) + "=" +
                    std::string(static_cast<const char *>(data), static_cast<std::size_t>(len)));
    }
  }
  int n = fdt_num_mem_rsv(fdt);
  for (int i = 0; i < n; i++) {
    uint64_t addr, size;
    check(fdt_get_mem_rsv(fdt, i, &addr, &size) == 0, "a memreserve unreadable");
    all.push_back("rsv " + std::to_string(i) + " " + std::to_string(addr) + " " +
                  std::to_string(size));
  }
  all.push_back("magic " + std::to_string(fdt_magic(fdt)) + " cpu " +
                std::to_string(fdt_boot_cpuid_phys(fdt)) + " size " +
                std::to_string(fdt_totalsize(fdt)));
  std::sort(all.begin(), all.end());
  return all;
}

bool same(const memsense_dram &a, const memsense_dram &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The node's properties, as the facts say they must be.
std::vector<std::string> expected_node(const memsense_dram &d) {
  std::vector<std::string> all = {
      std::string("dram-type=") + d.type + std::string(1, '\0'),
      "dram-buswidth=" + bytes_be(d.buswidth, 4),
      "dram-datarate=" + bytes_be(d.datarate, 8),
      "dram-totalsize=" + bytes_be(d.totalsize, 8),
  };
  if (d.mr5678) all.push_back("dram-mr5678=" + bytes_be(d.mr5678, 4));
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::string> node_contents(const void *fdt, int node) {
  std::vector<std::string> all;
  int prop, len, sub;
  fdt_for_each_property_offset(prop, fdt, node) {
    const char *pname;
    const void *data = fdt_getprop_by_offset(fdt, prop, &pname, &len);
    all.push_back(std::string(pname) + "=" +
                  std::string(static_cast<const char *>(data), static_cast<std::size_t>(len)));
  }
  fdt_for_each_subnode(sub, fdt, node) all.emplace_back("a child node");
  std::sort(all.begin(), all.end());
  return all;
}

// A successful call: a tree fdt_check_full accepts, of the same size, the
// node as the facts say, and all else as BEFORE had it.
void published(const void *fdt, const std::vector<uint8_t> &before, std::size_t at,
               std::size_t size, const memsense_dram &dram) {
  int err = check_full(fdt, size);
  check(err == 0, "fdt_check_full refuses the tree published into", err);
  check(fdt_totalsize(fdt) == size, "the blob's size changed");
  int node = node_of(fdt);
  check(node >= 0, "no /firmware/zavareru after success", node);
  check(node_contents(fdt, node) == expected_node(dram), "the node is not as the facts say");
  const void *old = before.data() + at;
  std::vector<std::string> want = contents(old, node_of(old));
  if (exact_child(old, 0, "firmware") < 0) {
    want.emplace_back("node /firmware/");
    std::sort(want.begin(), want.end());
  }
  std::vector<std::string> got = contents(fdt, node), gone, added;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(gone));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(added));
  for (const std::string &e : gone) std::fprintf(stderr, "fuzz: gone: %s\n", e.c_str());
  for (const std::string &e : added) std::fprintf(stderr, "fuzz: added: %s\n", e.c_str());
  check(got == want, "the rest of the tree changed");
}

// The facts through a record and back, and a record as a loader found it:
// refused with the facts untouched, or taken only as pack() writes it, and
// then published as the node of the facts it holds.
void records(const memsense_dram &dram, const uint8_t *data, std::size_t len, std::size_t shift) {
  std::vector<uint8_t> mem(MEMSENSE_RECORD_SIZE + 8);
  uint8_t *packed = mem.data() + shift;
  int err = memsense_record_pack(packed, &dram);
  check(err == 0 || err == -FDT_ERR_BADVALUE, "pack gives another error", err);
  check((err == 0) == (memsense_fdt_space(&dram) >= 0), "pack and space judge the facts apart",
        err);
  if (err == 0) {
    memsense_dram got{}, want = dram;
    std::size_t type_len = std::strlen(want.type);
    std::memset(want.type + type_len, 0, sizeof want.type - type_len);
    err = memsense_record_unpack(&got, packed, MEMSENSE_RECORD_SIZE);
    check(err == 0, "a packed record is refused", err);
    check(same(got, want), "a packed record unpacks to other facts");
  }

  // A copy of its own, poisoned from its end on, at the input's address.
  std::vector<uint8_t> copy(len + 8);
  uint8_t *rec = copy.data() + shift;
  if (len) std::memcpy(rec, data, len);
  ASAN_POISON_MEMORY_REGION(rec + len, copy.size() - shift - len);
  memsense_dram got;
  std::memset(&got, 0x5a, sizeof got);
  const memsense_dram before = got;
  err = memsense_record_unpack(&got, rec, static_cast<uint32_t>(len));
  ASAN_UNPOISON_MEMORY_REGION(copy.data(), copy.size());
  if (err) {
    check(same(got, before), "a refused record changed the facts", err);
    check(err == -FDT_ERR_TRUNCATED || err == -FDT_ERR_BADMAGIC || err == -FDT_ERR_BADVERSION ||
              err == -FDT_ERR_BADSTRUCTURE || err == -FDT_ERR_BADVALUE,
          "a record refused with another error", err);
    return;
  }
  check(memsense_record_pack(packed, &got) == 0, "an unpacked record does not pack");
  check(std::memcmp(packed, rec, MEMSENSE_RECORD_SIZE) == 0,
        "a record taken that pack does not write");
  std::vector<uint8_t> tree(1024);
  check(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())) == 0, "no empty tree");
  err = memsense_fdt_publish(tree.data(), &got);
  check(err == 0, "the facts of a record taken are not published", err);
  check(node_contents(tree.data(), node_of(tree.data())) == expected_node(got),
        "the node is not the record's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t len) {
  if (len < FACTS_SIZE) return -1;
  const uint8_t *f = data;
  memsense_dram dram = {.datarate = be(f + 14, 8),
                        .totalsize = be(f + 22, 8),
                        .buswidth = static_cast<uint32_t>(be(f + 10, 4)),
                        .mr5678 = static_cast<uint32_t>(be(f + 30, 4)),
                        .type = {}};
  std::memcpy(dram.type, f + 2, std::min<std::size_t>(f[1], sizeof dram.type));
  data += FACTS_SIZE;
  len -= FACTS_SIZE;
  if (f[0] & RECORD) {
    records(dram, data, len, f[0] & 7);
    return 0;
  }
  // The blob is as long as its header says.
  std::size_t size = len >= 8 ? be(data + 4, 4) : len;
  if (size > MOST) return -1;

  int space = memsense_fdt_space(&dram);
  arena a(data, len, size, f[0] & 7);
  std::vector<uint8_t> before = a.image();
  int err = memsense_fdt_publish(a.blob(), &dram);
  a.guard_intact();
  check(space >= 0 || err == -FDT_ERR_BADVALUE, "facts space refuses, publish takes", err);
  check(space < 0 || err != -FDT_ERR_BADVALUE, "facts space takes, publish refuses", err);
  if (err) {
    check(a.image() == before, "a refused call changed the blob", err);
  } else {
    check(check_full(before.data() + a.at, size) == 0,
          "published into a tree fdt_check_full refuses");
    published(a.blob(), before, a.at, size, dram);
  }
  if (err != -FDT_ERR_NOSPACE) return 0;
  // Room is the last thing asked about.
  err = check_full(before.data() + a.at, size);
  check(err == 0, "refused for room a tree that fdt_check_full refuses", err);

  // Grown as the header says, the same call succeeds.
  std::size_t grown = size + static_cast<std::size_t>(space);
  std::vector<uint8_t> zero(grown);
  arena g(zero.data(), 0, grown, f[0] & 7);
  err = fdt_open_into(a.blob(), g.blob(), static_cast<int>(grown));
  check(err == 0, "a blob refused for room alone cannot be grown", err);
  before = g.image();
  err = memsense_fdt_publish(g.blob(), &dram);
  g.guard_intact();
  check(err == 0, "grown by memsense_fdt_space(), the call still fails", err);
  published(g.blob(), before, g.at, grown, dram);
  return 0;
}
