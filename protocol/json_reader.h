// The one JSON reader of stored and received records. `JsonReader` pulls a
// text token by token (records read member by member, unknown members
// skipped); the strict tree reader below is built on it. How strict a
// record's text must be is the caller's choice of JsonReadOptions:
//
//   option               member-by-member   strict tree       attachment   setting
//                        records (default)  (canonical JSON)  catalog      files
//   max_depth            128                per record        66           none
//   whitespace           between tokens     between tokens    none at all  between tokens
//   signed_real_numbers  yes (when skipped) -                 no           yes
//   leading_zeros        no                 yes               no           no
//   raw_control_chars    refused            kept              kept         refused
//   surrogate_pairs      joined             refused           refused      joined
//   finite_numbers       no                 -                 -            no
//   nul_ends_text        no                 no                no           no
//
// Every string must be well-formed UTF-8 after escapes. What follows the
// value (trailing bytes) and repeated members are the caller's to refuse:
// `at_end` tells whether anything but allowed white space is left. The
// setting files are "tor-routing.json" and "sync-config.json".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/result.h"

namespace zuvo {

struct JsonReadOptions {
  // Deepest nesting of arrays and objects (a top-level array is level 1).
  size_t max_depth = 128;
  // Space, tab, line feed and carriage return between tokens.
  bool whitespace = true;
  // Skipped numbers may carry a sign, a fraction and an exponent; otherwise
  // a number is unsigned decimal digits only.
  bool signed_real_numbers = true;
  // read_integer accepts "007" as 7.
  bool leading_zeros = false;
  // Bytes below U+0020 inside strings are kept as they are.
  bool raw_control_chars = false;
  // A \uD800-\uDBFF escape followed by a \uDC00-\uDFFF escape is one code
  // point; otherwise every escaped surrogate is refused.
  bool surrogate_pairs = true;
  // A skipped number must stay finite as a double: 1e999 is refused.
  bool finite_numbers = false;
  // at_end() also answers true at a NUL byte; what follows it is never read.
  bool nul_ends_text = false;
};

// The compact attachment catalog: no white space anywhere, unsigned numbers
// only, and skipped values nested at most 64 levels below an entry.
inline constexpr JsonReadOptions kCompactCatalogJson{.max_depth = 66,
                                                     .whitespace = false,
                                                     .signed_real_numbers = false,
                                                     .leading_zeros = false,
                                                     .raw_control_chars = true,
                                                     .surrogate_pairs = false};

// The small setting files of the configuration folder ("tor-routing.json",
// "sync-config.json"): RFC 8259 text at any depth, over the whole file (a
// NUL after the object is a trailing byte like any other), and any number
// in a member the reader ignores.
inline constexpr JsonReadOptions kSettingFileJson{.max_depth = SIZE_MAX,
                                                  .whitespace = true,
                                                  .signed_real_numbers = true,
                                                  .leading_zeros = false,
                                                  .raw_control_chars = false,
                                                  .surrogate_pairs = true,
                                                  .finite_numbers = false,
                                                  .nul_ends_text = false};

enum class JsonReadErrorKind : uint8_t {
  EofWhileParsingValue,
  Syntax,
  InvalidType,
  DuplicateField,
  InvalidLength,
  RecursionLimitExceeded,
};

struct JsonReadError {
  JsonReadErrorKind kind;
  std::string message;
  size_t offset = 0;
};

// An integer as written: its magnitude and sign (minus zero: magnitude 0,
// negative set).
struct StrictJsonNumber {
  uint64_t magnitude = 0;
  bool negative = false;
  bool operator==(const StrictJsonNumber&) const = default;
};

class JsonReader {
 public:
  static constexpr size_t kDefaultDepthLimit = 128;
  explicit JsonReader(std::string_view text, size_t depth_limit = kDefaultDepthLimit)
      : JsonReader(text, JsonReadOptions{.max_depth = depth_limit}) {}
  JsonReader(std::string_view text, const JsonReadOptions& options, size_t start = 0)
      : text_(text), pos_(start), options_(options) {}

  // The next character (after white space where allowed), or none at the end.
  std::optional<char> peek();
  size_t offset() const { return pos_; }
  bool at_end() {
    auto c = peek();
    return !c || (options_.nul_ends_text && *c == '\0');
  }

  Result<std::string, JsonReadError> read_string();
  Result<void, JsonReadError> read_null();
  // A whole number from 0 to 2^64 - 1 (a sign, fraction or exponent is a
  // type error, as is a larger number).
  Result<uint64_t, JsonReadError> read_u64();
  // An integer with an optional minus sign, up to 2^64 - 1 in magnitude; a
  // fraction or exponent is a syntax error.
  Result<StrictJsonNumber, JsonReadError> read_integer();
  Result<bool, JsonReadError> read_bool();
  // True when the next value is the literal null (not consumed).
  bool next_is_null() { return peek() == 'n'; }
  // Skips one value whole, however deeply nested, without recursing.
  Result<void, JsonReadError> skip_value();

  // Objects: begin_object, then next_member until it answers none.
  Result<void, JsonReadError> begin_object();
  Result<std::optional<std::string>, JsonReadError> next_member();
  // next_member in two steps, for a reader that judges a member's name
  // before the text goes on: the name (or none at the closing brace), then
  // the ':' after it.
  Result<std::optional<std::string>, JsonReadError> next_key();
  Result<void, JsonReadError> read_colon();
  // Arrays: begin_array, then has_next_element until false.
  Result<void, JsonReadError> begin_array();
  Result<bool, JsonReadError> has_next_element();
  // A positional record's next field: InvalidLength "missing element `<field>`"
  // when the array ends first.
  Result<void, JsonReadError> next_element(std::string_view field);

  JsonReadError error(JsonReadErrorKind kind, std::string message) const {
    return JsonReadError{kind, std::move(message), pos_};
  }
  // The type error for the value at the current position.
  JsonReadError invalid_type(std::string_view expected);

 private:
  Result<void, JsonReadError> enter();
  Result<void, JsonReadError> expect_literal(std::string_view word);
  Result<void, JsonReadError> skip_number();
  Result<uint32_t, JsonReadError> read_escape_code();

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  JsonReadOptions options_;
  // Per open container: whether an element or member has been read.
  std::string first_flags_;
};

// --- Strict tree reader -------------------------------------------------------

struct StrictJsonValue;
struct StrictJsonMember;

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

}  // namespace zuvo
