// Decides what a search persist writes: delta records or a new snapshot.
#include "core/plugins/notes/search_sync_core/persist_plan.h"

#include <algorithm>

namespace zuvo::search {

// One change that cannot be expressed discards the whole batch; persist_search_index then has no
// payload and writes a snapshot.
std::optional<std::vector<DeltaOp>> build_delta_ops(const std::vector<PendingEntry>& entries,
                                                    const Manifest& manifest, const SearchIndex& index) {
  std::vector<DeltaOp> ops;
  for (const auto& e : entries) {
    if (e.removed) {
      ops.emplace_back(DeltaRemove{e.note_id});
      continue;
    }
    const auto nonce = manifest.find(e.note_id);
    // With no nonce to record, the change is skipped rather than failing the batch, so the result
    // can be empty.
    if (nonce == manifest.end()) continue;
    if (!e.title || !e.body) return std::nullopt;
    DeltaUpsert up{e.note_id, nonce->second, *e.title, *e.body, {}};
    if (e.attachment_texts) {
      up.attachment_texts = *e.attachment_texts;
    } else if (index_has_attachment_docs(index, e.note_id)) {
      return std::nullopt;
    }
    ops.emplace_back(std::move(up));
  }
  return ops;
}

PersistChoice choose_search_persist(const PersistInputs& in) {
  using Mode = PersistChoice::Mode;
  const std::uint64_t limit = std::max<std::uint64_t>(kDeltaMinFoldLength, in.snapshot_length.value_or(0));
  if (in.snapshot_fingerprint && in.payload_length) {
    const std::uint64_t payload = *in.payload_length;
    if (in.status) {
      const auto& s = *in.status;
      // The limit is tested against the length before this record, so one append may pass it and
      // the next persist folds the log into a snapshot.
      if (in.log_exists && s.fingerprint == *in.snapshot_fingerprint && s.length < limit &&
          payload <= kDeltaMaxPlaintext && s.length + payload + kDeltaRecordOverhead <= kDeltaMaxFileLength)
        return {Mode::Append, s.sequence, s.length};
    } else if (!in.log_exists) {
      return {Mode::NewLog, 1, kDeltaHeaderLength};
    }
  }
  // An append reuses the status's sequence, but a snapshot raises it: at sequence 7 an append
  // seals under 7 and a new snapshot's log starts at 8. Without a status it starts at 1.
  return {Mode::FullSnapshot, in.status ? in.status->sequence + 1 : 1, 0};
}

}  // namespace zuvo::search
