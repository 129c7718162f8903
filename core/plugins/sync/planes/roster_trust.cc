// Roster trust: the owner's device keys and this device's attestation.
#include "core/plugins/sync/planes/roster_trust.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Lays the two public keys end to end, Ed25519 in bytes 0 to 31 and ML-DSA-65 from byte 32, so
// that one array comparison covers both. A row that yields no signer key gives none, never half a
// pair.
std::optional<DeviceVerifyingKey> row_signing_keys(const DeviceBindingEntry& row) {
  auto key = device_entry_signer_key(row);
  if (!key) return std::nullopt;
  DeviceVerifyingKey out{};
  std::memcpy(out.data(), key->ed25519_public_key.data(), 32);
  std::memcpy(out.data() + 32, key->mldsa65_verifying_key.data(), kMlDsaPublicKeySize);
  return out;
}

// Keeps the first occurrence, so a pinned key that also appears in the store stays at the front.
void add_once(std::vector<DeviceVerifyingKey>& keys, const DeviceVerifyingKey& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

std::optional<DeviceVerifyingKey> entry_signing_keys(const zuvo::OwnerDeviceAttestation& attestation) {
  return row_signing_keys(attestation.entry);
}

device_binding::VerifiedBindings filter_trusted_bindings(const DeviceBindingMap& rows, const PersonPublicKeys& person,
                                                         const std::optional<PersonPublicKeys>& owner) {
  // The person is the only one whose rows are looked for; the owner is passed on separately for
  // the tombstones.
  return device_binding::verify_device_bindings(rows, {person}, owner);
}

// Collects from the pin first, then from the binding rows. The pin is checked against the owner's
// person key before its device key is taken, and the rows go through the same owner check after
// stored and served copies have been joined, so a served row gains nothing from where it came.
asio::awaitable<std::vector<DeviceVerifyingKey>> load_roster_trust(const PersonPublicKeys& owner,
                                                                   const std::optional<zuvo::OwnerDeviceAttestation>& pinned,
                                                                   std::optional<BindingStoreRef> store,
                                                                   const DeviceBindingMap* served) {
  PersonPublicKeys keys = owner;  // wiped when dropped
  const std::string owner_hex = hex_lower(ByteView(keys.fingerprint));
  std::vector<DeviceVerifyingKey> trusted;
  if (pinned) {
    if (member_device_binding_valid(*pinned, keys)) {
      if (auto key = entry_signing_keys(*pinned)) add_once(trusted, *key);
    } else {
      log_event(LogLevel::Warn, kRosterTrustTarget,
                {{"message", "the pinned owner-device attestation does not verify; ignoring it"},
                 {"outcome", "roster_trust_pin"}});
    }
  }
  DeviceBindingMap rows;
  if (store) {
    auto stored = co_await device_binding::load_device_bindings(store->io, store->root, store->context);
    if (!stored) {
      log_event(LogLevel::Warn, kRosterTrustTarget,
                {{"message", "device-binding store unreadable; falling back to the keys already known"},
                 {"outcome", "roster_trust_store"},
                 {"error", device_binding::device_binding_error_debug(stored.error())}});
      // Ends with at most the pinned key: the served rows are not used in place of a store that
      // exists but cannot be read.
      co_return trusted;
    }
    rows = std::move(*stored);
    // When the union fails, the stored rows stay as loaded and the served ones are left out.
    if (served)
      if (auto both = union_device_binding_maps(rows, *served)) rows = std::move(*both);
  } else if (served) {
    rows = *served;
  } else {
    co_return trusted;
  }
  // The owner stands in both roles here, as the person whose rows are wanted and as the signer of
  // tombstones.
  auto held = filter_trusted_bindings(rows, keys, keys);
  for (const auto& [id, row] : held.accepted) {
    // An accepted tombstone is a valid record of a removed device, so it must not add a key. The
    // fingerprint comparison keeps to rows that belong to the owner.
    if (row.tombstone || row.person_fingerprint != owner_hex) continue;
    if (auto key = row_signing_keys(row)) add_once(trusted, *key);
  }
  co_return trusted;
}

// Looks up this device's own row by its hex id in the stored bindings and returns it only after
// two checks: the owner's signature holds, and the row names the signing keys this device has at
// rest.
asio::awaitable<std::optional<zuvo::OwnerDeviceAttestation>> pin_owner_device_attestation(
    const VaultPathProvider& paths, VaultIo& io, Path root, const PersonPublicKeys& owner,
    std::span<const uint8_t, 32> group_key, const AccountHash& vault_id, uint64_t epoch) {
  device_binding::DeviceKeyAtRest own = device_key_status("device_attestation");
  if (own.kind != device_binding::DeviceKeyAtRest::Kind::Present || !own.key) co_return std::nullopt;
  auto device_id = co_await device_binding::device_actor_id(paths, io, root);
  if (!device_id) co_return std::nullopt;
  DeviceBindingContext context = device_binding_context(group_key, vault_id, epoch);
  auto rows = co_await device_binding::load_device_bindings(io, root, context);
  if (!rows) co_return std::nullopt;
  const std::string id_text = hex_lower(ByteView(*device_id));
  auto it = rows->find(id_text);
  if (it == rows->end()) co_return std::nullopt;
  zuvo::OwnerDeviceAttestation attestation{id_text, it->second};
  if (!member_device_binding_valid(attestation, owner)) co_return std::nullopt;
  auto attested = entry_signing_keys(attestation);
  if (!attested) co_return std::nullopt;
  DeviceVerifyingKey mine{};
  // Assembled in the same order as row_signing_keys; a different layout would make the comparison
  // fail for matching keys.
  std::memcpy(mine.data(), own.key->ed25519_public_key.data(), 32);
  std::memcpy(mine.data() + 32, own.key->ml_dsa_verifying_key.data(), kMlDsaPublicKeySize);
  // A validly signed row can still name other keys than the ones held here. Pinning it would vouch
  // for a key this device cannot sign with.
  if (*attested != mine) co_return std::nullopt;
  co_return attestation;
}

}  // namespace zuvo::sync
