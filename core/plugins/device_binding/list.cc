// The list of bound devices, proven against the roster.
#include "core/plugins/device_binding/list.h"

#include "core/plugins/device_binding/roster_names.h"
#include "protocol/ascii.h"
#include "protocol/hex.h"

namespace zuvo::device_binding {


nlohmann::ordered_json device_bindings_list_json(const DeviceBindingsList& list) {
  using Json = nlohmann::ordered_json;
  Json rows = Json::array();
  for (const auto& r : list.rows) {
    Json row = Json::object();
    row["device_id_hex"] = r.device_id_hex;
    row["person_fingerprint_hex"] = r.person_fingerprint_hex;
    // Missing optionals are written as null, so each row has the same five members.
    row["person_id_hex"] = r.person_id_hex ? Json(*r.person_id_hex) : Json(nullptr);
    row["member_name"] = r.member_name ? Json(*r.member_name) : Json(nullptr);
    row["is_this_device"] = r.is_this_device;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["unverified_device_ids"] = list.unverified_device_ids;
  return out;
}

std::optional<DeviceId> parse_device_id_hex(std::string_view text) {
  auto bytes = parse_lower_hex_16(text);
  if (!bytes) return std::nullopt;
  return DeviceId(*bytes);
}

// The result points into `members`, so it holds only while that vector lives unchanged; null means
// no match. Both sides are lowercased: "AB12" finds "ab12".
const GroupRosterMember* device_binding_row_index(const std::vector<GroupRosterMember>& members,
                                                  std::string_view fingerprint) {
  const std::string wanted = ascii_lower(fingerprint);
  for (const auto& m : members)
    if (m.fingerprint_hex.size() == wanted.size() && ascii_lower(m.fingerprint_hex) == wanted) return &m;
  return nullptr;
}

PersonKeysByFingerprint person_keys_by_fingerprint(const std::vector<GroupRosterMember>& members) {
  PersonKeysByFingerprint out;
  // A member whose keys do not parse gets no entry, so a binding row that names it can pass only
  // as a tombstone signed by the owner.
  for (const auto& m : members) {
    auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
    if (keys) out.insert_or_assign(ascii_lower(m.fingerprint_hex), std::move(*keys));
  }
  return out;
}

VerifiedBindings verify_device_bindings_for_list(const DeviceBindingMap& map, const PersonKeysByFingerprint& persons,
                                                 const std::optional<PersonPublicKeys>& owner) {
  VerifiedBindings out;
  for (const auto& [key, row] : map) {
    // Stays false when the key is no device id or no person has the fingerprint, so such a row
    // ends up in `rejected`.
    bool accepted = false;
    if (auto device_id = parse_hex_id16(key)) {
      if (auto it = persons.find(ascii_lower(row.person_fingerprint)); it != persons.end()) {
        PersonPublicKeys copy = it->second;  // wiped when it goes out of scope
        accepted = verify_device_binding_entry(copy, *device_id, row);
      }
      // The owner's signature counts for tombstones only: a live row must be signed by the person
      // it names, even when the owner signed it.
      if (!accepted && owner && row.tombstone) accepted = verify_owner_tombstone(*owner, *device_id, row);
    }
    if (accepted)
      out.accepted.emplace(key, row);
    else
      out.rejected.push_back(key);
  }
  return out;
}

VerifiedBindings device_bindings_verified_map(const DeviceBindingMap& map, const BindingTrust& trust) {
  VerifiedBindings verified =
      verify_device_bindings_for_list(map, person_keys_by_fingerprint(trust.roster.members), trust.owner);
  // Runs after the signature check, so only a tombstone that verified is dropped here without a
  // trace. One that failed is already in `rejected` and stays there.
  verified.accepted = collect_binding_rows(verified.accepted);
  return verified;
}

// Returns names, keyed by person id, not binding rows. Accepted tombstones are still among them,
// so a caller has to test `tombstone` before it shows a name.
MemberNameMap device_bindings_list_rows(const BindingTrust& trust) {
  return device_binding::verify_served_member_names(trust.names, device_binding::collect_roster_person_keys(trust.roster.members),
                                          trust.owner)
      .accepted;
}

DeviceBindingsList all_bindings_unverified(const DeviceBindingMap& map) {
  DeviceBindingsList out;
  // No signature is checked here, so tombstones are given out with the live rows.
  for (const auto& [key, row] : map) out.unverified_device_ids.push_back(key);
  return out;
}

DeviceBindingsList build_device_bindings_list(const DeviceBindingMap& map, const BindingTrust& trust,
                                              const std::optional<DeviceId>& this_device) {
  VerifiedBindings verified = device_bindings_verified_map(map, trust);
  const MemberNameMap names = device_bindings_list_rows(trust);
  // The map keys are hex text, so this device's id is converted once, before the loop. Without an
  // id no row is marked as this device.
  const std::optional<std::string> this_id =
      this_device ? std::optional<std::string>(hex_lower(ByteView(*this_device))) : std::nullopt;
  DeviceBindingsList out;
  for (const auto& [key, row] : verified.accepted) {
    DeviceBindingRow r;
    r.device_id_hex = key;
    r.person_fingerprint_hex = ascii_lower(row.person_fingerprint);
    const GroupRosterMember* member = device_binding_row_index(trust.roster.members, row.person_fingerprint);
    // Only lowercase person ids are accepted as keys of `names`, so the lookup below would miss an
    // id left in uppercase.
    if (member && member->person_id_hex) r.person_id_hex = ascii_lower(*member->person_id_hex);
    // A member who is not live, or whose name is withdrawn or empty, loses only the name; the
    // binding is still listed with its fingerprint and person id.
    if (member && member->state == RosterMemberState::Live && r.person_id_hex)
      if (auto it = names.find(*r.person_id_hex); it != names.end() && !it->second.tombstone && !it->second.name.empty())
        r.member_name = it->second.name;
    r.is_this_device = this_id && *this_id == key;
    out.rows.push_back(std::move(r));
  }
  out.unverified_device_ids = std::move(verified.rejected);
  return out;
}

}  // namespace zuvo::device_binding
