// Tests of vault invites.
#include "protocol/person_invite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/hybrid_signature.h"
#include "protocol/pq/pq_test_util.h"

namespace zuvo {
namespace {

using pqtest::tohex;

// Tests creating, opening, signing and serialising vault invites, and parsing a claimed invite. An
// invite has two layers: the items key is wrapped for the member, that wrap is placed as hex in a
// JSON payload, and the payload is sealed for the same member in an outer envelope. The owner then
// signs the envelope fields. InviteFixture plays both sides, creating invites as the owner and
// opening the outer layer as the member. The exact text of payload and wire form is compared, so
// member order and escaping count as part of the format.
PersonKeypair person(uint32_t tag) {
  const auto kem = pqtest::pattern(64, tag);
  const auto ed = pqtest::pattern(32, tag + 1);
  const auto dsa = pqtest::pattern(32, tag + 2);
  return person_keypair_from_seed(std::span<const uint8_t, 64>(kem.data(), 64),
                                  std::span<const uint8_t, 32>(ed.data(), 32),
                                  std::span<const uint8_t, 32>(dsa.data(), 32));
}

struct InviteFixture {
  PersonKeypair owner = person(1);
  PersonKeypair member = person(10);
  // Tag 20 stays clear of the tags used for the two people, which are 1 to 3 and 10 to 12.
  Key32 items_key{std::span<const uint8_t, 32>(pqtest::pattern(32, 20).data(), 32)};
  AccountHash hash = [] {
    AccountHash h;
    // Bytes a0 to af, so the hash is easy to recognise in the expected hex and a swapped byte
    // would show.
    for (size_t i = 0; i < 16; ++i) h.bytes[i] = static_cast<uint8_t>(0xa0 + i);
    return h;
  }();

  Result<VaultInvite, PersonCryptoError> invite(std::string_view label = "Team notes", uint64_t at = 1766000000) {
    return create_vault_invite(owner, member.public_keys(), items_key.span(), hash, label, at);
  }
  // The recipient's side: open the payload envelope.
  std::string open_payload(const VaultInvite& inv) const {
    PersonWrap env;
    env.kem_ciphertext = inv.env_ml_kem_ct;
    env.ephemeral_public_key = inv.env_ed_ephemeral_pk;
    env.person_wrap_nonce = inv.nonce;
    env.person_wrapped_key = inv.enc_payload;
    auto opened = open_from_person(member, env, vault_invite_blob_aad());
    EXPECT_TRUE(opened.has_value());
    return opened ? std::string(opened->text()) : std::string();
  }
};

TEST(PqVaultInvite, CreateOpenAndVerify) {
  InviteFixture s;
  auto inv = s.invite();
  ASSERT_TRUE(inv.has_value());
  const std::string payload = s.open_payload(*inv);
  // Sealing adds 32 bytes to the text, whatever its length.
  EXPECT_EQ(inv->enc_payload.size(), payload.size() + 32);

  const std::string owner_fp = hex_lower(s.owner.fingerprint());
  const std::string member_fp = hex_lower(s.member.fingerprint());
  const auto doc = nlohmann::json::parse(payload);
  const std::string wrapped_hex = doc.at("wrapped_items_key_hex").get<std::string>();
  // 2416 hex digits are 1208 bytes: 1088 of KEM ciphertext, 32 of ephemeral key, 24 of nonce, and
  // the 32-byte items key grown by the 32 bytes that sealing adds.
  ASSERT_EQ(wrapped_hex.size(), 2416u);
  // The wrapped key differs for each invite, so it is read from the payload and put back into the
  // expected text. Comparing the whole string also fixes the member order and the absence of
  // spaces, which a parsed comparison would miss.
  EXPECT_EQ(payload, "{\"owner_fingerprint_hex\":\"" + owner_fp + "\",\"member_fingerprint_hex\":\"" + member_fp +
                         "\",\"wrapped_items_key_hex\":\"" + wrapped_hex +
                         "\",\"vault_label\":\"Team notes\",\"created_at\":1766000000}");

  auto wrap = decode_person_wrap_hex(wrapped_hex);
  ASSERT_TRUE(wrap.has_value());
  // The inner wrap is opened under other associated data than the envelope: it names the member's
  // fingerprint and the account hash, so a wrap made for another member or account would not open
  // here.
  auto items = open_from_person(s.member, *wrap, person_wrap_items_key_aad(s.member.fingerprint(), s.hash));
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(tohex(items->view()), tohex(s.items_key.view()));

  EXPECT_EQ(inv->account_number_hash_hex, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(inv->owner_fingerprint_hex, owner_fp);
  EXPECT_EQ(inv->member_fingerprint_hex, member_fp);
  EXPECT_EQ(inv->owner_kem_ek_hex, hex_lower(s.owner.ml_kem_encapsulation_key()));
  EXPECT_EQ(inv->owner_ed25519_pk_hex, hex_lower(s.owner.ed25519_public_key()));
  EXPECT_EQ(inv->owner_mldsa_vk_hex, hex_lower(s.owner.ml_dsa_verifying_key()));

  // The owner's signature over label | ciphertext | ephemeral key | nonce | sealed payload.
  Bytes message(labels::kSignVaultInvite.begin(), labels::kSignVaultInvite.end());
  message.insert(message.end(), inv->env_ml_kem_ct.begin(), inv->env_ml_kem_ct.end());
  message.insert(message.end(), inv->env_ed_ephemeral_pk.begin(), inv->env_ed_ephemeral_pk.end());
  message.insert(message.end(), inv->nonce.begin(), inv->nonce.end());
  message.insert(message.end(), inv->enc_payload.begin(), inv->enc_payload.end());
  // Ciphertext, ephemeral key and nonce make 1088 + 32 + 24 = 1144 bytes, which leaves 21 for the
  // label.
  EXPECT_EQ(message.size(), 1165 + inv->enc_payload.size());
  HybridSignature sig;
  sig.ed25519 = inv->signature_ed25519;
  sig.ml_dsa = inv->signature_mldsa;
  EXPECT_TRUE(verify_person_signature(s.owner.public_keys(), message, sig).has_value());
  // Flips a bit in the last byte of the sealed payload, to show that the signature covers the
  // message to its end.
  message.back() ^= 1;
  EXPECT_FALSE(verify_person_signature(s.owner.public_keys(), message, sig).has_value());
}

TEST(PqVaultInvite, TwoInvitesDifferInEveryEnvelopeFieldButCarryTheSameMembers) {
  InviteFixture s;
  auto a = s.invite();
  auto b = s.invite();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Both calls have the same inputs, so these differences come from fresh randomness. Repeated
  // nonces or ephemeral keys would show up here.
  EXPECT_NE(a->enc_payload, b->enc_payload);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->env_ml_kem_ct, b->env_ml_kem_ct);
  EXPECT_NE(a->env_ed_ephemeral_pk, b->env_ed_ephemeral_pk);
  EXPECT_NE(a->signature_ed25519, b->signature_ed25519);
  EXPECT_NE(a->signature_mldsa, b->signature_mldsa);
  const auto pa = nlohmann::json::parse(s.open_payload(*a));
  const auto pb = nlohmann::json::parse(s.open_payload(*b));
  for (const char* key : {"owner_fingerprint_hex", "member_fingerprint_hex", "vault_label", "created_at"})
    EXPECT_EQ(pa.at(key), pb.at(key)) << key;
  // The inner wrap is made anew as well, not just the envelope around it.
  EXPECT_NE(pa.at("wrapped_items_key_hex"), pb.at("wrapped_items_key_hex"));
}

TEST(PqVaultInvite, PayloadTextEscapesAndNumbers) {
  // The label holds a quote, a backslash and a newline, which JSON must escape; the created_at of
  // 0 must still be written out.
  InvitePayload p{"aa", "bb", "cc", "say \"hi\"\\\n", 0};
  EXPECT_EQ(invite_payload_json(p),
            "{\"owner_fingerprint_hex\":\"aa\",\"member_fingerprint_hex\":\"bb\",\"wrapped_items_key_hex\":\"cc\","
            "\"vault_label\":\"say \\\"hi\\\"\\\\\\n\",\"created_at\":0}");
  p.vault_label = "Cafe\xcc\x81 \x01/";  // decomposed e-acute stays as passed
  // The largest 64-bit value has to appear digit for digit; a detour through a double would round
  // it.
  p.created_at = UINT64_MAX;
  EXPECT_EQ(invite_payload_json(p),
            "{\"owner_fingerprint_hex\":\"aa\",\"member_fingerprint_hex\":\"bb\",\"wrapped_items_key_hex\":\"cc\","
            "\"vault_label\":\"Cafe\xcc\x81 \\u0001/\",\"created_at\":18446744073709551615}");

  // The label reaches the sealed payload unchanged.
  InviteFixture s;
  auto inv = s.invite("Cafe\xcc\x81", 42);
  ASSERT_TRUE(inv.has_value());
  const std::string payload = s.open_payload(*inv);
  // The closing brace in the search text also pins created_at as the last member.
  EXPECT_NE(payload.find("\"vault_label\":\"Cafe\xcc\x81\",\"created_at\":42}"), std::string::npos);
}

TEST(PqVaultInvite, WireJson) {
  InviteFixture s;
  auto inv = s.invite();
  ASSERT_TRUE(inv.has_value());
  const std::string wire = invite_wire_json(*inv);
  // rfind with start position 0 can match only at the very front, so this is a prefix test.
  EXPECT_EQ(wire.rfind("{\"account_number_hash_hex\":\"", 0), 0u);
  EXPECT_EQ(wire.find_first_of(" \n\r\t"), std::string::npos);
  const auto doc = nlohmann::json::parse(wire);
  // Twelve members in total, together with the twelve looked up below, rules out an extra one.
  ASSERT_EQ(doc.size(), 12u);
  // The rows stand in ascending key order, and the position check in the loop depends on that.
  // Lengths are hex digits, twice the byte count: 2176 for the 1088-byte ciphertext and 6618 for
  // the 3309-byte ML-DSA signature.
  const std::pair<const char*, size_t> expected[] = {
      {"account_number_hash_hex", 32},  {"enc_payload_hex", 2 * inv->enc_payload.size()},
      {"env_ed_ephemeral_pk_hex", 64},  {"env_ml_kem_ct_hex", 2176},
      {"member_fingerprint_hex", 64},   {"nonce_hex", 48},
      {"owner_ed25519_pk_hex", 64},     {"owner_fingerprint_hex", 64},
      {"owner_kem_ek_hex", 2368},       {"owner_mldsa_vk_hex", 3904},
      {"signature_ed25519_hex", 128},   {"signature_mldsa_hex", 6618},
  };
  size_t last_pos = 0;
  for (const auto& [key, len] : expected) {
    ASSERT_TRUE(doc.contains(key)) << key;
    const std::string v = doc.at(key).get<std::string>();
    EXPECT_EQ(v.size(), len) << key;
    EXPECT_TRUE(is_lower_hex(v)) << key;
    const size_t pos = wire.find(std::string("\"") + key + "\":");
    // The + 1 also catches a key that is not found: npos + 1 wraps to 0, which is never greater
    // than last_pos.
    EXPECT_GT(pos + 1, last_pos) << key;  // ascending key order
    last_pos = pos + 1;
  }
  EXPECT_EQ(doc.at("enc_payload_hex").get<std::string>(), hex_lower(inv->enc_payload));
  EXPECT_EQ(doc.at("signature_mldsa_hex").get<std::string>(), hex_lower(inv->signature_mldsa));
  const std::string tail = "\"signature_mldsa_hex\":\"" + hex_lower(inv->signature_mldsa) + "\"}";
  EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);
}

bool g_random_drawn = false;
// Reports success with constant bytes, so if the recipient were not refused, creation could carry
// on and the flag would record the draw.
bool note_random(std::span<uint8_t> out) {
  g_random_drawn = true;
  for (auto& b : out) b = 1;
  return true;
}

TEST(PqVaultInvite, RefusesUnusableRecipientBeforeAnyEnvelope) {
  InviteFixture s;
  PersonPublicKeys zero = s.member.public_keys();
  zero.ml_kem_encapsulation_key.fill(0);
  // Cleared after the fixture is built, so that what it records belongs to the call under test.
  g_random_drawn = false;
  set_random_source_for_testing(note_random);
  auto inv = create_vault_invite(s.owner, zero, s.items_key.span(), s.hash, "x", 1);
  // Removed before the first ASSERT, which could otherwise return with the constant source still
  // installed for later tests.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(inv.has_value());
  EXPECT_EQ(inv.error(), PersonCryptoError::KeyRejected);
  EXPECT_FALSE(g_random_drawn);

  PersonPublicKeys small = s.member.public_keys();
  small.ed25519_public_key.fill(0);
  // The neutral element of Ed25519, a small-order key. Signature verification lets such a key
  // through, but wrapping for it is refused.
  small.ed25519_public_key[0] = 1;
  inv = create_vault_invite(s.owner, small, s.items_key.span(), s.hash, "x", 1);
  ASSERT_FALSE(inv.has_value());
  EXPECT_EQ(inv.error(), PersonCryptoError::KeyRejected);
}

TEST(PqVaultInvite, BlobAadLayout) {
  // The expected bytes are spelled out piece by piece because the data is authenticated: a builder
  // that changed one of them could no longer open invites sealed before the change.
  EXPECT_EQ(tohex(vault_invite_blob_aad()),
            tohex(labels::kAadPrefixV2) + "02" + "0011" + tohex(labels::kAadVaultInvite));
}

TEST(PqVaultInvite, ParseClaimedInvite) {
  const ClaimedInvite expected{"0a0b", "cc", "cGF5"};
  // Accepted are an object with its members in any order or an array of exactly three strings in
  // the order token, account hash, payload. Unknown members are skipped along with their contents,
  // so the repeated, numeric token_hex inside "extra" does no harm.
  for (const char* json : {
           R"({"token_hex":"0a0b","vault_account_hash_hex":"cc","payload_b64":"cGF5"})",
           R"({"payload_b64":"cGF5","extra":{"token_hex":1,"token_hex":2},"vault_account_hash_hex":"cc","token_hex":"0a0b","n":1.5})",
           R"(["0a0b","cc","cGF5"])",
           " [\"0a0b\" , \"cc\",\"cGF5\"]\n",
       }) {
    auto r = parse_claimed_invite(json);
    ASSERT_TRUE(r.has_value()) << json;
    EXPECT_EQ(*r, expected) << json;
  }
  // Broken syntax wins over other errors: trailing text after an incomplete object is NotJson, not
  // MissingMember. An array of the wrong length is WrongShape, but a wrong element in one of the
  // right length is WrongType. A null member counts as present with the wrong type, and a repeated
  // member is refused even when both values agree.
  const std::pair<const char*, ClaimedInviteError> bad[] = {
      {"", ClaimedInviteError::NotJson},
      {"{", ClaimedInviteError::NotJson},
      {R"({"token_hex":"a"} x)", ClaimedInviteError::NotJson},
      {R"("text")", ClaimedInviteError::WrongShape},
      {"7", ClaimedInviteError::WrongShape},
      {R"(["a","b"])", ClaimedInviteError::WrongShape},
      {R"(["a","b","c","d"])", ClaimedInviteError::WrongShape},
      {R"(["a",2,"c"])", ClaimedInviteError::WrongType},
      {R"({"token_hex":"a","vault_account_hash_hex":"b"})", ClaimedInviteError::MissingMember},
      {R"({"token_hex":"a","vault_account_hash_hex":"b","payload_b64":null})", ClaimedInviteError::WrongType},
      {R"({"token_hex":"a","token_hex":"a","vault_account_hash_hex":"b","payload_b64":"c"})",
       ClaimedInviteError::RepeatedMember},
      {R"({"token_hex":"a","vault_account_hash_hex":"b","payload_b64":"c","payload_b64":"c"})",
       ClaimedInviteError::RepeatedMember},
  };
  for (const auto& [json, error] : bad) {
    auto r = parse_claimed_invite(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error(), error) << json;
  }
}

}  // namespace
}  // namespace zuvo
