// The device-bindings list command.
#include "core/plugins/device_binding/commands.h"

#include "core/co_try.h"
#include "core/command_table.h"
#include "core/plugins/device_binding/claim.h"
#include "core/session/state.h"

namespace zuvo::device_binding {

// The plug-in's commands.
constexpr std::string_view kCommandNames[] = {"device_bindings_list"};

// Reads the same table as the name list below, so a name added there is both recognised and
// listed.
bool device_binding_handles(std::string_view command) { return table_has(kCommandNames, command); }

std::vector<std::string_view> device_binding_command_names() { return command_names(kCommandNames); }

asio::awaitable<BindingResult<DeviceBindingsList>> device_bindings_list(const VaultPathProvider& paths, VaultIo& io,
                                                                        const VaultRuntimeState& state,
                                                                        const BindingTrustSource& trust_source) {
  using Kind = DeviceBindingError::Kind;
  auto base = paths.base_dir();
  if (!base) co_return std::unexpected(DeviceBindingError::of(Kind::SlotNotUnlocked));
  // One read of the slot map gives the vault, its folder and its key.
  auto active = state.slots.active_vault();
  if (!active) co_return std::unexpected(DeviceBindingError::of(Kind::SlotNotUnlocked));
  // Only a vault whose active key is a group key gets past this point; any other kind is answered
  // as not shared.
  if (active->tier.kind != KeyTier::Kind::Group)
    co_return std::unexpected(DeviceBindingError::of(Kind::NotASharedVault));
  const Path root = vault_root_in(*base, active->id);
  // A copy of its own, used for the tier load and again for the trust check after several waits.
  const Key32 group_key = active->tier.key.copy();
  auto loaded_tier = co_await load_device_binding_group_tier(io, root, group_key);
  auto tier = CO_TRY(std::move(loaded_tier));
  auto loaded = co_await load_device_bindings(io, root, tier.first);
  auto map = CO_TRY(std::move(loaded));
  std::optional<PersonPublicKeys> held;
  // A missing person session is no error for a list: held stays empty and the trust source is
  // asked without it.
  if (auto keypair = state.person.snapshot()) held = keypair->public_keys();
  std::optional<DeviceId> this_device;
  // A failed id read is dropped as well, leaving this_device empty while the list is still built.
  if (auto id = co_await read_binding_device_id(paths, io, root)) this_device = *id;
  auto trust = co_await trust_source(io, root, std::move(held), group_key, tier.second);
  // Without a trust answer the rows are still listed, all as unverified, instead of failing the
  // command.
  if (!trust) co_return all_bindings_unverified(map);
  co_return build_device_bindings_list(map, *trust, this_device);
}

}  // namespace zuvo::device_binding
