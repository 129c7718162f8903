// Readers of command arguments shared by every core command table.
#include "core/command_args.h"

namespace zuvo {

// Reads typed values out of a command's JSON arguments and builds the error records for those that
// do not fit. The readers for a single key go through find_arg, whose pointer leads into `args`
// and lasts no longer than that value; a JSON null is found like any other value, and each reader
// decides what it means. read_text_pair reports the reason for a failure, while the simpler
// readers only answer none. take_secret is the one reader that changes the arguments.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Nothing is converted: 1 and "true" both answer none.
std::optional<bool> bool_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::optional<std::string>> nullable_text_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = find_arg(args, key);
  // The inner type is spelled out because std::nullopt here would empty the outer optional, which
  // stands for a wrong type.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<std::vector<std::string>> text_list_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // One bad element discards the texts gathered so far, whereas an empty array succeeds with an
    // empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

RecordReadError read_failure(RecordFailure kind, std::string message) { return {kind, std::move(message)}; }

RecordReadError wrong_text(std::string_view key) {
  return read_failure(RecordFailure::WrongType, "invalid type for `" + std::string(key) + "`: expected a string");
}

}  // namespace

Result<std::pair<std::string, std::string>, RecordReadError> read_text_pair(const nlohmann::json& record,
                                                                          std::string_view first,
                                                                          std::string_view second) {
  const std::string_view keys[] = {first, second};
  std::optional<std::string> values[2];
  if (record.is_object()) {
    // Every member of the wrong type is found before a missing one.
    for (auto it = record.begin(); it != record.end(); ++it) {
      // Both keys are compared for each member, so if `first` and `second` are equal, one member
      // fills both values. Members come in sorted key order, so with two wrong types the error
      // names the key that sorts first, not necessarily `first`.
      for (std::size_t i = 0; i < 2; ++i) {
        if (it.key() != keys[i]) continue;
        if (!it->is_string()) return std::unexpected(wrong_text(keys[i]));
        values[i] = it->get<std::string>();
      }
    }
    for (std::size_t i = 0; i < 2; ++i)
      if (!values[i])
        return std::unexpected(
            read_failure(RecordFailure::MissingField, "missing field `" + std::string(keys[i]) + "`"));
  } else if (record.is_array()) {
    // Elements in order, so a wrong type among the first two comes before a wrong length.
    const auto short_or_long = [&] {
      return read_failure(RecordFailure::WrongLength,
                          "invalid length " + std::to_string(record.size()) + ", expected 2 elements");
    };
    for (std::size_t i = 0; i < 2; ++i) {
      // ["a"] fails here at index 1 with length 1, and [5] fails below as a wrong type.
      // ["a","b",5] passes the loop and is refused afterwards with length 3.
      if (record.size() <= i) return std::unexpected(short_or_long());
      if (!record[i].is_string()) return std::unexpected(wrong_text(keys[i]));
      values[i] = record[i].get<std::string>();
    }
    if (record.size() > 2) return std::unexpected(short_or_long());
  } else {
    return std::unexpected(read_failure(RecordFailure::WrongType, "invalid type: expected an object or an array"));
  }
  // Both values are set by now, since each path that leaves one empty has returned.
  return std::pair{std::move(*values[0]), std::move(*values[1])};
}

RecordReadError not_a_list() { return read_failure(RecordFailure::WrongType, invalid_type_reason(ArgType::Sequence)); }

std::string invalid_type_reason(ArgType expected) {
  // Stays in use if `expected` holds a value outside the enumerators.
  std::string_view name = "a value";
  switch (expected) {
    case ArgType::Boolean: name = "a boolean"; break;
    case ArgType::String: name = "a string"; break;
    case ArgType::Number: name = "a number"; break;
    case ArgType::Sequence: name = "a sequence"; break;
    case ArgType::Object: name = "an object"; break;
  }
  return "invalid type: expected " + std::string(name);
}

// ordered_json keeps insertion order, so "kind" is written ahead of "detail". The doubled braces
// make the detail an object rather than an array.
nlohmann::ordered_json invalid_arg(std::string_view key) {
  return nlohmann::ordered_json{{"kind", "InvalidArgs"}, {"detail", {{"key", key}}}};
}

nlohmann::ordered_json invalid_arg(std::string_view key, std::string_view message) {
  return nlohmann::ordered_json{{"kind", "InvalidArgs"}, {"detail", {{"key", key}, {"message", message}}}};
}

bool optional_text(const nlohmann::json& args, const char* key, std::optional<std::string>* out) {
  auto text = nullable_text_arg(args, key);
  if (!text) return false;
  // `out` is written only for a text. Absent or null leaves it untouched, so a value the caller
  // put there beforehand survives.
  if (*text) *out = std::move(**text);
  return true;
}

std::optional<SecretBytes> take_secret(nlohmann::json& args, const char* key) {
  // The order matters: operator[] on a mutable object would insert a null under a missing key, so
  // contains() is asked first.
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  // A reference, not a copy, so the wipe reaches the string inside `args`. The secret must be
  // built before that wipe. The key stays with an empty text, so taking it again yields an empty
  // secret rather than none.
  auto& text = args[key].get_ref<std::string&>();
  SecretBytes secret{std::string_view(text)};
  if (!text.empty()) secure_wipe(text.data(), text.size());
  text.clear();
  return secret;
}

}  // namespace zuvo
