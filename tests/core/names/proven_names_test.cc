// Names in a shared vault are shown only once proven: a member-name row
// must be signed by the person it names (or be a tombstone the owner
// signed), a binding row by the person it binds, and the roster itself must
// verify under the owner's keys. The member-name commands, the list of
// bound devices, the roster listing and the identity resolver all hold to
// it, and a forged row never shows, never hides the true one and never
// drives the next version to its ceiling.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "core/plugins/device_binding/commands.h"
#include "core/plugins/device_binding/roster_names.h"
#include "core/plugins/member_names/commands.h"
#include "core/plugins/sync/person/identity_resolver.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/person/roster_listing.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/rosters/roster_fixture.h"

namespace zuvo::roster_test {
namespace {

using Json = nlohmann::ordered_json;
using member_names::MemberNamesError;
using test_support::run;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

PersonId16 pid(uint8_t b) {
  PersonId16 id{};
  id.fill(b);
  return id;
}
std::string pid_hex(uint8_t b) { return hex_lower(ByteView(pid(b))); }
std::string dev_hex(uint8_t b) { return hex_lower(ByteView(binding_test::device_id_of(b))); }

GroupRosterMember named(uint8_t seed, GroupRosterRole role, bool live = true) {
  auto m = roster_member(person(seed), role);
  m.person_id_hex = pid_hex(seed);
  if (!live) m.state = RosterMemberState::Tombstone;
  if (role == GroupRosterRole::Member && live) m.wrapped_group_key_hex = std::string(kGroupWrapHexDigits, 'a');
  return m;
}

// A row for person `id`, signed by `signer`.
MemberNameEntry name_row(uint8_t signer, uint8_t id, uint64_t version, std::string name, bool tombstone = false) {
  auto row = sign_member_name_entry(person(signer), pid(id), version, tombstone, std::move(name));
  EXPECT_TRUE(row);
  return row ? *row : MemberNameEntry{};
}

TEST(ProvenMemberNames, ARowVerifiesOnlyUnderTheKeysOfThePersonItNames) {
  // Two roster members share person id 5: the later one's keys count.
  std::vector<GroupRosterMember> members = {named(1, GroupRosterRole::Owner), named(2, GroupRosterRole::Member)};
  auto first5 = roster_member(person(6), GroupRosterRole::Member), later5 = roster_member(person(7), GroupRosterRole::Member);
  first5.person_id_hex = later5.person_id_hex = pid_hex(5);
  members.push_back(first5);
  members.push_back(later5);
  const device_binding::RosterPersonKeys keys = device_binding::collect_roster_person_keys(members);
  const PersonPublicKeys owner = person(1).public_keys();

  std::string upper = pid_hex(0xab);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string what, key;
    MemberNameEntry row;
    bool accepted;
  } cases[] = {
      {"its own person's row", pid_hex(1), name_row(1, 1, 1, "Ada"), true},
      {"another member's row signed by a member", pid_hex(2), name_row(1, 2, kMax, "Mallory"), false},
      {"a live row the owner signed for someone", pid_hex(2), name_row(1, 2, 3, "Bo"), false},
      {"a person who is no member", pid_hex(9), name_row(9, 9, 1, "Zed"), false},
      {"a stranger's tombstone the owner signed", pid_hex(9), name_row(1, 9, 2, "", true), true},
      {"the later of two members with one id", pid_hex(5), name_row(7, 5, 1, "Eve"), true},
      {"the earlier of two members with one id", pid_hex(5), name_row(6, 5, 1, "Eve"), false},
      {"a key in upper case", upper, name_row(0xab, 0xab, 1, "Up"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto verified = device_binding::verify_served_member_names({{c.key, c.row}}, keys, owner);
    EXPECT_EQ(verified.accepted.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(verified.rejected, c.accepted ? std::vector<std::string>{} : std::vector<std::string>{c.key});
  }
  auto none = device_binding::verify_served_member_names({}, keys, owner);
  EXPECT_TRUE(none.accepted.empty() && none.rejected.empty());
}

// A shared vault whose roster, signed by owner 1, names member 2 and the
// removed member 3, opened on member 2's device (owner code kept at install).
struct SharedNames : RosterVault {
  SharedNames(bool roster_by_owner = true) {
    GroupRosterPayload payload = owner_roster(person(1));
    payload.members = {named(1, GroupRosterRole::Owner), named(2, GroupRosterRole::Member),
                       named(3, GroupRosterRole::Member, false)};
    auto record = sign_group_roster_v1(person(roster_by_owner ? 1 : 9), payload);
    EXPECT_TRUE(record);
    if (record) put_roster(seal(*record));
    sync::SyncState s;
    s.owner_identity_code = format_person_code(pid(1), person(1).public_keys());
    s.device_id_hex = dev_hex(2);
    binding_test::write_file(root / "sync-state.json", sync::encode_sync_state(s));
    hold_person(2);
  }
  MemberNamesContext names_context() const { return member_names_context(group_key.span(), meta_id, epoch); }
  void store_names(const MemberNameMap& map) {
    auto c = names_context();
    auto sealed = seal_member_names_blob(c.key.span(), c.vault_id, c.epoch, map);
    ASSERT_TRUE(sealed);
    std::ofstream(root / "vault.member-names", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
  }
  MemberNameMap stored_names() const {
    auto c = names_context();
    auto map = open_member_names_blob(c.key.span(), c.vault_id, c.epoch, read_file(root / "vault.member-names"));
    EXPECT_TRUE(map);
    return map ? *map : MemberNameMap{};
  }
  member_names::MemberNamesCall call() { return {paths, io, state, sync::resolve_binding_trust}; }
  // The answer's names by person id, or the error's record.
  Json names_of(member_names::NamesResult<Json> r) {
    if (!r) return Json{{"error", member_names::member_names_error_json(r.error())}};
    Json out = Json::object();
    for (const auto& [k, v] : r->items()) out[k] = Json{{"name", v["name"]}, {"version", v["version"]}};
    return out;
  }
  Json set(const std::string& name) { return names_of(run(member_names::member_names_set_mine(call(), name))); }
  Json clear() { return names_of(run(member_names::member_names_clear_mine(call()))); }
  Json list() { return names_of(run(member_names::member_names_list(call()))); }
};

Json name_json(const std::string& name, uint64_t version) { return Json{{"name", name}, {"version", version}}; }
Json error_json(std::string_view kind) { return Json{{"error", Json{{"kind", kind}}}}; }

TEST(MemberNameCommands, OwnNamesAreSignedNormalisedAndVersionedAndForgeriesNeverShow) {
  SharedNames v;
  // Set, set again, and the limits of a name.
  EXPECT_EQ(v.set("  Bo  "), Json({{pid_hex(2), name_json("Bo", 1)}}));
  EXPECT_EQ(v.set("Bo"), Json({{pid_hex(2), name_json("Bo", 2)}}));
  EXPECT_EQ(v.set(" "), error_json("NameEmpty"));
  const std::string longest(64, 'b');
  EXPECT_EQ(v.set(longest), Json({{pid_hex(2), name_json(longest, 3)}}));
  EXPECT_EQ(v.set(longest + "b"), Json({{"error", {{"kind", "NameTooLong"}, {"detail", {{"max", 64}}}}}}));
  EXPECT_EQ(v.stored_names().at(pid_hex(2)).version, 3u);

  // Rows that do not prove themselves are left out of every answer.
  MemberNameMap map = v.stored_names();
  map[pid_hex(1)] = name_row(2, 1, kMax, "Mallory");  // the owner's name, signed by member 2
  map[pid_hex(9)] = name_row(9, 9, 1, "Stranger");    // no roster member
  map[pid_hex(3)] = name_row(3, 3, 1, "Cy");           // a removed member's own row
  v.store_names(map);
  EXPECT_EQ(v.list(), Json({{pid_hex(2), name_json(longest, 3)}, {pid_hex(3), name_json("Cy", 1)}}));
  map[pid_hex(1)] = name_row(1, 1, 4, "Ada");
  v.store_names(map);
  EXPECT_EQ(v.list()[pid_hex(1)], name_json("Ada", 4));

  // A forged row under one's own id is not shown, but the next version
  // goes above it (here: stays at the ceiling), so the new row is not below
  // it on any device; a genuine one at the ceiling stays there too.
  map[pid_hex(2)] = name_row(1, 2, 5, "Mallory");
  v.store_names(map);
  EXPECT_FALSE(v.list().contains(pid_hex(2)));
  EXPECT_EQ(v.set("Bo")[pid_hex(2)], name_json("Bo", 6));
  map[pid_hex(2)] = name_row(1, 2, kMax, "Mallory");
  v.store_names(map);
  EXPECT_EQ(v.set("Bo")[pid_hex(2)], name_json("Bo", kMax));
  map[pid_hex(2)] = name_row(2, 2, kMax, "Bo");
  v.store_names(map);
  EXPECT_EQ(v.set("Bo B.")[pid_hex(2)], name_json("Bo B.", kMax));

  // Clearing leaves a tombstone behind and the name out of the answer.
  map[pid_hex(2)] = name_row(2, 2, 7, "Bo");
  v.store_names(map);
  EXPECT_FALSE(v.clear().contains(pid_hex(2)));
  const MemberNameEntry gone = v.stored_names().at(pid_hex(2));
  EXPECT_TRUE(gone.tombstone);
  EXPECT_EQ(gone.version, 8u);
  EXPECT_EQ(gone.name, "");

  // Without the person identity the list still answers; writes do not.
  (void)v.state.person.lock();
  EXPECT_TRUE(v.list().contains(pid_hex(1)));
  EXPECT_EQ(v.set("Bo"), error_json("SlotNotUnlocked"));
  EXPECT_EQ(v.clear(), error_json("SlotNotUnlocked"));

  // A store no copy of which opens is reported, and left as it was.
  binding_test::write_file(v.root / "vault.member-names", "ZUO5 not a sealed map");
  v.hold_person(2);
  for (const Json& answer : {v.list(), v.set("Bo"), v.clear()}) EXPECT_EQ(answer, error_json("StoreUnreadable"));
  const Bytes kept = read_file(v.root / "vault.member-names");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "ZUO5 not a sealed map");
}

TEST(MemberNameCommands, AVaultThatIsNotSharedOrNotOpenIsRefusedBeforeTheName) {
  {
    binding_test::VaultFixture owner_held(false);
    owner_held.hold_person(2);
    member_names::MemberNamesCall call{owner_held.paths, owner_held.io, owner_held.state, sync::resolve_binding_trust};
    EXPECT_EQ(run(member_names::member_names_list(call)).error().kind, MemberNamesError::Kind::NotASharedVault);
    EXPECT_EQ(run(member_names::member_names_set_mine(call, "Bo")).error().kind, MemberNamesError::Kind::NotASharedVault);
    EXPECT_EQ(run(member_names::member_names_clear_mine(call)).error().kind, MemberNamesError::Kind::NotASharedVault);
    EXPECT_FALSE(fs::exists(owner_held.root / "vault.member-names"));
  }
  binding_test::TmpDir tmp;
  binding_test::Paths paths(tmp.path / "data", tmp.path / "account");
  LocalVaultIo io;
  VaultRuntimeState state;
  member_names::MemberNamesCall call{paths, io, state, sync::resolve_binding_trust};
  EXPECT_EQ(run(member_names::member_names_set_mine(call, "")).error().kind, MemberNamesError::Kind::SlotNotUnlocked);
  EXPECT_EQ(run(member_names::member_names_list(call)).error().kind, MemberNamesError::Kind::SlotNotUnlocked);
}

// The bound devices of the vault: 2 is this device (member 2), 1 the
// owner's, 3 the removed member's; 4 claims member 2 but member 3 signed
// it, 6 is an owner-signed tombstone
// and 7 a tombstone nobody may sign.
struct BoundDevices : SharedNames {
  explicit BoundDevices(bool roster_by_owner = true) : SharedNames(roster_by_owner) {
    using binding_test::device_id_of;
    DeviceBindingMap m;
    m[dev_hex(1)] = row(person(1), device_id_of(1), binding_test::device_keys_of(1));
    m[dev_hex(2)] = row(person(2), device_id_of(2), std::nullopt);
    m[dev_hex(3)] = row(person(3), device_id_of(3), std::nullopt);
    auto forged = sign_device_binding_v1(person(3), device_id_of(4), person(2).fingerprint(), 1, false);
    m[dev_hex(4)] = *forged;
    m[dev_hex(6)] = *sign_device_binding_v1(person(1), device_id_of(6), person(2).fingerprint(), 2, true);
    m[dev_hex(7)] = *sign_device_binding_v1(person(3), device_id_of(7), person(2).fingerprint(), 2, true);
    store_map(m);
    store_names({{pid_hex(2), name_row(2, 2, 1, "Bo")}, {pid_hex(3), name_row(3, 3, 1, "Cy")}});
  }
  Json listed() {
    auto r = run(device_binding::device_bindings_list(paths, io, state, sync::resolve_binding_trust));
    if (!r) return device_binding::device_binding_error_record(r.error());
    return device_binding::device_bindings_list_json(*r);
  }
  Json resolved(const std::string& actor) {
    auto r = run(sync::resolve_identity(paths, io, state, actor));
    return r ? *r : sync::resolve_identity_error_json(r.error());
  }
};

TEST(BoundDevicesListing, OnlyProvenRowsAreListedWithTheirProvenNames) {
  BoundDevices v;
  auto row = [&](uint8_t d, uint8_t p, Json name, bool self) {
    return Json{{"device_id_hex", dev_hex(d)},
                {"person_fingerprint_hex", hex_lower(person(p).fingerprint())},
                {"person_id_hex", pid_hex(p)},
                {"member_name", name},
                {"is_this_device", self}};
  };
  const Json expected = {{"rows", Json::array({row(1, 1, nullptr, false), row(2, 2, "Bo", true), row(3, 3, nullptr, false)})},
                         {"unverified_device_ids", Json::array({dev_hex(4), dev_hex(7)})}};
  EXPECT_EQ(v.listed(), expected);
  // The list changes nothing.
  const Bytes before = read_file(v.bindings_path());
  (void)v.listed();
  EXPECT_EQ(read_file(v.bindings_path()), before);

  // The same proof names the writer of a record.
  EXPECT_EQ(v.resolved(dev_hex(2)), Json({{"kind", "Person"}, {"name", "Bo"}}));
  std::string upper2 = dev_hex(2);
  for (char& c : upper2) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(v.resolved(upper2), Json({{"kind", "Person"}, {"name", "Bo"}}));
  EXPECT_EQ(v.resolved(dev_hex(4)), Json({{"kind", "Device"}, {"name", nullptr}, {"code", dev_hex(4).substr(0, 6)}}));
  EXPECT_EQ(v.resolved(dev_hex(3))["kind"], "Device");  // a removed member shows no name
  EXPECT_EQ(v.resolved(std::string(32, '0')), Json({{"kind", "Unknown"}}));
  EXPECT_EQ(v.resolved(""), Json({{"kind", "Unknown"}}));
  for (const std::string& bad : {dev_hex(2).substr(1), dev_hex(2) + "0", "g" + dev_hex(2).substr(1)})
    EXPECT_EQ(v.resolved(bad), Json({{"kind", "InvalidActor"}})) << bad;

  // A name withdrawn, or one signed by someone else, names nobody.
  v.store_names({{pid_hex(2), name_row(2, 2, 2, "", true)}});
  EXPECT_EQ(v.resolved(dev_hex(2))["kind"], "Device");
  v.store_names({{pid_hex(2), name_row(1, 2, kMax, "Mallory")}});
  EXPECT_EQ(v.listed()["rows"][1]["member_name"], nullptr);
  EXPECT_EQ(v.resolved(dev_hex(2))["kind"], "Device");
}

TEST(BoundDevicesListing, WithoutAVerifiedRosterNothingIsProvenAndNoOneIsNamed) {
  BoundDevices v(false);
  const Json listed = v.listed();
  EXPECT_EQ(listed["rows"], Json::array());
  EXPECT_EQ(listed["unverified_device_ids"].size(), 6u);
  EXPECT_TRUE(run(sync::build_device_names_map(v.io, v.root, v.state)).empty());
  EXPECT_EQ(v.resolved(dev_hex(2))["kind"], "Device");
  EXPECT_EQ(v.names_of(run(member_names::member_names_list(v.call()))), Json::object());

  binding_test::VaultFixture owner_held(false);
  auto refused = run(device_binding::device_bindings_list(owner_held.paths, owner_held.io, owner_held.state,
                                                          sync::resolve_binding_trust));
  EXPECT_EQ(device_binding::device_binding_error_record(refused.error()), Json({{"kind", "NotASharedVault"}}));
}

Json roster_rows(const Result<sync::RosterView, sync::SyncCommandError>& r) {
  if (!r) return sync::sync_command_error_json(r.error());
  Json out = Json::array();
  const Json view = sync::roster_view_json(*r);
  for (const auto& m : view["members"])
    out.push_back(Json{{"fp", m["fingerprint_hex"].get<std::string>().substr(0, 8)},
                       {"self", m["is_self"]}, {"name", m["display_name"]}, {"state", m["name_state"]}, {"role", m["role"]}});
  return out;
}

TEST(RosterListing, MembersShowTheirProvenNamesOwnerFirst) {
  SharedNames v;
  v.store_names({{pid_hex(1), name_row(2, 1, kMax, "Mallory")},  // forged for the owner
                 {pid_hex(2), name_row(2, 2, 1, "Bo")},
                 {pid_hex(3), name_row(3, 3, 1, "Cy")}});
  auto fp = [](uint8_t s) { return hex_lower(person(s).fingerprint()).substr(0, 8); };
  auto view = run(sync::list_roster(v.paths, v.io, v.state));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->authority, "member");
  EXPECT_EQ(view->group_key_epoch, v.epoch);
  // The removed member is not listed.
  EXPECT_EQ(roster_rows(view), Json::array({
                                   Json{{"fp", fp(1)}, {"self", false}, {"name", ""}, {"state", "unverified"}, {"role", "owner"}},
                                   Json{{"fp", fp(2)}, {"self", true}, {"name", "Bo"}, {"state", "verified"}, {"role", "member"}},
                               }));
  // A withdrawn name is absent; a store that does not open lists no names.
  v.store_names({{pid_hex(2), name_row(2, 2, 2, "", true)}});
  EXPECT_EQ(roster_rows(run(sync::list_roster(v.paths, v.io, v.state)))[1]["state"], "absent");
  binding_test::write_file(v.root / "vault.member-names", "not sealed");
  for (const auto& row : roster_rows(run(sync::list_roster(v.paths, v.io, v.state)))) EXPECT_EQ(row["state"], "absent");
  // A roster that is not the owner's lists no one.
  SharedNames forged(false);
  EXPECT_EQ(roster_rows(run(sync::list_roster(forged.paths, forged.io, forged.state))), Json({{"kind", "BadRequest"}}));
  // The owner of a vault of one holds an empty roster; no vault: NotEnrolled.
  binding_test::VaultFixture owner_held(false);
  auto alone = run(sync::list_roster(owner_held.paths, owner_held.io, owner_held.state));
  ASSERT_TRUE(alone);
  EXPECT_EQ(sync::roster_view_json(*alone), Json({{"members", Json::array()}, {"authority", "owner"}, {"group_key_epoch", nullptr}}));
  VaultRuntimeState none;
  EXPECT_EQ(roster_rows(run(sync::list_roster(owner_held.paths, owner_held.io, none))), Json({{"kind", "NotEnrolled"}}));
}

}  // namespace
}  // namespace zuvo::roster_test
