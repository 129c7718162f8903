// Merges of the signed registries against the verified roster.
#include "core/plugins/sync/planes/registry_merge.h"

#include <set>

#include "core/plugins/device_binding/store.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// One key's rows on each side, reduced to the row kept.
template <typename Map, typename Unite>
void merge_key(Map& out, const std::string& key, const Map& local, const Map& remote, const Map& local_trusted,
               const Map& remote_trusted, Unite unite) {
  // The key must be in at least one of the two maps: when the local side lacks it, the remote
  // iterator is dereferenced without a check.
  auto l = local.find(key);
  auto r = remote.find(key);
  if (l == local.end()) {
    out.emplace(key, r->second);
    return;
  }
  if (r == remote.end()) {
    out.emplace(key, l->second);
    return;
  }
  // Trust is compared before versions: a trusted local row at version 1 beats an untrusted remote
  // row at version 9. Only rows of equal trust reach unite.
  const bool lt = local_trusted.contains(key), rt = remote_trusted.contains(key);
  if (lt != rt) {
    out.emplace(key, lt ? l->second : r->second);
    return;
  }
  out.emplace(key, unite(l->second, r->second));
}

// A key held by both sides comes up once, so merge_key runs once for it.
template <typename Map>
std::set<std::string> union_keys(const Map& a, const Map& b) {
  std::set<std::string> keys;
  for (const auto& [k, v] : a) keys.insert(k);
  for (const auto& [k, v] : b) keys.insert(k);
  return keys;
}

}  // namespace

// Rows that fail verification are missing from this result only; the merge still reads them from
// the full maps.
DeviceBindingMap trusted_binding_rows(const DeviceBindingMap& map, const VerifiedRoster& roster) {
  return device_binding::verify_device_bindings(map, roster.member_keys, verified_roster_owner(roster)).accepted;
}

// Walks the roster rather than the map, so a row keyed by someone who is not a live member is
// never looked at. A member without a person id, with an id that does not parse or with unusable
// keys yields no trusted row.
MemberNameMap trusted_member_name_rows(const MemberNameMap& map, const VerifiedRoster& roster) {
  MemberNameMap out;
  for (const auto& m : roster.payload.members) {
    if (m.state != RosterMemberState::Live || !m.person_id_hex) continue;
    auto it = map.find(*m.person_id_hex);
    auto id = parse_hex_16(*m.person_id_hex);
    if (it == map.end() || !id) continue;
    auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
    if (keys && verify_member_name_entry(*keys, *id, it->second)) out.emplace(it->first, it->second);
  }
  return out;
}

BindingMerge merge_trusted_bindings(const DeviceBindingMap& local, const DeviceBindingMap& remote,
                                    const VerifiedRoster& roster) {
  const DeviceBindingMap lt = trusted_binding_rows(local, roster), rt = trusted_binding_rows(remote, roster);
  BindingMerge out;
  // Checked before any row is merged. On a conflict the merged map is returned empty, so a caller
  // must look at conflicts first, or it would take the registry for an empty one.
  out.conflicts = conflicting_binding_ids(rt, lt);
  if (!out.conflicts.empty()) return out;
  for (const auto& key : union_keys(local, remote))
    merge_key(out.merged, key, local, remote, lt, rt, [](const DeviceBindingEntry& a, const DeviceBindingEntry& b) {
      // Two untrusted rows that disagree on the person keep the local one.
      auto u = union_device_binding_maps({{"k", a}}, {{"k", b}});
      return u ? u->at("k") : a;
    });
  return out;
}

MemberNameMap merge_trusted_member_names(const MemberNameMap& local, const MemberNameMap& remote,
                                         const VerifiedRoster& roster) {
  const MemberNameMap lt = trusted_member_name_rows(local, roster), rt = trusted_member_name_rows(remote, roster);
  MemberNameMap out;
  for (const auto& key : union_keys(local, remote))
    merge_key(out, key, local, remote, lt, rt, [](const MemberNameEntry& a, const MemberNameEntry& b) {
      // The pair is wrapped in two one-row maps under the same throwaway key, so the map union
      // decides for just these two rows.
      return union_member_name_maps({{"k", a}}, {{"k", b}}).at("k");
    });
  return out;
}

}  // namespace zuvo::sync
