// The JSON report through the real binary: exact bytes of both forms, and
// types that are not valid UTF-8, checked by a real JSON parser too.
#include <unistd.h>

#include <fstream>
#include <string>

#include "harness.h"

namespace {

using namespace std::string_literals;

// Has no newline, unlike the indented forms, so that the closing brace can be cut off and
// MR_COMPACT put in its place. 536870912 is the fixture's 2^29.
const std::string COMPACT4 =
    R"({"type":"LPDDR4","buswidth":32,"datarate":800000000,"totalsize":536870912})";
// Starts with a comma and brings its own closing brace, to follow COMPACT4 without its last
// character. The numbers are winbond()'s four bytes in order: 08, ff, 00, 10.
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
// Expected on standard error, with nothing on standard output and status 1, when the node exists
// but lacks a property that the report needs.
const std::string FAILED = "Failed to get basic DRAM information.\n";
// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string FFFD = "\xEF\xBF\xBD";

// The s suffix is needed: the third byte is NUL, and a plain literal would end there, leaving two
// bytes of the four.
fw_node winbond() { return complete_node_with_mr("\x08\xff\x00\x10"s); }
// The type is pasted in as it stands, so the caller passes it already escaped. The final newline
// is included.
std::string compact_with_type(const std::string &json_type) {
  return R"({"type":")" + json_type +
         R"(","buswidth":32,"datarate":800000000,"totalsize":536870912})" + "\n";
}

// A missing node and an empty one both give "{}" and status 0, while a node with only some of its
// properties is a failure. The 64-bit case uses 2^40, which would be lost in 32 bits.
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

// The repaired text is compared both with the raw output and with what the parser reads back, so
// it must hold nothing that JSON escapes.
struct utf8_case {
  std::string label;
  std::string type;  // bytes of dram-type, terminator excluded
  std::string repaired;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// utf8_case.
void PrintTo(const utf8_case &c, std::ostream *os) { *os << c.label; }

class InvalidUtf8 : public NodeTest, public testing::WithParamInterface<utf8_case> {};

// "type" is always present; each maximal ill-formed subpart is one U+FFFD.
TEST_P(InvalidUtf8, TypeIsRepairedNotDropped) {
  const utf8_case &c = GetParam();
  run_result r = run_memsense(with_type(dt_string(c.type)), {"-j"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, compact_with_type(c.repaired));
  EXPECT_EQ(r.err, "");

  // mkstemp() is used for its unique name; the descriptor is closed because the stream opens the
  // file again by path.
  char path[] = "/tmp/memsense-json.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement, before python3 opens
  // the file.
  std::ofstream(path, std::ios::binary) << r.out;
  // Strict decoding makes python3 fail on any ill-formed byte left in the output. It prints the
  // type, a bar, then the keys in the order they were read, written as bytes so that the locale's
  // encoding plays no part.
  std::string cmd = std::string(
                        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], "
                        "encoding=\"utf-8\", errors=\"strict\")); "
                        "sys.stdout.buffer.write(d[\"type\"].encode() + b\"|\" + "
                        "\",\".join(d).encode())' ") +
                    path;
  int status;
  std::string parsed = command_output(cmd, &status);
  // Removed before the checks below, so a mismatch leaves no file behind.
  unlink(path);
  EXPECT_EQ(status, 0) << "python3 could not parse the output";
  // The part after the bar shows that repairing the type neither dropped nor reordered a key.
  EXPECT_EQ(parsed, c.repaired + "|type,buswidth,datarate,totalsize");
}

// A run of bytes that could still begin a valid character is replaced as one: E2 82 gives one
// U+FFFD, and so does F0 9F 98 before "x", which is kept. Where the second byte cannot follow the
// lead, each byte is replaced alone: after ED only 80 to 9F may come, so ED A0 80 gives three, and
// after F4 only 80 to 8F, so F4 90 80 80 gives four. The literal for the stray byte is split
// because "b" would otherwise be read as another hex digit of the escape.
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

}  // namespace
