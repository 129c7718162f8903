// Which member names of a shared vault are proven: the public keys of the
// roster's members by person id, and the split of a member-name map into
// the rows whose signatures verify and the keys of those that do not.
// Pure functions: no file, no lock, no state.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/group_records.h"
#include "protocol/member_names_blob.h"
#include "protocol/person_key.h"

namespace zuvo::device_binding {

// Person id (the member's `person_id_hex` in lowercase ASCII) to its keys.
using RosterPersonKeys = std::unordered_map<std::string, PersonPublicKeys>;

// Members without a person id, or whose keys do not parse, are left out;
// of two members with one id the later one's keys are kept.
RosterPersonKeys collect_roster_person_keys(const std::vector<GroupRosterMember>& members);

struct VerifiedMemberNames {
  MemberNameMap accepted;
  std::vector<std::string> rejected;  // in key order
};

// A row is accepted when its key is a lowercase 32-digit person id whose
// keys sign it, or when it is a tombstone signed with `tombstone_keys`
// (the keys that may withdraw anyone's name).
VerifiedMemberNames verify_served_member_names(const MemberNameMap& names, const RosterPersonKeys& keys,
                                               const std::optional<PersonPublicKeys>& tombstone_keys);

}  // namespace zuvo::device_binding
