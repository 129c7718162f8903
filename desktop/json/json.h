// JSON value type of the command boundary: members keep insertion order so
// records serialise with their keys in the order they were built.
#pragma once

#include <string.h>

#include <nlohmann/json.hpp>

namespace zuvo::desktop {

using Json = nlohmann::ordered_json;

// Compact text with lowercase \u00xx escapes and raw UTF-8 otherwise.
inline std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every text in the value overwritten with zeros: a command's arguments and
// answer may carry passwords, PINs or recovery words.
inline void wipe_json_texts(Json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    explicit_bzero(text.data(), text.capacity());
  } else if (value.is_structured()) {
    for (auto& member : value) wipe_json_texts(member);
  }
}

}  // namespace zuvo::desktop
