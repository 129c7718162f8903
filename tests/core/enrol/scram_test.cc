// The SCRAM-SHA-256 client: RFC 7677's key schedule, the wire texts, and
// logins against zuvo_test_server over TLS with its own exporter check.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/enrol/server_peer.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

using enrol_test::json;
using enrol_test::RecordingTransport;
using enrol_test::TestServer;
using enrol_test::TrustTestAuthority;
namespace fs = std::filesystem;

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// The GS2 header followed by the binding data.
Bytes header_with(ByteView binding) {
  // Sized up front, because std::copy writes into existing elements and does not grow the vector.
  // With a 32-byte binding the result is 16 + 32 = 48 bytes.
  Bytes out(kGs2Header.size() + binding.size());
  std::copy(kGs2Header.begin(), kGs2Header.end(), out.begin());
  std::copy(binding.begin(), binding.end(), out.begin() + static_cast<long>(kGs2Header.size()));
  return out;
}

// Takes base by value and changes the copy, so a shared valid answer can be spoiled in one member
// per case and stays intact for the next.
json with(json base, const char* key, json value) {
  base[key] = std::move(value);
  return base;
}

// Checks the schedule against published values, independent of this client's own wire texts.
TEST(EnrolScramSchedule, Rfc7677Vector) {
  // RFC 7677 section 3: user "user", password "pencil".
  Bytes salt = *base64_decode_strict("W22ZaJ0SNY7soEsUEjb6gQ==");
  Key32 salted = scram_salted_password(bytes_of("pencil"), salt, 4096);
  // Client-first without its header, server-first and client-final without proof, joined by
  // commas. It is written out because "c=biws" encodes "n,,", a login without channel binding,
  // whereas scram_auth_message puts in the tls-exporter header.
  std::string auth =
      "n=user,r=rOprNGfwEbeRWgbNEkqO,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
      "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  ScramKeyBlock block = scram_keys_for_auth_message(salted, auth);
  // The proof is the client key XORed with the client's signature over auth, so a single changed
  // byte in the text above changes it.
  EXPECT_EQ(base64_encode(block.client_proof()), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(base64_encode(block.server_signature()), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
  zeroize_scram_keys(block);
  // Looks at the whole block, so a key added to it later is covered by the check as well.
  for (uint8_t b : block.bytes) ASSERT_EQ(b, 0);
}

TEST(EnrolScramSchedule, SaltedPasswordMatchesOpenSslPbkdf2) {
  // HMAC-SHA-256 works on blocks of 64 bytes and replaces a longer key by its hash; 100 bytes take
  // that branch.
  std::string long_credential(100, 'k');  // longer than the HMAC block: hashed first
  // The rows cover one and two rounds, where an error of one in the loop count shows, as well as
  // an empty salt and an empty credential.
  struct Case {
    std::string credential;
    std::string salt;
    uint32_t iterations;
  } cases[] = {{"pencil", "salt", 1}, {"pencil", "salt", 2}, {"pencil", "", 4096}, {long_credential, "s", 10}, {"", "x", 3}};
  for (const auto& c : cases) {
    uint8_t want[32];
    // Returns 1 on success. Without the check a failed call would leave want unset and the
    // comparison meaningless.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.credential.data(), static_cast<int>(c.credential.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()),
                                static_cast<int>(c.iterations), EVP_sha256(), 32, want),
              1);
    Key32 got = scram_salted_password(bytes_of(c.credential), bytes_of(c.salt), c.iterations);
    EXPECT_EQ(hex_lower(got.view()), hex_lower(ByteView(want, 32))) << c.credential.size() << "/" << c.iterations;
  }
  // Zero iterations gives U1 alone, like one.
  EXPECT_EQ(hex_lower(scram_salted_password(bytes_of("p"), bytes_of("s"), 0).view()),
            hex_lower(scram_salted_password(bytes_of("p"), bytes_of("s"), 1).view()));
}

// Both sides compute the proof and signature over these texts, so they are compared byte for byte:
// a change in attribute order or encoding makes the login fail although each part is right.
TEST(EnrolScramSchedule, WireTexts) {
  // With nothing exported the c value is the encoded header alone, not an empty string.
  EXPECT_EQ(channel_binding_b64({}), base64_encode(bytes_of("p=tls-exporter,,")));
  Bytes exported(32, 0xAB);
  // The exporter bytes are appended raw and the whole is encoded once; encoding the two parts
  // separately would give a different text.
  EXPECT_EQ(channel_binding_b64(exported), base64_encode(header_with(exported)));
  Bytes proof(32, 1);
  EXPECT_EQ(build_client_final("cn", {}, proof), "c=cD10bHMtZXhwb3J0ZXIsLA==,r=cn,p=" + base64_encode(proof));
  // The count 0 is carried as "0" although the salted password is U1's.
  EXPECT_EQ(scram_auth_message("u", "a", "ab", bytes_of("s"), 0, {}),
            "n=u,r=a,r=ab,s=cw==,i=0,c=cD10bHMtZXhwb3J0ZXIsLA==,r=ab");
}

TEST(EnrolScramSchedule, StrictBase64AndHex) {
  // "Zh==" and "Zm9=" have set bits that the decoded bytes don't use: g is 32, with its low four
  // bits clear, while h is 33. Other rows lack padding, continue after it, or contain a space or
  // characters of the URL alphabet. Accepting these would give one value several spellings.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"", true},     {"Zg==", true},  {"Zm8=", true},  {"Zm9v", true}, {"Zh==", false},
               {"Zm9=", false}, {"Zg=", false}, {"Zg", false},   {"Z===", false}, {"Zm9v-_==", false},
               {"Zg==Zg==", false}, {"Zm 9", false}};
  for (const auto& c : cases) EXPECT_EQ(base64_decode_strict(c.text).has_value(), c.ok) << c.text;
  // Hex is read in either case, though the client writes lower case.
  EXPECT_EQ(*decode_hex_bytes("aBcD"), (Bytes{0xAB, 0xCD}));
  EXPECT_FALSE(decode_hex_bytes("abc"));
  EXPECT_FALSE(decode_hex_bytes("zz"));
  // An empty text is a success with no bytes, unlike the odd length and the bad digits above,
  // which give no value.
  EXPECT_TRUE(decode_hex_bytes("")->empty());
}

TEST(EnrolScramSchedule, VerifierForAFixedRecord) {
  // stored = SHA-256(HMAC(salted, "Client Key")), server = HMAC(salted, "Server Key").
  Bytes salt = {1, 2, 3, 4};
  Key32 salted = scram_salted_password(bytes_of("cred"), salt, 4096);
  // HKDF-Extract is HMAC with the salt as key and the input as message, so this call is
  // HMAC(salted, "Client Key") and checks the builder by another route.
  auto client_key = hkdf_sha256_extract(salted.view(), bytes_of("Client Key"));
  auto server_key = hkdf_sha256_extract(salted.view(), bytes_of("Server Key"));
  // The salt is passed as hex here and must spell the same bytes as the array above.
  ScramVerifierHex v = build_scram_verifier("01020304", 4096, bytes_of("cred"));
  // The verifier holds the hash of the client key, not the key, which would be enough to compute a
  // proof.
  EXPECT_EQ(v.stored_key_hex, hex_lower(sha256_digest(client_key)));
  EXPECT_EQ(v.server_key_hex, hex_lower(server_key));
  // An odd-length salt counts as the empty one.
  EXPECT_EQ(build_scram_verifier("abc", 4096, bytes_of("cred")).stored_key_hex,
            build_scram_verifier("", 4096, bytes_of("cred")).stored_key_hex);
}

TEST(EnrolScramErrors, ForbiddenBodies) {
  using K = EnrollError::Kind;
  // Codes match by exact case and extra members are ignored. A repeated key or text after the
  // object makes the body unusable even if it says "frozen", and anything not understood falls
  // back to Unauthenticated.
  struct Case {
    const char* body;
    K kind;
  } cases[] = {{R"({"error_code":"frozen"})", K::Frozen},
               {R"({"error_code":"device_limit"})", K::DeviceLimit},
               {R"({"error_code":"pending_approval"})", K::PendingApproval},
               {R"({"error_code":"invite_code_required","x":1})", K::InviteCodeRequired},
               {R"({"error_code":"invite_code_invalid"})", K::InviteCodeInvalid},
               {R"({"error_code":"FROZEN"})", K::Unauthenticated},
               {R"({"error_code":"other"})", K::Unauthenticated},
               {R"({"error_code":"frozen","error_code":"frozen"})", K::Unauthenticated},
               {R"({"error_code":"frozen"} x)", K::Unauthenticated},
               {"", K::Unauthenticated},
               {"not json", K::Unauthenticated}};
  for (const auto& c : cases) EXPECT_EQ(enroll_error_from_403(bytes_of(c.body)).kind, c.kind) << c.body;
  // A Transport error also carries its cause, which the name shows in brackets.
  EXPECT_EQ(enroll_error_name(EnrollError{K::Transport, TransportError::Tls}), "Transport(Tls)");
}

// Logs in over real TLS while recording the requests, so a test can compare what was sent with
// what the server accepted.
class EnrolScramServer : public enrol_test::ServerSuite<EnrolScramServer> {
 protected:
  static void SetUpTestSuite() { start("enrolscram"); }
  // A new random account for each test: the first device of an account is approved at once and
  // later ones wait, so a shared account would make results depend on the order of tests. The base
  // SetUp runs first.
  void SetUp() override {
    ServerSuite::SetUp();
    std::array<uint8_t, 16> a{};
    ASSERT_TRUE(secure_random(a));
    account_ = a;
  }
  std::unique_ptr<RecordingTransport> transport() {
    auto t = build_sync_transport(server_->tls_url());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(t);
    return std::make_unique<RecordingTransport>(std::move(*t));
  }
  // Draws a new nonce and a new device id at each call, so a second login counts as a further
  // device of the account and not as the first one returning.
  Result<ScramLoginResult, EnrollError> login(SyncTransport& t, std::string_view credential = "server-credential") {
    auto nonce = *new_client_nonce();
    return start_scram_login(t, account_, bytes_of(credential), CredentialPath::Password, nonce, new_device_id());
  }
  // Takes the c value out of the first final request recorded, or gives an empty text if none was
  // sent. After several logins on one transport it would still show the first.
  std::string final_c_value(const RecordingTransport& t) {
    for (const auto& s : t.sent)
      if (s.path == "/auth/scram/final") {
        std::string cf = json::parse(s.body)["client_final"];
        // For "c=QQ==,r=n" the ",r=" is found at 6, so 4 characters from position 2 give "QQ==".
        return cf.substr(2, cf.find(",r=") - 2);
      }
    return "";
  }
  std::array<uint8_t, 16> account_{};
};

TEST_F(EnrolScramServer, BoundLoginVerifiesAndLaterDevicesWait) {
  auto t = transport();
  ASSERT_TRUE(register_verifier_without_invite(*t, account_, bytes_of("server-credential")));
  // Registering again is answered 409 and still counts as success.
  ASSERT_TRUE(register_verifier_without_invite(*t, account_, bytes_of("server-credential")));
  auto first = login(*t);
  ASSERT_TRUE(first) << enroll_error_name(first.error());
  EXPECT_TRUE(first->approved);
  // An approved device gets a token of 32 raw bytes; one that waits gets an empty token below.
  EXPECT_EQ(first->token.size(), 32u);
  // The binding went out as the exporter of the connection that carried it,
  // and the server, checking its own exporter, accepted it.
  const auto& final_sent = t->sent.back();
  ASSERT_EQ(final_sent.path, "/auth/scram/final");
  // The exporter value recorded with this very request. A value taken from an earlier connection
  // would not match the server's own.
  ASSERT_EQ(final_sent.exported.size(), 32u);
  EXPECT_EQ(final_c_value(*t), base64_encode(header_with(final_sent.exported)));
  json body = json::parse(final_sent.body);
  EXPECT_EQ(body["path"], "password");
  // The result reports the id that was sent, so the caller can store it. This is the last use of
  // final_sent, which refers into the record that the next login extends.
  EXPECT_EQ(body["device_id_hex"], hex_lower(first->device_id));

  auto second = login(*t);
  // Waiting for approval is a successful login: the credential was right and the signature
  // verified, so approved has to be read before the token is used.
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->approved);
  EXPECT_TRUE(second->token.empty());

  auto wrong = login(*t, "another credential");
  ASSERT_FALSE(wrong);
  // A wrong credential is refused by the server and reported as Unauthenticated, not as a bad
  // response.
  EXPECT_EQ(wrong.error().kind, EnrollError::Kind::Unauthenticated);
}

TEST_F(EnrolScramServer, NoBindingAskedSendsTheBareHeader) {
  auto t = transport();
  ASSERT_TRUE(register_verifier_without_invite(*t, account_, bytes_of("server-credential")));
  // Makes the init answer leave out the request for channel binding while the rest of the exchange
  // stays real.
  server_->fault({{"method", "POST"}, {"path", "/auth/scram/init"}, {"cbind", "omit"}});
  auto r = login(*t);
  ASSERT_TRUE(r) << enroll_error_name(r.error());
  EXPECT_EQ(final_c_value(*t), base64_encode(bytes_of("p=tls-exporter,,")));
  // Without that request no exporter value is taken at all, so nothing recorded could have been
  // dropped silently.
  EXPECT_TRUE(t->sent.back().exported.empty());
}

TEST_F(EnrolScramServer, RefusedInitAnswers) {
  auto t = transport();
  ASSERT_TRUE(register_verifier_without_invite(*t, account_, bytes_of("server-credential")));
  // An answer acceptable in its members, from which the first four rows each change one, so the
  // refusal can be put down to that change.
  json good = {{"handshake_id", "h"}, {"combined_nonce", "n"}, {"salt_hex", "0011"}, {"iterations", 4096}};
  // The iteration count must lie from 4096 to 1000000: the floor keeps the server from asking for
  // a cheap derivation, the ceiling from tying up the client. A 403 carries a code, but codes are
  // looked at on the final step, so here it is a BadResponse too.
  struct Case {
    const char* what;
    json rule;
  } cases[] = {
      {"count below the floor", {{"status", 200}, {"body_json", with(good, "iterations", 4095)}}},
      {"count above the ceiling", {{"status", 200}, {"body_json", with(good, "iterations", 1000001)}}},
      {"odd salt", {{"status", 200}, {"body_json", with(good, "salt_hex", "001")}}},
      {"null nonce", {{"status", 200}, {"body_json", with(good, "combined_nonce", nullptr)}}},
      {"403 on init is not examined", {{"status", 403}, {"error_code", "frozen"}}},
      {"duplicate key", {{"malformed", "duplicate_key"}, {"after_commit", true}}},
      {"trailing garbage", {{"malformed", "trailing_garbage"}, {"after_commit", true}}},
  };
  for (auto& c : cases) {
    server_->clear_faults();
    json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = "/auth/scram/init";
    server_->fault(rule);
    // The record spans all rows; clearing it makes the check below speak of this login alone.
    t->sent.clear();
    auto r = login(*t);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, EnrollError::Kind::BadResponse) << c.what;
    // Nothing reached the final step.
    for (const auto& s : t->sent) EXPECT_NE(s.path, "/auth/scram/final") << c.what;
  }
}

TEST_F(EnrolScramServer, RefusedFinalAnswers) {
  auto t = transport();
  ASSERT_TRUE(register_verifier_without_invite(*t, account_, bytes_of("server-credential")));
  using K = EnrollError::Kind;
  // Of the right length but not the right signature, while the next one is a byte short; both end
  // as ServerSignatureMismatch.
  std::string zeros = base64_encode(Bytes(32, 0));
  std::string short_sig = base64_encode(Bytes(31, 0));
  // A 200 with approved set to true is not believed until the signature verifies. The first row
  // shows the order: its one-byte token is not what gets reported, the signature is. A missing
  // member or non-canonical base64 fails earlier, as BadResponse.
  struct Case {
    const char* what;
    json rule;
    K kind;
  } cases[] = {
      {"wrong signature", {{"status", 200}, {"body_json", {{"server_signature_b64", zeros}, {"token_hex", "00"}, {"approved", true}}}}, K::ServerSignatureMismatch},
      {"31-byte signature", {{"status", 200}, {"body_json", {{"server_signature_b64", short_sig}, {"approved", true}}}}, K::ServerSignatureMismatch},
      {"approved missing", {{"malformed", "missing_key"}, {"key", "approved"}, {"after_commit", true}}, K::BadResponse},
      {"non-canonical base64", {{"malformed", "noncanonical_b64"}, {"after_commit", true}}, K::BadResponse},
      {"frozen", {{"status", 403}, {"error_code", "frozen"}}, K::Frozen},
      {"device limit", {{"status", 403}, {"error_code", "device_limit"}}, K::DeviceLimit},
      {"pending approval", {{"status", 403}, {"error_code", "pending_approval"}}, K::PendingApproval},
      {"invite required", {{"status", 403}, {"error_code", "invite_code_required"}}, K::InviteCodeRequired},
      {"invite invalid", {{"status", 403}, {"error_code", "invite_code_invalid"}}, K::InviteCodeInvalid},
      {"unknown code", {{"status", 403}, {"error_code", "nope"}}, K::Unauthenticated},
      {"server error", {{"status", 500}}, K::BadResponse},
  };
  for (auto& c : cases) {
    // Drops the previous row's rule, so that the answer to this login comes from the rule set
    // below.
    server_->clear_faults();
    json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = "/auth/scram/final";
    server_->fault(rule);
    auto r = login(*t);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << enroll_error_name(r.error());
  }
}

TEST_F(EnrolScramServer, AccountSettingsRefuseTheLogin) {
  auto t = transport();
  ASSERT_TRUE(register_verifier_without_invite(*t, account_, bytes_of("server-credential")));
  // Uses up the first place, so the limit of 1 set next is already reached.
  ASSERT_TRUE(login(*t));
  std::string hex = hex_lower(account_);
  server_->control(HttpMethod::Post, "/account", {{"account_hash_hex", hex}, {"max_devices", 1}});
  auto limited = login(*t);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, EnrollError::Kind::DeviceLimit);
  // Puts the limit back to 16 along with freezing the account; otherwise the refusal could still
  // come from the limit.
  server_->control(HttpMethod::Post, "/account", {{"account_hash_hex", hex}, {"max_devices", 16}, {"frozen", true}});
  auto frozen = login(*t);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().kind, EnrollError::Kind::Frozen);
}

TEST_F(EnrolScramServer, DeviceCredentialUserName) {
  auto t = transport();
  std::array<uint8_t, 16> device{};
  // Bytes 0 to 15 make each position of the id visible in the name: a wrong order or a lost
  // leading zero would show.
  for (uint8_t i = 0; i < 16; ++i) device[i] = i;
  auto r = device_scram_login(*t, account_, device, bytes_of("secret"), "nonce");
  // The login fails, but its init request was recorded before the refusal, and that is what the
  // test examines.
  ASSERT_FALSE(r);  // no such verifier
  json init = json::parse(t->sent.front().body);
  EXPECT_EQ(init["username"], "dev:000102030405060708090a0b0c0d0e0f");
  // Compares the raw text because a parsed object need not keep the order in which members were
  // written.
  EXPECT_EQ(t->sent.front().body.substr(0, 20), R"({"account_hash_hex":)");
}

// Starts a server of its own, since the invite code is set by a start option that the suite's
// server is not given.
TEST(EnrolScramInvite, RegistrationNeedsTheInviteCode) {
  fs::path dir = sync_test::make_temp_dir("enrolinvite");
  ASSERT_TRUE(sync_test::make_certificates(dir, "DNS:localhost,IP:127.0.0.1"));
  // Set up before the transport is built and kept until the end of the test, so the server's
  // certificate is trusted for all four attempts.
  TrustTestAuthority trust(dir / "ca.pem");
  TestServer server(dir, {"--invite-code", "letmein"});
  ASSERT_TRUE(server.up());
  auto t = build_sync_transport(server.tls_url());
  ASSERT_TRUE(t);
  // Takes over the transport and records the attempts in order: sent[0] to sent[3] are the four
  // registrations below.
  RecordingTransport rec(std::move(*t));
  std::array<uint8_t, 16> account{};
  account[0] = 7;
  using K = EnrollError::Kind;
  EXPECT_EQ(register_verifier(rec, account, bytes_of("c"), std::nullopt).error().kind, K::InviteCodeRequired);
  // An empty code counts as none, so the error is "required" and not "invalid".
  EXPECT_EQ(register_verifier(rec, account, bytes_of("c"), "").error().kind, K::InviteCodeRequired);
  EXPECT_EQ(register_verifier(rec, account, bytes_of("c"), "wrong").error().kind, K::InviteCodeInvalid);
  EXPECT_TRUE(register_verifier(rec, account, bytes_of("c"), "letmein"));
  // The code goes last; an empty one is not sent at all; two registrations
  // use different salts.
  EXPECT_EQ(rec.sent[1].body.find("invite_code"), std::string::npos);
  // The closing brace is part of the search text, which proves that the code is the last member.
  EXPECT_NE(rec.sent[3].body.find(R"(,"invite_code":"letmein"})"), std::string::npos);
  EXPECT_NE(json::parse(rec.sent[2].body)["salt_hex"], json::parse(rec.sent[3].body)["salt_hex"]);
  json first = json::parse(rec.sent[3].body);
  // For the account's own credential the user name is the account hash, unlike the "dev:" name of
  // a device credential.
  EXPECT_EQ(first["username"], first["account_hash_hex"]);
  // Registered with the lowest count that the client accepts in an init answer, so its own later
  // logins pass that check.
  EXPECT_EQ(first["iterations"], 4096);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::sync
