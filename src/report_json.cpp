#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "report.h"

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that may follow `lead` as the second of a well-formed sequence;
// later continuation bytes are always 80..BF.
struct utf8_lead {
  unsigned length;
  unsigned char second_min, second_max;
};

utf8_lead classify(unsigned char b) {
  if (b < 0x80) return {.length = 1, .second_min = 0, .second_max = 0};
  if (b >= 0xC2 && b <= 0xDF) return {.length = 2, .second_min = 0x80, .second_max = 0xBF};
  if (b == 0xE0) return {.length = 3, .second_min = 0xA0, .second_max = 0xBF};
  if (b == 0xED) return {.length = 3, .second_min = 0x80, .second_max = 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {.length = 3, .second_min = 0x80, .second_max = 0xBF};
  if (b == 0xF0) return {.length = 4, .second_min = 0x90, .second_max = 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {.length = 4, .second_min = 0x80, .second_max = 0xBF};
  if (b == 0xF4) return {.length = 4, .second_min = 0x80, .second_max = 0x8F};
  return {.length = 0, .second_min = 0, .second_max = 0};  // never starts a sequence
}

// `in` with every maximal ill-formed UTF-8 subpart replaced by U+FFFD, written
// into `out` (up to its size); returns the part of `out` used.
std::string_view repair_utf8(std::string_view in, std::span<char> out) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s)
      if (n < out.size()) out[n++] = c;
  };
  for (std::size_t i = 0; i < in.size();) {
    utf8_lead lead = classify(static_cast<unsigned char>(in[i]));
    // Take continuation bytes while they fit the sequence; whatever part
    // stops short is one maximal ill-formed subpart and one replacement.
    std::size_t len = 1;
    while (len < lead.length && i + len < in.size()) {
      auto b = static_cast<unsigned char>(in[i + len]);
      bool fits = len == 1 ? b >= lead.second_min && b <= lead.second_max : b >= 0x80 && b <= 0xBF;
      if (!fits) break;
      ++len;
    }
    // Not substr(): that one can throw, and the build would then need
    // libstdc++ at run time.
    put(len == lead.length ? std::string_view(in.data() + i, len) : REPLACEMENT);
    i += len;
  }
  return {out.data(), n};
}

void print_json(const dram_desc &desc, bool indented) {
  // Firmware text need not be UTF-8, and JSON strings must be: repairing it
  // keeps "type" in the document instead of losing the member.
  char type[sizeof desc.type * REPLACEMENT.size() + 1];
  std::string_view repaired = repair_utf8(desc.type, std::span(type, sizeof type - 1));
  type[repaired.size()] = '\0';

  json_t *doc = json_object();
  json_object_set_new(doc, "type", json_string(type));
  json_object_set_new(doc, "buswidth", json_integer(desc.buswidth));
  // The same 64 bits; values of 2^63 and more do not occur in real DRAM.
  json_object_set_new(doc, "datarate", json_integer(static_cast<json_int_t>(desc.datarate)));
  json_object_set_new(doc, "totalsize", json_integer(static_cast<json_int_t>(desc.totalsize)));
  mode_registers mr = decode_mode_registers(desc);
  if (mr.present) {
    json_object_set_new(doc, "vendor", json_string(mr.vendor));
    json_object_set_new(doc, "mr5", json_integer(mr.mr5));
    json_object_set_new(doc, "mr6", json_integer(mr.mr6));
    json_object_set_new(doc, "mr7", json_integer(mr.mr7));
    json_object_set_new(doc, "mr8", json_integer(mr.mr8));
  }
  json_dumpf(doc, stdout, indented ? JSON_INDENT(2) : JSON_COMPACT);
  std::putchar('\n');
  json_decref(doc);
}

}  // namespace

void print_json_no_data() { std::fputs("{}\n", stdout); }

void print_json_compact(const dram_desc &desc) { print_json(desc, false); }
void print_json_indented(const dram_desc &desc) { print_json(desc, true); }
