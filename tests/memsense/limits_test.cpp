// Numbers at and beside the limits of their widths, in every form: the
// summary, -s as real shells evaluate it, -j and -J as Python parses them,
// each held to what Python's own integers make of the node.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct limits_row {
  uint32_t buswidth;
  uint64_t datarate, totalsize;
};

constexpr uint64_t TYPICAL_RATE = 800000000, TYPICAL_SIZE = uint64_t{1} << 29;

std::vector<limits_row> rows() {
  std::vector<limits_row> all;
  // Where a signed or a narrower type on the way would show.
  for (uint32_t w : {0U, 1U, 0x7fffffffU, 0x80000000U, 0xffffffffU})
    all.push_back({.buswidth = w, .datarate = TYPICAL_RATE, .totalsize = TYPICAL_SIZE});
  // 2^32 (an int or a 32-bit long), 2^53 (the last whole numbers a double
  // holds), 2^63 (a signed 64-bit number) and 2^64 - 1.
  constexpr uint64_t P32 = uint64_t{1} << 32, P53 = uint64_t{1} << 53, P63 = uint64_t{1} << 63;
  for (uint64_t v : {P32 - 1, P32, P32 + 1, P53 - 1, P53, P53 + 1, P63 - 1, P63, P63 + 1,
                     UINT64_MAX - 1, UINT64_MAX})
    all.push_back({.buswidth = 32, .datarate = v, .totalsize = v});
  // Rates a bit/s below, at and above a half Mbit/s: a typical one, just
  // above 2^53, 10^18, just above 2^63 and just below 2^64.
  for (uint64_t mbps : {uint64_t{666}, uint64_t{9007199255}, uint64_t{1000000000000},
                        uint64_t{9223372036855}, uint64_t{18446744073709}})
    for (uint64_t rest : {499999, 500000, 500001})
      all.push_back({.buswidth = 32, .datarate = mbps * 1000000 + rest, .totalsize = TYPICAL_SIZE});
  return all;
}

const std::vector<std::string> FORMS = {"", "-s", "-j", "-J"};
const std::vector<std::string> NUMBERS = {"DRAM_BUSWIDTH", "DRAM_DATARATE", "DRAM_TOTALSIZE"};

// Reads the rows and what each form made of them, and prints one line per
// row: its number, then "ok" or what is wrong. The expected figures come
// from Python's integers: the size in whole MiB, the rate in Mbit/s to the
// nearest with halves up as an exact fraction, and the 64-bit JSON members
// as the same 64 bits read as a signed number, as the manual says.
const char *CHECK = R"(import json, math, re, sys
from fractions import Fraction
d = sys.argv[1]
shells = open(d + "/shells").read().splitlines()
def signed64(v):
    return v - 2**64 if v >= 2**63 else v
for line in open(d + "/rows"):
    i, width, rate, size = line.split()
    width, rate, size = int(width), int(rate), int(size)
    faults = []
    mbps = math.floor(Fraction(rate, 10**6) + Fraction(1, 2))
    want = "LPDDR4 x%d %dMB @ %dMbps\n" % (width, size // 2**20, mbps)
    got = open("%s/%s.summary" % (d, i)).read()
    if got != want:
        faults.append("summary %r, not %r" % (got, want))
    for form in ("j", "J"):
        text = open("%s/%s.%s" % (d, i, form)).read()
        try:
            doc = json.loads(text)
        except ValueError:
            faults.append("-%s %r does not parse" % (form, text))
            continue
        for key, want in (("buswidth", width), ("datarate", signed64(rate)),
                          ("totalsize", signed64(size))):
            got = doc.get(key)
            if type(got) is not int or got != want:
                faults.append("-%s %s %r, not %d" % (form, key, got, want))
    for k, shell in enumerate(shells):
        for name, want in (("DRAM_BUSWIDTH", width), ("DRAM_DATARATE", rate),
                           ("DRAM_TOTALSIZE", size)):
            got = open("%s/%s.s%d.%s" % (d, i, k, name)).read()
            if not re.fullmatch("[0-9]+", got) or int(got) != want:
                faults.append("-s in %s: %s=%r, not %d" % (shell, name, got, want))
    print(i, "; ".join(faults) or "ok")
)";

class Limits : public NodeTest {
 protected:
  eval_dir scratch;
};

TEST_F(Limits, EveryFormShowsTheNumbersAsTheFirmwareWroteThem) {
  REQUIRE_TOOL("python3");
  ASSERT_FALSE(scratch.path.empty()) << "mkdtemp failed";
  std::vector<limits_row> table = rows();
  std::vector<run_request> runs;
  for (const limits_row &row : table) {
    fw_node node =
        with_file(complete_node(), {.name = "dram-buswidth", .bytes = be32(row.buswidth)});
    node = with_file(node, {.name = "dram-datarate", .bytes = be64(row.datarate)});
    node = with_file(node, {.name = "dram-totalsize", .bytes = be64(row.totalsize)});
    for (const std::string &form : FORMS)
      runs.push_back({.node = node,
                      .args = form.empty() ? std::vector<std::string>{} : std::vector{form},
                      .options = {}});
  }
  std::vector<run_result> results = run_memsense_all(runs);

  std::string dir = scratch.path + "/check";
  std::filesystem::create_directory(dir);
  std::string list;
  std::vector<std::string> shell_outputs;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const limits_row &row = table[i];
    list += std::to_string(i) + " " + std::to_string(row.buswidth) + " " +
            std::to_string(row.datarate) + " " + std::to_string(row.totalsize) + "\n";
    for (std::size_t f = 0; f < FORMS.size(); ++f) {
      const run_result &r = results[i * FORMS.size() + f];
      ASSERT_EQ(r.status, 0) << "row " << i << " " << FORMS[f] << ": " << testing::PrintToString(r);
      ASSERT_EQ(r.err, "") << "row " << i << " " << FORMS[f];
    }
    spit(dir + "/" + std::to_string(i) + ".summary", results[i * FORMS.size()].out);
    shell_outputs.push_back(results[i * FORMS.size() + 1].out);
    spit(dir + "/" + std::to_string(i) + ".j", results[i * FORMS.size() + 2].out);
    spit(dir + "/" + std::to_string(i) + ".J", results[i * FORMS.size() + 3].out);
  }
  spit(dir + "/rows", list);

  std::vector<std::string> shells = real_shells();
  ASSERT_FALSE(shells.empty());
  std::string names;
  for (const std::string &sh : shells) names += sh + "\n";
  spit(dir + "/shells", names);
  for (std::size_t k = 0; k < shells.size(); ++k) {
    int status;
    std::vector<shell_values> evaluated =
        eval_in_shell(scratch, shells[k], shell_outputs, NUMBERS, &status);
    ASSERT_EQ(status, 0) << shells[k];
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(evaluated[i].out + evaluated[i].err, "") << shells[k] << ", row " << i;
      for (std::size_t n = 0; n < NUMBERS.size(); ++n)
        spit(dir + "/" + std::to_string(i) + ".s" + std::to_string(k) + "." + NUMBERS[n],
             evaluated[i].values[n]);
    }
  }

  int status;
  std::string verdicts = python_output(CHECK, {dir}, &status);
  ASSERT_EQ(status, 0) << verdicts;
  std::size_t rows_seen = 0;
  for (std::size_t at = 0; at < verdicts.size();) {
    std::size_t end = verdicts.find('\n', at);
    std::string line = verdicts.substr(at, end - at);
    at = end == std::string::npos ? verdicts.size() : end + 1;
    ++rows_seen;
    std::size_t i = std::strtoul(line.c_str(), nullptr, 10);
    if (i >= table.size() || line.find(' ') == std::string::npos) {
      ADD_FAILURE() << "python3 wrote " << line;
      continue;
    }
    if (line.substr(line.find(' ') + 1) == "ok") continue;
    const limits_row &row = table[i];
    ADD_FAILURE() << "bus width " << row.buswidth << ", rate " << row.datarate << ", size "
                  << row.totalsize << ": " << line.substr(line.find(' ') + 1);
  }
  EXPECT_EQ(rows_seen, table.size()) << verdicts;
}

}  // namespace
