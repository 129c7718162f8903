// The device-binding store: "vault.device-bindings" in a shared vault's root
// folder, the context that addresses it, its loader, the one writer of this
// device's row, the signature check of a whole map and the process-wide
// write lock.
//
// Writers take device_binding_store_singleton(), then quiesce_shared(), then
// build the context and update; they give the permit back before the lock.
// Readers take neither. Nothing is kept in memory between calls.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/plugins/device_binding/errors.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/device_binding_blob.h"
#include "protocol/person_key.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::device_binding {

inline constexpr std::string_view kDeviceBindingsFileName = "vault.device-bindings";
inline constexpr std::string_view kStoreLogTarget = "zuvo_core::plugins::device_binding::store";

template <typename T>
using BindingResult = Result<T, DeviceBindingError>;

// The write lock of every vault's "vault.device-bindings", created on first use.
AsyncMutex& device_binding_store_singleton();

// The context of the active vault: none unlocked (or `root` is not the
// active vault's folder under the provider's data folder, or that folder is
// unknown) gives SlotNotUnlocked, an owner-held tier NotASharedVault; a group
// tier goes through read_binding_group_tier.
asio::awaitable<BindingResult<DeviceBindingContext>> device_binding_store_context(const VaultPathProvider& paths,
                                                                                  const VaultRuntimeState& state,
                                                                                  VaultIo& io, Path root);

// Reads "vault.meta" in `root`: a failed read is Io, a record without the
// group extension NotASharedVault; the vault id and epoch come from it.
asio::awaitable<BindingResult<std::pair<DeviceBindingContext, VaultMetaExt>>> load_device_binding_group_tier(
    VaultIo& io, Path root, const Key32& group_key);
asio::awaitable<BindingResult<DeviceBindingContext>> read_binding_group_tier(VaultIo& io, Path root,
                                                                             const Key32& group_key);

// An absent file is an empty map; one that exists but of which no copy
// opens is logged and StoreUnreadable, never empty.
asio::awaitable<BindingResult<DeviceBindingMap>> load_device_bindings(VaultIo& io, Path root,
                                                                      const DeviceBindingContext& context);

struct UpdateOutcome {
  enum class Kind : uint8_t { AlreadyCurrent, Written };
  Kind kind = Kind::AlreadyCurrent;
  DeviceBindingMap map;  // after the update
};

// Signs this device's live row for the signer (second form with device
// keys, first form without) unless the stored row is already current, and
// writes the sealed map. Io, StoreUnreadable or Codec; a failure writes nothing.
asio::awaitable<BindingResult<UpdateOutcome>> update_device_bindings(
    VaultIo& io, Path root, const DeviceBindingContext& context, const PersonKeypair& signer,
    const DeviceId& device_id, const std::optional<DeviceSigningPublicKeys>& device_keys, bool force);

std::string binding_fingerprint_hex(const PersonKeypair& keypair);

struct VerifiedBindings {
  DeviceBindingMap accepted;
  std::vector<std::string> rejected;  // in key order
};
// Each row is tried against the first person whose fingerprint text equals
// the row's exactly, then as an owner-signed tombstone.
VerifiedBindings verify_device_bindings(const DeviceBindingMap& map, const std::vector<PersonPublicKeys>& persons,
                                        const std::optional<PersonPublicKeys>& owner);

}  // namespace zuvo::device_binding
