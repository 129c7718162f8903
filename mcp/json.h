// zuvo_mcp's JSON: a strict reader and a compact writer of its own (the
// program links nothing of the vault).
//
// Reader: exactly one value with JSON white space around it; objects and
// arrays nest at most 127 levels (the outermost is the first); strings are
// well-formed UTF-8 with no raw control characters and no lone surrogate
// escapes; a name twice in one object is refused. A number keeps the text it
// was written with, so 1.0 and integers of any size travel unchanged.
//
// Writer: no spaces or line breaks, object members in ascending byte order
// of their names (the order a std::map of std::string keeps), arrays in
// order, strings with the standard escapes and every other character as
// UTF-8.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuvo::mcp {

inline constexpr int kMaxJsonDepth = 127;

class Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json, std::less<>>;

// A number as written: the lexeme is checked against the JSON grammar by the
// reader and written back byte for byte.
struct JsonNumber {
  std::string text;
  bool operator==(const JsonNumber&) const = default;
};

class Json {
 public:
  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(JsonNumber n) : v_(std::move(n)) {}
  Json(JsonArray a) : v_(std::move(a)) {}
  Json(JsonObject o) : v_(std::move(o)) {}
  static Json integer(long long n) { return JsonNumber{std::to_string(n)}; }
  static Json object(std::initializer_list<std::pair<const std::string, Json>> members) {
    return JsonObject(members);
  }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&v_); }

  // The member `name` of an object; none for a missing member or a non-object.
  const Json* find(std::string_view name) const;

  bool operator==(const Json&) const = default;

 private:
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

std::optional<Json> parse_json(std::string_view text);

// Compact, sorted text; none when a string in the value is not well-formed
// UTF-8 (or a number's text is not a JSON number), so it cannot be written.
std::optional<std::string> write_json(const Json& value);

// The text without Unicode White_Space at either end. Well-formed UTF-8 in.
std::string_view trim_white_space(std::string_view text);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t cp);

}  // namespace zuvo::mcp
