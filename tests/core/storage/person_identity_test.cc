// Tests of the sealed person identity.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/account/person_identity.h"
#include "../support/faulty_io.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/hybrid_signature.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using test::get_file;
using test::put_file;
using test::run;
using test::TempDir;

// Runs the sealed key file through its life: a phrase gives a person id and a key pair, the pair's
// seeds are sealed into a 211-byte file, and later opens compare the stored pair with the one the
// phrase derives. When the two differ, the old pair signs a handover to the new one, which goes to
// a pending file before the sealed file is rewritten. The fixture gives each test its own
// directory and cheap key derivation costs, and fault-injecting storage shows what is left on disk
// when a step fails. Tests that seal or unseal byte buffers directly must use the same costs as
// the file.
constexpr KdfParams kFastParams{8192, 1, 1, 0x13};

// One optional path answers for both directories, so a test can take away the whole location by
// leaving it unset. Events are dropped.
class DirProvider final : public VaultPathProvider {
 public:
  // Unset until SetUp fills it in the fixture's provider; IoAndBackendFailures makes a second
  // provider and leaves it unset to get Io errors.
  std::optional<Path> account;
  std::optional<Path> base_dir() const override { return account; }
  std::optional<Path> account_dir() const override { return account; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
};

using test_support::fail_file_names;
using test_support::FaultyIo;

SecretBytes phrase(std::string_view text) { return SecretBytes(text); }

std::string hex_of(ByteView b) { return hex_lower(b); }

class StoragePersonIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override is held outside the fixture, so it outlasts the test object unless TearDown
    // clears it.
    detail::set_person_kdf_params_for_testing(kFastParams);
    // The directory is named here but not created, which lets a test prove that a refused call did
    // not even make the folder.
    provider.account = dir / "account";
  }
  // Runs even when a failed ASSERT ends the test body early, so neither the cheap costs nor a
  // failing random source reach the next test.
  void TearDown() override {
    detail::set_person_kdf_params_for_testing(std::nullopt);
    set_random_source_for_testing(nullptr);
  }

  Path sealed() { return dir / "account" / "person_keypair.sealed"; }
  Path pending() { return dir / "account" / "person_key_transition.pending"; }

  // A null io means the real local storage; tests pass a FaultyIo to make chosen reads or writes
  // fail.
  Result<OpenedPersonIdentity, PersonIdentityError> open(std::string_view p, VaultIo* io = nullptr) {
    return run(open_person_identity(provider, io ? *io : local_vault_io(), phrase(p)));
  }
  Result<PersonKeypair, PersonIdentityError> unseal(std::string_view p) {
    return run(unseal_person_keypair(provider, local_vault_io(), phrase(p)));
  }

  TempDir dir;
  DirProvider provider;
};

// With no file present, open derives the pair and seals it. The second open must find the same
// pair and leave the bytes alone.
TEST_F(StoragePersonIdentity, FirstOpenCreatesTheFileAndReopeningWritesNothing) {
  auto first = open("correct horse battery");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->transition);
  std::string file = get_file(sealed());
  // 16 salt + 11 parameters + 24 nonce + 160 sealed bytes = 211.
  ASSERT_EQ(file.size(), 211u);
  // A first pair replaces nothing, so there is no older key to sign a handover and no pending
  // file.
  EXPECT_FALSE(std::filesystem::exists(pending()));

  auto again = open("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->transition);
  EXPECT_EQ(hex_of(again->keypair.bytes()), hex_of(first->keypair.bytes()));
  EXPECT_EQ(get_file(sealed()), file);  // fresh salt and nonce would change it

  auto unsealed = unseal("correct horse battery");
  ASSERT_TRUE(unsealed);
  EXPECT_EQ(hex_of(unsealed->bytes()), hex_of(first->keypair.bytes()));

  // The pair is the one the phrase derives.
  auto derived = person_keypair_from_phrase(test::to_bytes("correct horse battery"),
                                            derive_person_id(test::to_bytes("correct horse battery")));
  // Checked before the next line dereferences it, since derivation returns a result that may hold
  // an error.
  ASSERT_TRUE(derived);
  EXPECT_EQ(hex_of(derived->fingerprint()), hex_of(first->keypair.fingerprint()));
}

// Pins the byte offsets of the file. Existing files stop opening if one of these positions, the
// AAD or the seed order changes.
TEST_F(StoragePersonIdentity, FileLayoutIsSaltParametersNonceAndSealedSeeds) {
  Bytes p = test::to_bytes("layout phrase");
  PersonId id = derive_person_id(p);
  auto pair = person_keypair_from_phrase(p, id);
  ASSERT_TRUE(pair);
  // The same pair is sealed twice with identical inputs, so a difference between a and b can come
  // only from the random parts.
  auto a = seal_person_keypair_file(p, id, *pair);
  auto b = seal_person_keypair_file(p, id, *pair);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 211u);
  // Salt and nonce are fresh on every write.
  EXPECT_NE(hex_of(ByteView(*a).subspan(0, 16)), hex_of(ByteView(*b).subspan(0, 16)));
  EXPECT_NE(hex_of(ByteView(*a).subspan(27, 24)), hex_of(ByteView(*b).subspan(27, 24)));
  // Reads as kind 01, memory 00002000 = 8192 KiB, iterations 00000001, lanes 01 and version 13,
  // with the numbers in big-endian order. These are the values of kFastParams.
  EXPECT_EQ(hex_of(ByteView(*a).subspan(16, 11)), "0100002000000000010113");

  // The AAD is 10 prefix bytes, 3 bytes in the middle and then the purpose label. It is not stored
  // in the file, so the opener has to rebuild it exactly or authentication fails.
  auto aad = person_keypair_aad();
  EXPECT_EQ(test::to_string(Bytes(aad.begin(), aad.begin() + 10)), labels::kAadPrefixV2);
  EXPECT_EQ(hex_of(ByteView(aad).subspan(10, 3)), "020013");
  EXPECT_EQ(test::to_string(Bytes(aad.begin() + 13, aad.end())), "zuvo-person-keypair");

  // Opening by hand: key from (person id, salt), nonce at 27, AAD as above.
  ByteView f(*a);
  // The salt comes from the file itself, while the costs must equal those it was sealed with;
  // other costs give another key.
  auto key = derive_person_keypair_key(p, id, f.subspan<0, 16>(), kFastParams);
  ASSERT_TRUE(key);
  auto seeds = aead_open(key->span(), f.subspan<27, 24>(), f.subspan(51), aad);
  ASSERT_TRUE(seeds);
  // The sealed part is 211 - 51 = 160 bytes long, so 32 of them are overhead on top of the 128
  // seed bytes.
  ASSERT_EQ(seeds->size(), 128u);
  // The seeds lie end to end without separators: 64 + 32 + 32 = 128. Only their order tells them
  // apart.
  EXPECT_EQ(hex_of(seeds->view().subspan(0, 64)), hex_of(pair->ml_kem_seed()));
  EXPECT_EQ(hex_of(seeds->view().subspan(64, 32)), hex_of(pair->ed25519_seed()));
  EXPECT_EQ(hex_of(seeds->view().subspan(96, 32)), hex_of(pair->ml_dsa_seed()));
}

TEST_F(StoragePersonIdentity, ProductionParametersAreWrittenAndRead) {
  // Drops the override from SetUp so that sealing and unsealing use the real costs, which makes
  // this test slower than its neighbours.
  detail::set_person_kdf_params_for_testing(std::nullopt);
  Bytes p = test::to_bytes("production phrase");
  PersonId id = derive_person_id(p);
  auto pair = person_keypair_from_seed(PersonKeySeeds{});
  auto file = seal_person_keypair_file(p, id, pair);
  ASSERT_TRUE(file);
  // kind 1, 262,144 KiB, 3 iterations, 2 lanes, 0x13
  EXPECT_EQ(hex_of(ByteView(*file).subspan(16, 11)), "0100040000000000030213");
  // Unsealing runs under the same production costs, so the round trip covers the numbers just
  // checked in the header.
  auto back = unseal_person_keypair_bytes(*file, p, id);
  ASSERT_TRUE(back);
  EXPECT_EQ(hex_of(back->fingerprint()), hex_of(pair.fingerprint()));
}

// A phrase made of white space alone counts as empty. The last sample holds U+00A0 and U+3000 in
// UTF-8, so testing for ASCII spaces would not be enough.
TEST_F(StoragePersonIdentity, EmptyPhrasesTouchNoFile) {
  for (std::string_view p : {"", "   ", "\t\r\n ", "\xc2\xa0\xe3\x80\x80 "}) {
    auto o = open(p);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), PersonIdentityError::EmptyPhrase);
    auto u = unseal(p);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), PersonIdentityError::EmptyPhrase);
  }
  // The phrase is judged before storage is touched, so the account folder has not been created
  // either.
  EXPECT_FALSE(std::filesystem::exists(dir / "account"));
  // Surrounding spaces are part of the phrase.
  EXPECT_NE(derive_person_id(test::to_bytes(" a")), derive_person_id(test::to_bytes("a")));
}

// A file that does not open may still belong to another phrase. Overwriting it would destroy that
// key pair, so open reports Crypto and leaves the bytes in place.
TEST_F(StoragePersonIdentity, WrongPhraseAndUndecodableFilesAreRefusedAndKept) {
  ASSERT_TRUE(open("right phrase"));
  std::string file = get_file(sealed());

  auto o = open("wrong phrase");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), PersonIdentityError::Crypto);
  auto u = unseal("wrong phrase");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), PersonIdentityError::Crypto);
  EXPECT_EQ(get_file(sealed()), file);
  EXPECT_FALSE(std::filesystem::exists(pending()));

  // Covers a tiny file, one of 82 bytes, one of the right size with wrong content, and a real file
  // cut from 211 to 200 bytes. None is all zeros, because open treats that content as cleared and
  // replaces it.
  for (std::string junk : {std::string("x"), std::string(82, '\x01'), std::string(211, '\x7f'), file.substr(0, 200)}) {
    put_file(sealed(), junk);
    auto r = open("right phrase");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PersonIdentityError::Crypto);
    EXPECT_FALSE(unseal("right phrase"));
    EXPECT_EQ(get_file(sealed()), junk);
    EXPECT_FALSE(std::filesystem::exists(pending()));
  }
}

TEST_F(StoragePersonIdentity, DamagedBytesAreRefused) {
  Bytes p = test::to_bytes("damage phrase");
  PersonId id = derive_person_id(p);
  auto pair = person_keypair_from_phrase(p, id);
  ASSERT_TRUE(pair);
  auto good = seal_person_keypair_file(p, id, *pair);
  ASSERT_TRUE(good);
  // Shows that the undamaged file opens, so a refusal below is caused by the damage and not by the
  // inputs.
  ASSERT_TRUE(unseal_person_keypair_bytes(*good, p, id));

  // Writes big-endian, as the file does: 8191 becomes 00 00 1f ff.
  auto set_u32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // The name is printed on failure, since the cases share one loop and one set of assertions.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  // Offsets follow the layout: kind at 16, memory at 17, iterations at 21, lanes at 25, version at
  // 26, nonce from 27, sealed bytes from 51. The cost cases step just outside a limit, such as
  // 4194305 KiB, one above 4 GiB. A file of 83 bytes has room for 51 header bytes and 32 of
  // overhead but no seeds. The "other valid cost" case raises iterations from 1 to 2, which is
  // within range, yet the file must still fail.
  std::vector<Case> cases = {
      {"cleared", [](Bytes& b) { std::fill(b.begin(), b.end(), 0); }},
      {"82 bytes", [](Bytes& b) { b.resize(82); }},
      {"83 bytes", [](Bytes& b) { b.resize(83); }},
      {"one byte short", [](Bytes& b) { b.pop_back(); }},
      {"one byte long", [](Bytes& b) { b.push_back(0); }},
      {"kind byte", [](Bytes& b) { b[16] = 2; }},
      {"version byte", [](Bytes& b) { b[26] = 0x10; }},
      {"memory 8191", [&](Bytes& b) { set_u32(b, 17, 8191); }},
      {"memory above 4 GiB", [&](Bytes& b) { set_u32(b, 17, 4194305); }},
      {"iterations 0", [&](Bytes& b) { set_u32(b, 21, 0); }},
      {"iterations 17", [&](Bytes& b) { set_u32(b, 21, 17); }},
      {"lanes 0", [](Bytes& b) { b[25] = 0; }},
      {"lanes 17", [](Bytes& b) { b[25] = 17; }},
      {"other valid cost", [&](Bytes& b) { set_u32(b, 21, 2); }},
      {"salt", [](Bytes& b) { b[3] ^= 1; }},
      {"nonce", [](Bytes& b) { b[30] ^= 1; }},
      {"ciphertext", [](Bytes& b) { b[60] ^= 1; }},
      {"commitment", [](Bytes& b) { b[210] ^= 1; }},
  };
  for (auto& c : cases) {
    // Damage goes to a fresh copy, so faults do not add up from one case to the next.
    Bytes b = *good;
    c.damage(b);
    auto r = unseal_person_keypair_bytes(b, p, id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), PersonIdentityError::Crypto) << c.name;
  }
  // The person id takes part in key derivation next to the phrase, so one flipped bit in it is
  // enough to lock the file.
  PersonId other = id;
  other[0] ^= 1;
  EXPECT_FALSE(unseal_person_keypair_bytes(*good, p, other));
}

// Missing and zero-filled files get the same treatment: unseal refuses without writing, while open
// makes a new pair.
TEST_F(StoragePersonIdentity, AbsentAndClearedFiles) {
  auto u = unseal("some phrase");
  ASSERT_FALSE(u);
  // A missing file is reported as Crypto here, not Io; Io stands for storage that failed.
  EXPECT_EQ(u.error(), PersonIdentityError::Crypto);
  EXPECT_FALSE(std::filesystem::exists(sealed()));

  put_file(sealed(), std::string(211, '\0'));
  u = unseal("some phrase");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), PersonIdentityError::Crypto);
  EXPECT_EQ(get_file(sealed()), std::string(211, '\0'));

  // The zeroed file holds no pair to hand over from, so open replaces it and reports no
  // transition.
  auto o = open("some phrase");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->transition);
  std::string file = get_file(sealed());
  ASSERT_EQ(file.size(), 211u);
  EXPECT_NE(file, std::string(211, '\0'));
  EXPECT_TRUE(unseal("some phrase"));
}

TEST_F(StoragePersonIdentity, ChangedKeyPairRecordsASignedTransition) {
  // A stored pair that the phrase no longer derives (other seeds).
  Bytes p = test::to_bytes("moving phrase");
  PersonId id = derive_person_id(p);
  PersonKeySeeds seeds;
  // One changed seed byte is enough to make the stored pair differ from the one the phrase
  // derives.
  seeds.ed25519_seed.data()[0] = 7;
  PersonKeypair old_pair = person_keypair_from_seed(seeds);
  auto old_file = seal_person_keypair_file(p, id, old_pair);
  ASSERT_TRUE(old_file);
  std::filesystem::create_directories(dir / "account");
  put_file(sealed(), test::to_string(*old_file));

  auto o = open("moving phrase");
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->transition);
  const Bytes& t = *o->transition;
  // 4 length bytes + 3200 payload + 64 Ed25519 signature + 3309 ML-DSA signature = 6577.
  ASSERT_EQ(t.size(), 6577u);
  EXPECT_EQ(test::to_string(t), get_file(pending()));
  // Big-endian length of the payload: 0x0c80 = 3200. It leaves out the signatures.
  EXPECT_EQ(hex_of(ByteView(t).subspan(0, 4)), "00000c80");

  auto derived = person_keypair_from_phrase(p, id);
  ASSERT_TRUE(derived);
  EXPECT_EQ(hex_of(o->keypair.fingerprint()), hex_of(derived->fingerprint()));
  auto old_keys = old_pair.public_keys().to_bytes();
  ByteView payload = ByteView(t).subspan(4, 3200);
  // The payload names both sides of the change: 3168 bytes of old public keys, then the 32-byte
  // fingerprint of the new pair.
  EXPECT_EQ(hex_of(payload.subspan(0, 3168)), hex_of(ByteView(old_keys).subspan(0, 3168)));
  EXPECT_EQ(hex_of(payload.subspan(3168, 32)), hex_of(derived->fingerprint()));

  // The signature covers the label followed by the payload, without the length prefix. A verifier
  // that skips the label or adds the prefix will reject it.
  Bytes message(labels::kSignPersonKeyTransition.begin(), labels::kSignPersonKeyTransition.end());
  message.insert(message.end(), payload.begin(), payload.end());
  HybridSignature sig;
  std::copy_n(t.begin() + 3204, 64, sig.ed25519.begin());
  std::copy_n(t.begin() + 3268, kMlDsaSignatureSize, sig.ml_dsa.begin());
  EXPECT_TRUE(verify_person_signature(old_pair.public_keys(), message, sig));
  // Flips a bit in the label, not in the payload, to show that the label is really covered by the
  // signature.
  message[0] ^= 1;
  EXPECT_FALSE(verify_person_signature(old_pair.public_keys(), message, sig));

  // The sealed file now holds the new pair; the next open records nothing.
  auto back = unseal("moving phrase");
  ASSERT_TRUE(back);
  EXPECT_EQ(hex_of(back->fingerprint()), hex_of(derived->fingerprint()));
  auto again = open("moving phrase");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->transition);

  // The second open neither rewrote nor removed the pending file; it still holds the first
  // transition byte for byte.
  auto got = run(person_key_transition_pending(provider, local_vault_io()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(hex_of(**got), hex_of(t));
}

// The pending file has to be written before the sealed file. The old pair exists only in the
// sealed file, so overwriting that first and then failing would leave nothing to sign the
// transition with.
TEST_F(StoragePersonIdentity, FailedKeyPairRewriteKeepsTheOldPairAndRecordsAgain) {
  Bytes p = test::to_bytes("moving phrase");
  PersonId id = derive_person_id(p);
  PersonKeySeeds seeds;
  seeds.ml_dsa_seed.data()[5] = 9;
  auto old_file = seal_person_keypair_file(p, id, person_keypair_from_seed(seeds));
  ASSERT_TRUE(old_file);
  put_file(sealed(), test::to_string(*old_file));

  FaultyIo io;
  io.fail_write = fail_file_names({"person_keypair.sealed"}, IoFailureKind::NoSpace);
  auto o = open("moving phrase", &io);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), PersonIdentityError::Io);
  EXPECT_EQ(get_file(sealed()), test::to_string(*old_file));
  // The transition reached the disk although the rewrite failed, which proves the order of the two
  // writes.
  EXPECT_EQ(get_file(pending()).size(), 6577u);

  // The pending write fails first: nothing further is written.
  std::filesystem::remove(pending());
  io.fail_write = fail_file_names({"person_key_transition.pending"}, IoFailureKind::NoSpace);
  o = open("moving phrase", &io);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), PersonIdentityError::Io);
  EXPECT_EQ(get_file(sealed()), test::to_string(*old_file));
  EXPECT_FALSE(std::filesystem::exists(pending()));

  // Storage works again and the sealed file still holds the old pair, so the same difference is
  // found and signed anew.
  o = open("moving phrase");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->transition);
}

// The reader hands back bytes without checking their structure: "abc" comes through as it is.
// Callers have to check the signature themselves.
TEST_F(StoragePersonIdentity, PendingTransitionFile) {
  auto none = run(person_key_transition_pending(provider, local_vault_io()));
  // A missing file is a success with no value, so callers must test both the result and the
  // optional inside it.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  put_file(pending(), "");
  auto empty = run(person_key_transition_pending(provider, local_vault_io()));
  ASSERT_FALSE(empty);
  // Comes back as an error and not as the empty optional of a missing file, and the reader leaves
  // the file where it is.
  EXPECT_EQ(empty.error(), PersonIdentityError::Crypto);
  EXPECT_TRUE(std::filesystem::exists(pending()));

  put_file(pending(), "abc");
  auto some = run(person_key_transition_pending(provider, local_vault_io()));
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(test::to_string(**some), "abc");
}

TEST_F(StoragePersonIdentity, IoAndBackendFailures) {
  // With no directory to build a path from, the path helpers and the calls that rely on them
  // report Io.
  DirProvider none;
  EXPECT_EQ(person_keypair_path(none).error(), PersonIdentityError::Io);
  EXPECT_EQ(person_key_transition_path(none).error(), PersonIdentityError::Io);
  EXPECT_EQ(run(open_person_identity(none, local_vault_io(), phrase("p"))).error(), PersonIdentityError::Io);
  EXPECT_EQ(run(unseal_person_keypair(none, local_vault_io(), phrase("p"))).error(), PersonIdentityError::Io);
  EXPECT_EQ(run(person_key_transition_pending(none, local_vault_io())).error(), PersonIdentityError::Io);
  EXPECT_EQ(person_keypair_path(provider).value(), sealed());
  EXPECT_EQ(person_key_transition_path(provider).value(), pending());

  FaultyIo io;
  io.fail_read =
      fail_file_names({"person_keypair.sealed", "person_key_transition.pending"}, IoFailureKind::PermissionDenied);
  EXPECT_EQ(open("p", &io).error(), PersonIdentityError::Io);
  EXPECT_EQ(run(unseal_person_keypair(provider, io, phrase("p"))).error(), PersonIdentityError::Io);
  EXPECT_EQ(run(person_key_transition_pending(provider, io)).error(), PersonIdentityError::Io);
  // An unreadable file must not be taken for a missing one. Otherwise open would write a new pair
  // over a key that is still there.
  EXPECT_FALSE(std::filesystem::exists(sealed()));

  FaultyIo write_fails;
  write_fails.fail_write = fail_file_names({"person_keypair.sealed"}, IoFailureKind::NoSpace);
  EXPECT_EQ(open("p", &write_fails).error(), PersonIdentityError::Io);
  EXPECT_FALSE(std::filesystem::exists(sealed()));

  // Sealing needs a random salt and nonce. When the source reports failure, the error is Backend
  // and no file may appear with predictable values.
  set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto pair = person_keypair_from_seed(PersonKeySeeds{});
  auto sealed_bytes = seal_person_keypair_file(test::to_bytes("p"), PersonId{}, pair);
  ASSERT_FALSE(sealed_bytes);
  EXPECT_EQ(sealed_bytes.error(), PersonIdentityError::Backend);
  EXPECT_EQ(open("p").error(), PersonIdentityError::Backend);
  EXPECT_FALSE(std::filesystem::exists(sealed()));
}

}  // namespace
}  // namespace zuvo
