// Which device keys speak for a shared vault's owner when a roster is
// signed by a device (the roster trust set), from a pinned owner-device
// attestation and the owner-signed rows of the device-binding store; and
// the attestation an owner's device pins into a roster it signs.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/paths.h"
#include "core/plugins/device_binding/store.h"
#include "core/vault_io.h"
#include "protocol/group_package.h"
#include "protocol/hybrid_signature.h"
#include "protocol/person_key.h"

namespace zuvo::sync {

inline constexpr std::string_view kRosterTrustTarget = "zuvo_core::plugins::sync::roster_trust";

// A device's Ed25519 public key (32) followed by its ML-DSA-65 verifying key.
using DeviceVerifyingKey = std::array<uint8_t, kDeviceSigningKeysSize>;

// The check of an attestation lives with the package records.
using zuvo::member_device_binding_valid;
// None when either key text is missing or does not parse.
std::optional<DeviceVerifyingKey> entry_signing_keys(const zuvo::OwnerDeviceAttestation& attestation);

// Rows that verify for `person` (tombstones also when `owner` signed them).
device_binding::VerifiedBindings filter_trusted_bindings(const DeviceBindingMap& rows, const PersonPublicKeys& person,
                                                         const std::optional<PersonPublicKeys>& owner);

// Where the device-binding store of the vault lies, when it is to be read.
struct BindingStoreRef {
  BindingStoreRef(VaultIo& i, Path r, const DeviceBindingContext& c) : io(i), root(std::move(r)), context(c) {}
  VaultIo& io;
  Path root;
  const DeviceBindingContext& context;
};

// Never fails: a pin that does not verify is skipped ("roster_trust_pin"),
// an unreadable store leaves the keys found so far ("roster_trust_store").
// Each key once, in the order found. `served`, the server's copy of the
// store, joins the stored rows (as the union the device-binding plane
// takes; the stored rows alone when the two conflict): a device that has
// not merged the store yet learns the owner's devices from it. Without a
// stored store (a vault not yet on this device) the served rows stand
// alone. Its rows count only when the owner's person key signed them, as
// the stored ones.
asio::awaitable<std::vector<DeviceVerifyingKey>> load_roster_trust(const PersonPublicKeys& owner,
                                                                   const std::optional<zuvo::OwnerDeviceAttestation>& pinned,
                                                                   std::optional<BindingStoreRef> store,
                                                                   const DeviceBindingMap* served = nullptr);

// This device's attestation: its binding row, owner-signed and naming this
// device's own signing key; none on any problem.
asio::awaitable<std::optional<zuvo::OwnerDeviceAttestation>> pin_owner_device_attestation(
    const VaultPathProvider& paths, VaultIo& io, Path root, const PersonPublicKeys& owner,
    std::span<const uint8_t, 32> group_key, const AccountHash& vault_id, uint64_t epoch);

}  // namespace zuvo::sync
