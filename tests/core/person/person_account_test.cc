// The person account's records and requests: the person code, the phrase's
// one normalisation, "person-auth.json", the device credential fields, the
// server requests' bodies and status tables, and the lock that forgets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/faulty_io.h"
#include "../support/test_support.h"
#include "core/person/person_vault.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/person/person_requests.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::run;

// The PersonLock fixture puts this in place of the real phrase cost, so that setup_person in its
// tests runs one cheap derivation setting instead of the production one.
constexpr KdfParams kCheap{kKdfMinMemoryKib, 1, 1, 0x13};

// The cast matters: std::toupper is undefined for a negative char, which a byte above 0x7F becomes
// where char is signed.
std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The view borrows the string's bytes. A temporary such as bv(encode_person_auth(a)) is fine as a
// call argument, since it lives until the full expression ends, but a view kept longer would
// dangle.
ByteView bv(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The same seed gives the same key pair, and the three key seeds differ from one another: seed 7
// fills them with 7, 8 and 9.
PersonKeypair sample_keypair(uint8_t seed) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(seed);
  ed.fill(uint8_t(seed + 1));
  dsa.fill(uint8_t(seed + 2));
  return person_keypair_from_seed(kem, ed, dsa);
}

TEST(PersonCode, RoundTripsAndRefusesEveryDefect) {
  PersonId id{};
  // The bytes run a0, a1, a2 and so on, so each one has a letter in its hex form and the change of
  // case below really alters the code.
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(0xA0 + i);
  PersonKeypair kp = sample_keypair(7);
  const std::string code = format_person_code(id, kp.public_keys());
  ASSERT_EQ(code.size(), kPersonCodeSize);
  auto parsed = parse_person_code(code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->person_id, id);
  EXPECT_EQ(parsed->keys, kp.public_keys());  // fingerprint recomputed

  // The 32 hex digits of the id stand at offsets 14 to 45. They are read in either case, and
  // formatting what was read gives the lower-case code again, so one person has one written form.
  std::string upper_id = code;
  for (size_t i = 14; i < 46; ++i) upper_id[i] = char(std::toupper(static_cast<unsigned char>(upper_id[i])));
  ASSERT_TRUE(parse_person_code(upper_id));
  EXPECT_EQ(format_person_code(parse_person_code(upper_id)->person_id, kp.public_keys()), code);

  // The first 11 characters are the letters of "ZUVO-PERSON". Unlike the id digits they are
  // matched by case, so the lowered prefix goes into the refused list.
  std::string lower_prefix = code;
  for (size_t i = 0; i < 11; ++i) lower_prefix[i] = char(std::tolower(static_cast<unsigned char>(lower_prefix[i])));
  // The other defects are a trailing colon, a missing first id digit, a leading space, a trailing
  // newline, a lost last character, the bare prefix and empty text. The parser does not trim, so
  // the caller must hand over exactly the code.
  const std::string refused[] = {lower_prefix, code + ":", code.substr(0, 14) + code.substr(15), " " + code,
                                 code + "\n",  code.substr(0, code.size() - 1), "ZUVO-PERSON-1", ""};
  for (const auto& text : refused) EXPECT_FALSE(parse_person_code(text)) << text.substr(0, 60);
}

TEST(PersonPhrase, SpellingsOfOnePhraseGiveOnePersonId) {
  // "café" composed and decomposed, a full-width letter, capitals, tabs,
  // a no-break space and runs of spaces around and between words.
  const std::string plain = "abandon caf\xC3\xA9 zoo";
  // Two literals are split on purpose. A hex escape takes in as many hex digits as follow it, so
  // without the break "\x81" would swallow the "ba" of "bandon", and "\xA0" the "caf" after it.
  const std::string spellings[] = {
      "abandon cafe\xCC\x81 zoo",  "\xEF\xBD\x81" "bandon caf\xC3\xA9 zoo", "ABANDON Caf\xC3\xA9 ZOO",
      "  abandon\t\tcaf\xC3\xA9   zoo \n", "abandon\xC2\xA0" "caf\xC3\xA9 zoo",
  };
  SecretBytes reference = normalize_person_phrase(bv(plain));
  EXPECT_EQ(reference.text(), "abandon cafe\xCC\x81 zoo");  // NFKD
  const PersonId id = derive_person_id(reference.view());
  for (const auto& s : spellings) {
    SecretBytes n = normalize_person_phrase(bv(s));
    EXPECT_EQ(n.text(), reference.text()) << s;
    EXPECT_EQ(derive_person_id(n.view()), id) << s;
  }
  // Folding stops short of dropping accents: "cafe" and "café" are different phrases and lead to
  // different persons.
  EXPECT_NE(derive_person_id(normalize_person_phrase(bv("abandon cafe zoo")).view()), id);
  // A fresh phrase is 24 list words with single spaces.
  auto fresh = generate_person_phrase();
  ASSERT_TRUE(fresh);
  std::string text(fresh->text());
  // 24 words have 23 gaps, and a leading, trailing or doubled space would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 23);
  // A generated phrase is already in normal form, so typing it back exactly as it was shown
  // derives from the same bytes.
  EXPECT_EQ(normalize_person_phrase(fresh->view()).text(), text);
}

TEST(PersonAccountNumber, IsTheTopBitsOfThePersonId) {
  PersonId a{}, b{};
  a.fill(0x5A);
  b = a;
  b[15] ^= 0xFF;  // the lowest 33 bits differ
  // Byte 0 is the most significant, so bytes 12 to 15 hold bits 31 down to 0. Both flips so far
  // lie in that range, and the account number must not notice them.
  b[12] ^= 0x01;
  EXPECT_EQ(person_account_number(a).size(), 20u);
  EXPECT_EQ(person_account_number(a), person_account_number(b));
  // Byte 11 starts at bit 32, so 0x02 flips bit 33, the lowest bit that counts towards the number.
  // The earlier flips are still in place, but they were just shown to have no effect.
  b[11] ^= 0x02;  // bit 33 and up
  EXPECT_NE(person_account_number(a), person_account_number(b));
}

TEST(PersonAuthRecord, RoundTripsAndReadsStrictly) {
  PersonAuth a;
  a.person_id_hex = std::string(32, 'a');
  a.device_id_hex = std::string(32, 'b');
  a.registered = true;
  a.token_hex = "cafe";
  a.kem_ek_hex = "01";
  a.ed_pk_hex = "02";
  a.mldsa_vk_hex = "03";
  const std::string bare = encode_person_auth(a);
  // The 22 characters pin the layout of the file: a two-space indent, and the person id as the
  // first key.
  EXPECT_EQ(bare.substr(0, 22), "{\n  \"person_id_hex\": \"");
  // An unset optional field is left out of the text altogether instead of being written as null or
  // empty, and decoding turns the missing key back into an unset field.
  EXPECT_EQ(bare.find("device_secret_hex"), std::string::npos);
  EXPECT_EQ(decode_person_auth(bv(bare)), a);
  a.device_secret_hex = std::string(64, 'c');
  a.device_salt_hex = std::string(32, 'd');
  a.device_iterations = 4096;
  EXPECT_EQ(decode_person_auth(bv(encode_person_auth(a))), a);

  // In order: token_hex is missing, person_id_hex appears twice, registered is a string, the root
  // is an array, and the text is empty. The duplicate key counts as an error, where many JSON
  // readers would quietly keep the last value.
  const std::string refused[] = {
      R"({"person_id_hex":"","device_id_hex":"","registered":false,"kem_ek_hex":"","ed_pk_hex":"","mldsa_vk_hex":""})",
      R"({"person_id_hex":"","person_id_hex":"","device_id_hex":"","registered":false,"token_hex":"","kem_ek_hex":"","ed_pk_hex":"","mldsa_vk_hex":""})",
      R"({"person_id_hex":"","device_id_hex":"","registered":"no","token_hex":"","kem_ek_hex":"","ed_pk_hex":"","mldsa_vk_hex":""})",
      R"([])", ""};
  for (const auto& text : refused) EXPECT_FALSE(decode_person_auth(bv(text))) << text;
  // An unknown key is passed over, and empty strings are good values for the required fields.
  // Strictness covers presence, type and repetition, not content.
  EXPECT_TRUE(decode_person_auth(bv(
      R"({"x":1,"person_id_hex":"","device_id_hex":"","registered":false,"token_hex":"","kem_ek_hex":"","ed_pk_hex":"","mldsa_vk_hex":""})")));
}

TEST(PersonAuthRecord, CredentialBelongsToItsPersonAndIsReadStrictly) {
  PersonAuth a;
  a.person_id_hex = std::string(32, 'a');
  a.device_id_hex = std::string(32, 'b');
  a.registered = true;
  a.token_hex = "t";
  // The record is filled in place: a 32-byte secret as 64 hex digits, a 16-byte salt as 32, and
  // the iteration count. Nothing is saved to person-auth.json by this test itself.
  ASSERT_TRUE(ensure_device_credential(local_vault_io(), a));
  ASSERT_TRUE(a.device_secret_hex && a.device_salt_hex);
  EXPECT_EQ(a.device_secret_hex->size(), 64u);
  EXPECT_EQ(a.device_salt_hex->size(), 32u);
  EXPECT_EQ(a.device_iterations, 4096u);
  PersonAuth again = a;
  // The call still reports success here, so a caller can't take success to mean that a salt is
  // present.
  again.device_salt_hex.reset();  // a secret alone is left as it is
  ASSERT_TRUE(ensure_device_credential(local_vault_io(), again));
  EXPECT_EQ(again.device_secret_hex, a.device_secret_hex);
  EXPECT_FALSE(again.device_salt_hex);

  auto credential = device_credential_from_auth(a);
  ASSERT_TRUE(credential);
  // The verifier must follow from the stored salt, iteration count and secret alone. If it could
  // not be rebuilt from them, a later run that reads the record would no longer match what was
  // enrolled.
  EXPECT_EQ(credential->verifier.stored_key_hex,
            build_scram_verifier(*a.device_salt_hex, 4096, credential->secret.view()).stored_key_hex);
  // The stored secret is accepted in lower-case hex only, so the same digits in capitals give no
  // credential.
  PersonAuth shouted = a;
  shouted.device_secret_hex = upper(*a.device_secret_hex);
  EXPECT_FALSE(device_credential_from_auth(shouted));

  // Resetting for the person already in the record changes nothing. For another person it clears
  // the device id, token, registration flag and credential, so none of them carries over to the
  // new identity.
  PersonAuth same = a;
  reset_auth_for_person(same, a.person_id_hex);
  EXPECT_EQ(same, a);
  PersonAuth other = a;
  reset_auth_for_person(other, std::string(32, 'e'));
  EXPECT_TRUE(other.device_id_hex.empty() && other.token_hex.empty() && !other.registered);
  EXPECT_FALSE(other.device_secret_hex || other.device_salt_hex || other.device_iterations);

  // The old token is replaced only by a login that is both approved and carries a token: bytes AB
  // CD become "abcd". An unapproved login, an approved one with no token and no login at all keep
  // "old", so a working token is not lost.
  ScramLoginResult approved{Bytes{0xAB, 0xCD}, {}, true}, waiting{Bytes{0xAB}, {}, false}, empty{{}, {}, true};
  EXPECT_EQ(token_after_device_login(approved, "old"), "abcd");
  EXPECT_EQ(token_after_device_login(waiting, "old"), "old");
  EXPECT_EQ(token_after_device_login(empty, "old"), "old");
  EXPECT_EQ(token_after_device_login(std::nullopt, "old"), "old");
}

// Answers every request with one canned status and body; records them.
class CannedTransport final : public SyncTransport {
 public:
  // Both are read when a request arrives, so a test can change them between two calls on the same
  // transport.
  uint16_t status = 200;
  std::string body;
  struct Seen {
    HttpMethod method;
    std::string path;
    std::string body;
    std::optional<std::string> bearer;
  };
  std::vector<Seen> seen;
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                 const HeaderList&, ByteView b, Bearer bearer) override {
    // The path, body and bearer are copied because the arguments are views that may end with the
    // call. An absent bearer stays nullopt, which keeps "no authorization" apart from an empty
    // one.
    seen.push_back({method, std::string(path), std::string(b.begin(), b.end()),
                    bearer ? std::optional<std::string>(*bearer) : std::nullopt});
    return AnswerWithHeaders{status, {}, Bytes(body.begin(), body.end())};
  }
  // This and the channel-binding request below fail at once and record nothing, so a request
  // helper that took either route would show up as an error.
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }
};

TEST(PersonRequests, BodiesAreSortedAndPathsEncoded) {
  // The bodies are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(create_invite_body("cGF5", "ab"), R"({"payload_b64":"cGF5","recipient_person_id_hex":"ab"})");
  // Without a role argument the member is bound as owner. Callers that mean "member" must say so.
  EXPECT_EQ(bind_member_body("ab"), R"({"person_id_hex":"ab","role":"owner"})");
  EXPECT_EQ(bind_member_body("ab", "member"), R"({"person_id_hex":"ab","role":"member"})");
  EXPECT_EQ(retire_body({"ns", {}, 3, 2}),
            R"({"namespace_id_hex":"ns","namespace_kind":"group-key","reclaim_sync_ids_hex":[],)"
            R"("replacement_epoch":3,"retired_epoch":2})");
  EXPECT_EQ(http::percent_encode_segment("0aF9-._~"), "0aF9-._~");
  EXPECT_EQ(http::percent_encode_segment("a/b c?%"), "a%2Fb%20c%3F%25");
  CannedTransport t;
  t.body = R"({"token_hex":"tt","extra":1})";
  // The unknown "extra" key in the reply is ignored.
  ASSERT_EQ(bind_member_request(t, "bearer", "vault/1", "ab").value_or(""), "tt");
  // The slash inside the vault id becomes %2F. Left bare, it would split the id into two path
  // segments and address another route.
  EXPECT_EQ(t.seen[0].path, "/b2b/vaults/vault%2F1/members");
  EXPECT_EQ(t.seen[0].bearer, "bearer");
  (void)fetch_vault_meta_request(t, "00ff");
  EXPECT_EQ(t.seen[1].path, "/vault.meta?account=00ff");
  // This request goes out without a token, and the account travels in the query.
  EXPECT_FALSE(t.seen[1].bearer);
}

TEST(PersonRequests, StatusTables) {
  using E = SyncCommandError;
  struct Case {
    const char* name;
    std::function<std::optional<E>(SyncTransport&)> send;
    E s401, s403, s404, s409, s500;
  };
  // Brings results of different value types down to their error. A success becomes nullopt, which
  // equals none of the expected errors, so a status wrongly taken as success fails the comparison.
  auto kind = [](auto r) -> std::optional<E> { return r ? std::nullopt : std::optional<E>(r.error()); };
  const Case cases[] = {
      {"create", [&](SyncTransport& t) { return kind(create_invite_request(t, "b", "cA==", "ab")); },
       E::Unauthenticated, E::Unauthenticated, E::Transport, E::Transport, E::Transport},
      {"bind", [&](SyncTransport& t) { return kind(bind_member_request(t, "b", "v", "ab")); }, E::Unauthenticated,
       E::Unauthenticated, E::Transport, E::Transport, E::Transport},
      {"claim", [&](SyncTransport& t) { return kind(claim_invite_request(t, "b", "i")); }, E::Unauthenticated,
       E::Unauthenticated, E::DeviceNotFound, E::BadRequest, E::Transport},
      {"decline", [&](SyncTransport& t) { return kind(decline_invite_request(t, "b", "i")); }, E::Unauthenticated,
       E::Unauthenticated, E::DeviceNotFound, E::BadRequest, E::Transport},
      // A server error is not an unknown account.
      {"meta", [&](SyncTransport& t) { return kind(fetch_vault_meta_request(t, "a")); }, E::DeviceNotFound,
       E::DeviceNotFound, E::DeviceNotFound, E::DeviceNotFound, E::Transport},
      {"retire", [&](SyncTransport& t) { return kind(retire_request(t, "b", "v", {})); }, E::Unauthenticated,
       E::Unauthenticated, E::Transport, E::Transport, E::Transport},
  };
  for (const auto& c : cases) {
    const std::pair<uint16_t, E> statuses[] = {{401, c.s401}, {403, c.s403}, {404, c.s404}, {409, c.s409}, {500, c.s500}};
    for (auto [status, expected] : statuses) {
      // A fresh transport for each status keeps the answers apart. The body stays empty, so the
      // expected error has to come from the status.
      CannedTransport t;
      t.status = status;
      EXPECT_EQ(c.send(t), expected) << c.name << " " << status;
    }
  }
  // Replies that do not read.
  CannedTransport t;
  // The status is 200 from here on. These two fields do not make a complete claim reply, so it
  // ends as Transport like a failed request.
  t.body = R"({"payload_b64":"p","vault_account_hash_hex":"v"})";
  EXPECT_EQ(claim_invite_request(t, "b", "i").error(), E::Transport);
  t.body = "{}";
  EXPECT_EQ(bind_member_request(t, "b", "v", "ab").error(), E::Transport);
  // Replies are also read in array form, by position: ["tok"] means the same as
  // {"token_hex":"tok"}.
  t.body = R"(["tok"])";
  EXPECT_EQ(bind_member_request(t, "b", "v", "ab").value_or(""), "tok");
  // One list may mix both row forms, and unknown keys are skipped at both levels. The hash "AB"
  // comes back in capitals, so whoever compares hashes has to fold the case.
  t.body = R"({"vaults":[{"account_hash_hex":"AB","role":"owner","x":1},["cd","member"]],"y":2})";
  auto rows = person_vaults_request(t, "b");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{{"AB", "owner"}, {"cd", "member"}}));
  // The outer array is the reply, its one element is the list of vaults, and each element of that
  // list is a row.
  t.body = R"([[["cd","member"]]])";
  EXPECT_EQ(person_vaults_request(t, "b").value_or(std::vector<std::pair<std::string, std::string>>{}),
            (std::vector<std::pair<std::string, std::string>>{{"cd", "member"}}));
  // A row without a role, an element after the list, and a reply with no list are refused. Extra
  // keys in an object are tolerated, extra elements in the reply array are not.
  for (const char* unreadable : {R"({"vaults":[{"account_hash_hex":"ab"}]})", R"([[["cd","member"]],1])", "[]"}) {
    t.body = unreadable;
    EXPECT_EQ(person_vaults_request(t, "b").error(), E::Transport) << unreadable;
  }
  // The body is still the unreadable "[]", so NotConfigured instead of Transport shows that the
  // status is judged before the body.
  t.status = 503;
  EXPECT_EQ(person_vaults_request(t, "b").error(), E::NotConfigured);
}

using person_test::DirProvider;

class PersonLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cost is a setting outside the fixture, which TearDown must put back; otherwise tests run
    // later in the same process would derive at the cheap cost.
    detail::set_person_phrase_kdf_for_testing(kCheap);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zuvo-person-lock-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override {
    detail::set_person_phrase_kdf_for_testing(std::nullopt);
    fs::remove_all(root);
  }
  Path root;
};

TEST_F(PersonLock, ForgetZeroesTheKeyPairAndDropsTheTokensThatActAsThePerson) {
  DirProvider paths(root);
  VaultRuntimeState state;
  PersonContext ctx{paths, local_vault_io(), state};
  auto made = run(setup_person(ctx, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(state.person.status());
  // A person-born vault with its bearer token, and an owner member token
  // cached in another vault's sync state.
  Path person_vault = root / "vaults" / "01900000-0000-7000-8000-000000000001";
  Path owner_vault = root / "vaults" / "01900000-0000-7000-8000-000000000002";
  fs::create_directories(person_vault);
  fs::create_directories(owner_vault);
  // Only the leading four characters look like a vault.meta, yet the lock must still tell the two
  // folders apart: ZUV8 is the person-born vault, ZUV6 the owner-held one.
  std::ofstream(person_vault / "vault.meta", std::ios::binary) << "ZUV8 and the rest";
  std::ofstream(owner_vault / "vault.meta", std::ios::binary) << "ZUV6 and the rest";
  const Bytes token{1, 2, 3, 4};
  ASSERT_TRUE(run(save_sync_token(local_vault_io(), person_vault, token)));
  ASSERT_TRUE(run(save_sync_token(local_vault_io(), owner_vault, token)));
  std::function<bool(SyncState&)> cache = [](SyncState& s) {
    s.owner_member_person_id_hex = std::string(32, 'a');
    s.owner_member_token_sealed = "sealed-form";
    return true;
  };
  ASSERT_TRUE(run(update_sync_state(local_vault_io(), owner_vault, cache)));
  // Taken before the lock, because the file is compared with this many zero bytes afterwards.
  const size_t size = fs::file_size(root / "person_keypair.sealed");

  ASSERT_TRUE(run(lock_person(ctx, true)));
  EXPECT_FALSE(state.person.status());
  std::ifstream f(root / "person_keypair.sealed", std::ios::binary);
  std::string zeroed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The file is overwritten at its full length, neither removed nor cut short. The status below
  // must then report it as absent even though it still exists.
  EXPECT_EQ(zeroed, std::string(size, '\0'));
  EXPECT_FALSE(fs::exists(root / "person-auth.json"));
  EXPECT_FALSE(fs::exists(root / "person-identity-created"));
  auto person_token = run(load_sync_token(local_vault_io(), person_vault));
  // There are two levels here: the result says whether the read worked, the optional inside it
  // whether a token was there. Without this check a failed read could pass for a dropped token.
  ASSERT_TRUE(person_token);
  EXPECT_FALSE(*person_token);
  auto owner_token = run(load_sync_token(local_vault_io(), owner_vault));
  ASSERT_TRUE(owner_token);
  EXPECT_TRUE(*owner_token);  // the owner-held vault's own enrolment stays
  auto owner_state = run(load_sync_state(local_vault_io(), owner_vault));
  ASSERT_TRUE(owner_state);
  // The state file itself survives and still reads; the lock clears the cached member token and
  // the person id together.
  EXPECT_FALSE(owner_state->owner_member_token_sealed || owner_state->owner_member_person_id_hex);
  auto status = run(person_status(ctx));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->sealed_keypair_present);
  EXPECT_FALSE(status->state);
}

TEST_F(PersonLock, StatusCountsOnlyTheExactZeroFileAsAbsent) {
  DirProvider paths(root);
  VaultRuntimeState state;
  PersonContext ctx{paths, local_vault_io(), state};
  // The absent form is exactly 211 zero bytes. One byte fewer or more counts as a key pair that is
  // present, even though its content is all zeros.
  const std::pair<size_t, bool> cases[] = {{211, false}, {212, true}, {210, true}};
  for (auto [size, present] : cases) {
    // The temporary stream truncates the old file and closes at the end of the statement, so the
    // sizes don't add up and person_status sees the complete file.
    std::ofstream(root / "person_keypair.sealed", std::ios::binary) << std::string(size, '\0');
    auto s = run(person_status(ctx));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sealed_keypair_present, present) << size;
    EXPECT_EQ(s->state.has_value(), present) << size;
  }
}

}  // namespace
}  // namespace zuvo::sync
