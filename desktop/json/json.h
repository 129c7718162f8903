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

}  // namespace zuvo::desktop
