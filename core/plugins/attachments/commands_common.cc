// Steps every attachment command shares: vault lookup, catalog guard, errors.
#include "core/co_try.h"
#include "core/plugins/attachments/commands_internal.h"

#include <algorithm>
#include <cstring>

#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::attachments {

// Carries a catalog change from start to finish: the active vault's keys are copied out of the
// slot map, the generation is read from vault.meta, and the catalog is loaded into a guard that is
// later sealed and written back. The generation helps select the subkey, and the guard keeps both,
// so sealing uses the same values as the read. Failures travel as error values, which end up as
// JSON records.
asio::awaitable<Result<CatalogGen, MetaFailure>> load_attachments_catalog_singleton(VaultIo& io, Path meta_path) {
  auto copies = co_await io.candidates(std::move(meta_path));
  if (!copies) co_return std::unexpected(MetaFailure{false, copies.error()});
  if (copies->empty()) co_return std::unexpected(MetaFailure{false, IoFailureKind::NotFound});
  // The first candidate that parses wins, and its own bytes decide the generation. The failure is
  // marked invalid only when no copy parses, which meta_error reports as InvalidVaultMeta instead
  // of Io.
  for (const Bytes& c : *copies) {
    auto meta = parse_vault_meta(c);
    if (!meta) continue;
    CatalogGen g;
    g.version5 = vault_meta_is_v2_family(c);
    g.vault_id = meta->vault_id.bytes;
    co_return g;
  }
  co_return std::unexpected(MetaFailure{true, IoFailureKind::Other});
}

namespace detail_cmd {

Json record(const CmdError& e) {
  Json j;
  j["kind"] = e.kind;
  // The I/O class takes precedence over other detail; with neither set, the record has no "detail"
  // key.
  if (e.io) {
    j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(*e.io))}};
  } else if (e.detail) {
    j["detail"] = *e.detail;
  }
  return j;
}

ActiveVault take_active(VaultRuntimeState& state) {
  SlotReadGuard g = state.slots.read_active();
  ActiveVault a{std::move(g), std::nullopt, Key32(), {}, std::nullopt, std::nullopt};
  // The guard was moved into `a`, so the lookup must go through a.guard. Unless the slot is
  // unlocked, id and tier stay empty and unlocked() answers false.
  const Slot& slot = state.slots.lookup(a.guard);
  if (const auto* u = std::get_if<UnlockedSlot>(&slot)) {
    a.id = a.guard.vault_id();
    a.items_key = u->items_key.copy();
    a.items_key_id = u->meta_vault_id.bytes;
    a.tier = slot_key_tier(*u);
    if (u->owner_key) a.owner_key = u->owner_key->copy();
  }
  return a;
}

asio::awaitable<CatalogWriteHold> hold_catalog_for_write() {
  CatalogWriteHold h;
  // The lock comes first, so no permit is held while queueing for it.
  h.lock = co_await catalog_write_lock().lock();
  h.permit = co_await quiesce_shared();
  co_return h;
}

asio::awaitable<Result<CatalogWriteGuard, CatalogReadError>> lock_catalog_for_write(VaultIo& io, const Path& root,
                                                                                    const KeyTier& tier,
                                                                                    const CatalogGen& gen,
                                                                                    CatalogWriteHold hold) {
  CatalogWriteGuard g;
  g.lock = std::move(hold.lock);
  g.permit = std::move(hold.permit);
  g.subkey = singleton_subkey(tier, gen.version5, subkey_label::kAttachmentCatalog);
  g.gen = gen;
  auto fetched = co_await read_catalog_for_write(io, root / kCatalogFileName, g.subkey.span(), gen.vault_id);
  // A failed read returns here, and destroying g releases the lock and the permit.
  auto c = CO_TRY(std::move(fetched));
  g.catalog = std::move(c);
  co_return g;
}

asio::awaitable<Result<void, CmdError>> write_guarded_catalog(VaultIo& io, const Path& root, CatalogWriteGuard& g) {
  auto sealed = seal_attachments_catalog(g.gen.version5, g.subkey.span(), g.gen.vault_id, g.catalog);
  // Sealing fails before any write, so the stored catalog is untouched.
  if (!sealed) co_return err("EncodeFailed");
  auto w = co_await io.write(root / kCatalogFileName, std::move(*sealed), WriteOptions::replace());
  if (!w) co_return err("Io", w.error());
  co_return Result<void, CmdError>{};
}

Path blob_path(const Path& root, std::string_view id_hex) { return root / kAttachmentsDirName / std::string(id_hex); }

// The id is empty unless the vault is unlocked, and callers resolve the root before they test for
// that.
Result<Path, CmdError> vault_root(const AttachmentsContext& ctx, const std::optional<VaultId>& id) {
  auto r = resolve_vault_root_io(ctx.provider, id);
  if (!r) return err("Io", classify_io_error(r.error()));
  return *r;
}

void note_local_change(AttachmentsContext& ctx) {
  if (ctx.hooks) ctx.hooks->bump_change_counter();
}

}  // namespace detail_cmd
}  // namespace zuvo::attachments
