// The pure decisions of the search persist: which delta operations the
// pending changes become, and whether to append to the log or write a new
// snapshot.
#pragma once

#include <optional>
#include <vector>

#include "core/plugins/notes/search_sync_core/search_state.h"

namespace zuvo::search {

// Nothing when a change cannot be expressed (no content, or no attachment
// texts while the index holds attachment documents of the note).
std::optional<std::vector<DeltaOp>> build_delta_ops(const std::vector<PendingEntry>& entries,
                                                    const Manifest& manifest, const SearchIndex& index);

struct PersistInputs {
  std::optional<Fingerprint> snapshot_fingerprint;  // of "vault.search" on disk
  std::optional<std::size_t> payload_length;        // encoded delta ops, when kept
  std::optional<DeltaStatus> status;
  bool log_exists = false;
  std::optional<std::uint64_t> snapshot_length;
};

struct PersistChoice {
  enum class Mode { Append, NewLog, FullSnapshot } mode = Mode::FullSnapshot;
  std::uint64_t sequence = 0;
  std::uint64_t length = 0;  // log length before the new record
  bool operator==(const PersistChoice&) const = default;
};

PersistChoice choose_search_persist(const PersistInputs& in);

}  // namespace zuvo::search
