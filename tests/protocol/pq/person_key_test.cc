// Tests of person keys and the person wrap.
#include "protocol/person_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>
#include <new>
#include <optional>

#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/pq/pq_test_util.h"

namespace zuvo {
namespace {

using pqtest::tohex;

// Uses three consecutive pattern seeds: keypair(1) takes seed 1 for ML-KEM, 2 for Ed25519 and 3
// for ML-DSA. KeypairFromSeedLayoutAndFingerprint rebuilds those same three by hand, so a change
// to the offsets here breaks it.
PersonKeypair keypair(uint32_t tag) {
  const auto kem = pqtest::pattern(64, tag);
  const auto ed = pqtest::pattern(32, tag + 1);
  const auto dsa = pqtest::pattern(32, tag + 2);
  // The vectors have no compile-time length, so each fixed-extent span is built from a pointer and
  // a count. The count has to match the size asked of pattern() above.
  return person_keypair_from_seed(std::span<const uint8_t, 64>(kem.data(), 64),
                                  std::span<const uint8_t, 32>(ed.data(), 32),
                                  std::span<const uint8_t, 32>(dsa.data(), 32));
}

// Changes one letter only, so "12ab" becomes "12Ab": same length and same value, different case.
// Text made only of digits comes back unchanged, so callers need a key whose hex holds a letter.
std::string upper_first_hex(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
      break;
    }
  return s;
}

// One repeated byte keeps the expected hex easy to write: account_hash(0x11) prints as 32 ones,
// that is 16 bytes.
AccountHash account_hash(uint8_t fill) {
  AccountHash h;
  h.bytes.fill(fill);
  return h;
}

TEST(PqPersonKey, KeypairFromSeedLayoutAndFingerprint) {
  const auto kem_seed = pqtest::pattern(64, 1);
  const auto ed_seed = pqtest::pattern(32, 2);
  const auto dsa_seed = pqtest::pattern(32, 3);
  const PersonKeypair kp = keypair(1);
  ASSERT_EQ(kp.bytes().size(), kPersonKeypairSize);

  EXPECT_EQ(tohex(kp.ml_kem_seed()), tohex(kem_seed));
  EXPECT_EQ(tohex(kp.ed25519_seed()), tohex(ed_seed));
  EXPECT_EQ(tohex(kp.ml_dsa_seed()), tohex(dsa_seed));
  // The expected public halves come from calling each algorithm's own key generation on the same
  // seed, not from another reading of kp.
  const auto kem = ml_kem_768_keygen(std::span<const uint8_t, 64>(kem_seed.data(), 64));
  EXPECT_EQ(tohex(kp.ml_kem_encapsulation_key()), tohex(kem.encapsulation_key));
  std::array<uint8_t, 32> ed_pk;
  uint8_t ed_sk[64];
  // libsodium also writes its 64-byte secret key, so ed_sk has to be there although only the
  // public key is compared.
  crypto_sign_seed_keypair(ed_pk.data(), ed_sk, ed_seed.data());
  EXPECT_EQ(tohex(kp.ed25519_public_key()), tohex(ed_pk));
  const auto dsa = ml_dsa_65_keygen(std::span<const uint8_t, 32>(dsa_seed.data(), 32));
  EXPECT_EQ(tohex(kp.ml_dsa_verifying_key()), tohex(dsa.public_key));

  // The record is the seven fields in order.
  const std::string record = tohex(kp.bytes());
  // Each seed stands directly before its public key, and the fingerprint closes the record: 64 +
  // 1184 + 32 + 32 + 32 + 1952 + 32 = 3328 bytes. Reordering the fields would make stored records
  // unreadable.
  EXPECT_EQ(record, tohex(kem_seed) + tohex(kem.encapsulation_key) + tohex(ed_seed) + tohex(ed_pk) +
                        tohex(dsa_seed) + tohex(dsa.public_key) + tohex(kp.fingerprint()));

  // SHA-256 over the label and the three keys, 3,195 bytes in all.
  Bytes hashed(labels::kPersonFingerprint.begin(), labels::kPersonFingerprint.end());
  hashed.insert(hashed.end(), kem.encapsulation_key.begin(), kem.encapsulation_key.end());
  hashed.insert(hashed.end(), ed_pk.begin(), ed_pk.end());
  hashed.insert(hashed.end(), dsa.public_key.begin(), dsa.public_key.end());
  // The keys take 1184 + 32 + 1952 = 3168 bytes, which leaves 27 for the label. A terminating zero
  // slipping into the label would change this sum and every fingerprint.
  ASSERT_EQ(hashed.size(), 3195u);
  EXPECT_EQ(tohex(kp.fingerprint()), tohex(sha256_digest(hashed)));

  const PersonPublicKeys pub = kp.public_keys();
  const auto bytes = pub.to_bytes();
  // The public form keeps the order of the record but drops the seeds: 1184 + 32 + 1952 + 32 =
  // 3200 bytes.
  EXPECT_EQ(tohex(bytes), tohex(kem.encapsulation_key) + tohex(ed_pk) + tohex(dsa.public_key) +
                              tohex(kp.fingerprint()));

  // A record read back (adopted) has the same fields.
  const PersonKeypair adopted(SecretArray<kPersonKeypairSize>(
      std::span<const uint8_t, kPersonKeypairSize>(kp.bytes().data(), kPersonKeypairSize)));
  // Comparing public keys says nothing about the seeds, so a seed from late in the record is
  // checked as well.
  EXPECT_TRUE(adopted.public_keys() == pub);
  EXPECT_EQ(tohex(adopted.ml_dsa_seed()), tohex(dsa_seed));

  // From the derived seeds record.
  Key32 root(std::span<const uint8_t, 32>(kem_seed.data(), 32));
  const PersonKeySeeds seeds = derive_person_keys(root.span());
  // This overload takes the seeds as one record. The checks below catch a seed that lands in the
  // wrong slot.
  const PersonKeypair from_seeds = person_keypair_from_seed(seeds);
  EXPECT_EQ(tohex(from_seeds.ml_kem_seed()), tohex(seeds.ml_kem_seed.view()));
  EXPECT_EQ(tohex(from_seeds.ml_dsa_seed()), tohex(seeds.ml_dsa_seed.view()));
}

// Flips the lowest bit of the first and of the last byte of each key, six variants in all. The
// edge bytes would expose a hash input that starts late or stops early.
TEST(PqPersonKey, FingerprintChangesWithEveryKeyByte) {
  const PersonPublicKeys pub = keypair(10).public_keys();
  const auto base = person_fingerprint(pub.ml_kem_encapsulation_key, pub.ed25519_public_key, pub.ml_dsa_verifying_key);
  EXPECT_EQ(base, pub.fingerprint);
  for (int which = 0; which < 3; ++which) {
    for (bool last : {false, true}) {
      // A fresh copy in each round keeps the difference from base to a single bit.
      PersonPublicKeys k = pub;
      // The three keys have different lengths and so different array types. Converting each to a
      // dynamic span gives the conditional one common type.
      std::span<uint8_t> field = which == 0   ? std::span<uint8_t>(k.ml_kem_encapsulation_key)
                                 : which == 1 ? std::span<uint8_t>(k.ed25519_public_key)
                                              : std::span<uint8_t>(k.ml_dsa_verifying_key);
      field[last ? field.size() - 1 : 0] ^= 0x01;
      EXPECT_NE(person_fingerprint(k.ml_kem_encapsulation_key, k.ed25519_public_key, k.ml_dsa_verifying_key), base)
          << which << last;
    }
  }
}

// The parser takes three lower-case hex texts of exact length and works out the fingerprint
// itself, since none is passed in.
TEST(PqPersonKey, ParsePublicKeyTexts) {
  const PersonPublicKeys pub = keypair(20).public_keys();
  const std::string ek = hex_lower(pub.ml_kem_encapsulation_key);
  const std::string ed = hex_lower(pub.ed25519_public_key);
  const std::string vk = hex_lower(pub.ml_dsa_verifying_key);
  auto parsed = parse_person_public_keys(ek, ed, vk);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(*parsed == pub);

  // Only the case of one digit changes, not the value or the length, so a refusal can come from
  // nothing but the case rule.
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'f') {
        c = static_cast<char>(c - 'a' + 'A');
        break;
      }
    return s;
  };
  // The texts stand in the order in which the parser takes them; name only labels a failure.
  struct Case {
    const char* name;
    std::string ek, ed, vk;
  };
  // Each row spoils one text and leaves the other two valid. "ek long" and "ed short" have odd
  // lengths, while "vk short by a byte" has 3902 digits, an even count, so a parity check alone
  // would not catch it.
  const Case bad[] = {
      {"ek upper", upper(ek), ed, vk},
      {"ed upper", ek, upper(ed), vk},
      {"vk upper", ek, ed, upper(vk)},
      {"ek long", ek + "0", ed, vk},
      {"ed short", ek, ed.substr(1), vk},
      {"vk short by a byte", ek, ed, vk.substr(2)},
      {"empty ek", "", ed, vk},
      {"empty ed", ek, "", vk},
      {"empty vk", ek, ed, ""},
      {"non-hex", ek, "g" + ed.substr(1), vk},
  };
  for (const auto& c : bad) {
    auto r = parse_person_public_keys(c.ek, c.ed, c.vk);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), PersonCryptoError::KeyTextMalformed) << c.name;
  }
  // Well-formed texts of unusable keys parse; their use refuses them.
  auto zero = parse_person_public_keys(std::string(2368, '0'), std::string(64, '0'), std::string(3904, '0'));
  // The lengths are right: 2368, 64 and 3904 digits give 1184, 32 and 1952 bytes. Parsing checks
  // form only, so callers can't take a parsed key as a usable one; seal_to_person does that check.
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->fingerprint, person_fingerprint(zero->ml_kem_encapsulation_key, zero->ed25519_public_key,
                                                  zero->ml_dsa_verifying_key));
}

// Follows one key through wrap, encode, hex, decode and open, pinning the sizes and offsets that
// stored wraps depend on.
TEST(PqPersonKey, WrapItemsKeyRoundTripAndSizes) {
  const PersonKeypair recipient = keypair(30);
  const PersonPublicKeys pub = recipient.public_keys();
  const auto items_key = pqtest::pattern(32, 31);
  const AccountHash hash = account_hash(0x5a);
  auto wrap = wrap_items_key_for_person(pub, std::span<const uint8_t, 32>(items_key.data(), 32), hash);
  ASSERT_TRUE(wrap.has_value());
  EXPECT_EQ(wrap->person_wrapped_key.size(), 64u);
  const Bytes blob = encode_person_wrap(*wrap);
  // 32 bytes of ephemeral key, 1088 of KEM ciphertext, 24 of nonce and 64 of wrapped key make
  // 1208.
  ASSERT_EQ(blob.size(), 1208u);
  EXPECT_EQ(tohex(ByteView(blob).first(32)), tohex(wrap->ephemeral_public_key));
  EXPECT_EQ(tohex(ByteView(blob).subspan(32, 1088)), tohex(wrap->kem_ciphertext));
  // The nonce starts at 32 + 1088 = 1120 and ends at 1144. The wrapped key has no length field of
  // its own: it is whatever follows.
  EXPECT_EQ(tohex(ByteView(blob).subspan(1120, 24)), tohex(wrap->person_wrap_nonce));
  const std::string text = hex_lower(blob);
  ASSERT_EQ(text.size(), 2416u);
  auto decoded = decode_person_wrap_hex(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == *wrap);

  // The opener has to rebuild the AAD from its own fingerprint and the account hash, because the
  // blob carries neither. It must match what wrap_items_key_for_person used, byte for byte.
  const auto aad = person_wrap_items_key_aad(pub.fingerprint, hash);
  auto opened = open_from_person(recipient, *decoded, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(tohex(opened->view()), tohex(items_key));

  // A second wrap of the same key differs in every field.
  auto again = wrap_items_key_for_person(pub, std::span<const uint8_t, 32>(items_key.data(), 32), hash);
  ASSERT_TRUE(again.has_value());
  // Encapsulation, ephemeral key and nonce are drawn anew for each wrap, so equal inputs must not
  // give equal output. Both wraps still open to the same key.
  EXPECT_NE(again->kem_ciphertext, wrap->kem_ciphertext);
  EXPECT_NE(again->ephemeral_public_key, wrap->ephemeral_public_key);
  EXPECT_NE(again->person_wrap_nonce, wrap->person_wrap_nonce);
  EXPECT_NE(again->person_wrapped_key, wrap->person_wrapped_key);
  auto opened_again = open_from_person(recipient, *again, aad);
  ASSERT_TRUE(opened_again.has_value());
  EXPECT_TRUE(*opened_again == *opened);
}

// Pins the exact bytes, since a wrap opens only under the AAD it was sealed with: any change of
// layout would lock out existing wraps. The hash comes last, as 16 bytes of 0x11.
TEST(PqPersonKey, ItemsKeyAadLayout) {
  const PersonFingerprint fp = keypair(40).public_keys().fingerprint;
  const auto aad = person_wrap_items_key_aad(fp, account_hash(0x11));
  const std::string expected = tohex(labels::kAadPrefixV2) + "02" + "0015" + tohex(labels::kAadPersonWrapItemsKey) +
                               tohex(fp) + std::string(32, '1');
  EXPECT_EQ(tohex(aad), expected);
}

// Starts from one wrap that seals correctly and changes a single thing per row, so each refusal
// has one cause.
TEST(PqPersonKey, OpenRefusals) {
  const PersonKeypair recipient = keypair(50);
  const PersonPublicKeys pub = recipient.public_keys();
  const std::vector<uint8_t> secret = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> aad = {'a', 'a', 'd'};
  auto wrap = seal_to_person(pub, secret, aad);
  ASSERT_TRUE(wrap.has_value());

  // who is a plain pointer to recipient or stranger. Both are declared before the cases vector and
  // so outlive it.
  struct Case {
    const char* name;
    PersonWrap wrap;
    const PersonKeypair* who;
    std::vector<uint8_t> aad;
    PersonCryptoError expected;
  };
  const PersonKeypair stranger = keypair(60);
  // Works on a copy, so the changes of one row don't leak into the next.
  auto tweak = [&](auto f) {
    PersonWrap w = *wrap;
    f(w);
    return w;
  };
  // Seed 61 is also the Ed25519 seed inside keypair(60), so other_ephemeral equals the stranger's
  // public key. It is a proper curve point, and the refusal therefore comes from the envelope and
  // not from the key check.
  const Key32 other_seed(std::span<const uint8_t, 32>(pqtest::pattern(32, 61).data(), 32));
  std::array<uint8_t, 32> other_ephemeral;
  {
    uint8_t sk[64];
    crypto_sign_seed_keypair(other_ephemeral.data(), sk, other_seed.data());
  }
  // As an Ed25519 encoding this is y = 1, the neutral element, which has small order. Multiplying
  // it by any secret gives the neutral element again, so the result would not depend on the
  // recipient.
  std::array<uint8_t, 32> neutral{};
  neutral[0] = 1;
  std::vector<Case> cases;
  cases.push_back({"wrong recipient", *wrap, &stranger, aad, PersonCryptoError::EnvelopeFailed});
  cases.push_back({"other aad", *wrap, &recipient, {'a', 'a', 'e'}, PersonCryptoError::EnvelopeFailed});
  // ML-KEM decapsulation reports no error for an altered ciphertext but yields a different shared
  // secret. The change therefore shows up only when the envelope fails to open.
  cases.push_back({"kem ciphertext", tweak([](PersonWrap& w) { w.kem_ciphertext[100] ^= 1; }), &recipient, aad,
                   PersonCryptoError::EnvelopeFailed});
  cases.push_back({"nonce", tweak([](PersonWrap& w) { w.person_wrap_nonce[0] ^= 1; }), &recipient, aad,
                   PersonCryptoError::EnvelopeFailed});
  cases.push_back({"sealed byte", tweak([](PersonWrap& w) { w.person_wrapped_key[0] ^= 1; }), &recipient, aad,
                   PersonCryptoError::EnvelopeFailed});
  cases.push_back({"commitment", tweak([](PersonWrap& w) { w.person_wrapped_key.back() ^= 1; }), &recipient, aad,
                   PersonCryptoError::EnvelopeFailed});
  // Ten bytes is below the 48 that decode_person_wrap_hex requires. This struct did not come
  // through the decoder, so open_from_person has to refuse it by itself.
  cases.push_back({"truncated", tweak([](PersonWrap& w) { w.person_wrapped_key.resize(10); }), &recipient, aad,
                   PersonCryptoError::EnvelopeFailed});
  cases.push_back({"other ephemeral", tweak([&](PersonWrap& w) { w.ephemeral_public_key = other_ephemeral; }),
                   &recipient, aad, PersonCryptoError::EnvelopeFailed});
  // The one row that expects KeyRejected: a bad point is reported apart from an envelope that
  // doesn't open.
  cases.push_back({"small-order ephemeral", tweak([&](PersonWrap& w) { w.ephemeral_public_key = neutral; }),
                   &recipient, aad, PersonCryptoError::KeyRejected});
  for (const auto& c : cases) {
    auto r = open_from_person(*c.who, c.wrap, c.aad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }

  // The items-key AAD binds the recipient and the vault.
  const auto items_key = pqtest::pattern(32, 62);
  auto items = wrap_items_key_for_person(pub, std::span<const uint8_t, 32>(items_key.data(), 32), account_hash(1));
  ASSERT_TRUE(items.has_value());
  // Each AAD differs from the right one in a single part, first the account hash (2 instead of 1),
  // then the fingerprint, so both parts are shown to count.
  const auto wrong_vault = person_wrap_items_key_aad(pub.fingerprint, account_hash(2));
  const auto wrong_person = person_wrap_items_key_aad(stranger.public_keys().fingerprint, account_hash(1));
  EXPECT_EQ(open_from_person(recipient, *items, wrong_vault).error(), PersonCryptoError::EnvelopeFailed);
  EXPECT_EQ(open_from_person(recipient, *items, wrong_person).error(), PersonCryptoError::EnvelopeFailed);
}

// Shared by the checks below, which set it to zero before each seal they count.
int g_random_calls = 0;
// Reports success with constant bytes, so a seal that wrongly went past the key check would carry
// on and leave a count behind.
bool counting_random(std::span<uint8_t> out) {
  ++g_random_calls;
  for (auto& b : out) b = 0x42;
  return true;
}
// Leaves the buffer untouched and reports failure, for the paths where no randomness can be had.
bool failing_random(std::span<uint8_t>) { return false; }

TEST(PqPersonKey, SealRefusesUnusableRecipientKeys) {
  const PersonPublicKeys good = keypair(70).public_keys();
  const std::vector<uint8_t> secret(32, 7);

  PersonPublicKeys zero_ek = good;
  zero_ek.ml_kem_encapsulation_key.fill(0);
  g_random_calls = 0;
  set_random_source_for_testing(counting_random);
  auto r = seal_to_person(zero_ek, secret, {});
  // Put the normal source back before any ASSERT: a failed ASSERT returns from the test at once,
  // and the replaced source would stay in place for the tests that follow.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PersonCryptoError::KeyRejected);
  EXPECT_EQ(g_random_calls, 0) << "refused before any randomness is drawn";

  PersonPublicKeys out_of_range = good;
  out_of_range.ml_kem_encapsulation_key[0] = 0xff;
  // Coefficients are packed in 12 bits: byte 0 holds the low eight and the low half of byte 1 the
  // rest, so 0xff and 0x0f give 0xfff. ML-KEM needs values below 3329. The OR keeps the upper half
  // of byte 1, which belongs to the second coefficient.
  out_of_range.ml_kem_encapsulation_key[1] |= 0x0f;  // first coefficient 4095
  g_random_calls = 0;
  set_random_source_for_testing(counting_random);
  r = seal_to_person(out_of_range, secret, {});
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PersonCryptoError::KeyRejected);
  EXPECT_EQ(g_random_calls, 0);

  // Read as little-endian y coordinates, the first is 1, the neutral point, and the second is p -
  // 1 with p = 2^255 - 19, the point of order two.
  for (const char* small : {"0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0200000000000000000000000000000000000000000000000000000000000000"}) {
    PersonPublicKeys bad_ed = good;
    const auto b = pqtest::unhex(small);
    std::memcpy(bad_ed.ed25519_public_key.data(), b.data(), 32);
    r = seal_to_person(bad_ed, secret, {});
    ASSERT_FALSE(r.has_value()) << small;
    EXPECT_EQ(r.error(), PersonCryptoError::KeyRejected) << small;
  }

  // The recipient key is good this time, so the error has to be EnvelopeFailed: KeyRejected is
  // kept for faults of the key.
  set_random_source_for_testing(failing_random);
  r = seal_to_person(good, secret, {});
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PersonCryptoError::EnvelopeFailed);
}

// The smallest blob is 32 + 1088 + 24 + 48 = 1192 bytes, or 2384 digits. The decoder checks form
// only, so a run of 'a' is enough to pass.
TEST(PqPersonKey, DecodeWrapHexBounds) {
  const std::string min_blob(2 * kPersonWrapMinBlobSize, 'a');
  auto ok = decode_person_wrap_hex(min_blob);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->person_wrapped_key.size(), 48u);
  EXPECT_EQ(ok->ephemeral_public_key[0], 0xaa);

  // The upper-case and non-hex rows keep the full length, so the digit check must catch them. All
  // rows give EnvelopeFailed, unlike malformed key texts, which give KeyTextMalformed.
  const std::string bad[] = {
      std::string(2 * kPersonWrapMinBlobSize - 2, 'a'),  // 1,191 bytes
      min_blob + "a",                                     // odd length
      "A" + min_blob.substr(1),                           // upper-case digit
      min_blob.substr(1) + "x",                           // non-hex
      "",
  };
  for (const auto& text : bad) {
    auto r = decode_person_wrap_hex(text);
    ASSERT_FALSE(r.has_value()) << text.size();
    EXPECT_EQ(r.error(), PersonCryptoError::EnvelopeFailed);
  }
}

// Both signatures cover the same message bytes, and each is verified on its own with the matching
// public key.
TEST(PqPersonKey, SignAsPersonMakesBothHalves) {
  const PersonKeypair kp = keypair(80);
  const std::vector<uint8_t> msg = {'l', 'a', 'b', 'e', 'l', '|', 9, 9};
  auto sig = sign_as_person(kp, msg);
  ASSERT_TRUE(sig.has_value());
  // libsodium returns 0 for a valid signature, the reverse of the boolean from ml_dsa_65_verify.
  EXPECT_EQ(crypto_sign_verify_detached(sig->ed25519.data(), msg.data(), msg.size(), kp.ed25519_public_key().data()),
            0);
  EXPECT_TRUE(ml_dsa_65_verify(kp.ml_dsa_verifying_key(), msg, sig->ml_dsa));
  auto again = sign_as_person(kp, msg);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ed25519, sig->ed25519);  // Ed25519 is deterministic
  EXPECT_NE(again->ml_dsa, sig->ml_dsa);    // ML-DSA is hedged

  // Ed25519 needs no randomness, but the hedged ML-DSA half does. When that fails the caller gets
  // an error and no signature at all, not a lone Ed25519 half.
  set_random_source_for_testing(failing_random);
  auto failed = sign_as_person(kp, msg);
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), PersonCryptoError::SigningFailed);
}

// Recomputes the key with OpenSSL's HKDF, so the derivation is checked against a second
// implementation of the same inputs.
TEST(PqPersonKey, DeriveWrapKeyIsHkdfWithTheLabel) {
  const auto first = pqtest::pattern(32, 90);
  const auto second = pqtest::pattern(32, 91);
  const Key32 key = derive_person_wrap_key(std::span<const uint8_t, 32>(first.data(), 32), second);

  // The two secrets are joined in argument order, 32 + 32 = 64 bytes. Swapping them would give
  // another key.
  Bytes ikm = first;
  ikm.insert(ikm.end(), second.begin(), second.end());
  const uint8_t salt[32] = {};
  uint8_t expected[32];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ASSERT_NE(ctx, nullptr);
  // On entry len is the room in expected, and on return the number of bytes written.
  size_t len = sizeof(expected);
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, 32), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())), 1);
  // The length comes from the label's size(), so no terminating zero enters the derivation.
  ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(labels::kPersonWrapKey.data()),
                                        static_cast<int>(labels::kPersonWrapKey.size())),
            1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, expected, &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(tohex(key.view()), tohex(ByteView(expected, 32)));
}

// The key records overwrite all of their bytes when dropped.
TEST(PqPersonKey, KeyRecordsAreWipedWhenDropped) {
  {
    // Placement new in a local buffer lets the destructor run while the memory stays in scope, so
    // the bytes can still be looked at afterwards.
    alignas(PersonKeypair) unsigned char storage[sizeof(PersonKeypair)];
    auto* kp = new (storage) PersonKeypair(keypair(100));
    // Taken while the object is alive, because bytes() must not be called once the destructor has
    // run.
    const uint8_t* bytes = kp->bytes().data();
    // Shows that the record held something first; without this, the zeros found later would prove
    // nothing.
    ASSERT_NE(tohex(kp->bytes()), std::string(2 * kPersonKeypairSize, '0'));
    kp->~PersonKeypair();
    // The record lives inline in the object.
    ASSERT_GE(bytes, storage);
    // If the record were held outside the object, the pointer would refer to storage the
    // destructor may have released, so its range is checked before it is read.
    ASSERT_LE(bytes + kPersonKeypairSize, storage + sizeof(storage));
    EXPECT_EQ(tohex(ByteView(bytes, kPersonKeypairSize)), std::string(2 * kPersonKeypairSize, '0'));
  }
  {
    alignas(PersonPublicKeys) unsigned char storage[sizeof(PersonPublicKeys)];
    auto* pub = new (storage) PersonPublicKeys(keypair(101).public_keys());
    pub->~PersonPublicKeys();
    uint8_t acc = 0;
    // ORs every byte of the object together, so acc stays 0 only if each one is zero.
    for (unsigned char c : storage) acc |= c;
    EXPECT_EQ(acc, 0);
  }
}

}  // namespace
}  // namespace zuvo

namespace zuvo {
namespace {

// Stand-in for a roster row: only the members the key adapters read.
struct RosterRow {
  // The adapters accept this local type, so they find the members by name; renaming one here stops
  // the test from compiling.
  std::string fingerprint_hex;
  std::string member_kem_ek_hex;
  std::string member_ed_pk_hex;
  std::string member_mldsa_vk_hex;
  std::optional<std::string> previous_fingerprint_hex;
};

TEST(PqPersonKey, MemberKeyEntries) {
  const PersonPublicKeys pub = keypair(110).public_keys();
  // The fingerprint here is not the one that belongs to these keys. The adapter returns the row's
  // text in lower case as the first of the pair and does not compare it with the keys.
  RosterRow row{"ABCDEF0123", hex_lower(pub.ml_kem_encapsulation_key), hex_lower(pub.ed25519_public_key),
                hex_lower(pub.ml_dsa_verifying_key), std::nullopt};
  auto current = member_current_keys(row);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->first, "abcdef0123");
  EXPECT_TRUE(current->second == pub);
  EXPECT_FALSE(member_previous_keys(row).has_value()) << "no previous fingerprint, no pair";

  // The row has one set of key texts, so the previous pair differs from the current one only in
  // its fingerprint.
  row.previous_fingerprint_hex = "FFEE";
  auto previous = member_previous_keys(row);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->first, "ffee");
  EXPECT_TRUE(previous->second == pub);

  // Upper case is accepted in a fingerprint but not in a key text. Both lookups read the same key
  // fields, so one bad digit empties both.
  row.member_ed_pk_hex = upper_first_hex(row.member_ed_pk_hex);
  EXPECT_FALSE(member_current_keys(row).has_value());
  EXPECT_FALSE(member_previous_keys(row).has_value());
}

}  // namespace
}  // namespace zuvo
