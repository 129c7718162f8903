// Unsynced edits and the local sync reset.
#include "core/plugins/sync/cycle/local_status.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "protocol/hex.h"

namespace zuvo::sync {

bool is_note_unsynced(const SyncState& state, std::string_view id_hex, std::string_view nonce_hex) {
  auto it = state.blobs.find(std::string(id_hex));
  return it == state.blobs.end() || it->second.content_nonce_hex != nonce_hex;
}

asio::awaitable<Result<UnsyncedEdits, SyncConfigError>> unsynced_edits(const VaultPathProvider& provider, VaultIo& io,
                                                                       VaultRuntimeState& state) {
  UnsyncedEdits out;
  auto ran = co_await sync_config_path(provider, io);
  auto config_path = CO_TRY(std::move(ran));
  auto loaded_config = co_await load_sync_config(io, config_path);
  auto config = CO_TRY(std::move(loaded_config));
  if (!config.endpoint_url) co_return out;
  auto root = resolve_vault_root_io(provider, state.slots.active_id());
  if (!root) co_return out;
  auto loaded = co_await load_sync_state(io, *root);
  const SyncState sync_state = loaded ? std::move(*loaded) : SyncState{};
  auto nonces = co_await notes::collect_note_nonce_states(io, *root / std::string(kNotesDirName));
  for (const auto& [text, nonce] : nonces) {
    auto id = notes::strict_parse_note_id(text);
    if (!id) continue;
    if (is_note_unsynced(sync_state, hex_lower(*id), hex_lower(nonce))) out.note_ids.push_back(text);
  }
  std::sort(out.note_ids.begin(), out.note_ids.end());
  auto marker = co_await io.exists(*root / std::string(kMetaDirtyFile));
  out.credential_pending = !marker || *marker;
  out.tracking = true;
  co_return out;
}

asio::awaitable<bool> holds_unsent_changes(VaultIo& io, Path root) {
  auto loaded = co_await load_sync_state(io, root);
  if (!loaded) co_return false;
  const SyncState& state = *loaded;
  const std::set<std::string> stems = co_await list_pending_conflicts(io, root);
  const Path notes_dir = root / std::string(kNotesDirName);
  for (const auto& [text, nonce] : co_await notes::collect_note_nonce_states(io, notes_dir)) {
    auto id = notes::strict_parse_note_id(text);
    if (!id) continue;
    const std::string hex = hex_lower(*id);
    if (!stems.count(hex) && is_note_unsynced(state, hex, hex_lower(nonce))) co_return true;
  }
  auto queued = co_await read_note_tombstones(io, root);
  if (!queued) co_return false;
  for (const auto& hex : *queued) {
    auto id = parse_hex_16(hex);
    if (!id || hex_lower(*id) != hex || stems.count(hex) || !state.blobs.count(hex)) continue;
    auto present = co_await io.exists(notes::note_path(notes_dir, *id));
    if (present && !*present) co_return true;
  }
  co_return false;
}

nlohmann::ordered_json unsynced_edits_json(const UnsyncedEdits& e) {
  nlohmann::ordered_json j;
  j["note_ids"] = e.note_ids;
  j["tracking"] = e.tracking;
  j["credential_pending"] = e.credential_pending;
  return j;
}

asio::awaitable<bool> reset_local_sync(VaultIo& io, Path root) {
  auto lock = co_await sync_cycle_lock().lock();
  if (!co_await clear_sync_token(io, root)) co_return false;
  for (std::string_view name : kResetFiles) {
    auto removed = co_await io.remove_file(root / std::string(name));
    if (!removed && removed.error() != IoFailureKind::NotFound) co_return false;
  }
  auto conflicts = co_await io.remove_dir_all(root / std::string(kConflictsDir));
  if (!conflicts && conflicts.error() != IoFailureKind::NotFound) co_return false;
  co_return static_cast<bool>(co_await clear_meta_dirty(io, root));
}

}  // namespace zuvo::sync
