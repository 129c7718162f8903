// The bound devices of a shared vault as the interface lists them: only rows
// whose signatures are proven against the vault's verified roster, each
// with its person and that person's proven member name; the keys of the
// rows that cannot be proven are given apart. Also the trust steps the
// identity resolver uses for single devices.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/device_binding/store.h"
#include "protocol/group_records.h"
#include "protocol/member_names_blob.h"
#include "protocol/person_key.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::device_binding {

// What a verified roster lets a reader trust: its members, the owner keys it
// verified under, and the vault's member names as stored (unchecked).
struct BindingTrust {
  GroupRosterPayload roster;
  PersonPublicKeys owner;
  MemberNameMap names;
};

// Where a command gets the trust of the active shared vault: the roster this
// device can verify and the vault's member names, or none when no roster
// verifies. The sync plug-in's resolver fills it (`sync::resolve_binding_trust`,
// handed in by the shell), since only the sync state knows whose roster to
// trust.
using BindingTrustSource = std::function<asio::awaitable<std::optional<BindingTrust>>(
    VaultIo& io, Path root, std::optional<PersonPublicKeys> held, const Key32& group_key, const VaultMetaExt& meta)>;

struct DeviceBindingRow {
  std::string device_id_hex;
  std::string person_fingerprint_hex;
  std::optional<std::string> person_id_hex;
  std::optional<std::string> member_name;
  bool is_this_device = false;
  bool operator==(const DeviceBindingRow&) const = default;
};

struct DeviceBindingsList {
  std::vector<DeviceBindingRow> rows;               // ascending key order
  std::vector<std::string> unverified_device_ids;  // as stored, ascending
};

nlohmann::ordered_json device_bindings_list_json(const DeviceBindingsList& list);

// Exactly 32 characters, each 0-9 or a-f.
std::optional<DeviceId> parse_device_id_hex(std::string_view text);

// The first member whose fingerprint equals `fingerprint` in ASCII lowercase.
const GroupRosterMember* device_binding_row_index(const std::vector<GroupRosterMember>& members,
                                                  std::string_view fingerprint);

// Person keys by lowercase fingerprint; the later of two equal ones wins.
using PersonKeysByFingerprint = std::map<std::string, PersonPublicKeys>;
PersonKeysByFingerprint person_keys_by_fingerprint(const std::vector<GroupRosterMember>& members);

// Each row against the person its fingerprint names (looked up lowercased),
// then as an owner-signed tombstone.
VerifiedBindings verify_device_bindings_for_list(const DeviceBindingMap& map, const PersonKeysByFingerprint& persons,
                                                 const std::optional<PersonPublicKeys>& owner);

// The live rows that verify (verified tombstones are neither listed nor
// rejected) and the rejected keys.
VerifiedBindings device_bindings_verified_map(const DeviceBindingMap& map, const BindingTrust& trust);

// The member-name rows that verify for the roster member they name (or are
// tombstones the owner signed), keyed as stored.
MemberNameMap device_bindings_list_rows(const BindingTrust& trust);

DeviceBindingsList all_bindings_unverified(const DeviceBindingMap& map);

// The list of a loaded map under a trust, with this device's id when known.
DeviceBindingsList build_device_bindings_list(const DeviceBindingMap& map, const BindingTrust& trust,
                                              const std::optional<DeviceId>& this_device);

}  // namespace zuvo::device_binding
