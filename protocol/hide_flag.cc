// The names-hidden flag file.
#include "protocol/hide_flag.h"

#include <nlohmann/json.hpp>

namespace zuvo {

// Decodes a small JSON flag and writes it back as an object. The parse callback counts top-level
// "hidden" keys, because the parsed object keeps one value per name and would not show a repeat
// afterwards.
std::optional<bool> decode_hide_flag(std::string_view text) {
  int hidden_keys = 0;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "hidden") ++hidden_keys;
    return true;
  };
  // The final false turns exceptions off, so malformed text yields a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || hidden_keys > 1) return std::nullopt;
  if (j.is_object()) {
    if (!j.contains("hidden")) return false;
    if (!j["hidden"].is_boolean()) return std::nullopt;
    return j["hidden"].get<bool>();
  }
  if (j.is_array()) {
    if (j.empty()) return false;
    if (j.size() == 1 && j[0].is_boolean()) return j[0].get<bool>();
  }
  return std::nullopt;
}

std::string hide_flag_to_json(bool hidden) { return std::string("{\n  \"hidden\": ") + (hidden ? "true" : "false") + "\n}"; }

}  // namespace zuvo
