// Canonical JSON: the one text form of every record that is sealed, compared
// across devices, hashed or signed, and the strict reader that reads such
// text back.
//
// Canonical form: members in ascending byte order of their keys, no
// whitespace, integers only as unsigned decimal, absent values left out,
// strings escaped by one fixed table (below), free texts, set elements and
// map keys in NFC where the record says so.
//
// String escapes: U+0008 \b, U+0009 \t, U+000A \n, U+000C \f, U+000D \r,
// quotation mark \", backslash \\, any other code below U+0020 as \u00xx
// (lowercase hex); everything else, U+007F, "/" and non-ASCII included, as
// its UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuvo {

// A value read from the start of a text and the number of bytes it took.
template <typename T>
struct Parsed {
  T value;
  size_t consumed = 0;
};

// Writers append to a caller-owned buffer and never fail.
using JsonBuffer = std::string;

// Appends the text as a quoted, escaped string. The text is not normalised.
// Ill-formed UTF-8 in the text is written as U+FFFD, so the output is always
// text the strict reader accepts.
void write_canonical_json_string(JsonBuffer& out, std::string_view text);

// Bytes write_canonical_json_string would append (quotes included).
size_t canonical_json_string_len(std::string_view text);

// Appends the value in decimal (no sign, no leading zeros, "0" for zero).
void write_json_u64(JsonBuffer& out, uint64_t value);

// Unicode Normalization Form C.
std::string normalize_nfc(std::string_view text);

// Each text in NFC, sorted ascending by bytes, duplicates removed.
std::vector<std::string> sorted_string_list(const std::vector<std::string>& texts);

// "[", each element in NFC written as a string, "," between, "]"; the order
// of the list is kept.
void write_string_list_canonical_json(JsonBuffer& out, const std::vector<std::string>& texts);

// sorted_string_list followed by the plain list form: the set form.
void write_string_set_canonical_json(JsonBuffer& out, const std::vector<std::string>& texts);

// Byte order of texts: unsigned bytes, position by position, a prefix first.
inline bool json_byte_less(std::string_view a, std::string_view b) { return a < b; }

// --- Strict reader ---------------------------------------------------------

struct StrictJsonValue;
struct StrictJsonMember;

struct StrictJsonNumber {
  uint64_t magnitude = 0;
  bool negative = false;  // minus zero: magnitude 0, negative set
  bool operator==(const StrictJsonNumber&) const = default;
};
struct StrictJsonNull {
  bool operator==(const StrictJsonNull&) const = default;
};

// The tree the strict reader produces. Objects keep their members in
// document order, repeated keys included; lookups take the first.
struct StrictJsonValue {
  using Array = std::vector<StrictJsonValue>;
  using Object = std::vector<StrictJsonMember>;
  std::variant<bool, StrictJsonNumber, std::string, Array, Object, StrictJsonNull> value;

  bool is_bool() const { return value.index() == 0; }
  bool is_number() const { return value.index() == 1; }
  bool is_text() const { return value.index() == 2; }
  bool is_array() const { return value.index() == 3; }
  bool is_object() const { return value.index() == 4; }
  bool is_null() const { return value.index() == 5; }
  bool as_bool() const { return std::get<0>(value); }
  const StrictJsonNumber& as_number() const { return std::get<1>(value); }
  const std::string& as_text() const { return std::get<2>(value); }
  const Array& as_array() const { return std::get<3>(value); }
  const Object& as_object() const { return std::get<4>(value); }

  bool operator==(const StrictJsonValue& o) const;
};

// One object member: the key text and its value.
struct StrictJsonMember {
  std::string first;
  StrictJsonValue second;
  bool operator==(const StrictJsonMember&) const = default;
};

inline bool StrictJsonValue::operator==(const StrictJsonValue& o) const { return value == o.value; }

// The value of the first member whose key equals `key` byte for byte.
const StrictJsonValue* find_member(const StrictJsonValue::Object& members, std::string_view key);

// The reading state over one borrowed text. `max_depth` is the deepest
// nesting of arrays and objects accepted (a top-level array is depth 1);
// `allow_large_unsigned` accepts magnitudes above the signed 64-bit range.
struct StrictJsonReader {
  std::string_view text;
  size_t pos = 0;
  uint32_t depth = 0;
  uint32_t max_depth = 64;
  bool allow_large_unsigned = false;
};

// The single failure of the strict reader: the text is not strict JSON.
enum class StrictJsonError : uint8_t { Invalid };

// Reads one value at the reader's position (leading whitespace skipped) and
// leaves the position just after it; what follows is the caller's concern.
// Refuses fractions, exponents, escaped surrogates, ill-formed UTF-8,
// numbers out of range and nesting deeper than max_depth. After a failure
// the reader is not used again.
std::expected<StrictJsonValue, StrictJsonError> parse_strict_json_value(StrictJsonReader& reader);

// With the position on an opening quote: reads the string through its
// closing quote.
std::expected<std::string, StrictJsonError> scan_strict_json_string(StrictJsonReader& reader);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

}  // namespace zuvo
