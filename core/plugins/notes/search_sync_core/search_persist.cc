// Writes pending search changes as a delta record or a new snapshot.
#include "core/plugins/notes/search_sync_core/search_persist.h"

#include "core/log.h"
#include "core/search/persist/search_log.h"
#include "core/search/persist/search_sealed.h"

namespace zuvo::search {

std::string_view search_persist_reason(SearchPersistError error) {
  switch (error) {
    case SearchPersistError::SlotNotUnlocked: return "slot_not_unlocked";
    case SearchPersistError::InvalidVaultMeta: return "invalid_vault_meta";
    case SearchPersistError::Io: return "io";
    case SearchPersistError::Encode: return "encode";
    case SearchPersistError::Join: return "join";
    case SearchPersistError::VaultMismatch: return "vault_mismatch";
    case SearchPersistError::VaultDirUnresolved: return "vault_dir_resolution_failed";
  }
  return "io";
}

std::expected<PersistMode, SearchPersistError> persist_search_index(SearchState& state, KeyView key,
                                                                    const AccountHash& vault,
                                                                    const Manifest& collected, SearchFiles& files) {
  // Held until return, so the file reads, the choice and the writes see no other persist in
  // between.
  std::lock_guard serial(state.persist_serial);
  const PendingSnapshot pending = snapshot_pending_changes(state);
  std::vector<std::pair<std::string, std::uint64_t>> persisted;
  // The revision goes with the id so that marking at the end refers to the change seen here, not
  // to a later one of the same note.
  for (const auto& e : pending.entries) persisted.emplace_back(e.note_id, e.revision);
  if (pending.entries.empty() && !pending.full_write) {
    mark_search_persisted(state, pending.generation, {});
    return PersistMode::Nothing;
  }
  if (search_state_vault(state) != vault) return std::unexpected(SearchPersistError::VaultMismatch);

  // Copied after the pending list. In the reverse order, a change landing between the two could be
  // marked persisted while missing from the written index.
  const SearchIndex index = snapshot_search_index(state);
  const Manifest manifest = build_search_manifest(collected, index);
  if (manifest.size() < collected.size())
    log_event(LogLevel::Debug, "zuvo_core::plugins::notes::search_sync_core",
              {{"message", "notes on disk that the index does not cover are left out of the manifest"},
               {"stage", "persist_search_index"}, {"omitted", std::to_string(collected.size() - manifest.size())}});
  const std::optional<DeltaStatus> status = search_sync_status(state);

  std::optional<SecretBytes> payload;
  // A requested full write leaves the payload empty, and without a payload length
  // choose_search_persist can only pick a snapshot.
  if (!pending.full_write && !pending.entries.empty()) {
    const auto ops = build_delta_ops(pending.entries, manifest, index);
    if (ops && !ops->empty()) {
      SecretBytes encoded = encode_search_delta_ops(*ops);
      if (!encoded.empty() && encoded.size() <= kDeltaMaxPlaintext) payload = std::move(encoded);
    }
  }

  PersistInputs in;
  // The fingerprint comes from the file on disk, not from the remembered status, so a replaced
  // snapshot is noticed. A missing or short prefix leaves it unset, which forces a snapshot.
  if (const auto prefix = files.read_snapshot_prefix(kSealedHeaderLength);
      prefix && prefix->size() == kSealedHeaderLength)
    in.snapshot_fingerprint = header_fingerprint(*prefix);
  if (payload) in.payload_length = payload->size();
  in.status = status;
  in.log_exists = files.log_exists();
  in.snapshot_length = files.snapshot_length();
  const PersistChoice choice = choose_search_persist(in);

  DeltaStatus next;
  PersistMode mode = PersistMode::Delta;
  if (choice.mode != PersistChoice::Mode::FullSnapshot) {
    // Append and NewLog are chosen only when both the fingerprint and the payload length are set,
    // so this and the payload dereference below hold a value.
    const Fingerprint fp = *in.snapshot_fingerprint;
    auto record = seal_delta_payload(key, vault, fp, choice.sequence, payload->view());
    if (!record) return std::unexpected(SearchPersistError::Encode);
    if (choice.mode == PersistChoice::Mode::Append) {
      // Cutting to the known length first drops bytes left past the last recorded one, such as a
      // half-written append, so the new record starts where the status says.
      if (!files.truncate_log(choice.length) || !files.append_log(*record))
        return std::unexpected(SearchPersistError::Io);
    } else {
      const auto log = new_delta_log(fp, choice.sequence, &*record);
      if (!log) return std::unexpected(SearchPersistError::Encode);
      if (!files.write_log(*log)) return std::unexpected(SearchPersistError::Io);
    }
    // For a new log choice.length is the header length, so the sum covers header and record; for
    // an append it is the old length plus the record.
    next = {fp, choice.sequence, choice.length + record->size()};
  } else {
    mode = PersistMode::Snapshot;
    const auto sealed = encode_search_snapshot(key, vault, manifest, index);
    if (!sealed) return std::unexpected(SearchPersistError::Encode);
    const auto fp = header_fingerprint(*sealed);
    if (!fp) return std::unexpected(SearchPersistError::Encode);
    std::optional<Bytes> record;
    // A payload that was encoded but not appended, for instance because the log reached its limit,
    // is sealed again under the new snapshot's fingerprint and becomes the new log's first record.
    if (payload) {
      auto r = seal_delta_payload(key, vault, *fp, choice.sequence, payload->view());
      if (!r) return std::unexpected(SearchPersistError::Encode);
      record = std::move(*r);
    }
    const auto log = new_delta_log(*fp, choice.sequence, record ? &*record : nullptr);
    if (!log) return std::unexpected(SearchPersistError::Encode);
    // If the snapshot is written but the log is not, a remembered status still names the old
    // fingerprint, so the next persist with changes finds a mismatch and writes both again.
    if (!files.write_snapshot(*sealed) || !files.write_log(*log)) return std::unexpected(SearchPersistError::Io);
    next = {*fp, choice.sequence, log->size()};
  }
  // Reached only after every write succeeded. An earlier error return leaves the status and the
  // pending changes as they were, so a later persist picks them up again.
  set_search_sync_status(state, next);
  mark_search_persisted(state, pending.generation, persisted);
  return mode;
}

}  // namespace zuvo::search
