// fuzz-deps: zuvo_protocol
// The strict JSON reader on arbitrary bytes. The first byte picks the
// nesting limit and the large-unsigned flag. An accepted value, written out
// again, must read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/canonical_json.h"

namespace {

using zuvo::StrictJsonValue;

// Recursion goes as deep as the value itself, which the reader has already bounded by max_depth.
// Whatever is none of the other kinds is written as null.
void write_value(std::string& out, const StrictJsonValue& v) {
  if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_number()) {
    if (v.as_number().negative) out.push_back('-');
    zuvo::write_json_u64(out, v.as_number().magnitude);
  } else if (v.is_text()) {
    zuvo::write_canonical_json_string(out, v.as_text());
  } else if (v.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < v.as_array().size(); ++i) {
      if (i) out.push_back(',');
      write_value(out, v.as_array()[i]);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    for (size_t i = 0; i < v.as_object().size(); ++i) {
      if (i) out.push_back(',');
      zuvo::write_canonical_json_string(out, v.as_object()[i].first);
      out.push_back(':');
      write_value(out, v.as_object()[i].second);
    }
    out.push_back('}');
  } else {
    out += "null";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The limit runs from 1 to 72 and the flag is the top bit of the same byte: 0x80 is 128, and 128
  // % 72 is 56, so it gives depth 57 with large values allowed.
  const uint32_t max_depth = 1 + data[0] % 72;
  const bool large = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  zuvo::StrictJsonReader reader{text};
  reader.max_depth = max_depth;
  reader.allow_large_unsigned = large;
  auto value = zuvo::parse_strict_json_value(reader);
  if (!value) return 0;
  // Bytes left after the value are accepted here, so pos may stop short of the end, but depth must
  // be back at zero.
  if (reader.pos > text.size() || reader.depth != 0) std::abort();

  std::string again;
  write_value(again, *value);
  zuvo::StrictJsonReader second{again};
  second.max_depth = max_depth;
  second.allow_large_unsigned = large;
  auto reread = zuvo::parse_strict_json_value(second);
  // The writer adds nothing after the value, so the second read has to consume all of it, under
  // the same limits as the first.
  if (!reread || !(*reread == *value) || second.pos != again.size()) std::abort();
  return 0;
}
