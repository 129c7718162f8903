// Readers of command arguments shared by every core command table.
#include "core/command_args.h"

namespace zuvo {

nlohmann::ordered_json invalid_arg(std::string_view key) {
  return nlohmann::ordered_json{{"kind", "InvalidArgs"}, {"detail", {{"key", key}}}};
}

bool optional_text(const nlohmann::json& args, const char* key, std::optional<std::string>* out) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return true;
  if (!args[key].is_string()) return false;
  *out = args[key].get<std::string>();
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
