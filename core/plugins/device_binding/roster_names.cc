// Member names proven against the roster.
#include "core/plugins/device_binding/roster_names.h"

#include "protocol/ascii.h"
#include "protocol/hex.h"

namespace zuvo::device_binding {

RosterPersonKeys collect_roster_person_keys(const std::vector<GroupRosterMember>& members) {
  RosterPersonKeys out;
  for (const auto& m : members) {
    // Name rows are found by person id, so a member without one could not be matched to any of
    // them.
    if (!m.person_id_hex) continue;
    auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
    if (!keys) continue;
    out.insert_or_assign(ascii_lower(*m.person_id_hex), std::move(*keys));  // the replaced keys wipe themselves
  }
  return out;
}

VerifiedMemberNames verify_served_member_names(const MemberNameMap& names, const RosterPersonKeys& keys,
                                               const std::optional<PersonPublicKeys>& tombstone_keys) {
  VerifiedMemberNames out;
  for (const auto& [key, row] : names) {
    bool accepted = false;
    // An uppercase key does not parse and is rejected, so one person cannot have two accepted rows
    // that differ only in letter case.
    if (auto person = parse_lower_hex_16(key)) {
      if (auto it = keys.find(ascii_lower(key)); it != keys.end()) {
        PersonPublicKeys copy = it->second;  // wiped when it goes out of scope
        accepted = verify_member_name_entry(copy, *person, row);
      }
      // Stands outside the key lookup on purpose of reach: it also accepts the withdrawal of a
      // name whose person has no usable keys in the roster.
      if (!accepted && tombstone_keys && row.tombstone)
        accepted = verify_member_name_tombstone(*tombstone_keys, *person, row);
    }
    if (accepted)
      out.accepted.emplace(key, row);
    else
      out.rejected.push_back(key);
  }
  return out;
}

}  // namespace zuvo::device_binding
