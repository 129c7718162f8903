// Argument readers shared by the core's command tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

// The value under `key`; none when absent or when `args` is not an object.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);
// A text or a boolean under `key`; none when absent or of another type.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
std::optional<bool> bool_arg(const nlohmann::json& args, std::string_view key);
// Absent or null: an empty optional; a text: the text; another type: none.
std::optional<std::optional<std::string>> nullable_text_arg(const nlohmann::json& args, std::string_view key);
// A list of texts; none when absent, not a list, or holding another type.
std::optional<std::vector<std::string>> text_list_arg(const nlohmann::json& args, std::string_view key);
// A record of two required texts (`first`, `second`), given as an object with
// those keys (others skipped) or as an array of exactly the two texts.
// Reading stops at the first failure, which names its kind: a missing field
// (the key), a wrong type (what was expected) or a wrong length (the count).
enum class RecordFailure : uint8_t { MissingField, WrongType, WrongLength };
struct RecordReadError {
  RecordFailure kind = RecordFailure::WrongType;
  std::string message;  // "missing field `plaintext`", "invalid length 3, expected 2 elements", ...
  bool operator==(const RecordReadError&) const = default;
};
Result<std::pair<std::string, std::string>, RecordReadError> read_text_pair(const nlohmann::json& record,
                                                                          std::string_view first,
                                                                          std::string_view second);
// The failure of a list argument that is not a JSON array.
RecordReadError not_a_list();
// A list of records, each element read with `read` in order; the first
// element that cannot be read ends the reading.
template <typename Read>
auto read_record_list(const nlohmann::json& list, Read read)
    -> Result<std::vector<typename decltype(read(list))::value_type>, RecordReadError> {
  if (!list.is_array()) return std::unexpected(not_a_list());
  std::vector<typename decltype(read(list))::value_type> out;
  out.reserve(list.size());
  for (const auto& element : list) {
    auto record = read(element);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// The JSON types an argument's decoding names for a value of another type.
enum class ArgType : uint8_t { Boolean, String, Number, Sequence, Object };
// The reason every command's argument decoding gives for a value of another
// type than `expected`: "invalid type: expected a boolean".
std::string invalid_type_reason(ArgType expected);
// Its reason for a number outside the range the argument takes.
inline constexpr std::string_view kOutOfRangeReason = "invalid value: out of range";

// {"kind": "InvalidArgs", "detail": {"key": key}}
nlohmann::ordered_json invalid_arg(std::string_view key);
// The same record with the reader's message beside the key:
// {"kind": "InvalidArgs", "detail": {"key": key, "message": message}}.
nlohmann::ordered_json invalid_arg(std::string_view key, std::string_view message);
// The list of records under `key`, read with `read`: an absent key is the
// plain InvalidArgs record, an unreadable list or element the record with
// the reader's message.
template <typename Read>
auto record_list_argument(const nlohmann::json& args, std::string_view key, Read read)
    -> Result<std::vector<typename decltype(read(args))::value_type>, nlohmann::ordered_json> {
  const auto* v = find_arg(args, key);
  if (!v) return std::unexpected(invalid_arg(key));
  auto list = read_record_list(*v, read);
  if (!list) return std::unexpected(invalid_arg(key, list.error().message));
  return std::move(*list);
}
// Absent or null: none; true on success, false for a value that is not text.
bool optional_text(const nlohmann::json& args, const char* key, std::optional<std::string>* out);
// The argument `read` finds under `key` (text_arg, bool_arg, ...), or the
// record `invalid(key)` when it is missing or of another type.
template <typename Read, typename Invalid = nlohmann::ordered_json (*)(std::string_view)>
auto required_arg(Read read, const nlohmann::json& args, std::string_view key, Invalid invalid = &invalid_arg)
    -> Result<typename decltype(read(args, key))::value_type, decltype(invalid(key))> {
  auto value = read(args, key);
  if (!value) return std::unexpected(invalid(key));
  return std::move(*value);
}

// Takes a secret text out of the arguments and wipes it there.
std::optional<SecretBytes> take_secret(nlohmann::json& args, const char* key);

}  // namespace zuvo
