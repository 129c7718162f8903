// Subkey derivation and Argon2id purpose keys.
#include <gtest/gtest.h>

#include <set>

#include "protocol/context_labels.h"
#include "protocol/kdf.h"
#include "protocol/subkey.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// The bytes count up from 7, so no two positions hold the same value and a mix-up of byte order
// would change every derived key.
const auto kRoot = counting<32>(7);

// The expected key is rebuilt by hand: 32 zero bytes as salt, the root as input key, and the V2
// prefix joined to the literal "prefs-key" as info. The label is spelled out here so that a
// changed text in the label table fails the test, since it would give a different key for the same
// root.
TEST(SealedSubkey, DerivationMatchesHkdfOverPrefixAndLabel) {
  auto info = bytes_of(std::string(labels::kHkdfPrefixV2) + "prefs-key");
  ByteView segments[] = {info};
  auto expect = hkdf_sha256(Bytes(32, 0), kRoot, segments, 32);
  EXPECT_EQ(hex(derive_subkey_v2(kRoot, SubkeyLabel::Prefs).view()), hex(expect.view()));
}

// For each label the V1 and V2 keys must differ. The flag form must return the V1 key for false
// and the V2 key for true, and the form that takes a name must agree with V2 when given the
// label's own text.
TEST(SealedSubkey, FamiliesAndFlag) {
  for (size_t i = 0; i < kSubkeyLabelCount; ++i) {
    auto label = static_cast<SubkeyLabel>(i);
    auto v1 = derive_subkey_v1(kRoot, label);
    auto v2 = derive_subkey_v2(kRoot, label);
    EXPECT_NE(hex(v1.view()), hex(v2.view())) << i;
    EXPECT_EQ(hex(derive_subkey(false, kRoot, label).view()), hex(v1.view()));
    EXPECT_EQ(hex(derive_subkey(true, kRoot, label).view()), hex(v2.view()));
    EXPECT_EQ(hex(derive_subkey_v2_named(kRoot, subkey_label_text(label)).view()),
              hex(v2.view()));
  }
}

// A set drops duplicates, so two labels that gave one key would make it smaller than 34. Table B
// labels that also stand in table A add nothing, which is why only 5 of them count. A new label in
// either table changes this sum.
TEST(SealedSubkey, EveryLabelGivesItsOwnKey) {
  std::set<std::string> keys;
  for (size_t i = 0; i < kSubkeyLabelCount; ++i)
    keys.insert(hex(derive_subkey_v2(kRoot, static_cast<SubkeyLabel>(i)).view()));
  for (size_t i = 0; i < kGroupSubkeyLabelCount; ++i)
    keys.insert(hex(derive_subkey_v2_for(kRoot, i).view()));
  // 29 table A keys plus the 5 labels found only in table B.
  EXPECT_EQ(keys.size(), 29u + 5u);
}

// Table B is addressed by position, so this pins which positions must give the same key as a table
// A label. Reordering table B would move a label to another index and break the pairs.
TEST(SealedSubkey, GroupTableSharesTableALabels) {
  struct Pair {
    size_t b;
    SubkeyLabel a;
  };
  const Pair shared[] = {{0, SubkeyLabel::ItemsKeyWrap}, {1, SubkeyLabel::Prefs},
                         {7, SubkeyLabel::VaultIndices}, {8, SubkeyLabel::AttachmentTextCache},
                         {13, SubkeyLabel::GraphLayout}, {15, SubkeyLabel::AwarenessRoomId},
                         {16, SubkeyLabel::AwarenessFrame},
                         {21, SubkeyLabel::PersonalDictionarySyncId}};
  for (const auto& p : shared)
    EXPECT_EQ(hex(derive_subkey_v2_for(kRoot, p.b).view()),
              hex(derive_subkey_v2(kRoot, p.a).view()))
        << p.b;
}

// HKDF output for one info is a prefix of any longer output for the same info. The first 32 bytes
// of the 64-byte ML-KEM seed are therefore compared with the two other seeds: a label shared by
// mistake would show up as fewer than three distinct parts.
TEST(SealedSubkey, PersonSeedsAndProfileGate) {
  auto seeds = derive_person_keys(kRoot);
  EXPECT_EQ(seeds.ml_kem_seed.size(), 64u);
  std::set<std::string> parts = {hex(seeds.ml_kem_seed.view().first(32)),
                                 hex(seeds.ed25519_seed.view()), hex(seeds.ml_dsa_seed.view())};
  EXPECT_EQ(parts.size(), 3u);
  // ML-KEM seed = HKDF(zero salt, secret, label, 64).
  ByteView info[] = {ByteView(reinterpret_cast<const uint8_t*>(labels::kPersonSeedMlKem.data()),
                              labels::kPersonSeedMlKem.size())};
  EXPECT_EQ(hex(seeds.ml_kem_seed.view()), hex(hkdf_sha256(Bytes(32, 0), kRoot, info, 64).view()));
  // Only the 16-byte id differs between the two calls, so unequal gates show that the id enters
  // the derivation.
  auto g1 = derive_vault_profile_gate(kRoot, counting<16>(0));
  auto g2 = derive_vault_profile_gate(kRoot, counting<16>(1));
  EXPECT_NE(hex(g1.view()), hex(g2.view()));
}

// Smallest accepted cost keeps these fast.
const KdfParams kFast{8192, 1, 1, 0x13};
// Two distinct ids, 0x10 to 0x1f and 0x20 to 0x2f, so that passing them in the wrong order gives
// another salt.
const auto kA = counting<16>(0x10);
const auto kB = counting<16>(0x20);

// The bounds are inclusive: memory from 8192 to 4194304 KiB, iterations and lanes from 1 to 16.
// Each refused row steps just past one bound and keeps the other fields valid, so it tests that
// bound alone.
TEST(SealedKdf, RangeCheckBounds) {
  struct Row {
    KdfParams p;
    bool ok;
  };
  const Row rows[] = {
      {{8192, 1, 1, 0x13}, true},     {{4194304, 16, 16, 0x13}, true},
      {{8191, 1, 1, 0x13}, false},    {{4194305, 1, 1, 0x13}, false},
      {{8192, 0, 1, 0x13}, false},    {{8192, 17, 1, 0x13}, false},
      {{8192, 1, 0, 0x13}, false},    {{8192, 1, 17, 0x13}, false},
      {{8192, 1, 1, 0x10}, true},  // the version is the derivation's business
  };
  for (const auto& r : rows) {
    auto res = kdf_params_in_range(r.p);
    EXPECT_EQ(res.has_value(), r.ok) << r.p.memory_kib << "/" << r.p.iterations << "/"
                                     << int(r.p.lanes);
    if (!r.ok) {
      EXPECT_EQ(res.error(), ProtocolError::InvalidVaultMeta);
    }
  }
}

TEST(SealedKdf, DerivationRefusesArgonMinimumsAndOtherVersions) {
  Bytes pw = bytes_of("pw");
  auto salt = counting<16>(0);
  // Argon2 needs at least 8 KiB of memory per lane: 7 is too little for one lane, and 31 is too
  // little for four, which need 32. The other rows have a different version, no iterations or no
  // lanes.
  const KdfParams bad[] = {{8192, 1, 1, 0x10}, {8192, 0, 1, 0x13}, {8192, 1, 0, 0x13},
                           {7, 1, 1, 0x13},    {31, 1, 4, 0x13}};
  for (const auto& p : bad) {
    auto r = argon2id_derive(pw, salt, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError::KdfFailure);
  }
  // Exactly 8 KiB for each of 4 lanes succeeds, although 32 is far below the 8192 that
  // kdf_params_in_range asks for. The derivation does not apply that range, so callers that want
  // it must check it first.
  EXPECT_TRUE(argon2id_derive(pw, salt, KdfParams{32, 1, 4, 0x13}));
}

TEST(SealedKdf, DomainSaltIsTruncatedSha256OfLabelAndInputs) {
  auto salt = argon2_domain_salt("label", kA, kB);
  Bytes all = bytes_of("label");
  all.insert(all.end(), kA.begin(), kA.end());
  all.insert(all.end(), kB.begin(), kB.end());
  // 32 hex digits are the first 16 bytes of the hash. Label and ids are joined with no separator
  // or length between them.
  EXPECT_EQ(hex(salt), sha256_hex(all).substr(0, 32));
}

TEST(SealedKdf, PurposesOrderAndSecretsSeparateKeys) {
  Bytes pw = bytes_of("correct horse");
  auto v1 = *derive_password_key_v1(pw, kA, kB, kFast);
  auto v2 = *derive_password_key_v2(pw, kA, kB, kFast);
  // Same password and ids, only their order swapped; the key must change.
  auto swapped = *derive_password_key_v2(pw, kB, kA, kFast);
  auto rec = *derive_recovery_key_v2(pw, kA, kB, kFast);
  EXPECT_NE(hex(v1.view()), hex(v2.view()));
  EXPECT_NE(hex(v2.view()), hex(swapped.view()));
  EXPECT_NE(hex(v2.view()), hex(rec.view()));
  // The wrapper is Argon2id over the domain salt.
  auto direct = *argon2id_derive(pw, argon2_domain_salt(labels::kArgonVaultPasswordV2, kA, kB), kFast);
  EXPECT_EQ(hex(v2.view()), hex(direct.view()));
  auto again = *derive_password_key_v2(pw, kA, kB, kFast);
  EXPECT_EQ(hex(v2.view()), hex(again.view()));
}

TEST(SealedKdf, RecoveryPhraseJoinsWithSingleSpaces) {
  std::vector<std::string> words;
  std::string joined;
  for (int i = 0; i < 24; ++i) {
    words.push_back("word" + std::to_string(i));
    joined += (i ? " " : "") + words.back();
  }
  // The phrase form is given kB first and the text form kA first, and the keys still agree. The
  // two overloads take the ids in opposite order.
  auto from_phrase = *derive_recovery_key_v2_from_phrase(words, kB, kA, kFast);
  auto from_text = *derive_recovery_key_v2(bytes_of(joined), kA, kB, kFast);
  EXPECT_EQ(hex(from_phrase.view()), hex(from_text.view()));
  // A second space after "word0" gives another key, so the text form uses its bytes as they are
  // and does not collapse spaces.
  std::string doubled = joined;
  doubled.insert(doubled.find(' '), " ");
  EXPECT_NE(hex(derive_recovery_key_v2(bytes_of(doubled), kA, kB, kFast)->view()),
            hex(from_phrase.view()));
}

// Setup draws a new salt each time, so one PIN gives two different keys. Check repeats the
// derivation with the stored salt and returns the key.
TEST(SealedKdf, QuickUnlockSetupAndCheck) {
  Bytes pin = bytes_of("1234");
  auto s1 = quick_unlock_pin_setup(pin, kA, kFast);
  auto s2 = quick_unlock_pin_setup(pin, kA, kFast);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(hex(s1->salt), hex(s2->salt));
  EXPECT_NE(hex(s1->key.view()), hex(s2->key.view()));
  auto checked = quick_unlock_pin_check(pin, kA, kFast, s1->salt);
  ASSERT_TRUE(checked);
  EXPECT_EQ(hex(checked->view()), hex(s1->key.view()));

  const KdfParams out_of_range{8191, 1, 1, 0x13};
  EXPECT_EQ(quick_unlock_pin_setup(pin, kA, out_of_range).error(), ProtocolError::InvalidVaultMeta);
  EXPECT_EQ(quick_unlock_pin_check(pin, kA, out_of_range, s1->salt).error(),
            ProtocolError::InvalidVaultMeta);
  // Version 0x10 passes the range check and is refused later, and the two calls report it
  // differently: InvalidVaultMeta from check, KdfFailure from setup.
  EXPECT_EQ(quick_unlock_pin_check(pin, kA, KdfParams{8192, 1, 1, 0x10}, s1->salt).error(),
            ProtocolError::InvalidVaultMeta);
  EXPECT_EQ(quick_unlock_pin_setup(pin, kA, KdfParams{8192, 1, 1, 0x10}).error(),
            ProtocolError::KdfFailure);
  // Declared last, because from here on setup cannot draw its salt.
  FailingRandom fail;
  EXPECT_EQ(quick_unlock_pin_setup(pin, kA, kFast).error(), ProtocolError::InvalidVaultMeta);
}

TEST(SealedKdf, PersonIdentityFixesTheSecondInput) {
  Bytes secret = bytes_of("phrase");
  auto k = *derive_person_identity_key(secret, kA, kFast);
  // The password derivations take two ids; here the second is fixed to 16 zero bytes, so the key
  // depends on the secret, one id and the cost.
  const std::array<uint8_t, 16> zero{};
  auto direct = *argon2id_derive(secret, argon2_domain_salt(labels::kArgonPersonIdentity, kA, zero),
                                 kFast);
  EXPECT_EQ(hex(k.view()), hex(direct.view()));
  // 256 MiB, 3 iterations, 2 lanes. The cost is an input of Argon2, so other values here would
  // turn the same secret into another key.
  EXPECT_EQ(kPersonIdentityKdf, (KdfParams{262144, 3, 2, 0x13}));
}

}  // namespace
}  // namespace zuvo
