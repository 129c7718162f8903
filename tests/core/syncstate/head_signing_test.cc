// Heads written by this device (MAC, device-signed, person-signed) and the
// stored head state read back under the vault's head-state key.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/device_binding/binding_fixture.h"
#include "core/plugins/sync/planes/head_signer.h"
#include "core/plugins/sync/planes/head_state.h"
#include "core/plugins/sync/state/markers.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"

namespace zuvo::sync {
namespace {

using test_support::run;

constexpr std::array<uint8_t, 16> kVault = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// An unsigned head with one version entry. Its kind is left at the default of 1, so a signed head
// needs the kind set before it is encoded.
VaultHead body() {
  VaultHead h;
  h.subject_id = kVault;
  h.content_digest.fill(0x42);
  h.head_counter = 3;
  VersionEntry e;
  e.actor_id.fill(0x07);
  e.counter = 9;
  h.version_vector.push_back(e);
  return h;
}

// The person comes from a fixed seed, while the device key is generated anew for each instance
// because real signatures are made with it. Tests must compare within one instance and not expect
// fixed record bytes.
struct Signers {
  PersonKeypair person = binding_test::person(3);
  DeviceSigningContext device{*device_binding::generate_device_key(), {}};
  Signers() { device.device_id.fill(0xD1); }
};

// Both keys are held, so the kind byte and the signer id in the record show which one was used.
TEST(HeadSigner, DeviceKeyWinsOverPersonKey) {
  Signers s;
  auto authority = with_device_key(head_authority(s.person.copy(), kVault, {s.person.public_keys()}),
                                   s.device.copy(), {});
  auto signed_head = sign_head(&authority, body());
  ASSERT_TRUE(signed_head);
  // The expected body is encoded with the device kind because sign_head sets the kind itself,
  // whatever the body passed in says. The lambda is called in place to give that changed body, and
  // signing adds 3389 bytes to it.
  auto encoded = *encode_vault_head_body([] {
    auto b = body();
    b.kind = kVaultHeadDeviceKind;
    return b;
  }());
  EXPECT_EQ(signed_head->record.size(), encoded.size() + 3389);
  EXPECT_EQ(signed_head->record[kSignedHeadKindOffset], kVaultHeadDeviceKind);
  EXPECT_TRUE(std::equal(s.device.device_id.begin(), s.device.device_id.end(),
                         signed_head->record.begin() + kSignedHeadSignerIdOffset));
  // The head id is the digest of the whole record, signatures included, so it identifies this
  // signed record and not just its content.
  EXPECT_EQ(signed_head->head_id, sha256_digest(signed_head->record));
  // Verification finds the device although an empty signer list was passed above, since
  // with_device_key adds the held key to the set.
  auto verified = verify_signed_head(authority.verify, signed_head->record);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->head.head_counter, 3u);

  // The same head checked against a context that lacks this device.
  auto stranger = head_authority(std::nullopt, kVault, {s.person.public_keys()});
  // The person's key is known to this context, yet it does not help: a head of the device kind has
  // to match a device signer.
  EXPECT_EQ(verify_signed_head(stranger.verify, signed_head->record).error(), VaultHeadError::AuthorUnknown);
}

TEST(HeadSigner, PersonKeyAndRefusals) {
  Signers s;
  auto authority = head_authority(s.person.copy(), kVault, {s.person.public_keys()});
  auto signed_head = sign_head(&authority, body());
  ASSERT_TRUE(signed_head);
  EXPECT_EQ(signed_head->record[kSignedHeadKindOffset], kVaultHeadPersonKind);
  ASSERT_TRUE(verify_signed_head(authority.verify, signed_head->record));
  Bytes flipped = signed_head->record;
  // One flipped bit in the last byte keeps the length and the body as they were, so the signature
  // check has to catch it.
  flipped.back() ^= 1;
  EXPECT_FALSE(verify_signed_head(authority.verify, flipped));

  // This authority holds the person key and is still refused with MayNotAuthor, so permission is
  // decided before any key is looked for.
  auto pull_only = pull_only_head_context(s.person.copy(), kVault, s.person.public_keys(), true);
  EXPECT_EQ(sign_head(&pull_only.authority, body()).error(), HeadSignError::MayNotAuthor);
  auto keyless = head_authority(std::nullopt, kVault, {s.person.public_keys()});
  EXPECT_EQ(sign_head(&keyless, body()).error(), HeadSignError::NoUsableKey);
  auto no_author_id = head_authority(s.person.copy(), kVault, {s.person.public_keys()});
  // A held key pair without its author id counts as no usable key.
  no_author_id.person_author_id.reset();
  EXPECT_EQ(sign_head(&no_author_id, body()).error(), HeadSignError::NoUsableKey);
  // The lower-level builder refuses a body of the wrong kind and does not correct it. sign_head
  // accepts the same body because it sets the kind first.
  EXPECT_EQ(build_person_signed_head(body(), *authority.person_author_id, s.person).error(),
            HeadSignError::KindMismatch);  // the body still says kind 1
}

// Each test gets its own directory, named by process id and test name, so parallel runs do not
// share files. It is removed before use as well, since an aborted run may have left one under the
// same name.
class HeadStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("headstate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (size_t i = 0; i < 32; ++i) vault_key_.data()[i] = static_cast<uint8_t>(0x30 + i);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  Path root_;
  Key32 vault_key_;
  test_support::FaultyIo io_;
};

TEST_F(HeadStateFile, PersonalVaultUsesItsHeadMacKey) {
  // No head context and an owner-held tier: the MAC under the vault key.
  KeyTier owner{KeyTier::Kind::Owner, vault_key_.copy()};
  // Without a head context the key is a MAC key and carries no authority, so stored heads are
  // checked with the vault key alone.
  HeadStateKey key = choose_head_state_key(nullptr, owner);
  ASSERT_TRUE(key.mac_key);
  EXPECT_FALSE(key.authority);
  auto mac = sign_head(HeadMacMaterial{vault_key_.span()}, body());
  ASSERT_TRUE(mac);
  EXPECT_TRUE(verify_vault_head_mac(vault_key_.span(), mac->record));

  // The outer result is a success and the inner value is empty, which keeps a missing file apart
  // from a head that failed its check.
  EXPECT_EQ(*run(read_vault_head_state(io_, root_, key)), std::nullopt);  // no file: no head
  ASSERT_TRUE(run(write_head_state(io_, root_, mac->record, kVaultHeadMacKind)));
  auto stored = run(read_vault_head_state(io_, root_, key));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->head.head_counter, 3u);

  // A copy that fails, then one that passes: the first passing copy wins.
  Bytes good = encode_vault_head_state(mac->record, kVaultHeadMacKind);
  Bytes tampered = good;
  tampered.back() ^= 1;
  // The hook replaces the file's content with a list of copies. The bad one is put first, so a
  // reader that stopped at the first copy would fail here.
  io_.copies = [&](const Path&) -> std::optional<std::vector<Bytes>> { return std::vector<Bytes>{tampered, good}; };
  EXPECT_TRUE(*run(read_vault_head_state(io_, root_, key)));
  io_.copies = [&](const Path&) -> std::optional<std::vector<Bytes>> { return std::vector<Bytes>{tampered}; };
  // When no copy passes, the copy's own error comes back instead of "no head". The changed byte
  // lies in the MAC record behind the header, so the header checks pass and the MAC does not.
  EXPECT_EQ(run(read_vault_head_state(io_, root_, key)).error(), VaultHeadError::MacMismatch);
}

TEST_F(HeadStateFile, HeaderChecks) {
  Signers s;
  SignedHeadContext ctx;
  // The person list is empty, so the device key is the only signer that can verify this head.
  ctx.authority = with_device_key(head_authority(std::nullopt, kVault, {}), s.device.copy(), {});
  KeyTier group{KeyTier::Kind::Group, vault_key_.copy()};
  HeadStateKey signed_key = choose_head_state_key(&ctx, group);
  ASSERT_TRUE(signed_key.authority);
  auto device_head = sign_head(&ctx.authority, body());
  ASSERT_TRUE(device_head);
  EXPECT_TRUE(check_head_state_copy(signed_key, encode_vault_head_state(device_head->record, 3)));
  // Under an authority the header's kind byte may be either signed kind, even for a record signed
  // by a device. The MAC key further down accepts only 1.
  EXPECT_TRUE(check_head_state_copy(signed_key, encode_vault_head_state(device_head->record, 2)));  // 2 or 3

  auto mac = sign_head(HeadMacMaterial{vault_key_.span()}, body());
  struct Case {
    Bytes copy;
    VaultHeadError error;
  };
  Bytes bad_version = encode_vault_head_state(device_head->record, 3);
  // The header is four magic bytes, then the version at index 4 and the kind at index 5, so this
  // changes the version and nothing else.
  bad_version[4] = 2;
  Bytes bad_magic = encode_vault_head_state(device_head->record, 3);
  bad_magic[0] = 'X';
  // A MAC head is refused under an authority, so it cannot stand in for a signed one. The
  // three-byte copy agrees with the magic as far as it goes and is still too short. The 3400 zero
  // bytes exceed the 3389 that signing adds, but leave only 11 for a body.
  for (const auto& c : std::vector<Case>{
           {encode_vault_head_state(mac->record, 1), VaultHeadError::KindMismatch},
           {bad_version, VaultHeadError::BadVersion},
           {bad_magic, VaultHeadError::BadMagic},
           {Bytes{'Z', 'U', 'H'}, VaultHeadError::TooShort},
           {encode_vault_head_state(Bytes(3400, 0), 3), VaultHeadError::TooShort},
       }) {
    auto r = check_head_state_copy(signed_key, c.copy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The tier is still Group here. The missing context alone leads to the MAC key.
  HeadStateKey mac_key = choose_head_state_key(nullptr, group);
  EXPECT_TRUE(check_head_state_copy(mac_key, encode_vault_head_state(mac->record, 1)));
  EXPECT_EQ(check_head_state_copy(mac_key, encode_vault_head_state(mac->record, 2)).error(),
            VaultHeadError::KindMismatch);
}

}  // namespace
}  // namespace zuvo::sync
