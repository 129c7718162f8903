// Device bindings: the signed row that binds one device of a shared vault to
// the person it acts for, the map of rows, and the sealed file
// "vault.device-bindings" that carries the map.
//
// Binding message (all integers big-endian):
//   0    23    domain label (first form or second form)
//   23   16    device id
//   39   32    person fingerprint
//   71   8     version
//   79   1     tombstone (1 or 0)
//   80   32    second form only: the device's Ed25519 public key
//   112  1952  second form only: the device's ML-DSA-65 verifying key
// First form 80 bytes, second form 2,064 bytes.
//
// Row JSON, compact, members in this order (device keys only when present):
//   {"person_fingerprint":"<64 hex>","version":N,"tombstone":B,
//    "device_ed_pk":"<64 hex>","device_mldsa_vk":"<3904 hex>","signature_hex":"<6746 hex>"}
// Map JSON: {"<32 hex device id>":row,...} in ascending key order; "{}" when empty.
//
// Sealed file (34-byte sealed-blob header, then the sealed canonical map):
//   "ZUU5" | 1 | kind (2 when a row carries device keys, else 1) | nonce (24) |
//   u32 ciphertext length | ciphertext (plaintext + 32)
// Associated data (56): form-2 prefix (10) | 2 | u16 19 | kind label (19) |
//   vault id (16) | group key epoch u64 (8)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/hybrid_signature.h"
#include "protocol/json_reader.h"
#include "protocol/ml_dsa.h"
#include "protocol/person_key.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {

using DeviceId = std::array<uint8_t, 16>;

inline constexpr size_t kDeviceBindingLabelSize = 23;
inline constexpr size_t kDeviceBindingMessageV1Size = 80;
inline constexpr size_t kDeviceBindingMessageV2Size = 2064;
inline constexpr size_t kBindingFingerprintHexSize = 64;
inline constexpr size_t kBindingEd25519HexSize = 64;
inline constexpr size_t kBindingMlDsaHexSize = 3904;
inline constexpr size_t kBindingSignatureHexSize = 6746;
inline constexpr size_t kBindingDeviceIdHexSize = 32;

inline constexpr std::string_view kDeviceBindingMagic = "ZUU5";
inline constexpr size_t kDeviceBindingAadSize = 56;
inline constexpr uint64_t kDeviceBindingPlaintextCap = 4'194'304;
inline constexpr uint64_t kDeviceBindingCiphertextCap = kDeviceBindingPlaintextCap + 32;

// The public half of a device's signing key.
struct DeviceSigningPublicKeys {
  std::array<uint8_t, 32> ed25519_public_key{};
  MlDsaPublicKey ml_dsa_verifying_key{};
};

struct DeviceBindingEntry {
  std::string person_fingerprint;
  uint64_t version = 0;
  bool tombstone = false;
  std::optional<std::string> device_ed_pk;
  std::optional<std::string> device_mldsa_vk;
  std::string signature_hex;
  bool operator==(const DeviceBindingEntry&) const = default;
};

// Keyed by the device id as 32 lowercase hex digits, in byte order.
using DeviceBindingMap = std::map<std::string, DeviceBindingEntry>;

enum class GroupBlobError : uint8_t {
  TooShort,
  MagicMismatch,
  VersionMismatch,
  KindMismatch,
  LengthOverCap,
  LengthMismatch,
  AeadFailed,
  RandomUnavailable,
  Malformed,
  NotCanonical,
  ZeroEpoch,
  SigningFailed,
  ConflictingBinding,
};
const char* group_blob_error_name(GroupBlobError e);

// ---- hex forms

// Exactly 2n lowercase hex digits.
std::optional<Bytes> decode_lower_hex(std::string_view text, size_t n);
std::optional<DeviceId> parse_hex_id16(std::string_view text);
std::optional<HybridSignature> decode_binding_signature(std::string_view text);
// The hex of Ed25519 ‖ ML-DSA, the form decode_binding_signature reads. The
// signature and every copy of its bytes are wiped once it is written.
std::string encode_binding_signature(PersonSignature& signature);
std::string device_ed_pk_hex(const DeviceSigningPublicKeys& keys);
std::string device_mldsa_vk_hex(const DeviceSigningPublicKeys& keys);
// Looks at the texts only: fingerprint and signature of exact lowercase hex
// length, and both device keys absent or both present in exact form.
bool binding_row_keys_well_formed(const DeviceBindingEntry& entry);

// ---- messages and signing

std::array<uint8_t, kDeviceBindingMessageV1Size> device_binding_message_v1(
    const DeviceId& device_id, std::span<const uint8_t, 32> fingerprint, uint64_t version, bool tombstone);
Bytes device_binding_message_v2(const DeviceId& device_id, std::span<const uint8_t, 32> fingerprint,
                                uint64_t version, bool tombstone, const DeviceSigningPublicKeys& keys);
// The message a stored row was signed over; none for a row with one device
// key or a device key that does not decode.
std::optional<Bytes> device_binding_message(const DeviceId& device_id, std::span<const uint8_t, 32> fingerprint,
                                            const DeviceBindingEntry& row);

// Hybrid person signatures (ML-DSA-65 hedged from the OS random source).
// The only failure is SigningFailed.
Result<DeviceBindingEntry, GroupBlobError> sign_device_binding_v1(const PersonKeypair& signer,
                                                                  const DeviceId& device_id,
                                                                  std::span<const uint8_t, 32> fingerprint,
                                                                  uint64_t version, bool tombstone);
Result<DeviceBindingEntry, GroupBlobError> sign_device_binding_v2(const PersonKeypair& signer,
                                                                  const DeviceId& device_id,
                                                                  std::span<const uint8_t, 32> fingerprint,
                                                                  uint64_t version, bool tombstone,
                                                                  const DeviceSigningPublicKeys& device_keys);

// The row names this person and the person signed it (tombstones too).
bool verify_device_binding_entry(const PersonPublicKeys& person, const DeviceId& device_id,
                                 const DeviceBindingEntry& row);
// The row is a tombstone and the owner signed it, whoever it names.
bool verify_owner_tombstone(const PersonPublicKeys& owner, const DeviceId& device_id, const DeviceBindingEntry& row);

// ---- JSON

void write_device_binding_entry_canonical_json(const DeviceBindingEntry& row, std::string& out);
std::string write_device_binding_map_canonical_json(const DeviceBindingMap& map);
// A row as an object (members in any order, unknown ones skipped, a repeated
// one refused, device keys absent or null) or as an array of its six values.
Result<DeviceBindingEntry, JsonReadError> read_device_binding_entry(JsonReader& reader);
// One object of rows; a repeated key keeps the later row; only whitespace
// may follow.
Result<DeviceBindingMap, JsonReadError> read_device_binding_map(std::string_view text);

// ---- maps

Result<DeviceBindingMap, GroupBlobError> union_device_binding_maps(const DeviceBindingMap& base,
                                                                   const DeviceBindingMap& other);
DeviceBindingMap collect_binding_rows(const DeviceBindingMap& map);
std::vector<std::string> conflicting_binding_ids(const DeviceBindingMap& first, const DeviceBindingMap& second);

// ---- the sealed file

// The device-binding subkey of the group key and the address of the file.
struct DeviceBindingContext {
  Key32 key;
  AccountHash vault_id;
  uint64_t epoch = 0;
};
DeviceBindingContext device_binding_context(std::span<const uint8_t, 32> group_key, const AccountHash& vault_id,
                                            uint64_t epoch);

std::array<uint8_t, kDeviceBindingAadSize> device_binding_aad(const AccountHash& vault_id, uint64_t epoch);
Result<std::string, GroupBlobError> encode_device_binding_rows(const DeviceBindingMap& map);
// Only the exact canonical spelling of well-formed rows is accepted.
Result<DeviceBindingMap, GroupBlobError> parse_device_binding_rows(std::string_view plaintext);
Result<Bytes, GroupBlobError> seal_device_binding_blob(std::span<const uint8_t, 32> key, const AccountHash& vault_id,
                                                       uint64_t epoch, const DeviceBindingMap& map);
Result<DeviceBindingMap, GroupBlobError> open_device_binding_blob(std::span<const uint8_t, 32> key,
                                                                  const AccountHash& vault_id, uint64_t epoch,
                                                                  ByteView sealed);

}  // namespace zuvo
