// Invites to shared vaults: the invite list replies, the claimed package
// check, the answer records, the one-shot server jobs against
// zuvo_test_server (status tables, ids refused before any request) and the
// owner's server session with its cached token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../support/test_support.h"
#include "../unlock/unlock_fixtures.h"
#include "core/enrol/server_peer.h"
#include "core/person/person_vault.h"
#include "core/platform.h"
#include "core/plugins/sync/membership/member_vault.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/synctransport/process_peer.h"
#include "protocol/context_labels.h"
#include "protocol/group_package.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::run;
using E = SyncCommandError;
using P = InvitePackageError;
using json = nlohmann::json;


// Reading is strict about JSON syntax and about the members it needs, but lenient about member
// order and unknown members. Writing is the other way round: the output order is fixed and does
// not follow the order in the reply.
TEST(InviteReplies, ReadStrictlyAndAnswerInTableOrder) {
  // The first entry puts its members in another order and carries an unknown "note", the top level
  // carries an unknown "more", and the body ends in a space, tab, CR and LF. None of this may make
  // the read fail.
  auto list = read_invites_reply(
      R"({"invites":[{"claimed":false,"vault_account_hash_hex":"AB","invite_id_hex":"01","note":"x"},)"
      R"({"invite_id_hex":"02","vault_account_hash_hex":"cd","claimed":true}],"more":1} )"
      "\t\r\n");
  ASSERT_TRUE(list);
  // The hash text "AB" stays in capitals; the reader does not normalise the case of hex.
  EXPECT_EQ(*list, (std::vector<InviteSummary>{{"01", "AB", false}, {"02", "cd", true}}));
  EXPECT_EQ(invite_summaries_json(*list).dump(),
            R"([{"invite_id_hex":"01","vault_account_hash_hex":"AB","claimed":false},)"
            R"({"invite_id_hex":"02","vault_account_hash_hex":"cd","claimed":true}])");
  // Each body breaks one rule: text after the closing brace, "claimed" missing, "claimed" as a
  // string, a key repeated in an entry, a key repeated at the top, an object where the list
  // belongs, an entry that is no object, an array as the whole reply, a raw control byte inside a
  // string, and a number with a leading zero. The last one sits in a member that is otherwise
  // ignored, so skipped values are checked for syntax too.
  const char* refused[] = {
      R"({"invites":[]} x)",
      R"({"invites":[{"invite_id_hex":"01","vault_account_hash_hex":"ab"}]})",
      R"({"invites":[{"invite_id_hex":"01","vault_account_hash_hex":"ab","claimed":"no"}]})",
      R"({"invites":[{"invite_id_hex":"01","invite_id_hex":"02","vault_account_hash_hex":"ab","claimed":true}]})",
      R"({"invites":[],"invites":[]})",
      R"({"invites":{}})",
      R"({"invites":["01"]})",
      R"([])",
      "{\"invites\":[{\"invite_id_hex\":\"0\x01\",\"vault_account_hash_hex\":\"ab\",\"claimed\":true}]}",
      R"({"invites":[],"skipped":01})",
  };
  for (const char* body : refused) EXPECT_FALSE(read_invites_reply(body)) << body;
  // Members that are skipped may hold any valid JSON.
  for (const char* skipped : {"1.5e3", R"("\ud83d\ude00")", "184467440737095516160", "-0.25"}) {
    // The same value is placed twice, inside the entry and beside the list, because both levels
    // skip unknown members. 184467440737095516160 is ten times 2^64, so a skipper that converted
    // numbers to 64-bit integers would fail on it.
    const std::string body = std::string(R"({"invites":[{"invite_id_hex":"01","vault_account_hash_hex":"ab",)") +
                             R"("claimed":true,"x":)" + skipped + "}],\"y\":" + skipped + "}";
    EXPECT_EQ(read_invites_reply(body), (std::optional<std::vector<InviteSummary>>({{"01", "ab", true}}))) << body;
  }

  // The owner's list has its own reader: it wants the recipient instead of the account hash and
  // knows the extra flag "declined". The unknown "x" holds an empty array and is skipped.
  auto owned = read_vault_invites_reply(
      R"({"invites":[{"invite_id_hex":"01","recipient_person_id_hex":"aa","claimed":false,"declined":true,"x":[]}]})");
  ASSERT_TRUE(owned);
  EXPECT_EQ(vault_invite_summaries_json(*owned).dump(),
            R"([{"invite_id_hex":"01","recipient_person_id_hex":"aa","claimed":false,"declined":true}])");
  // Without "declined" the invite was not declined; without "invites" the list is empty.
  auto undeclined = read_vault_invites_reply(R"({"invites":[{"invite_id_hex":"01","recipient_person_id_hex":"aa",)"
                                             R"("claimed":false}]})");
  ASSERT_TRUE(undeclined);
  EXPECT_FALSE(undeclined->at(0).declined);
  EXPECT_EQ(read_vault_invites_reply("{}"), std::optional<std::vector<VaultInviteSummary>>(std::vector<VaultInviteSummary>{}));
  // A null is not the same as a missing member: leaving "declined" out gives false, while writing
  // it as null makes the whole reply unreadable.
  EXPECT_FALSE(read_vault_invites_reply(R"({"invites":[{"invite_id_hex":"01","recipient_person_id_hex":"aa",)"
                                        R"("claimed":false,"declined":null}]})"));
}

TEST(InviteRecords, KeysInTheirFixedOrder) {
  // The values are short placeholders and no real keys, so the comparison is about key names and
  // their order alone.
  CreatedInvite c{"of", "mf", "oe", "om", "wire"};
  EXPECT_EQ(serialize_created_invite(c),
            R"({"owner_fingerprint_hex":"of","member_fingerprint_hex":"mf","owner_ed25519_pk_hex":"oe",)"
            R"("owner_mldsa_vk_hex":"om","invite_wire":"wire"})");
  // The epoch is written as a JSON number, the other three members as strings, and the capitals of
  // "AB" are kept.
  EXPECT_EQ(serialize_joined_vault({"v", "AB", "fp", 7}).dump(),
            R"({"vault_id":"v","vault_account_hash_hex":"AB","owner_fingerprint_hex":"fp","group_key_epoch":7})");
}

// A payload signed as it is, for packages the signer would never make.
SignedRecord sign_payload(const PersonKeypair& signer, const GroupPackagePayload& payload) {
  // The payload is written in canonical form first and those very bytes are signed and stored. A
  // test can therefore change a field beforehand and still get a record whose signature holds,
  // which is needed to reach the checks that come after the signature.
  std::string text;
  write_group_package_canonical_json(payload, text);
  SignedRecord r;
  r.payload = Bytes(text.begin(), text.end());
  const auto& label = labels::kSignGroupPackageV1;
  // The signature covers the label bytes followed directly by the payload, while the record
  // carries the payload alone. The verifier has to put the same label in front, so a different
  // label here would turn every altered package into a signature failure.
  r.signature = *hybrid_sign(signer, concat_bytes(ByteView(reinterpret_cast<const uint8_t*>(label.data()),
                                                           label.size()),
                                                  r.payload));
  return r;
}

// Turns a properly made record back into its fields, so that a test can alter one of them and sign
// again with sign_payload. The result is dereferenced unchecked, so pass only records whose
// payload is known to parse.
GroupPackagePayload payload_of(const SignedRecord& r) {
  return *read_group_package_payload(std::string_view(reinterpret_cast<const char*>(r.payload.data()),
                                                      r.payload.size()));
}

// One good package is opened first, then variants that differ from it in a single respect. Since
// the good one opens with the same arguments, a refusal further down can only come from that one
// difference.
TEST(InvitePackages, OpenOnlyForTheOwnersKeyThisAccountAndThisPerson) {
  const PersonKeypair owner = unlock_test::test_keypair(1), member = unlock_test::test_keypair(4), stranger = unlock_test::test_keypair(7);
  std::array<uint8_t, 16> account{}, other{};
  account.fill(0xab);
  other.fill(0xcd);
  Key32 group;
  // The first and last bytes are set to different values, so a key that came back reversed would
  // not compare equal.
  group.data()[0] = 0x42;
  group.data()[31] = 0x24;
  // Only the signer, the recipient and the account vary. The epoch is fixed at 3, which the checks
  // on group_key_epoch and on check_claimed_invite below rely on.
  auto package = [&](const PersonKeypair& signer, const PersonKeypair& to, const std::array<uint8_t, 16>& acct) {
    return *sign_group_package(signer, to.public_keys(), group.span(), acct, 3, std::nullopt);
  };

  auto opened = open_invite_group_package(owner.public_keys(), member, package(owner, member, account), account);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->group_key, group);
  EXPECT_EQ(opened->group_key_epoch, 3u);
  EXPECT_EQ(opened->owner_fingerprint_hex, hex_lower(ByteView(owner.fingerprint().data(), 32)));

  GroupPackagePayload upper = payload_of(package(owner, member, account));
  // The text "abab..." becomes "ABAB...", which names the same sixteen bytes, yet the package must
  // be refused: the account is compared as text in its lower-case form. The cast to unsigned char
  // is needed because toupper is undefined for negative char values.
  for (auto& c : upper.account_number_hash_hex) c = char(std::toupper(static_cast<unsigned char>(c)));
  GroupPackagePayload not_hex = payload_of(package(owner, member, account));
  // One digit is swapped for another character, so the length stays right and only the check of
  // the digits themselves can catch it.
  not_hex.wrapped_group_key_hex[7] = 'g';
  // An ephemeral key of small order (the neutral point) in a wrap that is
  // otherwise whole.
  GroupPackagePayload small_order = payload_of(package(owner, member, account));
  // The first 64 hex digits of the wrap are the 32-byte ephemeral key. They are replaced by 64
  // others, "01" and 62 zeros, so the total length and the hex form stay valid and the refusal
  // comes from the value of the key.
  small_order.wrapped_group_key_hex.replace(0, 64, "01" + std::string(62, '0'));

  struct Case {
    const char* name;
    SignedRecord record;
    P expected;
  };
  // Only the first case has a wrong signature. The others are signed by the owner and so get past
  // that check, which shows what the later ones answer: another account, another recipient and bad
  // hex all look alike as CannotDecrypt, while the small-order key is told apart as BadFraming.
  const Case cases[] = {
      {"signed by another key", package(stranger, member, account), P::SignatureVerify},
      {"another vault", package(owner, member, other), P::CannotDecrypt},
      {"another person", package(owner, stranger, account), P::CannotDecrypt},
      {"account in capitals", sign_payload(owner, upper), P::CannotDecrypt},
      {"wrap not hex", sign_payload(owner, not_hex), P::CannotDecrypt},
      {"small-order ephemeral key", sign_payload(owner, small_order), P::BadFraming},
  };
  for (const auto& c : cases) {
    auto r = open_invite_group_package(owner.public_keys(), member, c.record, account);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  // The rotation check takes its own epoch.
  EXPECT_EQ(check_claimed_invite(owner.public_keys(), member, package(owner, member, account), account, 4).error(),
            P::CannotDecrypt);
  // The package was made at epoch 3, so the call above that asks for 4 is refused and this one,
  // with everything else equal, passes.
  EXPECT_TRUE(check_claimed_invite(owner.public_keys(), member, package(owner, member, account), account, 3));
}

// Builds a roster entry with the real public keys of the keypair. All entries share one person id,
// so what tells them apart in these tests is the fingerprint.
GroupRosterMember roster_member(const PersonKeypair& k, GroupRosterRole role, RosterMemberState state) {
  GroupRosterMember m;
  m.fingerprint_hex = hex_lower(ByteView(k.fingerprint().data(), 32));
  m.person_id_hex = std::string(32, 'a');
  m.role = role;
  m.state = state;
  // Only a live member who is not the owner gets a wrapped group key; the owner and removed
  // members are left without one. The filler has the full number of digits, since the rosters
  // built from it have to pass roster_canonical_bytes.
  if (role == GroupRosterRole::Member && state == RosterMemberState::Live)
    m.wrapped_group_key_hex = std::string(kGroupWrapHexDigits, '1');
  m.member_kem_ek_hex = hex_lower(ByteView(k.ml_kem_encapsulation_key().data(), k.ml_kem_encapsulation_key().size()));
  m.member_ed_pk_hex = hex_lower(ByteView(k.ed25519_public_key().data(), 32));
  m.member_mldsa_vk_hex = hex_lower(ByteView(k.ml_dsa_verifying_key().data(), k.ml_dsa_verifying_key().size()));
  return m;
}

// place_invited_member is tried on the two entries a returning person may already have, a live one
// and a tombstone. Both times the entry must be reused, because a roster with one fingerprint
// twice has no canonical bytes.
TEST(InviteRoster, AnInvitedPersonKeepsOneEntryLiveOrBackFromRemoval) {
  const PersonKeypair owner = unlock_test::test_keypair(1), live = unlock_test::test_keypair(4), removed = unlock_test::test_keypair(7);
  GroupRosterPayload roster;
  roster.account_number_hash_hex = std::string(32, 'b');
  roster.group_key_epoch = 2;
  roster.owner_fingerprint_hex = hex_lower(ByteView(owner.fingerprint().data(), 32));
  roster.members = {roster_member(owner, GroupRosterRole::Owner, RosterMemberState::Live),
                    roster_member(live, GroupRosterRole::Member, RosterMemberState::Live),
                    roster_member(removed, GroupRosterRole::Member, RosterMemberState::Tombstone)};
  // The live member changed keys once; the removed one had too.
  for (auto& m : roster.members) {
    if (m.role == GroupRosterRole::Owner) continue;
    // Both non-owner entries get a key history, so the test can tell afterwards which history was
    // kept and which was dropped.
    m.previous_fingerprint_hex = std::string(64, 'e');
    m.transition_hex = "ab01";
    m.continuity = RosterContinuity::OwnerConfirmed;
  }
  // The starting roster has to be valid on its own, or the refusal of the appended one below would
  // prove nothing about duplicates.
  ASSERT_TRUE(roster_canonical_bytes(roster));
  // Appending a second entry of a fingerprint makes no valid roster.
  GroupRosterPayload appended = roster;
  appended.members.push_back(roster_member(removed, GroupRosterRole::Member, RosterMemberState::Live));
  EXPECT_FALSE(roster_canonical_bytes(appended));

  GroupRosterMember again = roster_member(live, GroupRosterRole::Member, RosterMemberState::Live);
  // The new wrap is made of '2' digits where the old one has '1', so a wrap that was not replaced
  // would show.
  again.wrapped_group_key_hex = std::string(kGroupWrapHexDigits, '2');
  place_invited_member(roster, again);
  place_invited_member(roster, roster_member(removed, GroupRosterRole::Member, RosterMemberState::Live));
  ASSERT_TRUE(roster_canonical_bytes(roster));
  // Two people were placed and the count is still three. Entries are looked up by fingerprint from
  // here on, so their position in the list is not tested.
  ASSERT_EQ(roster.members.size(), 3u);
  for (const auto& m : roster.members) EXPECT_EQ(m.state, RosterMemberState::Live) << m.fingerprint_hex;
  auto entry = std::find_if(roster.members.begin(), roster.members.end(),
                            [&](const GroupRosterMember& m) { return m.fingerprint_hex == again.fingerprint_hex; });
  // For a member who is still live, only the wrap is renewed. The previous fingerprint, the
  // transition and the continuity belong to the existing entry and must survive, although the
  // entry passed in had none of them.
  EXPECT_EQ(entry->wrapped_group_key_hex, again.wrapped_group_key_hex);
  EXPECT_EQ(entry->previous_fingerprint_hex, std::string(64, 'e'));
  EXPECT_EQ(entry->transition_hex, "ab01");
  EXPECT_EQ(entry->continuity, RosterContinuity::OwnerConfirmed);
  // One back from removal starts afresh.
  auto back = std::find_if(roster.members.begin(), roster.members.end(), [&](const GroupRosterMember& m) {
    return m.fingerprint_hex == hex_lower(ByteView(removed.fingerprint().data(), 32));
  });
  // The tombstone had the same history as the live entry, but here it must be gone, with
  // continuity back at Current.
  EXPECT_FALSE(back->previous_fingerprint_hex);
  EXPECT_EQ(back->continuity, RosterContinuity::Current);
}

// zuvo_test_server on its plain port, a folder for the device's files.
class InviteServer : public ::testing::Test {
 protected:
  // The certificates are made in the folder before the server is built on it. A failed ASSERT
  // returns from this method only, which is why a derived SetUp has to look at HasFatalFailure
  // before going on.
  void SetUp() override {
    dir_ = sync_test::make_temp_dir("invites");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    server_ = std::make_unique<enrol_test::TestServer>(dir_);
    ASSERT_TRUE(server_->up());
    url_ = server_->plain_url();
  }
  // The server goes first, since it was started on the folder that is deleted next.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  // Counts by prefix, so "/b2b/invites" would also count requests for one invite or its claim.
  // Pass the full path where only one kind of request is meant.
  size_t logged(std::string_view prefix) const {
    // A request's entry may still be on its way once its answer came.
    server_->settle_log();
    size_t n = 0;
    for (const auto& p : server_->logged_paths()) n += p.starts_with(prefix);
    return n;
  }
  fs::path dir_;
  std::unique_ptr<enrol_test::TestServer> server_;
  std::string url_;
};

TEST_F(InviteServer, IdsThatAreNotThirtyTwoHexDigitsNeverReachAPath) {
  // 31 digits and a slash make exactly 32 characters, so a check of the length alone would let
  // that id through and the slash would split the path. The "%2F" form is the same attempt in
  // percent encoding.
  const std::string bad[] = {"", "../b2b/vaults", std::string(31, 'a'), std::string(33, 'a'),
                             std::string(31, 'a') + "/", std::string(30, 'a') + "%2F"};
  for (const auto& id : bad) {
    EXPECT_EQ(claim_invite(url_, "t", id).error(), E::BadRequest) << id;
    EXPECT_EQ(claim_invite_with_meta(url_, "t", id).error(), E::BadRequest) << id;
    EXPECT_EQ(delete_invite(url_, "t", id).error(), E::BadRequest) << id;
    EXPECT_EQ(fetch_account_vault_meta(url_, id).error(), E::BadRequest) << id;
    EXPECT_EQ(bind_owner_member(url_, "t", id, std::string(32, 'a')).error(), E::BadRequest) << id;
    // Here the id comes before the token, unlike in the calls above; both are strings, so the
    // compiler would not notice a swap.
    EXPECT_EQ(fetch_vault_invites(url_, id, "t").error(), E::BadRequest) << id;
  }
  EXPECT_TRUE(server_->logged_paths().empty());
  // An unusable endpoint fails every job before a request.
  EXPECT_EQ(send_invite("ftp://x", "t", "ab", {}).error(), E::Transport);
  // The id is well formed this time, so the Transport error comes from the endpoint and not from
  // the check of the id.
  EXPECT_EQ(claim_invite("ftp://x", "t", std::string(32, 'a')).error(), E::Transport);
}

// The server is told what to answer on a path, then the job for that path runs. A path gets new
// rules in the course of the test, and each expectation counts on the latest one being in force.
TEST_F(InviteServer, JobsMapEveryStatusByTheirTable) {
  const std::string id(32, 'a');
  const std::string claim_path = "/b2b/invites/" + id + "/claim";
  auto with_status = [&](const std::string& path, int status, const json& extra = json::object()) {
    json rule = {{"path", path}, {"status", status}};
    rule.update(extra);
    server_->fault(rule);
  };
  // Claim and delete share this table. 401 and 403 are about credentials, 404 and 409 have
  // meanings of their own, and the other statuses fall through to Transport.
  const std::pair<int, E> claim_statuses[] = {{401, E::Unauthenticated}, {402, E::Transport}, {403, E::Unauthenticated},
                                              {404, E::DeviceNotFound},  {405, E::Transport}, {408, E::Transport},
                                              {409, E::BadRequest},      {500, E::Transport}};
  for (auto [status, kind] : claim_statuses) {
    with_status(claim_path, status);
    EXPECT_EQ(claim_invite(url_, "t", id).error(), kind) << status;
    // Delete goes to the path of the invite itself, claim to "/claim" below it, so each needs its
    // own rule.
    with_status("/b2b/invites/" + id, status);
    EXPECT_EQ(delete_invite(url_, "t", id).error(), kind) << status;
  }
  // The upload tells only credentials apart.
  for (int status : {404, 409, 201, 500}) {
    with_status("/b2b/invites", status);
    // 404 and 409, which claim reports separately, are plain Transport here. So is 201: a success
    // status other than the expected one counts as a failure.
    EXPECT_EQ(send_invite(url_, "t", "ab", {}).error(), E::Transport) << status;
  }
  // Every refusal of the vault.meta fetch is an unknown account.
  with_status("/vault.meta", 401);
  // The call takes no token, and the 401 that a claim would report as Unauthenticated comes out as
  // DeviceNotFound.
  EXPECT_EQ(fetch_account_vault_meta(url_, id).error(), E::DeviceNotFound);
  // A claim that is short of a member, a bind with an empty token.
  server_->fault({{"path", claim_path}, {"status", 200}, {"body_json", {{"payload_b64", "cA=="}, {"token_hex", "ab"}}}});
  // The body lacks vault_account_hash_hex. A 200 with an incomplete answer is treated like a
  // failed transfer, not as half a claim.
  EXPECT_EQ(claim_invite(url_, "t", id).error(), E::Transport);
  server_->fault({{"path", "/b2b/vaults/" + id + "/members"}, {"status", 200}, {"body_json", {{"token_hex", ""}}}});
  EXPECT_EQ(bind_owner_member(url_, "t", id, id).error(), E::Transport);
  // The listings: 403 on the person's list is Transport, on the owner's [].
  with_status("/b2b/invites", 403);
  EXPECT_EQ(fetch_person_invites(url_, "t").error(), E::Transport);
  with_status("/b2b/vaults/" + id + "/invites", 403);
  // With 403 the caller gets a successful, empty list, so it cannot tell a refusal from a vault
  // that has no invites.
  auto empty = fetch_vault_invites(url_, id, "t");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  server_->fault({{"path", "/b2b/invites"}, {"status", 200}, {"body", R"({"invites":[]}.)"}});
  // The status is 200, but a full stop follows the JSON. A reply that read_invites_reply refuses
  // reaches the caller as Transport.
  EXPECT_EQ(fetch_person_invites(url_, "t").error(), E::Transport);
  // A claim whose account text is no id: nothing more is fetched.
  server_->clear_log();
  server_->fault({{"path", claim_path},
                  {"status", 200},
                  {"body_json", {{"payload_b64", "cA=="}, {"vault_account_hash_hex", "../x"}, {"token_hex", "ab"}}}});
  // The account text in the answer would become part of the next request, so it is checked like an
  // id given by a caller. The claim itself still succeeds, with meta left empty; the log was
  // cleared before, so the count of zero covers this call alone.
  auto claimed = claim_invite_with_meta(url_, "t", id);
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->meta);
  EXPECT_EQ(logged("/vault.meta"), 0u);
  // The claim stands when the fetch that follows it fails.
  server_->fault({{"path", claim_path},
                  {"status", 200},
                  {"body_json", {{"payload_b64", "cA=="}, {"vault_account_hash_hex", id}, {"token_hex", "ab"}}}});
  // The account text is a proper id now, so the second request is made and its error becomes the
  // result. A caller that sees DeviceNotFound here may therefore already have claimed the invite.
  EXPECT_EQ(claim_invite_with_meta(url_, "t", id).error(), E::DeviceNotFound);
}

// Stands in for the platform's protection of tokens by putting one marker byte in front: {1, 2} is
// sealed as {0xEE, 1, 2}. Data without the marker does not open, so a token stored unsealed would
// be noticed on reading.
class FakeProtector final : public TokenProtector {
 public:
  Result<Bytes, Failure> protect(ByteView secret) override {
    Bytes out(secret.begin(), secret.end());
    out.insert(out.begin(), 0xEE);
    return out;
  }
  Result<SecretBytes, Failure> unprotect(ByteView sealed) override {
    // The empty check has to come first, as there is no first byte to compare otherwise.
    if (sealed.empty() || sealed[0] != 0xEE) return std::unexpected(Failure::DoesNotOpen);
    return SecretBytes(Bytes(sealed.begin() + 1, sealed.end()));
  }
};

// A registered person on this device, its vault's sync state to shape.
class OwnerSession : public InviteServer {
 protected:
  // The order matters: test KDF and protector are in place before a person is set up, and the
  // endpoint is on disk before registration has to reach the server. The phrase that setup_person
  // returns is then used to register.
  void SetUp() override {
    InviteServer::SetUp();
    if (HasFatalFailure()) return;
    detail::set_person_phrase_kdf_for_testing(KdfParams{kKdfMinMemoryKib, 1, 1, 0x13});
    replace_platform({.token_protector = std::make_shared<FakeProtector>()});
    account_ = dir_ / "device";
    paths_ = std::make_unique<person_test::DirProvider>(account_);
    ctx_ = std::make_unique<PersonContext>(PersonContext{*paths_, local_vault_io(), state_});
    auto config_path = run(sync_config_path(*paths_, local_vault_io()));
    ASSERT_TRUE(config_path);
    SyncEndpointConfig config;
    config.endpoint_url = url_;
    ASSERT_TRUE(run(write_sync_config(local_vault_io(), *config_path, config)));
    auto made = run(setup_person(*ctx_, std::nullopt));
    ASSERT_TRUE(made);
    auto registered = run(register_person(*ctx_, SecretBytes(std::string_view(*made->phrase)), true));
    ASSERT_TRUE(registered);
    person_ = registered->person_id_hex;
    root_ = vault_root_in(account_, std::nullopt);
    // The folder must exist before shape() can write a sync state into it.
    fs::create_directories(root_);
  }
  // The platform and the KDF setting are global to the process, so they are put back here or later
  // tests would run with them.
  void TearDown() override {
    replace_platform({});
    detail::set_person_phrase_kdf_for_testing(std::nullopt);
    InviteServer::TearDown();
  }
  // Changes the stored sync state, not a copy in memory, so the next session() call reads it back
  // from disk. A failed ASSERT leaves this helper only; the test goes on.
  void shape(std::function<void(SyncState&)> f) {
    std::function<bool(SyncState&)> change = [&](SyncState& s) {
      f(s);
      return true;
    };
    ASSERT_TRUE(run(update_sync_state(local_vault_io(), root_, change)));
  }
  Result<std::string, E> session(const std::string& person) {
    return run(owner_server_session(*paths_, local_vault_io(), person, state_));
  }
  fs::path account_, root_;
  std::unique_ptr<person_test::DirProvider> paths_;
  VaultRuntimeState state_;
  std::unique_ptr<PersonContext> ctx_;
  std::string person_;
};

TEST_F(OwnerSession, BindsOnceForItsPersonAndCachesTheToken) {
  const std::string ns(32, 'c');
  EXPECT_EQ(session(person_).error(), E::NotEnrolled);  // neither account nor namespace
  // The namespace is what makes the bind possible: it becomes the vault part of the members path
  // checked below.
  shape([&](SyncState& s) {
    s.account_hash_hex = "";
    s.namespace_hex = ns;
  });
  server_->clear_log();
  auto token = session(person_);
  ASSERT_TRUE(token) << int(token.error());
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(logged("/b2b/vaults/" + ns + "/members"), 1u);
  // Token and person id are stored together. The id is what later tells whether the cached token
  // belongs to the person who asks.
  auto state = run(load_sync_state(local_vault_io(), root_));
  EXPECT_EQ(state->owner_member_token_hex, *token);
  EXPECT_EQ(state->owner_member_person_id_hex, person_);
  EXPECT_EQ(session(person_).value_or(""), *token);
  // The count is still 1 after a second call, so that token came from the stored state and not
  // from a new bind.
  EXPECT_EQ(logged("/b2b/vaults/" + ns + "/members"), 1u);

  // A token cached for someone else, or an empty one, binds again.
  shape([&](SyncState& s) { s.owner_member_person_id_hex = std::string(32, 'd'); });
  auto again = session(person_);
  ASSERT_TRUE(again);
  EXPECT_EQ(logged("/b2b/vaults/" + ns + "/members"), 2u);
  // The new bind also replaces the foreign person id, otherwise every later call would bind again.
  EXPECT_EQ(run(load_sync_state(local_vault_io(), root_))->owner_member_person_id_hex, person_);
  shape([&](SyncState& s) { s.owner_member_token_hex = ""; });
  ASSERT_TRUE(session(person_));
  EXPECT_EQ(logged("/b2b/vaults/" + ns + "/members"), 3u);

  // Enrolled through the device: its own token, which is not stored here.
  shape([&](SyncState& s) {
    // The namespace is still set, so without the account hash this state would lead to another
    // bind. With it the session depends on the device's own token, and lacking that the answer is
    // NotEnrolled.
    s.account_hash_hex = std::string(32, 'e');
    s.owner_member_token_hex.reset();
  });
  EXPECT_EQ(session(person_).error(), E::NotEnrolled);
}

TEST_F(OwnerSession, NeedsTheConfigurationOnThePersonPath) {
  // With the namespace set, the session has what it needs except for the configuration file
  // removed next.
  shape([&](SyncState& s) { s.namespace_hex = std::string(32, 'c'); });
  fs::remove(account_ / "sync-config.json");
  EXPECT_EQ(session(person_).error(), E::NotConfigured);
  auto listed = run(list_person_invites(*ctx_));
  EXPECT_EQ(listed.error(), E::NotConfigured);
  EXPECT_EQ(run(decline_person_invite(*ctx_, std::string(32, 'a'))).error(), E::NotConfigured);
  // The configuration is still missing, yet the error changes to NotEnrolled: the person's
  // registration is looked at before the configuration.
  fs::remove(account_ / "person-auth.json");
  EXPECT_EQ(run(list_person_invites(*ctx_)).error(), E::NotEnrolled);
  EXPECT_EQ(run(decline_person_invite(*ctx_, std::string(32, 'a'))).error(), E::NotEnrolled);
}

}  // namespace
}  // namespace zuvo::sync
