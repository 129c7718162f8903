// Replaying "vault.search.delta" onto a loaded snapshot, and building the
// records and logs the persist writes. Record sealing and reading are the
// protocol's search-delta stream (context id: the vault's account hash,
// stream id: the fingerprint of the snapshot the log belongs to).
#pragma once

#include <optional>

#include "core/search/persist/search_snapshot.h"
#include "protocol/search_delta.h"
#include "protocol/vault_ids.h"

namespace zuvo::search {

struct ReplayResult {
  std::optional<DeltaStatus> status;  // absent: no usable log
  std::size_t records_applied = 0;
};

// `log` is the whole log file (absent when missing or unreadable);
// `reported_length` is the storage's length of it, when known. Applies the
// records in order to `index` and `manifest` and stops silently at the end,
// at a torn tail, at a record that does not open or decode, or after the
// record limit.
ReplayResult replay_search_delta(KeyView key, const AccountHash& vault, ByteView snapshot_file,
                                 std::optional<ByteView> log, std::optional<std::uint64_t> reported_length,
                                 SearchIndex& index, Manifest& manifest,
                                 const LanguageDetector& detector = system_language_detector());

// One sealed record for a log whose header names `base` and `sequence`.
Result<Bytes, SearchDeltaError> seal_delta_payload(KeyView key, const AccountHash& vault, const Fingerprint& base,
                                                   std::uint64_t sequence, ByteView payload);

// A new log: the header, then the record when there is one.
std::optional<Bytes> new_delta_log(const Fingerprint& base, std::uint64_t sequence, const Bytes* record);

}  // namespace zuvo::search
