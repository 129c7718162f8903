// Readers of command arguments shared by every core command table.
#include "core/command_args.h"

namespace zuvo {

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

std::optional<bool> bool_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::optional<std::string>> nullable_text_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<std::vector<std::string>> text_list_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> text_pair_list_arg(const nlohmann::json& args,
                                                                                   std::string_view key,
                                                                                   std::string_view first,
                                                                                   std::string_view second) {
  const auto* v = find_arg(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : *v) {
    if (e.is_object()) {
      auto a = text_arg(e, first);
      auto b = text_arg(e, second);
      if (!a || !b) return std::nullopt;
      out.emplace_back(std::move(*a), std::move(*b));
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string invalid_type_reason(ArgType expected) {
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

nlohmann::ordered_json invalid_arg(std::string_view key) {
  return nlohmann::ordered_json{{"kind", "InvalidArgs"}, {"detail", {{"key", key}}}};
}

bool optional_text(const nlohmann::json& args, const char* key, std::optional<std::string>* out) {
  auto text = nullable_text_arg(args, key);
  if (!text) return false;
  if (*text) *out = std::move(**text);
  return true;
}

std::optional<SecretBytes> take_secret(nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  auto& text = args[key].get_ref<std::string&>();
  SecretBytes secret{std::string_view(text)};
  if (!text.empty()) secure_wipe(text.data(), text.size());
  text.clear();
  return secret;
}

}  // namespace zuvo
