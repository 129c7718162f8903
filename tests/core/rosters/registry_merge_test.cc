// The registries merge against the verified roster: trusted rows win over
// rows that do not verify whatever their version, untrusted rows are kept
// for the devices that can check them, and the device-binding plane writes
// and pushes accordingly.
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/planes/registry_merge.h"
#include "core/plugins/sync/planes/registry_planes.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/rosters/roster_fixture.h"
#include "protocol/base64.h"
#include "protocol/member_names_blob.h"

namespace zuvo::roster_test {
namespace {

using sync::VerifiedRoster;
using test_support::LogCapture;
using test_support::run;
// The highest version a row can carry. If version alone decided, such a row could never be outbid.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One byte repeated 16 times, so the id can be recognised in the hex map keys.
PersonId16 pid(uint8_t b) {
  PersonId16 id{};
  id.fill(b);
  return id;
}

// Owner person(1) with person id 11.., member person(2) with person id 22...
VerifiedRoster two_member_roster() {
  VerifiedRoster r;
  auto owner = roster_member(person(1), GroupRosterRole::Owner);
  // The ids are set by hand so that the tests can sign name rows for them. They are independent of
  // the seeds that make the key pairs.
  owner.person_id_hex = hex_lower(ByteView(pid(0x11)));
  auto member = roster_member(person(2), GroupRosterRole::Member);
  member.person_id_hex = hex_lower(ByteView(pid(0x22)));
  r.payload.members = {owner, member};
  // Collected from the finished member list, so that the keys and the payload describe the same
  // people. The roster is put together directly, without a signature, because the merge takes it
  // as already verified.
  r.member_keys = sync::collect_roster_member_keys(r.payload.members);
  return r;
}

// The spelling under which a device's row is stored in a binding map.
std::string id_hex(const DeviceId& d) { return hex_lower(ByteView(d)); }

TEST(RegistryMerge, BindingRowsThatDoNotVerifyNeverReplaceTrustedOnes) {
  RosterVault v;
  const VerifiedRoster roster = two_member_roster();
  const DeviceId d = binding_test::device_id_of(0xd1), e = binding_test::device_id_of(0xe1),
                 f = binding_test::device_id_of(0xf1);
  const auto keys = binding_test::device_keys_of(0x40);
  const auto trusted = v.row(person(1), d, keys, 1);
  // Starts as a row signed by person 3; only the fingerprint is changed afterwards. The signature
  // therefore does not fit the person named.
  DeviceBindingEntry claims_owner = v.row(person(3), d, keys, kMax);
  claims_owner.person_fingerprint = trusted.person_fingerprint;  // names the owner, signed by a stranger

  struct Case {
    const char* name;
    DeviceBindingEntry theirs;
  };
  // All three rivals carry the top version against version 1 of the trusted row. The tombstone
  // also names the owner, so it would remove the device if the claim alone counted.
  for (const auto& c : {Case{"a stranger's row at the top version", v.row(person(3), d, keys, kMax)},
                        Case{"a forged owner row at the top version", claims_owner},
                        Case{"an unsigned tombstone", [&] {
                               auto t = v.row(person(3), d, std::nullopt, kMax, true);
                               t.person_fingerprint = trusted.person_fingerprint;
                               return t;
                             }()}}) {
    SCOPED_TRACE(c.name);
    const DeviceBindingMap local{{id_hex(d), trusted}};
    // Runs each merge in both directions: the trusted row must win as the local and as the remote
    // side.
    for (bool local_is_base : {true, false}) {
      DeviceBindingMap remote{{id_hex(d), c.theirs}};
      auto merge = local_is_base ? sync::merge_trusted_bindings(local, remote, roster)
                                 : sync::merge_trusted_bindings(remote, local, roster);
      // A row that does not verify may not raise a conflict either; otherwise a stranger could
      // block the merge.
      EXPECT_TRUE(merge.conflicts.empty());
      EXPECT_EQ(merge.merged.at(id_hex(d)), trusted);
    }
  }

  // Rows nobody here can check stay in the map; between trusted rows the
  // version decides; two trusted rows naming two people conflict.
  const auto stranger_e = v.row(person(3), e, keys, 4);
  const auto local_only_f = v.row(person(3), f, keys, 2);
  // Device d is on both sides with trusted rows and goes from version 1 to 2. Device e exists only
  // in the remote map and f only in the local one. The result holds three rows.
  auto merged = sync::merge_trusted_bindings({{id_hex(d), trusted}, {id_hex(f), local_only_f}},
                                             {{id_hex(d), v.row(person(1), d, keys, 2)}, {id_hex(e), stranger_e}},
                                             roster);
  EXPECT_TRUE(merged.conflicts.empty());
  EXPECT_EQ(merged.merged.size(), 3u);
  EXPECT_EQ(merged.merged.at(id_hex(d)).version, 2u);
  EXPECT_EQ(merged.merged.at(id_hex(e)), stranger_e);
  EXPECT_EQ(merged.merged.at(id_hex(f)), local_only_f);
  // Being kept does not make a row trusted: of the three, only d is signed by a roster member.
  EXPECT_EQ(sync::trusted_binding_rows(merged.merged, roster).size(), 1u);

  // Both rows verify and have version 1, but they bind one device to two members. Nothing in the
  // rows settles which is right, so the device is reported as a conflict.
  auto conflict =
      sync::merge_trusted_bindings({{id_hex(d), trusted}}, {{id_hex(d), v.row(person(2), d, keys, 1)}}, roster);
  EXPECT_EQ(conflict.conflicts, std::vector<std::string>{id_hex(d)});
  // The same disagreement from a stranger is no conflict: the trusted row stays.
  auto no_conflict =
      sync::merge_trusted_bindings({{id_hex(d), trusted}}, {{id_hex(d), v.row(person(3), d, keys, 1)}}, roster);
  EXPECT_TRUE(no_conflict.conflicts.empty());
  EXPECT_EQ(no_conflict.merged.at(id_hex(d)), trusted);
}

TEST(RegistryMerge, MemberNamesVerifyAgainstTheRosterMemberOfTheirPersonId) {
  const VerifiedRoster roster = two_member_roster();
  const std::string owner_key = hex_lower(ByteView(pid(0x11))), stranger_key = hex_lower(ByteView(pid(0x33)));
  // The seed chooses the signing keys and the id the person the row speaks for. They are separate
  // so that a row can be signed by the wrong person.
  auto signed_by = [](uint8_t seed, const PersonId16& id, uint64_t version, bool tombstone, std::string name) {
    auto r = sign_member_name_entry(person(seed), id, version, tombstone, std::move(name));
    EXPECT_TRUE(r);
    return *r;
  };
  const auto ada = signed_by(1, pid(0x11), 1, false, "Ada");
  // The signature is genuine and its signer is in the roster. It fails because a row is checked
  // against the keys of the member who has that person id, here person 1.
  const auto shadow = signed_by(2, pid(0x11), kMax, false, "Mallory");  // a member signing the owner's row
  const auto stranger = signed_by(3, pid(0x33), 7, false, "Eve");
  auto merged = sync::merge_trusted_member_names({{owner_key, ada}}, {{owner_key, shadow}, {stranger_key, stranger}},
                                                 roster);
  EXPECT_EQ(merged.at(owner_key), ada);
  EXPECT_EQ(merged.at(stranger_key), stranger);  // kept, not trusted
  // Two rows remain in the map, but person id 33.. belongs to no roster member, so one counts as
  // trusted.
  EXPECT_EQ(sync::trusted_member_name_rows(merged, roster).size(), 1u);
  // The owner's own newer row, and its tombstone, do replace the old one.
  const auto renamed = signed_by(1, pid(0x11), 2, false, "Ada L.");
  EXPECT_EQ(sync::merge_trusted_member_names({{owner_key, ada}}, {{owner_key, renamed}}, roster).at(owner_key), renamed);
  // Has the same version 2 as the renamed row, so it is the tombstone rule and not the version
  // that lets it win.
  const auto withdrawn = signed_by(1, pid(0x11), 2, true, "");
  EXPECT_TRUE(
      sync::merge_trusted_member_names({{owner_key, renamed}}, {{owner_key, withdrawn}}, roster).at(owner_key).tombstone);
}

// A transport that serves one record for every blob fetch.
class ServeOne final : public sync::SyncTransport {
 public:
  // The blob is wrapped once as the base64 field of a JSON answer, and later requests get this
  // same body.
  explicit ServeOne(const Bytes& record) {
    const std::string body = R"({"ciphertext_b64":")" + base64_encode(record) + "\"}";
    body_.assign(body.begin(), body.end());
  }
  // Method, path and headers are ignored, so the test does not depend on the address the plane
  // asks for.
  Result<sync::AnswerWithHeaders, sync::TransportError> request_with_headers(sync::HttpMethod, std::string_view,
                                                                             const sync::HeaderList&, ByteView,
                                                                             sync::Bearer) override {
    ++fetches;
    return sync::AnswerWithHeaders{200, {}, body_};
  }
  // This call and the next one fail with a network error, so a plane that relied on them could not
  // succeed unnoticed.
  Result<sync::EventStream, sync::FetchError> open_event_stream(std::string_view, sync::Bearer,
                                                                std::chrono::milliseconds) override {
    return std::unexpected(sync::FetchError::TransportNetwork);
  }
  Result<sync::Answer, sync::TransportError> request_with_channel_binding(sync::HttpMethod, std::string_view,
                                                                          sync::Bearer, std::string_view, size_t,
                                                                          const sync::BodyMaker&) override {
    return std::unexpected(sync::TransportError::Network);
  }
  int fetches = 0;

 private:
  Bytes body_;
};

// Keeps the plane's own report together with the bytes found on disk afterwards, so a test can
// compare what was claimed with what was written.
struct PlaneRun {
  sync::RegistryRun run;
  Bytes local_after;
};

// Runs the device-binding plane against one served blob. A null roster stands for a roster that
// could not be verified.
PlaneRun run_bindings_plane(RosterVault& v, const Bytes& served, const VerifiedRoster* roster) {
  KeyTier tier{KeyTier::Kind::Group, v.group_key.copy()};
  // The id is derived from the group tier and used both in the listing and as the store id, so the
  // plane finds the entry meant for it.
  const sync::SyncId id = *sync::device_bindings_sync_id(tier);
  sync::PulledMeta entry;
  entry.blob_id = id;
  entry.version = 3;
  // Taken from the served blob itself, so the listing and the fetched bytes agree.
  entry.content_nonce = *sync::device_bindings_blob_nonce(served);
  std::vector<sync::PulledMeta> listing{entry};
  ServeOne transport(served);
  sync::SyncState state;
  sync::SettingsStageInput in{v.io, transport, "token", v.root, listing, tier, v.meta_id.bytes, true, state};
  in.device_bindings_store_id = id;
  in.roster = roster;
  PlaneRun out;
  out.run = run(sync::device_bindings_plane(in));
  // Read after the plane has finished, so it shows the final state, including when nothing was
  // written.
  out.local_after = read_file(v.bindings_path());
  return out;
}

TEST(RegistryPlane, AServedForgeryIsKeptBesideTheTrustedRowAndPushedBack) {
  RosterVault v;
  const VerifiedRoster roster = two_member_roster();
  const DeviceId d = binding_test::device_id_of(0xd1), e = binding_test::device_id_of(0xe1);
  const auto keys = binding_test::device_keys_of(0x40);
  const auto trusted = v.row(person(1), d, keys, 1);
  v.store_map({{id_hex(d), trusted}});
  const auto forged = v.row(person(3), d, keys, kMax), stranger = v.row(person(3), e, keys, 1);
  // Sealing with the vault's own key, id and epoch makes the blob open normally. The forgery then
  // has to be caught row by row, not by the seal.
  auto ctx = v.context();
  auto served = seal_device_binding_blob(ctx.key.span(), ctx.vault_id, ctx.epoch,
                                         {{id_hex(d), forged}, {id_hex(e), stranger}});
  ASSERT_TRUE(served);
  auto r = run_bindings_plane(v, *served, &roster);
  ASSERT_FALSE(r.run.error);
  // The stranger's row for e is new to this device, so the local file changes. The merge also
  // differs from the served map, which still has the forged row for d, so it must be pushed.
  EXPECT_TRUE(r.run.changed);
  ASSERT_TRUE(r.run.push);
  // The pushed bytes are the very bytes on disk, so both places hold the same blob.
  EXPECT_EQ(*r.run.push, r.local_after);
  const DeviceBindingMap expected{{id_hex(d), trusted}, {id_hex(e), stranger}};
  EXPECT_EQ(v.stored_map(), expected);
}

TEST(RegistryPlane, RefusalsLeaveTheLocalFileAsItWas) {
  RosterVault v;
  const VerifiedRoster roster = two_member_roster();
  const DeviceId d = binding_test::device_id_of(0xd1);
  const auto keys = binding_test::device_keys_of(0x40);
  v.store_map({{id_hex(d), v.row(person(1), d, keys, 1)}});
  // Taken before the three runs, each of which has to leave the file byte for byte the same.
  const Bytes before = read_file(v.bindings_path());
  auto ctx = v.context();
  std::array<uint8_t, 32> wrong{};
  wrong.fill(0x77);
  // The row inside is the owner's, with version 9, and would win if the blob opened. Only the
  // wrong key keeps it out.
  auto other_key = seal_device_binding_blob(wrong, ctx.vault_id, ctx.epoch, {{id_hex(d), v.row(person(1), d, keys, 9)}});
  // This blob opens and its row verifies, but it binds the device to person 2 while the local row
  // names person 1.
  auto conflicting = seal_device_binding_blob(ctx.key.span(), ctx.vault_id, ctx.epoch,
                                              {{id_hex(d), v.row(person(2), d, keys, 1)}});
  ASSERT_TRUE(other_key && conflicting);
  LogCapture logs;
  auto refused = run_bindings_plane(v, *other_key, &roster);
  EXPECT_TRUE(refused.run.refused);
  // Nothing is pushed either, so a blob this device cannot open is not overwritten on the server.
  EXPECT_FALSE(refused.run.push);
  EXPECT_EQ(logs.with_event("remote_refused").size(), 1u);
  EXPECT_EQ(refused.local_after, before);

  // A conflict is reported with the device's id and leaves the file alone, so neither binding is
  // chosen silently.
  auto conflict = run_bindings_plane(v, *conflicting, &roster);
  EXPECT_EQ(conflict.run.conflicts, std::vector<std::string>{id_hex(d)});
  EXPECT_EQ(logs.with_event("merge_conflict").size(), 1u);
  EXPECT_EQ(conflict.local_after, before);

  // The same blob without a roster: no row can be judged, so the plane refuses it as a whole and
  // does not get as far as a conflict.
  auto unverified_roster = run_bindings_plane(v, *conflicting, nullptr);
  EXPECT_TRUE(unverified_roster.run.refused);
  EXPECT_EQ(unverified_roster.local_after, before);
}

TEST(RegistryPlane, MemberNamesKeepTheTrustedRowAndPushTheMergeOnlyWhenItDiffers) {
  RosterVault v;
  const VerifiedRoster roster = two_member_roster();
  KeyTier tier{KeyTier::Kind::Group, v.group_key.copy()};
  const sync::SyncId id = *sync::member_names_sync_id(tier);
  auto context = member_names_context(v.group_key.span(), v.meta_id, v.epoch);
  const std::string owner_key = hex_lower(ByteView(pid(0x11)));
  const auto ada = *sign_member_name_entry(person(1), pid(0x11), 1, false, "Ada");
  const auto shadow = *sign_member_name_entry(person(3), pid(0x11), kMax, false, "Mallory");
  auto seal = [&](const MemberNameMap& m) { return *seal_member_names_blob(context.key.span(), v.meta_id, v.epoch, m); };
  // Puts the owner's version 1 row on disk first, so the runs below have a trusted local map to
  // merge with.
  write_file(v.root / "vault.member-names", [&] {
    Bytes b = seal({{owner_key, ada}});
    return std::string(b.begin(), b.end());
  }());
  // Every run gets a new transport and a new sync state; only the file on disk carries over from
  // one run to the next.
  auto run_plane = [&](const Bytes& served) {
    sync::PulledMeta entry;
    entry.blob_id = id;
    entry.content_nonce = *sync::member_names_blob_nonce(served);
    std::vector<sync::PulledMeta> listing{entry};
    ServeOne transport(served);
    sync::SyncState state;
    sync::SettingsStageInput in{v.io, transport, "token", v.root, listing, tier, v.meta_id.bytes, true, state};
    in.member_names_store_id = id;
    in.roster = &roster;
    return run(sync::member_names_plane(in));
  };
  // Reads and opens the file anew on each call, so the check covers what was stored and not what
  // the plane reported.
  auto opened = [&] {
    return *open_member_names_blob(context.key.span(), v.meta_id, v.epoch, read_file(v.root / "vault.member-names"));
  };
  // The shadowing row is refused its place; the merge equals the local map,
  // so it is written and pushed back over the served copy.
  auto shadowed = run_plane(seal({{owner_key, shadow}}));
  ASSERT_FALSE(shadowed.error);
  // The set of rows on this device is the same as before, so nothing counts as changed, although a
  // push is due.
  EXPECT_FALSE(shadowed.changed);
  EXPECT_TRUE(shadowed.push);
  EXPECT_EQ(opened().at(owner_key), ada);
  // The owner's own newer row is taken as served, with nothing to push.
  const auto renamed = *sign_member_name_entry(person(1), pid(0x11), 2, false, "Ada L.");
  const Bytes served = seal({{owner_key, renamed}});
  auto taken = run_plane(served);
  EXPECT_TRUE(taken.changed);
  EXPECT_FALSE(taken.push);
  // Compares the sealed bytes and not just the rows: the served blob is stored as it came. Sealing
  // it again would draw a new nonce and give other bytes.
  EXPECT_EQ(read_file(v.root / "vault.member-names"), served);
}

}  // namespace
}  // namespace zuvo::roster_test
