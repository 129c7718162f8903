/*
 * Turns an optional device id into a person, a device or an unknown, and writes that result as
 * JSON. One hex text of the id is the key for both tables.
 */
#include "core/plugins/device_binding/identity.h"

#include <algorithm>

#include "protocol/hex.h"

namespace zuvo::device_binding {

nlohmann::ordered_json to_json(const ResolvedIdentity& identity) {
  nlohmann::ordered_json j;
  switch (identity.kind) {
    case ResolvedIdentity::Kind::Device:
      j["kind"] = "Device";
      // A device without a label gives null, while a person without a name gives an empty string.
      j["name"] = identity.name ? nlohmann::ordered_json(*identity.name) : nlohmann::ordered_json(nullptr);
      j["code"] = identity.code;
      break;
    case ResolvedIdentity::Kind::Person:
      j["kind"] = "Person";
      j["name"] = identity.name.value_or("");
      break;
    case ResolvedIdentity::Kind::Unknown:
      j["kind"] = "Unknown";
      break;
  }
  return j;
}

ResolvedIdentity resolve_device_identity(const PersonNames& persons, const std::map<std::string, std::string>& device_names,
                                         const std::optional<std::array<uint8_t, 16>>& device_id) {
  if (!device_id || std::all_of(device_id->begin(), device_id->end(), [](uint8_t b) { return b == 0; }))
    return ResolvedIdentity{};
  const std::string key = id_to_hex(*device_id);
  // The person table goes first: a bound device that also has a label shows the person's name and
  // carries no code.
  if (auto it = persons.find(key); it != persons.end())
    return ResolvedIdentity{ResolvedIdentity::Kind::Person, it->second, {}};
  std::optional<std::string> label;
  if (auto it = device_names.find(key); it != device_names.end() && !it->second.empty()) label = it->second;
  // Six hex digits are the first 3 bytes: an id that starts 0a 1b 2c gives "0a1b2c".
  return ResolvedIdentity{ResolvedIdentity::Kind::Device, std::move(label), key.substr(0, 6)};
}

}  // namespace zuvo::device_binding
