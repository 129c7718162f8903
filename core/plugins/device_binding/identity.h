// Who a device is, for the interface: the proven name of the person a
// device is bound to (the identity resolver builds that table), else the
// device's own label and short code.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zuvo::device_binding {

// Device id (32 lowercase hex digits) to a display name.
using PersonNames = std::map<std::string, std::string>;

struct ResolvedIdentity {
  enum class Kind : uint8_t { Device, Person, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<std::string> name;  // Person: always; Device: the label, if any
  std::string code;                 // Device: the key's first 6 characters
  bool operator==(const ResolvedIdentity&) const = default;
};
// {"kind":"Device","name":..,"code":..}, {"kind":"Person","name":..} or {"kind":"Unknown"}.
nlohmann::ordered_json to_json(const ResolvedIdentity& identity);

// No id or 16 zero bytes: Unknown; a bound device: Person; else Device
// with its non-empty label from `device_names`.
ResolvedIdentity resolve_device_identity(const PersonNames& persons, const std::map<std::string, std::string>& device_names,
                                         const std::optional<std::array<uint8_t, 16>>& device_id);

}  // namespace zuvo::device_binding
