// contrib/firmware's library against Debian's libfdt: each set of facts
// published into a fresh tree, into one that holds an older node, and into
// one without room, then read back byte for byte and by memsense itself at
// its real path; every refused call leaves the blob exactly as it was.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libfdt.h>

#include "memsense_fdt.h"
}

#include "harness.h"

namespace {

using blob = std::vector<char>;

struct facts_case {
  std::string label;
  const char *type;
  uint32_t buswidth;
  uint64_t datarate;
  uint64_t totalsize;
  uint32_t mr5678;
  std::string summary;
  std::string shell;
  std::string json;  // the compact form; the indented one follows from it
};

const std::vector<facts_case> FACTS = {
    {.label = "a typical board",
     .type = "LPDDR4X",
     .buswidth = 32,
     .datarate = 4266000000,
     .totalsize = 0x100000000,
     .mr5678 = 0x01070018,
     .summary = "Samsung 01-07-00-18 LPDDR4X x32 4096MB @ 4266Mbps\n",
     .shell = "DRAM_TYPE=LPDDR4X\nDRAM_BUSWIDTH=32\nDRAM_DATARATE=4266000000\n"
              "DRAM_TOTALSIZE=4294967296\nDRAM_VENDOR=Samsung\nDRAM_MR5=1\nDRAM_MR6=7\n"
              "DRAM_MR7=0\nDRAM_MR8=24\n",
     .json = R"({"type":"LPDDR4X","buswidth":32,"datarate":4266000000,"totalsize":4294967296,)"
             R"("vendor":"Samsung","mr5":1,"mr6":7,"mr7":0,"mr8":24})"},
    {.label = "bus width 0 and no mode registers",
     .type = "DDR4",
     .buswidth = 0,
     .datarate = 1,
     .totalsize = 1,
     .mr5678 = 0,
     .summary = "DDR4 x0 0MB @ 0Mbps\n",
     .shell = "DRAM_TYPE=DDR4\nDRAM_BUSWIDTH=0\nDRAM_DATARATE=1\nDRAM_TOTALSIZE=1\n",
     .json = R"({"type":"DDR4","buswidth":0,"datarate":1,"totalsize":1})"},
    // Every high bit set: a value cut to 32 bits or a sign lost shows.
    {.label = "each value at its largest",
     .type = "LPDDR5X",
     .buswidth = 0xffffffff,
     .datarate = UINT64_MAX,
     .totalsize = UINT64_MAX,
     .mr5678 = 0xff80c0fe,
     .summary = "Micron ff-80-c0-fe LPDDR5X x4294967295 17592186044415MB @ 18446744073710Mbps\n",
     .shell = "DRAM_TYPE=LPDDR5X\nDRAM_BUSWIDTH=4294967295\nDRAM_DATARATE=18446744073709551615\n"
              "DRAM_TOTALSIZE=18446744073709551615\nDRAM_VENDOR=Micron\nDRAM_MR5=255\n"
              "DRAM_MR6=128\nDRAM_MR7=192\nDRAM_MR8=254\n",
     .json = R"({"type":"LPDDR5X","buswidth":4294967295,"datarate":-1,"totalsize":-1,)"
             R"("vendor":"Micron","mr5":255,"mr6":128,"mr7":192,"mr8":254})"},
    // Both words of each 64-bit value non-zero; every kind of type byte.
    {.label = "64-bit values just above 2^32 and a type of each kind of byte",
     .type = "a_.+-9Z",
     .buswidth = 16,
     .datarate = 0x100000001,
     .totalsize = 0x200000000,
     .mr5678 = 0x80000000,
     .summary = "Unknown 80-00-00-00 a_.+-9Z x16 8192MB @ 4295Mbps\n",
     .shell = "DRAM_TYPE=a_.+-9Z\nDRAM_BUSWIDTH=16\nDRAM_DATARATE=4294967297\n"
              "DRAM_TOTALSIZE=8589934592\nDRAM_VENDOR=Unknown\nDRAM_MR5=128\nDRAM_MR6=0\n"
              "DRAM_MR7=0\nDRAM_MR8=0\n",
     .json = R"({"type":"a_.+-9Z","buswidth":16,"datarate":4294967297,"totalsize":8589934592,)"
             R"("vendor":"Unknown","mr5":128,"mr6":0,"mr7":0,"mr8":0})"},
    // Only MR8 set: the word is not zero, so it is written.
    {.label = "a one-letter type and only MR8",
     .type = "L",
     .buswidth = 64,
     .datarate = 6400000000,
     .totalsize = 0x1000000000,
     .mr5678 = 1,
     .summary = "Unknown 00-00-00-01 L x64 65536MB @ 6400Mbps\n",
     .shell = "DRAM_TYPE=L\nDRAM_BUSWIDTH=64\nDRAM_DATARATE=6400000000\n"
              "DRAM_TOTALSIZE=68719476736\nDRAM_VENDOR=Unknown\nDRAM_MR5=0\nDRAM_MR6=0\n"
              "DRAM_MR7=0\nDRAM_MR8=1\n",
     .json = R"({"type":"L","buswidth":64,"datarate":6400000000,"totalsize":68719476736,)"
             R"("vendor":"Unknown","mr5":0,"mr6":0,"mr7":0,"mr8":1})"},
};

// The facts with TYPE's first bytes in the struct's type, as many as fit:
// a type of 8 characters or more leaves no NUL there.
memsense_dram with_type(memsense_dram d, const char *type) {
  std::memset(d.type, 0, sizeof d.type);
  std::memcpy(d.type, type, std::min(std::strlen(type), sizeof d.type));
  return d;
}

memsense_dram dram_of(const facts_case &c) {
  return with_type({.datarate = c.datarate,
                    .totalsize = c.totalsize,
                    .buswidth = c.buswidth,
                    .mr5678 = c.mr5678,
                    .type = {}},
                   c.type);
}

// -J's form of a compact object whose strings hold no ',' or ':'.
std::string indented(const std::string &compact) {
  std::string out = "{\n  ";
  for (char c : compact.substr(1, compact.size() - 2)) {
    if (c == ',') {
      out += ",\n  ";
    } else {
      out += c;
      if (c == ':') out += ' ';
    }
  }
  return out + "\n}\n";
}

void ok(int err, const char *what) { ASSERT_EQ(err, 0) << what << ": " << fdt_strerror(err); }

// The trees published into: an empty one, and one like a board's that
// already holds the node (from an earlier stage) with more than the node
// holds now, among other nodes and properties that must stay.
blob empty_tree(int size) {
  blob b(static_cast<std::size_t>(size));
  ok(fdt_create_empty_tree(b.data(), size), "fdt_create_empty_tree");
  return b;
}

blob board_tree() {
  blob b = empty_tree(4096);
  void *fdt = b.data();
  ok(fdt_setprop_string(fdt, 0, "model", "qemu virt"), "model");
  ok(fdt_add_mem_rsv(fdt, 0x48000000, 0x100000), "memreserve");
  int chosen = fdt_add_subnode(fdt, 0, "chosen");
  ok(fdt_setprop_string(fdt, chosen, "bootargs", "console=ttyAMA0"), "bootargs");
  int firmware = fdt_add_subnode(fdt, 0, "firmware");
  ok(fdt_setprop_string(fdt, firmware, "loader", "stage 1"), "loader");
  int psci = fdt_add_subnode(fdt, firmware, "psci");
  ok(fdt_setprop_string(fdt, psci, "method", "smc"), "psci");
  int old = fdt_add_subnode(fdt, firmware, "zavareru");
  ok(fdt_setprop_string(fdt, old, "dram-type", "DDR3"), "old type");
  ok(fdt_setprop_u32(fdt, old, "dram-buswidth", 8), "old bus width");
  ok(fdt_setprop_u32(fdt, old, "dram-mr5678", 0x03000000), "old mode registers");
  ok(fdt_setprop_string(fdt, old, "training-log", "stage 1 trained the DRAM twice"), "log");
  ok(std::min(0, fdt_add_subnode(fdt, old, "channel@0")), "old child");
  // A node whose name the node's only begins with is no match for it.
  ok(std::min(0, fdt_add_subnode(fdt, firmware, "zavareru@1")), "lookalike");
  ok(fdt_pack(fdt), "fdt_pack");
  b.resize(fdt_totalsize(fdt) + 64);
  ok(fdt_open_into(b.data(), b.data(), static_cast<int>(b.size())), "fdt_open_into");
  return b;
}

// Every node path and property, so that two trees compare whole.
std::map<std::string, std::string> contents(const blob &b) {
  std::map<std::string, std::string> all;
  const void *fdt = b.data();
  char path[256];
  for (int node = 0; node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
    if (fdt_get_path(fdt, node, path, sizeof path) != 0) return {{"unreadable", ""}};
    all[path] = "node";
    int prop;
    fdt_for_each_property_offset(prop, fdt, node) {
      const char *name;
      int len;
      const void *data = fdt_getprop_by_offset(fdt, prop, &name, &len);
      all[std::string(path) + ":" + name] = std::string(static_cast<const char *>(data), len);
    }
  }
  for (int i = 0; i < fdt_num_mem_rsv(fdt); i++) {
    uint64_t addr, size;
    fdt_get_mem_rsv(fdt, i, &addr, &size);
    all["memreserve " + std::to_string(i)] = std::to_string(addr) + " " + std::to_string(size);
  }
  return all;
}

const std::string NODE = "/firmware/zavareru";

std::map<std::string, std::string> without_node(std::map<std::string, std::string> all) {
  std::erase_if(all, [](const auto &kv) {
    return kv.first == NODE || kv.first.starts_with(NODE + ":") || kv.first.starts_with(NODE + "/");
  });
  return all;
}

// The child of PARENT named exactly NAME: libfdt's own lookup would take
// "zavareru@1" for "zavareru", and "firmware@1" for "firmware".
int exact_child(const void *fdt, int parent, const std::string &name) {
  int node;
  fdt_for_each_subnode(node, fdt, parent) {
    if (fdt_get_name(fdt, node, nullptr) == name) return node;
  }
  return -FDT_ERR_NOTFOUND;
}

int node_offset(const void *fdt) {
  int firmware = exact_child(fdt, 0, "firmware");
  return firmware < 0 ? firmware : exact_child(fdt, firmware, "zavareru");
}

// The node as the kernel shows it: a file per property.
fw_node node_of(const blob &b) {
  fw_node node;
  const void *fdt = b.data();
  int offset = node_offset(fdt);
  if (offset < 0) return node;
  int prop;
  fdt_for_each_property_offset(prop, fdt, offset) {
    const char *name;
    int len;
    const void *data = fdt_getprop_by_offset(fdt, prop, &name, &len);
    node.push_back({.name = name, .bytes = std::string(static_cast<const char *>(data), len)});
  }
  int child;
  fdt_for_each_subnode(child, fdt, offset)
      node.push_back(dir_entry(fdt_get_name(fdt, child, nullptr)));
  return node;
}

fw_node expected_node(const facts_case &c) {
  fw_node node = {{.name = "dram-type", .bytes = dt_string(c.type)},
                  {.name = "dram-buswidth", .bytes = be32(c.buswidth)},
                  {.name = "dram-datarate", .bytes = be64(c.datarate)},
                  {.name = "dram-totalsize", .bytes = be64(c.totalsize)}};
  if (c.mr5678 != 0) node.push_back({.name = "dram-mr5678", .bytes = be32(c.mr5678)});
  return node;
}

// Names and bytes, a child node as "/".
std::vector<std::pair<std::string, std::string>> listing(const fw_node &node) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const node_file &f : node) all.emplace_back(f.name, f.directory ? "/" : f.bytes);
  std::ranges::sort(all);
  return all;
}

enum class tree { fresh, with_old_node, too_small };

struct publish_case {
  facts_case facts;
  tree kind;
};
void PrintTo(const publish_case &c, std::ostream *os) { *os << c.facts.label; }

class Publish : public NodeTest, public testing::WithParamInterface<publish_case> {};

TEST_P(Publish, WritesTheNodeAndNothingElse) {
  const facts_case &c = GetParam().facts;
  const memsense_dram dram = dram_of(c);
  int space = memsense_fdt_space(&dram);
  ASSERT_GT(space, 0);

  blob before;
  switch (GetParam().kind) {
    case tree::fresh:
      before = empty_tree(1024);
      break;
    case tree::with_old_node:
      before = board_tree();
      break;
    case tree::too_small:
      // Packed, with no old node whose bytes the new one could take.
      before = empty_tree(1024);
      ok(fdt_pack(before.data()), "fdt_pack");
      before.resize(fdt_totalsize(before.data()));
      break;
  }
  blob b = before;
  int err = memsense_fdt_publish(b.data(), &dram);
  if (GetParam().kind == tree::too_small) {
    ASSERT_EQ(err, -FDT_ERR_NOSPACE) << fdt_strerror(err);
    ASSERT_EQ(b, before) << "a refused call changed the blob";
    // As the header says: grow by the space asked for, and call again.
    b.resize(b.size() + static_cast<std::size_t>(space));
    ok(fdt_open_into(b.data(), b.data(), static_cast<int>(b.size())), "fdt_open_into");
    before = b;
    err = memsense_fdt_publish(b.data(), &dram);
  }
  ok(err, "memsense_fdt_publish");
  ok(fdt_check_full(b.data(), b.size()), "fdt_check_full");
  EXPECT_EQ(fdt_totalsize(b.data()), before.size()) << "the blob's size changed";
  EXPECT_EQ(listing(node_of(b)), listing(expected_node(c)));
  std::map<std::string, std::string> rest = without_node(contents(before));
  if (GetParam().kind != tree::with_old_node) rest["/firmware"] = "node";
  EXPECT_EQ(without_node(contents(b)), rest);

  std::vector<run_request> runs;
  for (const char *form : {"", "-s", "-j", "-J"}) {
    std::vector<std::string> args;
    if (*form) args.emplace_back(form);
    runs.push_back({.node = node_of(b), .args = args, .options = {}});
  }
  std::vector<run_result> got = run_memsense_all(runs);
  const std::string want[] = {c.summary, c.shell, c.json + "\n", indented(c.json)};
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].out, want[i]) << "memsense " << (runs[i].args.empty() ? "" : runs[i].args[0]);
    EXPECT_EQ(got[i].err, "");
    EXPECT_EQ(got[i].status, 0);
  }
}

std::vector<publish_case> every_tree() {
  std::vector<publish_case> all;
  for (tree kind : {tree::fresh, tree::with_old_node, tree::too_small})
    for (const facts_case &c : FACTS) all.push_back({.facts = c, .kind = kind});
  return all;
}

std::string publish_name(const testing::TestParamInfo<publish_case> &info) {
  static const char *const trees[] = {"fresh", "over_an_old_node", "too_small"};
  std::string name = std::string(trees[static_cast<int>(info.param.kind)]) + "_";
  for (char c : info.param.facts.label)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(FirmwareFdt, Publish, testing::ValuesIn(every_tree()), publish_name);

// Another node's properties whose names end in the node's: libfdt writes
// no string that is the tail of one there already.
blob tails_tree() {
  blob b = empty_tree(1024);
  int other = fdt_add_subnode(b.data(), 0, "other");
  for (const char *name : {"x-dram-type", "x-dram-buswidth", "x-dram-datarate", "x-dram-totalsize"})
    ok(fdt_setprop_u32(b.data(), other, name, 1), name);
  return b;
}

struct room_tree {
  const char *label;
  blob (*make)();
};

const room_tree ROOM_TREES[] = {
    {.label = "an empty tree", .make = [] { return empty_tree(256); }},
    {.label = "a board's tree with an old node", .make = board_tree},
    {.label = "a tree whose strings end in the node's names", .make = tails_tree},
};

// The room asked for is the room used: at every size of the tree below it
// the call is refused and changes nothing, from it on the call succeeds.
TEST(FirmwareFdt, NeedsExactlyTheRoomItTakes) {
  for (const facts_case &c : FACTS) {
    const memsense_dram dram = dram_of(c);
    for (const room_tree &t : ROOM_TREES) {
      SCOPED_TRACE(t.label);
      blob packed = t.make();
      ok(fdt_pack(packed.data()), "fdt_pack");
      int used = static_cast<int>(fdt_totalsize(packed.data()));
      int most = used + memsense_fdt_space(&dram);
      // What the node takes, from a roomy copy packed after it.
      blob roomy = packed;
      roomy.resize(static_cast<std::size_t>(most));
      ok(fdt_open_into(roomy.data(), roomy.data(), static_cast<int>(roomy.size())), "open");
      ok(memsense_fdt_publish(roomy.data(), &dram), "publish");
      ok(fdt_pack(roomy.data()), "fdt_pack");
      int fits = static_cast<int>(fdt_totalsize(roomy.data()));
      for (int size = used; size <= most; size++) {
        blob b(static_cast<std::size_t>(size));
        ok(fdt_open_into(packed.data(), b.data(), size), "open");
        blob before = b;
        int err = memsense_fdt_publish(b.data(), &dram);
        if (size < fits) {
          ASSERT_EQ(err, -FDT_ERR_NOSPACE) << c.label << " in " << size << " bytes";
          ASSERT_EQ(b, before) << c.label << " in " << size << " bytes";
        } else {
          ASSERT_EQ(err, 0) << c.label << " in " << size << " bytes: " << fdt_strerror(err);
          ASSERT_EQ(fdt_check_full(b.data(), b.size()), 0) << c.label;
        }
      }
    }
  }
}

TEST(FirmwareFdt, PublishedTwiceLeavesOneNode) {
  const memsense_dram first = dram_of(FACTS[2]), second = dram_of(FACTS[1]);
  blob once = empty_tree(1024), twice = empty_tree(1024);
  ok(memsense_fdt_publish(once.data(), &second), "publish");
  ok(memsense_fdt_publish(twice.data(), &first), "publish");
  ok(memsense_fdt_publish(twice.data(), &second), "publish again");
  EXPECT_EQ(contents(twice), contents(once));
}

struct refusal {
  std::string label;
  std::optional<memsense_dram> dram;  // none: a NULL pointer
  int err;
};
void PrintTo(const refusal &r, std::ostream *os) { *os << r.label; }

memsense_dram typed(const char *type) { return with_type(dram_of(FACTS[0]), type); }

class Refused : public testing::TestWithParam<refusal> {};

// Facts the node cannot carry: refused by each call, with nothing written.
TEST_P(Refused, LeavesTheBlobAndTheRecordAsTheyWere) {
  const refusal &r = GetParam();
  const memsense_dram *dram = r.dram ? &*r.dram : nullptr;
  for (bool old : {false, true}) {
    blob b = old ? board_tree() : empty_tree(1024);
    blob before = b;
    EXPECT_EQ(memsense_fdt_publish(b.data(), dram), r.err) << (old ? "over an old node" : "fresh");
    EXPECT_EQ(b, before) << (old ? "over an old node" : "fresh");
  }
  EXPECT_EQ(memsense_fdt_space(dram), r.err);
  std::string rec(MEMSENSE_RECORD_SIZE, '\xa5');
  const std::string untouched = rec;
  EXPECT_EQ(memsense_record_pack(rec.data(), dram), r.err);
  EXPECT_EQ(rec, untouched) << "a refused pack wrote into the record";
}

const char EIGHT[] = "LPDDR4XE";
const char SPACE[] = "LP DDR4";
const char UTF8[] = "LPDDR\xc3\xa9";
const char SLASH[] = "DDR4/5";

INSTANTIATE_TEST_SUITE_P(
    FirmwareFdt, Refused,
    testing::Values(refusal{"no facts", std::nullopt, -FDT_ERR_BADVALUE},
                    refusal{"an empty type", typed(""), -FDT_ERR_BADVALUE},
                    refusal{"a type of 8 characters, with no NUL", typed(EIGHT), -FDT_ERR_BADVALUE},
                    refusal{"a space in the type", typed(SPACE), -FDT_ERR_BADVALUE},
                    refusal{"a byte above ASCII in the type", typed(UTF8), -FDT_ERR_BADVALUE},
                    refusal{"a slash in the type", typed(SLASH), -FDT_ERR_BADVALUE}),
    case_name<refusal>);

// The bytes at both ends of each range of the type's set, and the bytes
// just beside each range.
struct type_byte {
  char c;
  bool taken;
};
void PrintTo(const type_byte &t, std::ostream *os) { *os << "'" << t.c << "'"; }

class TypeByte : public testing::TestWithParam<type_byte> {};

TEST_P(TypeByte, IsTakenOrRefusedAsTheBindingSays) {
  const std::string type = std::string("DDR") + GetParam().c;
  const memsense_dram dram = typed(type.c_str());
  blob b = empty_tree(1024), before = b;
  int err = memsense_fdt_publish(b.data(), &dram);
  if (GetParam().taken) {
    ok(err, "memsense_fdt_publish");
    EXPECT_GT(memsense_fdt_space(&dram), 0);
    facts_case c = FACTS[0];  // typed()'s
    c.type = type.c_str();
    EXPECT_EQ(listing(node_of(b)), listing(expected_node(c)));
  } else {
    EXPECT_EQ(err, -FDT_ERR_BADVALUE);
    EXPECT_EQ(b, before);
    EXPECT_EQ(memsense_fdt_space(&dram), -FDT_ERR_BADVALUE);
  }
}

std::string type_byte_name(const testing::TestParamInfo<type_byte> &info) {
  return std::string(info.param.taken ? "taken_" : "refused_") + std::to_string(info.param.c);
}

INSTANTIATE_TEST_SUITE_P(FirmwareFdt, TypeByte,
                         testing::Values(type_byte{'0', true}, type_byte{'9', true},
                                         type_byte{'A', true}, type_byte{'Z', true},
                                         type_byte{'a', true}, type_byte{'z', true},
                                         type_byte{'_', true}, type_byte{'.', true},
                                         type_byte{'+', true}, type_byte{'-', true},
                                         type_byte{'/', false}, type_byte{':', false},
                                         type_byte{'@', false}, type_byte{'[', false},
                                         type_byte{'`', false}, type_byte{'{', false}),
                         type_byte_name);

TEST(FirmwareFdt, RefusesNoBlob) {
  const memsense_dram dram = dram_of(FACTS[0]);
  EXPECT_EQ(memsense_fdt_publish(nullptr, &dram), -FDT_ERR_BADVALUE);
}

// Trees with nodes whose names libfdt takes for /firmware or for the node:
// the call either succeeds beside them or refuses at once, whatever the
// room, with the header's version above 17 (which libfdt sets to 17 when it
// begins to write) and every byte as it was.
struct lookalike {
  std::string label;
  std::vector<std::string> root;      // the root's children, in order
  std::vector<std::string> firmware;  // /firmware's children, when it is among them
  int err;
};
void PrintTo(const lookalike &l, std::ostream *os) { *os << l.label; }

blob lookalike_tree(const lookalike &l, bool packed) {
  blob b = empty_tree(1024);
  void *fdt = b.data();
  // Added last first, as libfdt puts each new node first, and named
  // after, as it would refuse one name beside the other.
  auto add = [&](int parent, const std::string &name) {
    int node = fdt_add_subnode(fdt, parent, "new");
    ok(std::min(0, node), name.c_str());
    ok(fdt_set_name(fdt, node, name.c_str()), name.c_str());
    return node;
  };
  const std::vector<std::string> root(l.root.rbegin(), l.root.rend());
  const std::vector<std::string> firmware(l.firmware.rbegin(), l.firmware.rend());
  for (const std::string &name : root) {
    int node = add(0, name);
    ok(fdt_setprop_string(fdt, node, "was", name.c_str()), "property");
    if (name != "firmware") continue;
    for (const std::string &sub : firmware) add(node, sub);
  }
  fdt_set_version(fdt, 18);
  if (packed) {
    ok(fdt_pack(fdt), "fdt_pack");
    b.resize(fdt_totalsize(fdt));
  }
  return b;
}

class Lookalike : public testing::TestWithParam<lookalike> {};

TEST_P(Lookalike, RefusesBeforeAnyWriteOrPublishesBeside) {
  const lookalike &l = GetParam();
  const memsense_dram dram = dram_of(FACTS[0]);
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "with room");
    blob b = lookalike_tree(l, packed), before = b;
    int err = memsense_fdt_publish(b.data(), &dram);
    if (l.err || !packed) {
      EXPECT_EQ(err, l.err) << fdt_strerror(err);
    } else {
      ASSERT_EQ(err, -FDT_ERR_NOSPACE) << fdt_strerror(err);
      EXPECT_EQ(b, before);
      b.resize(b.size() + static_cast<std::size_t>(memsense_fdt_space(&dram)));
      ok(fdt_open_into(b.data(), b.data(), static_cast<int>(b.size())), "fdt_open_into");
      before = b;
      err = memsense_fdt_publish(b.data(), &dram);
      EXPECT_EQ(err, 0) << fdt_strerror(err);
    }
    if (err) {
      EXPECT_EQ(b, before);
      continue;
    }
    ok(fdt_check_full(b.data(), b.size()), "fdt_check_full");
    EXPECT_EQ(listing(node_of(b)), listing(expected_node(FACTS[0])));
    std::map<std::string, std::string> rest = without_node(contents(before));
    rest["/firmware"] = "node";
    EXPECT_EQ(without_node(contents(b)), rest);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareFdt, Lookalike,
    testing::Values(
        lookalike{"firmware@1 alone", {"firmware@1"}, {}, 0},
        lookalike{"firmware@1 before firmware", {"firmware@1", "firmware"}, {}, 0},
        lookalike{"firmware@1 after firmware", {"firmware", "firmware@1"}, {}, 0},
        lookalike{"zavareru@1 and zavareru@2", {"firmware"}, {"zavareru@1", "zavareru@2"}, 0},
        lookalike{"zavareru@1 beside the node", {"firmware"}, {"zavareru@1", "zavareru"}, 0},
        // The names the call gives the nodes for a moment, taken.
        lookalike{"firmware@ alone", {"firmware@"}, {}, -FDT_ERR_EXISTS},
        lookalike{"firmware@ beside firmware", {"firmware@", "firmware"}, {}, 0},
        lookalike{"zavareru@", {"firmware"}, {"zavareru@"}, -FDT_ERR_EXISTS}),
    case_name<lookalike>);

// A blob that is no writable tree, or one that fdt_check_full refuses, or
// one whose words libfdt would read misaligned: the error, before any byte
// changed.
struct damage {
  std::string label;
  std::size_t at;  // the byte offset of a big-endian word written over
  uint32_t word;
  int err;
  blob (*make)(const blob &) = nullptr;  // instead of the word
  std::size_t shift = 0;                 // the blob this far off 8 bytes
  bool full = false;                     // fdt_check_full says the same
};
void PrintTo(const damage &d, std::ostream *os) { *os << d.label; }

// The blocks of B at other offsets (with 64 bytes free), or with another
// structure block BODY.
blob relaid(const blob &b, uint32_t rsv_at, uint32_t struct_at, const std::string *body = nullptr) {
  const void *fdt = b.data();
  auto block = [&](uint32_t at, uint32_t size) {
    return std::string(b.data() + at, static_cast<std::size_t>(size));
  };
  std::string rsv =
      block(fdt_off_mem_rsvmap(fdt), static_cast<uint32_t>(fdt_num_mem_rsv(fdt) + 1) * 16);
  std::string structure = body ? *body : block(fdt_off_dt_struct(fdt), fdt_size_dt_struct(fdt));
  std::string strings = block(fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt));
  std::string out(b.data(), sizeof(fdt_header));
  out.resize(rsv_at);
  out += rsv;
  out.resize(struct_at);
  out += structure;
  auto strings_at = static_cast<uint32_t>(out.size());
  out += strings + std::string(64, '\0');
  blob r(out.begin(), out.end());
  fdt_set_totalsize(r.data(), static_cast<uint32_t>(r.size()));
  fdt_set_off_mem_rsvmap(r.data(), rsv_at);
  fdt_set_off_dt_struct(r.data(), struct_at);
  fdt_set_size_dt_struct(r.data(), static_cast<uint32_t>(structure.size()));
  fdt_set_off_dt_strings(r.data(), strings_at);
  return r;
}

// The board's structure block with TAGS before its last BACK bytes: the
// root's END_NODE and FDT_END.
blob with_tags(const blob &b, uint32_t back, const std::string &tags) {
  const void *fdt = b.data();
  const char *structure = b.data() + fdt_off_dt_struct(fdt);
  uint32_t size = fdt_size_dt_struct(fdt);
  std::string body =
      std::string(structure, size - back) + tags + std::string(structure + size - back, back);
  return relaid(b, 64, 256, &body);
}

// B with WORD at AT in its structure block.
blob in_structure(const blob &b, std::size_t at, uint32_t word) {
  blob r = b;
  std::string bytes = be32(word);
  std::memcpy(r.data() + fdt_off_dt_struct(r.data()) + at, bytes.data(), 4);
  return r;
}

class Damaged : public testing::TestWithParam<damage> {};

TEST_P(Damaged, GivesTheErrorAndChangesNothing) {
  const damage &d = GetParam();
  blob b = board_tree();
  if (d.make) {
    b = d.make(b);
  } else {
    const void *fdt = b.data();
    std::size_t at = d.at == SIZE_MAX ? fdt_off_dt_struct(fdt) + fdt_size_dt_struct(fdt) - 8 : d.at;
    std::string word = be32(d.word);
    std::memcpy(b.data() + at, word.data(), 4);
  }
  if (d.full) {
    EXPECT_EQ(fdt_check_full(b.data(), b.size()), d.err) << "fdt_check_full";
  }
  // A vector's memory is on 16 bytes at least.
  blob room(b.size() + 8);
  std::ranges::copy(b, room.begin() + static_cast<std::ptrdiff_t>(d.shift));
  blob before = room;
  const memsense_dram dram = dram_of(FACTS[0]);
  int err = memsense_fdt_publish(room.data() + d.shift, &dram);
  EXPECT_EQ(err, d.err) << fdt_strerror(err) << ", not " << fdt_strerror(d.err);
  EXPECT_EQ(room, before);
}

// Offsets in struct fdt_header: magic 0, version 20, last compatible 24;
// in the board's structure block: the root's name 4, its first property's
// name offset 16.
INSTANTIATE_TEST_SUITE_P(
    FirmwareFdt, Damaged,
    testing::Values(damage{"no magic", 0, 0x12345678, -FDT_ERR_BADMAGIC},
                    damage{"version 16", 20, 16, -FDT_ERR_BADVERSION},
                    damage{"a newer format only", 24, 18, -FDT_ERR_BADVERSION},
                    // The strings block said to start inside the structure block.
                    damage{"blocks out of order", 12, 0x40, -FDT_ERR_BADLAYOUT},
                    // The root's END_NODE, last but one tag of the structure.
                    damage{"an unknown tag", SIZE_MAX, 0x7, -FDT_ERR_BADSTRUCTURE},
                    damage{"a node left open", SIZE_MAX, FDT_END, -FDT_ERR_BADSTRUCTURE},
                    damage{.label = "a truncated structure block",
                           .at = 0,
                           .word = 0,
                           .err = -FDT_ERR_TRUNCATED,
                           .make =
                               [](const blob &b) {
                                 blob r = b;
                                 fdt_set_size_dt_struct(r.data(), fdt_size_dt_struct(r.data()) - 4);
                                 return r;
                               },
                           .full = true},
                    damage{.label = "a blob 4 bytes off 8",
                           .at = 0,
                           .word = 0,
                           .err = -FDT_ERR_ALIGNMENT,
                           .make = [](const blob &b) { return b; },
                           .shift = 4},
                    damage{.label = "a memory reservation block 4 bytes off 8",
                           .at = 0,
                           .word = 0,
                           .err = -FDT_ERR_ALIGNMENT,
                           .make = [](const blob &b) { return relaid(b, 44, 128); }},
                    damage{.label = "a structure block 2 bytes off 4",
                           .at = 0,
                           .word = 0,
                           .err = -FDT_ERR_ALIGNMENT,
                           .make = [](const blob &b) { return relaid(b, 48, 130); }},
                    // libfdt 1.6.1's fdt_check_full refuses it, later ones take it: a
                    // firmware's libfdt may be either.
                    damage{.label = "a NOP after the root",
                           .at = 0,
                           .word = 0,
                           .err = -FDT_ERR_BADSTRUCTURE,
                           .make = [](const blob &b) { return with_tags(b, 4, be32(FDT_NOP)); }},
                    damage{.label = "a second root",
                           .at = 0,
                           .word = 0,
                           .err = -FDT_ERR_BADSTRUCTURE,
                           .make =
                               [](const blob &b) {
                                 return with_tags(
                                     b, 4, be32(FDT_BEGIN_NODE) + be32(0) + be32(FDT_END_NODE));
                               },
                           .full = true},
                    damage{"a root named \"a\"", 0, 0, -FDT_ERR_BADSTRUCTURE,
                           [](const blob &b) { return in_structure(b, 4, 0x61000000); }, 0, true},
                    damage{"a property's name past the strings", 0, 0, -FDT_ERR_BADOFFSET,
                           [](const blob &b) { return in_structure(b, 16, 0x10000); }, 0, true},
                    // "model" (the strings' first) after the root's last subnode, which
                    // libfdt's readers do not see; fdt_check_full takes it.
                    damage{"a property after a subnode", 0, 0, -FDT_ERR_BADSTRUCTURE,
                           [](const blob &b) {
                             return with_tags(b, 8, be32(FDT_PROP) + be32(4) + be32(0) + be32(1));
                           }},
                    // libfdt 1.6.1 reads the next tag 12 bytes on, the value's NOP;
                    // its fdt_check_full takes the tree.
                    damage{"a property 2^32 - 2 bytes long", 0, 0, -FDT_ERR_BADSTRUCTURE,
                           [](const blob &b) {
                             blob r = b;
                             std::string nop = be32(FDT_NOP);
                             ok(fdt_setprop(r.data(), 0, "model", nop.data(), 4), "model");
                             return in_structure(r, 12, 0xfffffffe);
                           }}),
    case_name<damage>);

// The stage-to-stage record.
static_assert(sizeof(memsense_dram) == 32, "a hole between struct memsense_dram's fields");

std::string unhex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i++) {
    if (hex[i] == ' ') continue;
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i++;
  }
  return out;
}

bool same(const memsense_dram &a, const memsense_dram &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A CRC-32 of the test's own, by table, held to zlib's check value.
uint32_t crc32_of(const char *p, std::size_t n) {
  uint32_t crc = 0xffffffff;
  for (std::size_t i = 0; i < n; i++) {
    crc ^= static_cast<unsigned char>(p[i]);
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) != 0 ? 0xedb88320 ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// REC with the CRC-32 that its first 40 bytes call for.
std::string with_crc(std::string rec) {
  std::string crc = be32(crc32_of(rec.data(), MEMSENSE_RECORD_SIZE - 4));
  return rec.replace(MEMSENSE_RECORD_SIZE - 4, 4, crc);
}

// The records of U-Boot's and TF-A's test boards and of every value at its
// largest, as Python's struct and zlib write them:
// struct.pack(">4sHHQQII8s", b"MSDR", 1, 44, rate, size, bus, mr, type) + crc32.
struct golden_record {
  std::string label;
  memsense_dram dram;
  std::string hex;
};

const golden_record GOLDEN[] = {
    {.label = "8 GiB of LPDDR5 with mode registers",
     .dram = with_type({.datarate = 6400000000,
                        .totalsize = 0x200000000,
                        .buswidth = 32,
                        .mr5678 = 0x06010010,
                        .type = {}},
                       "LPDDR5"),
     .hex = "4d534452 0001002c 000000017d784000 0000000200000000 00000020 06010010 "
            "4c50444452350000 21437f11"},
    {.label = "2 GiB of LPDDR4X without",
     .dram = with_type(
         {.datarate = 4266000000, .totalsize = 0x80000000, .buswidth = 16, .mr5678 = 0, .type = {}},
         "LPDDR4X"),
     .hex = "4d534452 0001002c 00000000fe45fe80 0000000080000000 00000010 00000000 "
            "4c50444452345800 7cb6bfd7"},
    {.label = "each value at its largest",
     .dram = dram_of(FACTS[2]),
     .hex = "4d534452 0001002c ffffffffffffffff ffffffffffffffff ffffffff ff80c0fe "
            "4c50444452355800 a882a552"},
};

// At any address: the bytes are read one by one (UBSan's alignment check
// would stop a cast in make sanitize).
TEST(FirmwareRecord, PacksTheLayoutByteForByteAtAnyAddress) {
  ASSERT_EQ(crc32_of("123456789", 9), 0xcbf43926U) << "the test's CRC-32 is not zlib's";
  for (const golden_record &g : GOLDEN) {
    SCOPED_TRACE(g.label);
    const std::string want = unhex(g.hex);
    ASSERT_EQ(want.size(), std::size_t{MEMSENSE_RECORD_SIZE});
    EXPECT_EQ(want, with_crc(want)) << "the test's CRC-32 disagrees with zlib's";
    std::string buf(MEMSENSE_RECORD_SIZE + 8, '\xa5');
    for (std::size_t at = 0; at < 8; at++) {
      std::string b = buf;
      ok(memsense_record_pack(b.data() + at, &g.dram), "memsense_record_pack");
      EXPECT_EQ(b.substr(at, MEMSENSE_RECORD_SIZE), want) << "at " << at;
      EXPECT_EQ(b.substr(0, at) + b.substr(at + MEMSENSE_RECORD_SIZE),
                buf.substr(MEMSENSE_RECORD_SIZE))
          << "written beside the record, at " << at;
      memsense_dram got{};
      ok(memsense_record_unpack(&got, b.data() + at, MEMSENSE_RECORD_SIZE),
         "memsense_record_unpack");
      EXPECT_TRUE(same(got, g.dram)) << "at " << at;
    }
  }
}

// Through the record the node is the one the facts make, whatever lies in
// the struct's type after its NUL (the record carries zero bytes there).
TEST(FirmwareRecord, CarriesEveryFactsToTheirNode) {
  std::vector<facts_case> all(std::begin(FACTS), std::end(FACTS));
  facts_case after_nul = FACTS[1];
  after_nul.label = "bytes after the type's NUL";
  all.push_back(after_nul);
  for (const facts_case &c : all) {
    SCOPED_TRACE(c.label);
    memsense_dram dram = dram_of(c);
    if (&c == &all.back()) std::memcpy(dram.type + std::strlen(c.type) + 1, "XY", 2);
    std::string rec(MEMSENSE_RECORD_SIZE, '\0');
    ok(memsense_record_pack(rec.data(), &dram), "memsense_record_pack");
    EXPECT_EQ(rec.substr(32, 8), std::string(c.type) + std::string(8 - std::strlen(c.type), '\0'));
    memsense_dram got;
    std::memset(&got, 0x5a, sizeof got);
    ok(memsense_record_unpack(&got, rec.data(), MEMSENSE_RECORD_SIZE), "memsense_record_unpack");
    EXPECT_TRUE(same(got, dram_of(c)));
    blob b = empty_tree(1024);
    ok(memsense_fdt_publish(b.data(), &got), "memsense_fdt_publish");
    EXPECT_EQ(listing(node_of(b)), listing(expected_node(c)));
  }
}

// A record refused leaves the facts as they were, so that a caller that
// goes on by mistake publishes nothing new.
struct record_refusal {
  std::string label;
  std::string rec;  // the typical board's record, changed
  int err;
  bool none = false;  // NULL for the record
};
void PrintTo(const record_refusal &r, std::ostream *os) { *os << r.label; }

int unpack_untouched(const std::string &rec, bool none = false) {
  memsense_dram got;
  std::memset(&got, 0x5a, sizeof got);
  const memsense_dram before = got;
  int err =
      memsense_record_unpack(&got, none ? nullptr : rec.data(), static_cast<uint32_t>(rec.size()));
  if (err != 0 && !same(got, before)) ADD_FAILURE() << "a refused record changed the facts";
  return err;
}

std::string golden() { return unhex(GOLDEN[0].hex); }

// The typical board's record with BYTES at AT.
std::string at(std::size_t at, const std::string &bytes) {
  return golden().replace(at, bytes.size(), bytes);
}

class RecordRefused : public testing::TestWithParam<record_refusal> {};

TEST_P(RecordRefused, WithItsErrorAndTheFactsUntouched) {
  const record_refusal &r = GetParam();
  int err = unpack_untouched(r.rec, r.none);
  EXPECT_EQ(err, r.err) << fdt_strerror(err) << ", not " << fdt_strerror(r.err);
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareRecord, RecordRefused,
    testing::Values(
        record_refusal{
            .label = "no record", .rec = golden(), .err = -FDT_ERR_NOTFOUND, .none = true},
        record_refusal{"a device tree", at(0, unhex("d00dfeed")), -FDT_ERR_BADMAGIC},
        record_refusal{"the magic byte-swapped", at(0, "RDSM"), -FDT_ERR_BADMAGIC},
        record_refusal{"6 bytes of another magic", at(0, "MSDQ").substr(0, 6), -FDT_ERR_BADMAGIC},
        record_refusal{"version 0", at(4, unhex("0000")), -FDT_ERR_BADVERSION},
        record_refusal{"version 2, longer", with_crc(at(4, unhex("0002"))) + "more",
                       -FDT_ERR_BADVERSION},
        record_refusal{"version 1 little-endian", at(4, unhex("0100")), -FDT_ERR_BADVERSION},
        record_refusal{"a size of 40", with_crc(at(6, unhex("0028"))), -FDT_ERR_BADVERSION},
        record_refusal{"a size of 48", at(6, unhex("0030")) + "more", -FDT_ERR_BADVERSION},
        record_refusal{"a size of 44 little-endian", at(6, unhex("2c00")), -FDT_ERR_BADVERSION},
        record_refusal{"another version's short record", at(4, unhex("0002")).substr(0, 20),
                       -FDT_ERR_BADVERSION},
        record_refusal{"no CRC", at(40, std::string(4, '\0')), -FDT_ERR_BADSTRUCTURE},
        record_refusal{"the CRC little-endian", at(40, unhex("117f4321")), -FDT_ERR_BADSTRUCTURE},
        // What the node cannot carry, under a CRC that matches.
        record_refusal{"an empty type", with_crc(at(32, std::string(8, '\0'))), -FDT_ERR_BADVALUE},
        record_refusal{"8 characters, no NUL", with_crc(at(32, "LPDDR5XE")), -FDT_ERR_BADVALUE},
        record_refusal{"a slash in the type", with_crc(at(32, "DDR4/5")), -FDT_ERR_BADVALUE},
        record_refusal{"a byte above ASCII in the type", with_crc(at(32, "LPDDR\xc3\xa9")),
                       -FDT_ERR_BADVALUE},
        record_refusal{"a byte after the type's NUL", with_crc(at(39, "X")), -FDT_ERR_BADVALUE},
        record_refusal{"the type's NUL first, a type after",
                       with_crc(at(32, std::string("\0DDR4", 5))), -FDT_ERR_BADVALUE}),
    case_name<record_refusal>);

// Every length short of the record, and longer ones whose rest is not read.
TEST(FirmwareRecord, RefusesEveryShortLength) {
  std::string rec = golden() + "more, which is not the record's";
  for (std::size_t len = 0; len <= rec.size(); len++) {
    int err = unpack_untouched(rec.substr(0, len));
    EXPECT_EQ(err, len < MEMSENSE_RECORD_SIZE ? -FDT_ERR_TRUNCATED : 0)
        << len << " bytes: " << fdt_strerror(err);
  }
}

// Each byte of the record in turn given every other value, and each pair
// of bytes side by side swapped (which a sum would not see): the error
// says where the damage is.
TEST(FirmwareRecord, RefusesEveryDamagedByteAndSwap) {
  std::string good(MEMSENSE_RECORD_SIZE, '\0');
  ok(memsense_record_pack(good.data(), &GOLDEN[0].dram), "memsense_record_pack");
  ASSERT_EQ(unpack_untouched(good), 0);
  auto expected = [](std::size_t first) {
    return first < 4 ? -FDT_ERR_BADMAGIC : first < 8 ? -FDT_ERR_BADVERSION : -FDT_ERR_BADSTRUCTURE;
  };
  int wrong = 0;
  auto check = [&](const std::string &rec, std::size_t first, const std::string &what) {
    int err = unpack_untouched(rec);
    if (err != expected(first) && wrong++ < 5)
      ADD_FAILURE() << what << ": " << fdt_strerror(err) << ", not "
                    << fdt_strerror(expected(first));
  };
  for (std::size_t i = 0; i < good.size(); i++) {
    for (int v = 0; v < 256; v++) {
      std::string rec = good;
      rec[i] = static_cast<char>(v);
      if (rec != good) check(rec, i, "byte " + std::to_string(i) + " = " + std::to_string(v));
    }
    if (i + 1 < good.size() && good[i] != good[i + 1]) {
      std::string rec = good;
      std::swap(rec[i], rec[i + 1]);
      check(rec, i, "bytes " + std::to_string(i) + " and " + std::to_string(i + 1) + " swapped");
    }
  }
  EXPECT_EQ(wrong, 0) << "records misjudged";
}

}  // namespace
