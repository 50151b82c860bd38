// The JSON report through the real binary: exact bytes of both forms, and
// types that are not valid UTF-8, checked by a real JSON parser too.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

const std::string COMPACT4 =
    R"({"type":"LPDDR4","buswidth":32,"datarate":800000000,"totalsize":536870912})";
const std::string MR_COMPACT = R"(,"vendor":"Winbond","mr5":8,"mr6":255,"mr7":0,"mr8":16})";
const std::string INDENTED4 =
    "{\n"
    "  \"type\": \"LPDDR4\",\n"
    "  \"buswidth\": 32,\n"
    "  \"datarate\": 800000000,\n"
    "  \"totalsize\": 536870912\n"
    "}\n";
const std::string INDENTED9 =
    "{\n"
    "  \"type\": \"LPDDR4\",\n"
    "  \"buswidth\": 32,\n"
    "  \"datarate\": 800000000,\n"
    "  \"totalsize\": 536870912,\n"
    "  \"vendor\": \"Winbond\",\n"
    "  \"mr5\": 8,\n"
    "  \"mr6\": 255,\n"
    "  \"mr7\": 0,\n"
    "  \"mr8\": 16\n"
    "}\n";
const std::string FFFD = "\xEF\xBF\xBD";

fw_node winbond() { return complete_node_with_mr("\x08\xff\x00\x10"s); }
std::string compact_with_type(const std::string &json_type) {
  return R"({"type":")" + json_type +
         R"(","buswidth":32,"datarate":800000000,"totalsize":536870912})" + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Json, E2eTest,
    testing::Values(
        e2e_case{"compact without mode registers", complete_node(), {"-j"}, COMPACT4 + "\n", "", 0},
        e2e_case{"compact with mode registers",
                 winbond(),
                 {"-j"},
                 COMPACT4.substr(0, COMPACT4.size() - 1) + MR_COMPACT + "\n",
                 "",
                 0},
        e2e_case{"indented without mode registers", complete_node(), {"-J"}, INDENTED4, "", 0},
        e2e_case{"indented with mode registers", winbond(), {"-J"}, INDENTED9, "", 0},
        e2e_case{"empty object for -j", std::nullopt, {"-j"}, "{}\n", "", 0},
        e2e_case{"empty object for -J is not indented", fw_node{}, {"-J"}, "{}\n", "", 0},
        e2e_case{"failure writes no JSON",
                 without_file(complete_node(), "dram-totalsize"),
                 {"-j"},
                 "",
                 FAILED,
                 1},
        e2e_case{"failure writes no indented JSON",
                 fw_node{{"dram-type", dt_string("LPDDR4")}},
                 {"-J"},
                 "",
                 FAILED,
                 1},
        e2e_case{"integers keep all 64 bits",
                 with_file(complete_node(), {"dram-totalsize", be64(uint64_t{1} << 40)}),
                 {"-j"},
                 R"({"type":"LPDDR4","buswidth":32,"datarate":800000000,"totalsize":1099511627776})"
                 "\n",
                 "",
                 0},
        e2e_case{"controls and quotes are escaped",
                 with_type(dt_string("a\"\\\n\x01")),
                 {"-j"},
                 compact_with_type(R"(a\"\\\n\u0001)"),
                 "",
                 0},
        e2e_case{"valid UTF-8 passes unchanged",
                 with_type(dt_string("\xE2\x82\xAC\xC3\xA9")),
                 {"-j"},
                 compact_with_type("\xE2\x82\xAC\xC3\xA9"),
                 "",
                 0},
        e2e_case{"valid 4-byte UTF-8 passes unchanged",
                 with_type(dt_string("\xF0\x9F\x98\x80")),
                 {"-j"},
                 compact_with_type("\xF0\x9F\x98\x80"),
                 "",
                 0}),
    case_name<e2e_case>);

struct utf8_case {
  std::string label;
  std::string type;  // bytes of dram-type, terminator excluded
  std::string repaired;
};
void PrintTo(const utf8_case &c, std::ostream *os) { *os << c.label; }

class InvalidUtf8 : public NodeTest, public testing::WithParamInterface<utf8_case> {};

// "type" is always present; each maximal ill-formed subpart is one U+FFFD.
TEST_P(InvalidUtf8, TypeIsRepairedNotDropped) {
  const utf8_case &c = GetParam();
  run_result r = run_memsense(with_type(dt_string(c.type)), {"-j"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, compact_with_type(c.repaired));
  EXPECT_EQ(r.err, "");

  char path[] = "/tmp/memsense-json.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << r.out;
  std::string cmd = std::string(
                        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], "
                        "encoding=\"utf-8\", errors=\"strict\")); "
                        "sys.stdout.buffer.write(d[\"type\"].encode() + b\"|\" + "
                        "\",\".join(d).encode())' ") +
                    path;
  int status;
  std::string parsed = command_output(cmd, &status);
  unlink(path);
  EXPECT_EQ(status, 0) << "python3 could not parse the output";
  EXPECT_EQ(parsed, c.repaired + "|type,buswidth,datarate,totalsize");
}

INSTANTIATE_TEST_SUITE_P(
    Types, InvalidUtf8,
    testing::Values(utf8_case{"truncated 3-byte sequence", "\xE2\x82", FFFD},
                    utf8_case{"overlong 4-byte lead", "\xF0\x80\x80", FFFD + FFFD + FFFD},
                    utf8_case{"overlong 2-byte", "\xC0\xAF", FFFD + FFFD},
                    utf8_case{"stray byte between ASCII",
                              "a\xFF"
                              "b",
                              "a" + FFFD + "b"},
                    utf8_case{"lone continuation bytes", "\x80\xBF", FFFD + FFFD},
                    utf8_case{"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
                    utf8_case{"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
                    utf8_case{"truncated 4-byte then ASCII", "\xF0\x9F\x98x", FFFD + "x"},
                    utf8_case{"valid then truncated", "\xC3\xA9\xE2\x82", "\xC3\xA9" + FFFD},
                    utf8_case{"seven bad bytes", "\xFF\xFE\xFD\xFC\xFB\xFA\xF9",
                              FFFD + FFFD + FFFD + FFFD + FFFD + FFFD + FFFD}),
    case_name<utf8_case>);

std::string hex(const std::string &bytes) {
  std::string h;
  char two[3];
  for (char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    h += two;
  }
  return h;
}

// Types (at most 7 bytes, the rest is cut) in every ill-formed form, and the
// well-formed ones at the edges of each form: the reference for all of them
// is Python's bytes.decode('utf-8', 'replace').
std::vector<std::string> utf8_classes() {
  std::vector<std::string> types = {
      // lone continuation bytes, alone, in a row, between ASCII
      "\x80", "\xBF", "\x80\xBF\x80", "q\x80z", "\xC3\xA9\x80",
      // overlong 2, 3 and 4-byte forms; C0 and C1 never start a sequence
      "\xC0\x80", "\xC0\xAF", "\xC1\xBF", "\xC0", "\xC1z", "\xE0\x80\xAF", "\xE0\x9F\xBF",
      "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF",
      // surrogates, alone and as a pair
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\x80\xED\xB0\x80", "\xED\xA0",
      // above U+10FFFF, and the bytes F5..FF that never start a sequence
      "\xF4\x90\x80\x80", "\xF4\xBF\xBF\xBF", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF", "\xFE\xFF",
      // sequences cut short at the end
      "\xC3", "\xE2", "\xE2\x82", "\xF0", "\xF0\x9F", "\xF0\x9F\x98", "abcdef\xE2\x82\xAC",
      "abcde\xF0\x9F\x98\x80",
      // cut short and followed by ASCII
      "\xC3z", "\xE2z", "\xE2\x82z", "\xF0z", "\xF0\x9Fz", "\xF0\x9F\x98z",
      // cut short and followed by another lead byte
      "\xC3\xC3\xA9", "\xE2\xC3\xA9", "\xE2\x82\xC3\xA9", "\xF0\x9F\xE2\x82\xAC",
      "\xF0\x9F\x98\xC3\xA9", "\xE2\x82\xE2\x82\xAC", "\xE2\x82\xF0\x9F\x98\x80", "\xE2\x82\xFF",
      "\xE2\x82\xC0\xAF",
      // a second byte outside the lead's own range
      "\xE0\x80", "\xE0\x9F", "\xED\xA0\x80z", "\xF0\x80", "\xF0\x8F", "\xF4\x90", "\xF4\x90z",
      // well-formed at the edges: U+0080, U+07FF, U+0800, U+D7FF, U+E000,
      // U+FFFF, U+10000, U+10FFFF
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF1\x80\x80\x80", "\xF3\xBF\xBF\xBF",
      // well-formed and ill-formed mixed
      "a\xC3\xA9\xFFz", "\xE2\x82\xAC\x80\xE2\x82"};
  // Every byte that is not ASCII as the first, followed by a second byte at
  // each edge of the ranges that leads admit, two continuation bytes and a
  // new sequence: every lead meets too few, enough and too many
  // continuations, and a lead where a continuation should be.
  for (int lead = 0x80; lead <= 0xFF; ++lead)
    for (int second : {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC3})
      types.push_back(std::string{static_cast<char>(lead), static_cast<char>(second)} +
                      "\x80\x80\xC3\xA9");
  return types;
}

// Each type through -j, then through Python: strict UTF-8 and JSON parse of
// the output, and the type set against the reference decoding. Python
// prints one line per type: the reference's bytes, what the document holds
// ("-" when "type" is missing, "!" when the output did not parse) and the
// members in order, all hex or comma-joined.
TEST_F(NodeTest, JsonTypeIsRepairedAsPythonDecodesIt) {
  REQUIRE_TOOL("python3");
  std::vector<std::string> types = utf8_classes();
  std::vector<run_result> results = run_memsense_all(runs_of_types(types, {"-j"}));

  char tmpl[] = "/tmp/memsense-utf8.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream list(dir + "/list");
  for (std::size_t i = 0; i < types.size(); ++i) {
    std::string out = dir + "/" + std::to_string(i);
    std::ofstream(out, std::ios::binary) << results[i].out;
    // The tool reads at most 7 bytes of the type.
    list << hex(types[i].substr(0, 7)) << " " << out << "\n";
  }
  list.close();
  const char *check = R"(import json, sys
for line in open(sys.argv[1]):
    raw, path = line.split()
    want = bytes.fromhex(raw).decode("utf-8", "replace").encode("utf-8").hex()
    try:
        doc = json.loads(open(path, "rb").read().decode("utf-8", "strict"))
        got = doc["type"].encode("utf-8").hex() if "type" in doc else "-"
        keys = ",".join(doc)
    except ValueError:
        got, keys = "!", "-"
    print(want, got or "''", keys)
)";
  int status;
  std::string verdicts = python_output(check, {dir + "/list"}, &status);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  ASSERT_EQ(status, 0) << verdicts;

  std::istringstream lines(verdicts);
  int failures = 0;
  for (std::size_t i = 0; i < types.size() && failures < 10; ++i) {
    std::string want, got, keys;
    lines >> want >> got >> keys;
    if (want == "''") want.clear();
    const run_result &r = results[i];
    bool ok = got == (want.empty() ? "''" : want) && keys == "type,buswidth,datarate,totalsize" &&
              r.status == 0 && r.err.empty();
    if (ok) continue;
    ++failures;
    ADD_FAILURE() << "type " << hex(types[i]) << ": Python decodes it as " << want
                  << ", the document holds " << got << " (members " << keys << "); "
                  << testing::PrintToString(r);
  }
}

}  // namespace
