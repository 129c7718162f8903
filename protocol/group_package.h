// The group-key package and the owner-device attestation it may carry.
//
// Package payload, compact JSON with its keys in this order (not sorted):
//   {"account_number_hash_hex":"<32 hex>","group_key_epoch":N,
//    "recipient_fingerprint_hex":"<64 hex>","wrapped_group_key_hex":"<2416 hex>",
//    "owner_device":{"device_id_hex":"<32 hex>","entry":<binding row>}}
// `owner_device` only when an attestation is carried, never as null. A
// package travels as a signed envelope over package label ‖ payload.
//
// Here: sign_group_package and open_group_package, the attestation check
// member_device_binding_valid, and build_rotation_records (the records of a
// group-key rotation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/device_binding_blob.h"
#include "protocol/group_records.h"
#include "protocol/hybrid_signature.h"
#include "protocol/json_reader.h"

namespace zuvo {

// The owner's signed binding row of one of the owner's devices.
struct OwnerDeviceAttestation {
  std::string device_id_hex;
  DeviceBindingEntry entry;
  bool operator==(const OwnerDeviceAttestation&) const = default;
};

struct GroupPackagePayload {
  std::string account_number_hash_hex;
  uint64_t group_key_epoch = 0;
  std::string recipient_fingerprint_hex;
  std::string wrapped_group_key_hex;
  std::optional<OwnerDeviceAttestation> owner_device;
  bool operator==(const GroupPackagePayload&) const = default;
};

void write_owner_attestation_canonical_json(const OwnerDeviceAttestation& attestation, std::string& out);
void write_group_package_canonical_json(const GroupPackagePayload& payload, std::string& out);

// An object (both keys, unknown ones skipped, a repeated one refused) or the
// array of its two values.
Result<OwnerDeviceAttestation, JsonReadError> read_owner_attestation(JsonReader& reader);
// `null` after leading whitespace gives none; anything else is read as an
// attestation. Only whitespace may follow.
Result<std::optional<OwnerDeviceAttestation>, JsonReadError> read_optional_owner_attestation(std::string_view text);
// One whole document: object or positional array, only whitespace after.
Result<GroupPackagePayload, JsonReadError> read_group_package_payload(std::string_view text);

// Signature first (over the package label ‖ payload, under `sender`), then
// the canonical spelling and the forms of the four required fields. The
// attestation is carried through unjudged.
Result<GroupPackagePayload, PersonKeyError> open_group_package(const PersonPublicKeys& sender,
                                                               const SignedRecord& package);

// A lowercase 32-digit device id, a live row with a device key, and the
// row names the owner and verifies under the owner's keys.
bool member_device_binding_valid(const OwnerDeviceAttestation& attestation, const PersonPublicKeys& owner);

// The group key wrapped for `recipient` under the vault's account and
// signed by `owner` (package label ‖ canonical payload). Epoch 0 is
// CryptoFailure; an attestation that does not verify under the owner's keys
// is InvalidRecord.
Result<SignedRecord, GroupRecordError> sign_group_package(const PersonKeypair& owner,
                                                          const PersonPublicKeys& recipient,
                                                          std::span<const uint8_t, 32> group_key,
                                                          std::span<const uint8_t, 16> account_hash, uint64_t epoch,
                                                          std::optional<OwnerDeviceAttestation> owner_device);

// Everything a group-key rotation publishes: the new roster (signed by the
// owner's device when a device key is given, else by the owner's person
// key), one package for each live member but the owner in roster order, and
// the two retirement statements (account hash first, then vault id), all of
// the latter signed by the person key.
struct RotationRecords {
  SignedRecord roster;
  std::vector<SignedRecord> packages;
  std::vector<SignedRecord> retirements;
  uint64_t new_epoch = 0;
};
// The removed member stays as a tombstone without a wrapped key. A device
// key without an attestation (or the reverse), an attestation that does not
// verify, a removed fingerprint that is no live member or is the owner:
// InvalidRecord. An epoch overflow: CryptoFailure.
Result<RotationRecords, GroupRecordError> build_rotation_records(
    const PersonKeypair& owner, const std::optional<DeviceSigningSeeds>& device,
    const std::optional<OwnerDeviceAttestation>& owner_device, const GroupRosterPayload& roster,
    std::string_view removed_fingerprint_hex, std::span<const uint8_t, 32> new_group_key,
    std::span<const uint8_t, 16> account_hash, std::span<const uint8_t, 16> vault_id);

}  // namespace zuvo
