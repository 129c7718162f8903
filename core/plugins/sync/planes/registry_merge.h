// The merges of a shared vault's two signed registries (device bindings,
// member names) against its verified roster. A row that verifies for a
// roster member is trusted; one that does not (yet) verify is kept, so a
// device that cannot check it deletes it for nobody, but it never replaces
// a trusted row, whatever its version. Between rows of the same trust the
// plain unions decide.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/sync/planes/head_authority.h"
#include "protocol/device_binding_blob.h"
#include "protocol/member_names_blob.h"

namespace zuvo::sync {

// Rows of `map` that verify for a live member of the roster (tombstones
// also when the owner signed them).
DeviceBindingMap trusted_binding_rows(const DeviceBindingMap& map, const VerifiedRoster& roster);
// Rows whose key is the person id of a live roster member and whose
// signature verifies for that member.
MemberNameMap trusted_member_name_rows(const MemberNameMap& map, const VerifiedRoster& roster);

struct BindingMerge {
  DeviceBindingMap merged;
  // The remote rows that bind a device to another person at the same
  // version as a trusted local row (both trusted); the merge is void then.
  std::vector<std::string> conflicts;
};
BindingMerge merge_trusted_bindings(const DeviceBindingMap& local, const DeviceBindingMap& remote,
                                    const VerifiedRoster& roster);
MemberNameMap merge_trusted_member_names(const MemberNameMap& local, const MemberNameMap& remote,
                                         const VerifiedRoster& roster);

}  // namespace zuvo::sync
