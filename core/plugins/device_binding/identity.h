// Who a device is, for the interface: the person a device is bound to (from
// the vault's device-binding records and the member names), else the
// device's own label and short code.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/vault_io.h"
#include "protocol/device_binding_blob.h"
#include "protocol/secure.h"

namespace zuvo::device_binding {

// Device id (32 lowercase hex digits) to a display name.
using PersonNames = std::map<std::string, std::string>;
// Person fingerprint (64 lowercase hex digits) to the member's display name.
using MemberNames = std::map<std::string, std::string>;

// The live (not tombstoned) rows whose person has a member name.
PersonNames person_names_from(const DeviceBindingMap& bindings, const MemberNames& members);

// The table of a vault root; never fails: what cannot be read (no group
// key, no bindings file, no member names) contributes nothing.
asio::awaitable<PersonNames> load_person_names(VaultIo& io, Path root, std::optional<Key32> group_key,
                                               MemberNames members = {});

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
