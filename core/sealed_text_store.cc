// The sealed-text stores: blob codec, "vault.meta" loading, read and write.
#include "core/sealed_text_store.h"

#include "core/co_try.h"
#include "core/double_buffer.h"
#include "core/log.h"
#include "protocol/context_labels.h"
#include "protocol/sealed_text_format.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo {

// The functions below are common to the stores; what differs is held in this record. The file
// name, magic, kind byte, AAD label and subkey label all decide whether a file already on disk can
// be found and opened, so changing one cuts off existing files.
const SealedTextKind kWorkspaceTextKind{
    .file_name = "vault.workspace",
    .magic = sealed_text_format::kWorkspaceMagic,
    .kind_byte = sealed_text_format::kWorkspaceKindByte,
    .aad_label = labels::kAadWorkspace,
    .cap = sealed_text_format::kWorkspaceCap,
    // Its own counterpart in the group tier: the same index in both tables.
    .subkey_label = subkey_label::kSessionState,
    .log_target = "zuvo_core::plugins::workspace::commands",
    .io_event = "workspace_io_failed",
    .decode_event = "workspace_decode_failed",
    .written_event = "workspace_written",
    .read_failed_message = "vault.workspace read failed; falling back to default",
    .decode_failed_message = "vault.workspace decode failed; falling back to default",
    .non_utf8_message = "vault.workspace plaintext not UTF-8; falling back to default",
    .encode_failed_kind = "WorkspaceEncodeFailed",
};

const SealedTextKind kGraphLayoutTextKind{
    .file_name = "vault.graph",
    .magic = sealed_text_format::kGraphLayoutMagic,
    .kind_byte = sealed_text_format::kGraphLayoutKindByte,
    .aad_label = labels::kAadGraphLayout,
    .cap = sealed_text_format::kGraphLayoutCap,
    .subkey_label = subkey_label::kGraphLayout,
    .log_target = "zuvo_core::plugins::graph_layout::commands",
    .io_event = "graph_layout_io_failed",
    .decode_event = "graph_layout_decode_failed",
    .written_event = "graph_layout_written",
    .read_failed_message = "vault.graph read failed; recomputing layout",
    .decode_failed_message = "vault.graph decode failed; recomputing layout",
    .non_utf8_message = "vault.graph plaintext not UTF-8; recomputing layout",
    .encode_failed_kind = "GraphLayoutEncodeFailed",
};

namespace {

using Json = nlohmann::ordered_json;
using E = SealedTextErrorKind;

// `io` counts only with E::Io; sealed_text_error_json leaves it out for the other kinds.
std::unexpected<SealedTextError> fail(E kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(SealedTextError{kind, io});
}

// The opened plaintext as text when it is UTF-8; the opened buffer is wiped
// either way (SecretBytes clears its whole capacity).
std::optional<std::string> utf8_copy(SecretBytes opened) {
  if (!is_valid_utf8(opened.text())) return std::nullopt;
  return std::string(opened.text());
}

// The vault a command works on, from one guard: folder and key tier.
struct StoreVault {
  // Travels with the folder and tier, so the slot stays held for reading until the calling
  // coroutine is done with them.
  std::optional<SlotReadGuard> guard;
  Path folder;
  KeyTier tier;
};

// A target that names a vault is looked up by id, active or not; without one the active vault is
// used. Either way the result owns its guard.
Result<StoreVault, SealedTextError> lookup_vault(VaultRuntimeState& state, const VaultPathProvider& paths,
                                                 const SealedTextTarget& target) {
  if (target.vault) {
    SlotReadGuard guard = state.slots.read(*target.vault);
    const auto* slot = std::get_if<UnlockedSlot>(&state.slots.lookup(guard));
    if (!slot) return fail(E::SlotNotUnlocked);
    auto root = resolve_vault_root_io(paths, *target.vault);
    if (!root) return fail(E::Io, classify_io_error(root.error()));
    // The guard goes in afterwards because a braced list is evaluated left to right: moving it in
    // as the first member would come before slot_key_tier reads *slot, which was looked up under
    // that guard.
    StoreVault v{std::nullopt, std::move(*root), slot_key_tier(*slot)};
    v.guard.emplace(std::move(guard));
    return v;
  }
  auto active = state.slots.active_vault_in(paths, GuardHold::Keep);
  if (!active) {
    if (active.error() == ActiveVaultError::RootUnresolved) return fail(E::Io);
    // None unlocked: an unresolvable default root still answers Io first.
    if (!resolve_vault_root_io(paths, std::nullopt)) return fail(E::Io);
    return fail(E::SlotNotUnlocked);
  }
  return StoreVault{std::move(active->guard), std::move(active->folder), std::move(active->tier)};
}

}  // namespace

std::string_view sealed_text_skip_reason(SealedTextErrorKind kind) {
  switch (kind) {
    case E::SlotNotUnlocked: return "slot_not_unlocked";
    case E::Io: return "io";
    case E::InvalidVaultMeta: return "invalid_vault_meta";
    case E::EncodeFailed: return "encode_failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can report a newly added kind.
  return "io";
}

std::string_view sealed_text_blob_reason(BlobOpenError error) {
  switch (error) {
    case BlobOpenError::HeaderTooShort: return "header_too_short";
    case BlobOpenError::MagicMismatch: return "magic_mismatch";
    case BlobOpenError::ProtocolVersionMismatch: return "protocol_version_mismatch";
    // The one reason here that does not follow its enumerator's name.
    case BlobOpenError::KindMismatch: return "format_unsupported";
    case BlobOpenError::CiphertextLenOverflow: return "ciphertext_len_overflow";
    case BlobOpenError::CiphertextTruncated: return "ciphertext_truncated";
    case BlobOpenError::AeadFail: return "aead_fail";
    case BlobOpenError::PlaintextTooLarge: return "plaintext_too_large";
    case BlobOpenError::RandomnessUnavailable: return "randomness_unavailable";
  }
  return "aead_fail";
}

// Only Io carries a "detail" object. The name of an encode failure comes from the store, such as
// "WorkspaceEncodeFailed" for the workspace.
Json sealed_text_error_json(const SealedTextKind& kind, const SealedTextError& error) {
  Json e = Json::object();
  switch (error.kind) {
    case E::SlotNotUnlocked: e["kind"] = "SlotNotUnlocked"; break;
    case E::Io:
      e["kind"] = "Io";
      e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(error.io))}};
      break;
    case E::InvalidVaultMeta: e["kind"] = "InvalidVaultMeta"; break;
    case E::EncodeFailed: e["kind"] = std::string(kind.encode_failed_kind); break;
  }
  return e;
}

// Sealing and opening both build their associated data here. Since it covers the store's label and
// the vault id, a blob copied in from another vault fails authentication.
Bytes sealed_text_aad(const SealedTextKind& kind, Id16View vault_id) { return blob_aad_v1(kind.aad_label, vault_id); }

Result<SecretBytes, BlobOpenError> open_sealed_text_blob(const SealedTextKind& kind, KeyView subkey,
                                                         Id16View vault_id, ByteView blob) {
  // A list of one: a store opens only the kind byte that it writes itself.
  const uint8_t accepted[] = {kind.kind_byte};
  return open_blob_inline_aad(subkey, kind.magic, accepted, sealed_text_aad(kind, vault_id), kind.cap, blob);
}

Result<Bytes, BlobOpenError> seal_sealed_text_blob(const SealedTextKind& kind, KeyView subkey, Id16View vault_id,
                                                   ByteView text) {
  return seal_blob_with_aad(subkey, kind.magic, kind.kind_byte, sealed_text_aad(kind, vault_id), kind.cap, text);
}

// The first copy that parses wins, and the id and the family flag are both taken from that copy.
// No copies at all gives Io with NotFound; copies of which none parses give InvalidVaultMeta.
asio::awaitable<Result<StoreVaultMeta, SealedTextError>> load_store_vault_meta(VaultIo& io, Path root) {
  auto copies = co_await io.candidates(root / "vault.meta");
  if (!copies) co_return fail(E::Io, copies.error());
  if (copies->empty()) co_return fail(E::Io, IoFailureKind::NotFound);
  for (const auto& copy : *copies) {
    auto meta = parse_vault_meta(copy);
    if (!meta) continue;
    StoreVaultMeta out;
    out.v2_family = vault_meta_is_v2_family(copy);
    out.vault_id = meta->vault_id.bytes;
    co_return out;
  }
  co_return fail(E::InvalidVaultMeta);
}

// Only a failed vault lookup or "vault.meta" load is returned as an error. Trouble with the text
// file itself ends as an empty optional, so the caller goes on as if nothing had been stored.
asio::awaitable<Result<std::optional<std::string>, SealedTextError>> read_sealed_text(const SealedTextKind& kind,
                                                                                     VaultRuntimeState& state,
                                                                                     const VaultPathProvider& paths,
                                                                                     VaultIo& io) {
  auto vault = CO_TRY(lookup_vault(state, paths, {}));
  auto loaded = co_await load_store_vault_meta(io, vault.folder);
  auto meta = CO_TRY(std::move(loaded));
  // Needs the metadata first, as the family flag takes part in choosing the subkey.
  const Key32 subkey = singleton_subkey(vault.tier, meta.v2_family, kind.subkey_label);
  const Path file = vault.folder / std::string(kind.file_name);

  auto copies = co_await io.candidates(file);
  if (!copies) {
    log_event(LogLevel::Warn, kind.log_target,
              {{"message", kind.read_failed_message}, {"event", kind.io_event}, {"stage", "read"},
               {"io_kind", io_failure_kind_name(copies.error())}});
    co_return std::optional<std::string>();
  }
  // A vault without this file is an ordinary case, so nothing is logged.
  if (copies->empty()) co_return std::optional<std::string>();
  // A copy that does not open, or opens to something other than UTF-8, is passed over for the next
  // one.
  for (size_t i = 0; i < copies->size(); ++i) {
    auto opened = open_sealed_text_blob(kind, subkey.span(), meta.vault_id, (*copies)[i]);
    if (!opened) continue;
    if (auto text = utf8_copy(std::move(*opened))) {
      // Prunes only when the first of several copies gave the text. If copy 0 is damaged and copy
      // 1 opens, i is 1 and both are left in place.
      if (i == 0 && copies->size() >= 2) (void)co_await prune_double_buffer(io, file);
      co_return std::optional<std::string>(std::move(*text));
    }
  }
  // No copy gave text: read once more, only to say why.
  auto again = co_await io.read(file);
  if (!again) co_return std::optional<std::string>();
  auto opened = open_sealed_text_blob(kind, subkey.span(), meta.vault_id, *again);
  if (!opened) {
    log_event(LogLevel::Warn, kind.log_target,
              {{"message", kind.decode_failed_message}, {"event", kind.decode_event},
               {"reason", sealed_text_blob_reason(opened.error())}});
    co_return std::optional<std::string>();
  }
  // This read holds no write lock, so the file may have been replaced since the loop. Text that
  // opens now is returned like any other.
  if (auto text = utf8_copy(std::move(*opened))) co_return std::optional<std::string>(std::move(*text));
  log_event(LogLevel::Warn, kind.log_target,
            {{"message", kind.non_utf8_message}, {"event", kind.decode_event}, {"reason", "non_utf8"}});
  co_return std::optional<std::string>();
}

asio::awaitable<Result<void, SealedTextError>> write_sealed_text(const SealedTextKind& kind, AsyncMutex& lock,
                                                                 VaultRuntimeState& state,
                                                                 const VaultPathProvider& paths, VaultIo& io,
                                                                 SecretBytes text, SealedTextTarget target) {
  // A base folder that cannot be resolved fails before any lock is taken.
  if (!paths.base_dir()) co_return fail(E::Io);
  // Both guards live to the end of the coroutine and so cover the metadata load, the sealing and
  // the file write. The vault is looked up only after both waits: one that was locked in the
  // meantime gives SlotNotUnlocked, not a write with an outdated key.
  SemaphoreGuard held = co_await lock.lock();
  QuiesceGuard permit = co_await quiesce_shared();
  auto vault = CO_TRY(lookup_vault(state, paths, target));
  auto loaded = co_await load_store_vault_meta(io, vault.folder);
  auto meta = CO_TRY(std::move(loaded));
  // The error is only a starting value, replaced in the block below. `sealed` is declared outside
  // so that the subkey's scope can end before the coroutine suspends on the file write.
  Result<Bytes, BlobOpenError> sealed = std::unexpected(BlobOpenError::AeadFail);
  {
    const Key32 subkey = singleton_subkey(vault.tier, meta.v2_family, kind.subkey_label);
    sealed = seal_sealed_text_blob(kind, subkey.span(), meta.vault_id, text.view());
  }
  // The plaintext is no longer needed once sealed, so it is cleared before the write and on the
  // failure path too.
  text.clear();
  // Whatever the sealing error was, the caller sees EncodeFailed; the precise reason is neither
  // returned nor logged.
  if (!sealed) co_return fail(E::EncodeFailed);
  auto written = co_await io.write(vault.folder / std::string(kind.file_name), std::move(*sealed),
                                   WriteOptions::replace());
  if (!written) co_return fail(E::Io, written.error());
  // Logged only after the write has succeeded, with neither the text nor the vault id in the
  // event.
  log_event(LogLevel::Info, kind.log_target, {{"event", kind.written_event}});
  co_return Result<void, SealedTextError>{};
}

}  // namespace zuvo
