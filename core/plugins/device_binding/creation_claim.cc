// This device's binding row in a vault just created for a person identity.
#include "core/plugins/device_binding/creation_claim.h"

#include "core/co_try.h"
#include "core/plugins/device_binding/claim.h"
#include "core/plugins/device_binding/store.h"

namespace zuvo::device_binding {
namespace {

// Claims a device-binding row once a person-held vault exists. The outer function takes the store
// lock, then the shared permit, and holds both while the inner one reads the vault's group tier
// and this device's id, claims the device key and writes the row. Logging comes after both are
// given back.
asio::awaitable<ClaimResult> claim_for_new_vault(const VaultPathProvider& provider, VaultIo& io,
                                                 const Path& vault_root, const CreatedPersonVault& material) {
  auto fetched_context = co_await read_binding_group_tier(io, vault_root, material.group_key);
  auto context = CO_TRY(std::move(fetched_context));
  auto fetched = co_await read_binding_device_id(provider, io, vault_root);
  auto device_id = CO_TRY(std::move(fetched));
  // Both reads come first: CO_TRY leaves when one fails, and no device key is then created for a
  // row that could not be written.
  DeviceKeyClaim key_claim = co_await claim_device_key_blocking();
  co_return co_await write_device_binding_claim(std::move(key_claim), io, vault_root, context, material.keypair,
                                                device_id, false);
}

}  // namespace

asio::awaitable<void> claim_binding_after_creation(const VaultPathProvider& provider, VaultIo& io,
                                                   VaultRuntimeState&, Path vault_root, VaultId,
                                                   CreatedPersonVault material) {
  auto store_lock = co_await device_binding_store_singleton().lock();
  auto permit = co_await quiesce_shared();
  auto result = co_await claim_for_new_vault(provider, io, vault_root, material);
  permit.release();
  store_lock.release();
  log_device_binding_claim_outcome(result, ClaimTrigger::Creation);
}

}  // namespace zuvo::device_binding
