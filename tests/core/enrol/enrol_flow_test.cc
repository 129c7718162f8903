// The enrolment tasks and device requests against zuvo_test_server over
// TLS: enrol, join as a second device, approve, log in again, revoke; the
// refusals that stop an enrolment before it reaches the server; and what
// the server's data folder never holds.
#include <gtest/gtest.h>

#include "core/enrol/server_peer.h"
#include "core/lifecycle.h"
#include "core/plugins/sync/enrolment/devices.h"
#include "core/plugins/sync/enrolment/enrol.h"
#include "core/unlock/vault_writer.h"
#include "protocol/aead.h"
#include "protocol/base64.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

using enrol_test::json;
using enrol_test::TestServer;
using enrol_test::TrustTestAuthority;
namespace fs = std::filesystem;

// make_vault writes the vault's password wrap under this text and the tests pass the same text as
// credential, so the two uses must stay equal.
constexpr std::string_view kPassword = "correct horse battery";
// Has a capital letter and a double space, so it differs from its normalised form. make_vault
// derives the recovery key from the normalised words while the tests hand over this raw text; a
// recovery enrolment therefore succeeds only if the task normalises it the same way.
constexpr std::string_view kPhrase = "Abandon  ability able about above absent absorb abstract absurd abuse access accident";

// The view borrows the characters, so the string behind it must outlive the call that reads it.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A "ZUV5" vault whose password and recovery wraps both open the root key.
struct Vault {
  // The encoded vault.meta, complete with the recovery wrap; enroll() passes it as the local copy
  // unless told otherwise.
  Bytes meta;
  // The root key itself, kept so that a test can join or log in without opening a wrap first.
  Key32 root;
  // Equal to the vault id inside meta. An enrolment that pairs this account with another vault's
  // meta is refused as AccountMismatch.
  std::array<uint8_t, 16> account{};
};
// Writes a password vault, then replaces its recovery fields with a wrap of the same root key and
// encodes the meta again. The seed sets vaults apart: the tests use different ones, so that
// accounts left on the suite's server by one test don't meet those of another.
Vault make_vault(uint8_t seed) {
  auto written = unlock_test::write_vault(unlock_test::Gen::ZUV5, kPassword, unlock_test::smallest_kdf(), seed);
  VaultMeta m = *parse_vault_meta(written.meta);
  SecretBytes phrase = lifecycle::normalize_phrase(bytes_of(kPhrase));
  // The salt has to be in place before the key is derived, because the derivation reads it from m
  // and the reader of the encoded meta will derive from the same field.
  m.recovery_salt.fill(0x44);
  Key32 kek = *derive_recovery_key_v2(phrase.view(), m.vault_id.span(), m.recovery_salt, m.kdf);
  // The nonce is stored in m as well as used for sealing; a reader needs exactly this value to
  // open the wrap.
  m.recovery_wrap_nonce.fill(5);
  // The additional data covers the blob form and the KDF settings, so these must be the ones the
  // meta is encoded with below. Sealing under another form or another m.kdf would give a wrap that
  // no longer opens.
  auto sealed = *aead_seal(kek.span(), m.recovery_wrap_nonce, written.root_key.view(),
                           recovery_wrap_aad(BlobForm::V2, m.kdf));
  // std::copy does no bounds check: the sealed root key must fit the fixed room of recovery_wrap.
  std::copy(sealed.begin(), sealed.end(), m.recovery_wrap.begin());
  // Encoded last, once salt, nonce and wrap are all set; a later change to m would not reach
  // v.meta. The account starts as zeros and is filled on the next line.
  Vault v{encode_vault_meta_v2(m), written.root_key.copy(), {}};
  std::copy(m.vault_id.span().begin(), m.vault_id.span().end(), v.account.begin());
  return v;
}

// Runs the tasks against the suite's server. Accounts made by one test may still be there in the
// next, hence the separate seeds and the clearing of log and faults inside the tests.
class EnrolFlow : public enrol_test::ServerSuite<EnrolFlow> {
 protected:
  static void SetUpTestSuite() { start("enrolflow", true); }
  // Builds a new transport at each call, so successive requests in a test share no transport
  // state; what ties them together is the token they carry.
  std::unique_ptr<SyncTransport> transport() { return std::move(*build_sync_transport(server_->tls_url())); }
  // Defaults to the vault's own meta and no KDF ceiling. A local of nullopt means "use v.meta"
  // here, so the case with no meta at all has to call sync_enroll_task itself.
  Result<EnrolmentOutcome, SyncCommandError> enroll(const Vault& v, std::string_view credential,
                                                    CredentialKind kind = CredentialKind::Password,
                                                    std::optional<Bytes> local = std::nullopt,
                                                    std::optional<uint32_t> ceiling = std::nullopt) {
    return sync_enroll_task(server_->tls_url(), v.account, SecretBytes(credential), kind,
                            local ? std::move(local) : std::optional<Bytes>(v.meta), std::nullopt, ceiling);
  }
  json account_record(const Vault& v) { return server_->control(HttpMethod::Get, "/account/" + hex_lower(v.account)); }
  // Compares whole paths with the server's request log, so the answer covers everything logged
  // since the last clear_log().
  bool requested(std::string_view path) {
    for (const auto& p : server_->logged_paths())
      if (p == path) return true;
    return false;
  }
};

// One account taken through its life, each step resting on the one before: A's token approves B,
// the approval lets B log in, and the revocation ends the token B got from that login.
TEST_F(EnrolFlow, EnrolJoinApproveReloginRevoke) {
  Vault v = make_vault(1);
  auto a = enroll(v, kPassword);
  ASSERT_TRUE(a) << sync_command_error_name(a.error());
  // The first device of an account needs nobody's approval and gets its token at once.
  EXPECT_TRUE(a->approved);
  ASSERT_TRUE(a->token);
  // 32 hex digits are the 16 bytes of a device id.
  EXPECT_EQ(a->device_id_hex.size(), 32u);
  // The vault.meta went up with the new token.
  auto meta = transport()->request(HttpMethod::Get, "/vault.meta?account=" + hex_lower(v.account), {}, std::nullopt);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  // The server returns the uploaded bytes unchanged, not a re-encoded meta.
  EXPECT_EQ(meta->body, v.meta);
  // The outcome holds the token as raw bytes, while the requests below take it as lower-case hex.
  std::string token_a = hex_lower(*a->token);

  // Again with the recovery phrase (typed with other spacing and case).
  auto again = enroll(v, kPhrase, CredentialKind::Recovery);
  ASSERT_TRUE(again) << sync_command_error_name(again.error());
  EXPECT_FALSE(again->approved);  // a further device of the account waits

  // A second device joins with the root key it opened: pending, no token.
  auto b = join_enrol_task(server_->tls_url(), v.root.copy(), v.account, CredentialKind::Password);
  ASSERT_TRUE(b) << sync_command_error_name(b.error());
  // Joining succeeds as a call even though the device may not do anything yet: the waiting state
  // is carried by approved and the absent token, not by an error.
  EXPECT_FALSE(b->approved);
  EXPECT_FALSE(b->token);
  // Approve, log in again and revoke take the id as 16 raw bytes rather than the hex of the
  // outcome.
  auto b_id = *parse_hex_16(b->device_id_hex);

  auto listed = list_devices(*transport(), token_a);
  ASSERT_TRUE(listed);
  // A, the enrolment with the recovery phrase and B: enrolling the same vault again made a further
  // device instead of reusing A's.
  ASSERT_EQ(listed->size(), 3u);
  // The order is by hex id, not by time of enrolment, so a test can't expect A to come first.
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](const auto& x, const auto& y) { return x.device_id_hex < y.device_id_hex; }));
  for (const auto& d : *listed) {
    // Compares two booleans, so it demands both that A is approved and that the other two are not.
    EXPECT_EQ(d.approved, d.device_id_hex == a->device_id_hex) << d.device_id_hex;
    // The current device is the one whose token made the request, here A.
    EXPECT_EQ(d.is_current, d.device_id_hex == a->device_id_hex);
  }

  // Before approval a login gives no token; after it, the next one does.
  EXPECT_FALSE(cycle_relogin_task(server_->tls_url(), v.root.copy(), v.account, b_id));
  ASSERT_TRUE(approve_device(*transport(), token_a, b_id));
  // The task takes the root key by value, hence the copy; v.root itself stays usable. The same
  // call failed before the approval, so the approval is what changed the answer.
  auto token_b = cycle_relogin_task(server_->tls_url(), v.root.copy(), v.account, b_id);
  ASSERT_TRUE(token_b);
  auto status = fetch_account_status(*transport(), hex_lower(*token_b));
  ASSERT_TRUE(status);
  // Counts the device from the recovery enrolment too, which is still waiting for approval.
  EXPECT_EQ(status->device_count, 3u);
  EXPECT_EQ(status->max_devices, 16u);
  EXPECT_FALSE(status->frozen);

  // Revoked: B's next request is refused with the revocation code.
  ASSERT_TRUE(revoke_device(*transport(), token_a, b_id));
  // Sent as a plain request to see the status and the body, which list_devices reduces to an error
  // kind.
  auto refused = transport()->request_with_headers(HttpMethod::Get, "/auth/devices", {}, {}, hex_lower(*token_b));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(std::string(refused->body.begin(), refused->body.end()).find("device_revoked"), std::string::npos);
  EXPECT_EQ(list_devices(*transport(), hex_lower(*token_b)).error().kind, DeviceRequestError::Kind::Unauthenticated);
  EXPECT_FALSE(fetch_account_status(*transport(), hex_lower(*token_b)));

  std::array<uint8_t, 16> unknown{};
  // A's token is still good, so an id that names no device is told apart from a refused token:
  // NotFound, not Unauthenticated.
  EXPECT_EQ(approve_device(*transport(), token_a, unknown).error().kind, DeviceRequestError::Kind::NotFound);
}

TEST_F(EnrolFlow, RefusalsBeforeTheServerSeesACredential) {
  Vault v = make_vault(2);
  // Other tests of the suite may have registered already; without this the checks for an absent
  // /auth/register could fail on their requests.
  server_->clear_log();
  auto wrong = enroll(v, "not the password");
  ASSERT_FALSE(wrong);
  // The password fails to open the local wrap, so the attempt ends on this side as BadRequest.
  EXPECT_EQ(wrong.error(), SyncCommandError::BadRequest);
  EXPECT_FALSE(requested("/auth/register"));

  Vault other = make_vault(3);
  // Both vaults were written under kPassword, so the password can't be the cause: the account of
  // vault 2 and the id in the meta of vault 3 differ.
  auto mismatch = enroll(v, kPassword, CredentialKind::Password, other.meta);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), SyncCommandError::AccountMismatch);

  uint32_t cost = unlock_test::smallest_kdf().memory_kib;
  // The ceiling is inclusive: one KiB below the vault's memory cost is refused, and the exact cost
  // passes further down.
  auto over = enroll(v, kPassword, CredentialKind::Password, std::nullopt, cost - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SyncCommandError::KdfTooLargeForHost);
  // Must stand before the next line, whose enrolment succeeds and does register.
  EXPECT_FALSE(requested("/auth/register"));
  EXPECT_TRUE(enroll(v, kPassword, CredentialKind::Password, std::nullopt, cost));

  // No test uploads a meta for vault 4, so neither the caller nor the server has one, and the
  // failure is reported as Transport.
  auto no_meta = sync_enroll_task(server_->tls_url(), make_vault(4).account, SecretBytes(kPassword),
                                  CredentialKind::Password, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error(), SyncCommandError::Transport);
}

TEST_F(EnrolFlow, ServerErrorsMapToTheirKinds) {
  Vault v = make_vault(5);
  // The rule is the answer the server is told to give; the loop adds method and path. The last row
  // gives a successful status with a signature that does not match, which must still end the
  // enrolment.
  struct Case {
    const char* path;
    json rule;
    SyncCommandError kind;
  } cases[] = {
      {"/auth/register", {{"status", 403}, {"error_code", "invite_code_required"}}, SyncCommandError::InviteCodeRequired},
      {"/auth/scram/final", {{"status", 403}, {"error_code", "frozen"}}, SyncCommandError::AccountFrozen},
      {"/auth/scram/final", {{"status", 403}, {"error_code", "device_limit"}}, SyncCommandError::DeviceLimitReached},
      {"/auth/scram/final", {{"status", 403}, {"error_code", "pending_approval"}}, SyncCommandError::AwaitingApproval},
      {"/auth/scram/final",
       {{"status", 200}, {"body_json", {{"server_signature_b64", base64_encode(Bytes(32, 0))}, {"approved", true}}}},
       SyncCommandError::FingerprintMismatch},
  };
  for (auto& c : cases) {
    // Leaves one rule in force per case. If the refusal on /auth/register from the first row
    // remained, the later rows would stop there and never reach /auth/scram/final.
    server_->clear_faults();
    json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = c.path;
    server_->fault(rule);
    // The same account is enrolled in all rows; a repeated registration is no obstacle to reaching
    // the final step.
    auto r = enroll(v, kPassword);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.kind) << c.path << " " << sync_command_error_name(r.error());
  }
  // The join reports any registration refusal as Transport.
  server_->clear_faults();
  server_->fault({{"method", "POST"}, {"path", "/auth/register"}, {"status", 403}, {"error_code", "invite_code_required"}});
  auto joined = join_enrol_task(server_->tls_url(), v.root.copy(), v.account, CredentialKind::Password);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), SyncCommandError::Transport);
}

// Enrols by both credentials, then searches the server's files for the secrets in raw, hex and
// base64 form.
TEST_F(EnrolFlow, ServerDataHoldsNoCredentialOrKeyFromIt) {
  Vault v = make_vault(6);
  ASSERT_TRUE(enroll(v, kPassword));
  ASSERT_TRUE(enroll(v, kPhrase, CredentialKind::Recovery));
  VaultMeta m = *parse_vault_meta(v.meta);
  // Derived again from the root key, as the key below is from the password and the meta's
  // settings, to get the exact bytes to search for.
  Key32 server = server_credential(v.root);
  Key32 kek = *derive_password_key_v2(bytes_of(kPassword), m.vault_id.span(), m.password_salt, m.kdf);
  SecretBytes phrase = lifecycle::normalize_phrase(bytes_of(kPhrase));
  // The name goes into the failure message in place of the secret. The phrase is listed as typed
  // and as normalised, since the two differ in bytes.
  std::vector<std::pair<std::string, Bytes>> secrets = {
      {"password", Bytes(kPassword.begin(), kPassword.end())},
      {"typed phrase", Bytes(kPhrase.begin(), kPhrase.end())},
      {"normalised phrase", Bytes(phrase.view().begin(), phrase.view().end())},
      {"root key", Bytes(v.root.view().begin(), v.root.view().end())},
      {"server credential", Bytes(server.view().begin(), server.view().end())},
      {"password key", Bytes(kek.view().begin(), kek.view().end())},
  };
  std::string all;
  // All regular files are joined into one text. A match across the border of two files could at
  // worst raise a false alarm; it can't hide a find.
  for (const auto& e : fs::recursive_directory_iterator(*dir_ / "data"))
    if (e.is_regular_file()) all += sync_test::read_text(e.path());
  // Without data the searches below would all pass and prove nothing.
  ASSERT_FALSE(all.empty());
  auto lower = [](std::string s) {
    // The cast comes first because std::tolower is undefined for negative char values, which
    // binary file contents can produce.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string all_lower = lower(all);
  for (const auto& [what, bytes] : secrets) {
    std::string raw(bytes.begin(), bytes.end());
    EXPECT_EQ(all.find(raw), std::string::npos) << what;
    // hex_lower writes lower case, so searching the lowered text finds hex of either case. Raw and
    // base64 forms depend on case and are searched in the text as it is.
    EXPECT_EQ(all_lower.find(hex_lower(bytes)), std::string::npos) << what << " (hex)";
    EXPECT_EQ(all.find(base64_encode(bytes)), std::string::npos) << what << " (base64)";
  }
}

}  // namespace
}  // namespace zuvo::sync
