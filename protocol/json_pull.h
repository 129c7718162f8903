// A small pull reader over JSON text for records read member by member
// (unknown members skipped, a known member given twice refused). It checks
// the full JSON grammar of every value it reads or skips, and counts each
// object or array against a nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace zuvo {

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

class JsonPullReader {
 public:
  static constexpr size_t kDefaultDepthLimit = 128;
  explicit JsonPullReader(std::string_view text, size_t depth_limit = kDefaultDepthLimit)
      : text_(text), depth_limit_(depth_limit) {}

  // The next character after white space, or none at the end.
  std::optional<char> peek();
  size_t offset() const { return pos_; }
  bool at_end() { return !peek(); }

  Result<std::string, JsonReadError> read_string();
  Result<void, JsonReadError> read_null();
  // A whole number from 0 to 2^64 - 1 (a sign, fraction or exponent is a
  // type error, as is a larger number).
  Result<uint64_t, JsonReadError> read_u64();
  Result<bool, JsonReadError> read_bool();
  // True when the next value is the literal null (not consumed).
  bool next_is_null() { return peek() == 'n'; }
  Result<void, JsonReadError> skip_value();

  // Objects: begin_object, then next_member until it answers none.
  Result<void, JsonReadError> begin_object();
  Result<std::optional<std::string>, JsonReadError> next_member();
  // Arrays: begin_array, then has_next_element until false.
  Result<void, JsonReadError> begin_array();
  Result<bool, JsonReadError> has_next_element();

  JsonReadError error(JsonReadErrorKind kind, std::string message) const {
    return JsonReadError{kind, std::move(message), pos_};
  }
  // The type error for the value at the current position.
  JsonReadError invalid_type(std::string_view expected);

 private:
  Result<void, JsonReadError> enter();
  Result<void, JsonReadError> expect_literal(std::string_view word);
  Result<void, JsonReadError> skip_number();

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t depth_limit_;
  // Per open container: whether an element or member has been read.
  std::string first_flags_;
};

}  // namespace zuvo
