// The device-binding store "vault.device-bindings": load, write and checks.
#include "core/plugins/device_binding/store.h"

#include <limits>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/group_tier/group_tier.h"
#include "core/session/state.h"
#include "core/singleton.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo::device_binding {
namespace {

using Kind = DeviceBindingError::Kind;

DeviceBindingError err(Kind k) { return DeviceBindingError::of(k); }

// Decides whether update_device_bindings may skip the write. A tombstone is not current, so a
// withdrawn device is signed again as live. Without `keys` a row with the right fingerprint is
// enough, so a stored row that has device keys is not replaced by one without them. With `keys`
// both stored keys must be there and equal.
bool already_current(const DeviceBindingEntry& row, const std::string& fingerprint_hex,
                     const std::optional<DeviceSigningPublicKeys>& keys) {
  if (row.tombstone || row.person_fingerprint != fingerprint_hex) return false;
  if (!keys) return true;
  return row.device_ed_pk && row.device_mldsa_vk && *row.device_ed_pk == device_ed_pk_hex(*keys) &&
         *row.device_mldsa_vk == device_mldsa_vk_hex(*keys);
}

}  // namespace

AsyncMutex& device_binding_store_singleton() {
  // C++ makes this first initialization thread-safe. The lock is not freed, so no destructor can
  // run at exit while a late writer still holds it.
  static AsyncMutex* lock = new AsyncMutex();  // lives for the whole process
  return *lock;
}

std::string binding_fingerprint_hex(const PersonKeypair& keypair) { return hex_lower(keypair.fingerprint()); }

asio::awaitable<BindingResult<std::pair<DeviceBindingContext, VaultMetaExt>>> load_device_binding_group_tier(
    VaultIo& io, Path root, const Key32& group_key) {
  auto tier = co_await group_tier::read_group_tier(io, std::move(root), group_key, group_subkey::kDeviceBindings);
  if (!tier) {
    // Only a failed read keeps its own kind; any other error from the group tier is reported as
    // NotASharedVault.
    if (const auto* kind = std::get_if<IoFailureKind>(&tier.error()))
      co_return std::unexpected(DeviceBindingError::io_failure(*kind));
    co_return std::unexpected(err(Kind::NotASharedVault));
  }
  DeviceBindingContext context{std::move(tier->first.subkey), tier->first.vault_id, tier->first.epoch};
  co_return std::make_pair(std::move(context), std::move(tier->second));
}

asio::awaitable<BindingResult<DeviceBindingContext>> read_binding_group_tier(VaultIo& io, Path root,
                                                                             const Key32& group_key) {
  auto loaded = co_await load_device_binding_group_tier(io, std::move(root), group_key);
  auto tier = CO_TRY(std::move(loaded));
  co_return std::move(tier.first);
}

asio::awaitable<BindingResult<DeviceBindingContext>> device_binding_store_context(const VaultPathProvider& paths,
                                                                                  const VaultRuntimeState& state,
                                                                                  VaultIo& io, Path root) {
  // The id and the tier come from one read of the slot map, and `root` must
  // be that vault's folder: a file is never sealed under another vault's key.
  auto active = state.slots.active_vault();
  auto base = paths.base_dir();
  if (!active || !base || vault_root_in(*base, active->id) != root)
    co_return std::unexpected(err(Kind::SlotNotUnlocked));
  if (active->tier.kind != KeyTier::Kind::Group) co_return std::unexpected(err(Kind::NotASharedVault));
  co_return co_await read_binding_group_tier(io, std::move(root), active->tier.key);
}

asio::awaitable<BindingResult<DeviceBindingMap>> load_device_bindings(VaultIo& io, Path root,
                                                                      const DeviceBindingContext& context) {
  // The lambda holds `context` by reference, and so does this coroutine: the caller must keep the
  // context alive until the await ends.
  auto decode = [&context](ByteView bytes) {
    return open_device_binding_blob(context.key.span(), context.vault_id, context.epoch, bytes);
  };
  auto load = co_await load_double_buffered_singleton(io, root / kDeviceBindingsFileName, std::move(decode));
  using Load = decltype(load);
  // A failed read is told apart from an absent file first. Taken as absent, it would give an empty
  // map, and the next update would write that over the stored rows.
  if (auto* failed = std::get_if<typename Load::IoFailed>(&load.outcome))
    co_return std::unexpected(DeviceBindingError::io_failure(failed->kind));
  if (load.is_absent()) co_return DeviceBindingMap{};
  if (load.is_undecodable()) {
    log_event(LogLevel::Warn, kStoreLogTarget,
              {{"message", "vault.device-bindings exists but no copy could be decrypted; refusing to treat it as empty"},
               {"event", "device_bindings_undecryptable"}});
    co_return std::unexpected(err(Kind::StoreUnreadable));
  }
  co_return std::move(*load.value());
}

asio::awaitable<BindingResult<UpdateOutcome>> update_device_bindings(
    VaultIo& io, Path root, const DeviceBindingContext& context, const PersonKeypair& signer,
    const DeviceId& device_id, const std::optional<DeviceSigningPublicKeys>& device_keys, bool force) {
  // `root` is copied here, not moved, because the write below needs it again. The caller must hold
  // the store lock from before this load until the write ends; otherwise two updates could start
  // from the same map and the later write would lose the other's row.
  auto awaited = co_await load_device_bindings(io, root, context);
  auto loaded = CO_TRY(std::move(awaited));
  DeviceBindingMap map = std::move(loaded);

  std::string key = hex_lower(device_id);
  std::string fingerprint_hex = binding_fingerprint_hex(signer);
  auto present = map.find(key);
  // Nothing is signed or written on this path, so the stored version stays as it is; `force` skips
  // the test.
  if (!force && present != map.end() && already_current(present->second, fingerprint_hex, device_keys))
    co_return UpdateOutcome{UpdateOutcome::Kind::AlreadyCurrent, std::move(map)};

  uint64_t version = 1;
  if (present != map.end()) {
    // The new version follows the stored one, also when that row is a tombstone: a tombstone at 7
    // is replaced by a live row at 8. A device without a row starts at 1. At the largest uint64_t
    // the version stays, since adding 1 would wrap to 0.
    uint64_t v = present->second.version;
    version = v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
  }
  auto row = device_keys ? sign_device_binding_v2(signer, device_id, signer.fingerprint(), version, false, *device_keys)
                         : sign_device_binding_v1(signer, device_id, signer.fingerprint(), version, false);
  if (!row) co_return std::unexpected(err(Kind::Codec));
  // Only this device's row changes. The others go back into the file as loaded, without a
  // signature check, which is left to the readers.
  map.insert_or_assign(key, std::move(*row));

  // The whole map is sealed in memory before the file is touched, so a Codec error leaves the
  // stored copy as it was.
  auto sealed = seal_device_binding_blob(context.key.span(), context.vault_id, context.epoch, map);
  if (!sealed) co_return std::unexpected(err(Kind::Codec));
  auto written = co_await io.write(root / kDeviceBindingsFileName, std::move(*sealed), WriteOptions::replace());
  if (!written) co_return std::unexpected(DeviceBindingError::io_failure(written.error()));
  co_return UpdateOutcome{UpdateOutcome::Kind::Written, std::move(map)};
}

// Unlike verify_device_bindings_for_list this compares the fingerprint without lowercasing it, so
// a row that holds it in uppercase matches no person and can pass only as an owner tombstone.
VerifiedBindings verify_device_bindings(const DeviceBindingMap& map, const std::vector<PersonPublicKeys>& persons,
                                        const std::optional<PersonPublicKeys>& owner) {
  VerifiedBindings out;
  for (const auto& [key, row] : map) {
    bool accepted = false;
    if (auto device_id = parse_hex_id16(key)) {
      for (const auto& person : persons) {
        if (hex_lower(person.fingerprint) != row.person_fingerprint) continue;
        PersonPublicKeys copy = person;  // wiped when it goes out of scope
        accepted = verify_device_binding_entry(copy, *device_id, row);
        // The first person with the fingerprint decides, even when the signature fails; a later
        // entry with the same fingerprint is not tried.
        break;
      }
      if (!accepted && owner && row.tombstone) accepted = verify_owner_tombstone(*owner, *device_id, row);
    }
    if (accepted)
      out.accepted.emplace(key, row);
    else
      out.rejected.push_back(key);
  }
  return out;
}

}  // namespace zuvo::device_binding
