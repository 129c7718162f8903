// The group-key package and its attestation, the group-key wrap for one
// person and the group tier of a store.
#include <gtest/gtest.h>

#include <functional>

#include "core/plugins/group_tier/group_tier.h"
#include "core/rosters/roster_fixture.h"
#include "protocol/context_labels.h"
#include "protocol/group_package.h"
#include "protocol/subkey.h"

namespace zuvo::roster_test {
namespace {

using test_support::run;

// The string's bytes are taken as they are, with no terminator added, so labels and payloads
// joined from them match what a verifier rebuilds.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Signs the label followed by the payload but stores the payload alone. The label is never in the
// record, so a reader must supply the same one for the signature to hold, and a record made under
// one label fails under another.
SignedRecord signed_under(const PersonKeypair& kp, std::string_view label, const std::string& payload) {
  SignedRecord r;
  r.payload = bytes_of(payload);
  auto sig = hybrid_sign(kp, concat_bytes(bytes_of(label), r.payload));
  EXPECT_TRUE(sig);
  r.signature = *sig;
  return r;
}

// Builds a package that passes the form checks. Only the fingerprint comes from the recipient; the
// account hash and the wrap are filler of the right length in lower-case hex, so the wrap cannot
// be opened. The attestation is left unset.
GroupPackagePayload payload_of(const PersonKeypair& recipient) {
  GroupPackagePayload p;
  p.account_number_hash_hex = std::string(32, '1');
  p.group_key_epoch = 1;
  p.recipient_fingerprint_hex = hex_lower(recipient.fingerprint());
  p.wrapped_group_key_hex = std::string(kGroupWrapHexDigits, 'a');
  return p;
}

// Also used below on payloads that break the field rules, such as epoch 0. The writer puts them
// out as they are, so the refusal has to come from the reader.
std::string canonical(const GroupPackagePayload& p) {
  std::string out;
  write_group_package_canonical_json(p, out);
  return out;
}

TEST(GroupPackage, CanonicalPackagesOpenAndEveryOtherSpellingIsRefused) {
  const auto owner = person(1), member = person(2);
  RosterVault v;
  const DeviceId device = binding_test::device_id_of(0x3c);
  // Differs from the plain payload only by the attestation, whose binding row for device 0x3c is
  // signed by the owner.
  GroupPackagePayload with_device = payload_of(member);
  with_device.owner_device = OwnerDeviceAttestation{hex_lower(ByteView(device)),
                                                    v.row(owner, device, binding_test::device_keys_of(0x3c))};
  const std::string plain = canonical(payload_of(member));
  const std::string attested = canonical(with_device);
  EXPECT_TRUE(attested.find(",\"owner_device\":{\"device_id_hex\":") != std::string::npos);
  // The three braces close the binding entry, the owner_device object and the package, so
  // owner_device must be the last key.
  EXPECT_TRUE(attested.ends_with("}}}"));
  // Without an attestation the key is left out, not written as null. That is why the explicit null
  // among the cases below is refused.
  EXPECT_EQ(plain.find("owner_device"), std::string::npos);

  // Signer and verifying keys are both the owner's here, so a refusal can come only from the
  // payload or the label.
  auto open = [&](const std::string& payload, std::string_view label = labels::kSignGroupPackageV1) {
    return open_group_package(owner.public_keys(), signed_under(owner, label, payload));
  };
  ASSERT_TRUE(open(plain));
  auto opened = open(attested);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, with_device);

  // Changes the first match only. The plain package holds no nested object, so its first "}" is
  // the closing one, and text put before it lands at the end of the outer object. The searched
  // text must occur, since std::string::replace throws on npos.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  GroupPackagePayload max_epoch = payload_of(member);
  max_epoch.group_key_epoch = UINT64_MAX;
  // 2^64 - 1 has to come back exactly. A reader going through a signed integer or a double would
  // lose it.
  EXPECT_EQ(open(canonical(max_epoch))->group_key_epoch, UINT64_MAX);

  struct Case {
    const char* name;
    std::string payload;
    PersonKeyError error;
  };
  // Each copy breaks one rule and keeps the rest, so a refusal points to that rule.
  GroupPackagePayload zero = payload_of(member), upper = payload_of(member), short_wrap = payload_of(member),
                      long_wrap = payload_of(member);
  zero.group_key_epoch = 0;
  upper.recipient_fingerprint_hex[3] = 'A';
  // Two digits are one byte, so both wrong wraps still have an even number of valid hex digits and
  // fail on length alone: 2,416 - 2 = 2,414 and 2,416 + 2 = 2,418.
  short_wrap.wrapped_group_key_hex.resize(kGroupWrapHexDigits - 2);
  long_wrap.wrapped_group_key_hex += "aa";
  const std::vector<Case> cases = {
      {"space after a colon", replace(plain, "\"group_key_epoch\":", "\"group_key_epoch\": "),
       PersonKeyError::MalformedRecord},
      {"owner_device null", replace(plain, "}", ",\"owner_device\":null}"), PersonKeyError::MalformedRecord},
      {"unknown key", replace(plain, "}", ",\"x\":1}"), PersonKeyError::MalformedRecord},
      {"sorted key order", "{\"account_number_hash_hex\":\"" + std::string(32, '1') +
                               "\",\"group_key_epoch\":1,\"owner_device\":null,\"recipient_fingerprint_hex\":\"" +
                               hex_lower(member.fingerprint()) + "\",\"wrapped_group_key_hex\":\"" +
                               std::string(kGroupWrapHexDigits, 'a') + "\"}",
       PersonKeyError::MalformedRecord},
      {"epoch zero", canonical(zero), PersonKeyError::MalformedRecord},
      {"upper-case fingerprint", canonical(upper), PersonKeyError::MalformedRecord},
      {"2,414-digit wrap", canonical(short_wrap), PersonKeyError::MalformedRecord},
      {"2,418-digit wrap", canonical(long_wrap), PersonKeyError::MalformedRecord},
      {"not JSON", "{", PersonKeyError::MalformedRecord},
  };
  // These payloads all carry a good signature under the right label, so MalformedRecord can only
  // come from judging the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The signature is judged first: no label, another record's label, another signer.
  EXPECT_EQ(open(plain, "").error(), PersonKeyError::BadSignature);
  EXPECT_EQ(open(plain, labels::kSignGroupRosterV1).error(), PersonKeyError::BadSignature);
  // The payload "{" is malformed as well, so this pins the order of the checks: parsing first
  // would give MalformedRecord.
  EXPECT_EQ(open_group_package(member.public_keys(), signed_under(owner, labels::kSignGroupPackageV1, "{")).error(),
            PersonKeyError::BadSignature);
}

// Covers the stand-alone reader of an attestation, where absence, an error and a value are three
// different results.
TEST(GroupPackage, AttestationReaders) {
  RosterVault v;
  const DeviceId device = binding_test::device_id_of(0x3c);
  OwnerDeviceAttestation a{hex_lower(ByteView(device)), v.row(person(1), device, std::nullopt)};
  std::string json;
  write_owner_attestation_canonical_json(a, json);
  EXPECT_EQ(read_optional_owner_attestation(json).value(), a);
  // The reader succeeds and the optional inside is empty: null between whitespace means no
  // attestation. The next line tests the result itself, since "nul" is an error and must not pass
  // for absence.
  EXPECT_FALSE(read_optional_owner_attestation(" \n null ").value());
  EXPECT_FALSE(read_optional_owner_attestation("nul"));
  EXPECT_FALSE(read_optional_owner_attestation(json + " x"));
  std::string entry;
  write_device_binding_entry_canonical_json(a.entry, entry);
  // The positional form, id first and entry second, reads to the same value as the object form.
  // This reader is looser than the package, which accepts one spelling.
  EXPECT_EQ(read_optional_owner_attestation("[\"" + a.device_id_hex + "\"," + entry + "]").value(), a);
  EXPECT_FALSE(read_optional_owner_attestation("{\"device_id_hex\":\"a\",\"device_id_hex\":\"b\",\"entry\":" + entry + "}"));
}

TEST(GroupKeyWrap, WrapsOpenForTheRecipientAndRefuseUnusableKeys) {
  const auto recipient = person(6);
  std::array<uint8_t, 32> key{};
  key.fill(0x6b);
  std::array<uint8_t, 16> id{};
  id.fill(0x16);
  // Two wraps of identical input, to show below that each draws its own randomness.
  auto first = wrap_key_for_person(recipient.public_keys(), key, id);
  auto second = wrap_key_for_person(recipient.public_keys(), key, id);
  ASSERT_TRUE(first && second);
  // The 32-byte key grows by 32 bytes when sealed.
  EXPECT_EQ(first->person_wrapped_key.size(), 64u);
  EXPECT_NE(first->kem_ciphertext, second->kem_ciphertext);
  EXPECT_NE(first->person_wrap_nonce, second->person_wrap_nonce);
  EXPECT_EQ(encode_group_package(*first).size(), kGroupWrapHexDigits);
  // The opener rebuilds the associated data from the recipient's fingerprint and the account hash.
  // Flipping one bit of the id further down is enough to make the same wrap fail.
  const auto aad = person_wrap_items_key_aad(recipient.fingerprint(), AccountHash::from(id));
  for (const auto* w : {&*first, &*second}) {
    auto opened = open_from_person(recipient, *w, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), Bytes(key.begin(), key.end()));
  }
  auto other_id = id;
  other_id[0] ^= 1;
  EXPECT_FALSE(open_from_person(recipient, *first, person_wrap_items_key_aad(recipient.fingerprint(),
                                                                               AccountHash::from(other_id))));

  // Only the ML-KEM half is spoiled; the Ed25519 half stays good, so the error belongs to the
  // zeroed key. The next case does the reverse.
  PersonPublicKeys zero_kem = recipient.public_keys();
  zero_kem.ml_kem_encapsulation_key.fill(0);
  EXPECT_EQ(wrap_key_for_person(zero_kem, key, id).error(), GroupRecordError::InvalidRecipientKey);
  PersonPublicKeys identity_point = recipient.public_keys();
  identity_point.ed25519_public_key.fill(0);
  // Ed25519 stores y in little-endian order, so a first byte of 1 and zeros after it mean y = 1.
  // Every multiple of that point is the point itself, so it could give no secret.
  identity_point.ed25519_public_key[0] = 1;  // the neutral element
  EXPECT_EQ(wrap_key_for_person(identity_point, key, id).error(), GroupRecordError::InvalidRecipientKey);
}

TEST(GroupTier, SubkeysPerStoreAndTheMetaItComesFrom) {
  RosterVault v;
  // Both reads use the same group key and meta file and differ only in the label. The subkeys must
  // therefore differ, while the vault id and the epoch agree.
  auto names = run(group_tier::read_group_tier(v.io, v.root, v.group_key, group_subkey::kMemberNames));
  auto bindings = run(group_tier::read_group_tier(v.io, v.root, v.group_key, group_subkey::kDeviceBindings));
  ASSERT_TRUE(names && bindings);
  EXPECT_FALSE(names->first.subkey == bindings->first.subkey);
  EXPECT_EQ(names->first.vault_id, bindings->first.vault_id);
  EXPECT_EQ(names->first.vault_id, v.meta_id);
  EXPECT_EQ(names->first.epoch, v.epoch);
  // The binding store's own context is the same tier.
  const auto store_context = v.context();
  EXPECT_TRUE(bindings->first.subkey == store_context.key);

  for (auto gen : {unlock_test::Gen::ZUV1, unlock_test::Gen::ZUV5}) {
    auto written = unlock_test::write_vault(gen, "pw");
    // Overwrites the fixture's meta file with one of another generation. The file is present and
    // readable, so the error has to be MetaUnparsable and not an I/O failure.
    write_file(v.root / "vault.meta", std::string(written.meta.begin(), written.meta.end()));
    auto r = run(group_tier::read_group_tier(v.io, v.root, v.group_key, group_subkey::kMemberNames));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<group_tier::MetaUnparsable>(r.error()));
  }
  fs::remove(v.root / "vault.meta");
  auto missing = run(group_tier::read_group_tier(v.io, v.root, v.group_key, group_subkey::kMemberNames));
  ASSERT_FALSE(missing);
  // std::get throws if the error holds another alternative, so this also proves that a missing
  // file is not reported as an unparsable one.
  EXPECT_EQ(std::get<IoFailureKind>(missing.error()), IoFailureKind::NotFound);
}

}  // namespace
}  // namespace zuvo::roster_test
