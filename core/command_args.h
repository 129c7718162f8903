// Argument readers shared by the core's command tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/secure.h"

namespace zuvo {

// {"kind": "InvalidArgs", "detail": {"key": key}}
nlohmann::ordered_json invalid_arg(std::string_view key);
// Absent or null: none; true on success, false for a value that is not text.
bool optional_text(const nlohmann::json& args, const char* key, std::optional<std::string>* out);
// Takes a secret text out of the arguments and wipes it there.
std::optional<SecretBytes> take_secret(nlohmann::json& args, const char* key);

}  // namespace zuvo
