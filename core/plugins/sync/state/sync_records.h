// What the planes record in the cycle's sync state (blobs synced, observed
// version vectors), the checks they run between pulling and applying (note
// listings, the vault manifest digest, personality freshness) and the
// process-wide materialisation progress of the note plane.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/wire.h"

namespace zuvo::sync {

// ------------------------------------------------------------ sync state

// blobs[key] = {nonce as 48 lowercase hex digits, version, no heads}.
void record_blob_synced(SyncState& state, const std::string& blob_key, const PulledMeta& entry);
std::optional<std::string> recorded_content_nonce_hex(const SyncState& state, const std::string& blob_key);
// A singleton store whose listed record carries the nonce of the local
// record holds this device's own record on the server: a push that landed
// though its answer was lost, or a copy adopted unchanged. It is recorded
// at the listed version, so the store is neither pushed again nor pushed
// later against the version before it.
void record_listed_own_record(SyncState& state, const std::string& blob_key, const PulledMeta* listed,
                              const std::optional<ContentNonce>& local_nonce);

// A listed blob that is not an attachment, not a singleton and not a known
// conversation.
bool is_note_listing(const PulledMeta& entry, const std::vector<SyncId>& singleton_ids,
                     const std::set<std::array<uint8_t, 16>>& known_conversations);

inline constexpr size_t kVvLogEntries = 256;
// Appends unless the last observation is the same; keeps the newest 256.
void record_vv_observation(SyncState& state, const std::array<uint8_t, 32>& head_id,
                           const std::vector<std::pair<std::array<uint8_t, 16>, uint64_t>>& version_vector);

// ------------------------------------------------------------ manifest

struct ManifestEntry {
  std::array<uint8_t, 16> blob_id{};
  std::array<uint8_t, 24> content_nonce{};
};
struct DuplicateBlobId {};

// Label (25) ‖ 01 01 ‖ u32 n ‖ entries sorted by blob id (id ‖ nonce).
Result<Bytes, DuplicateBlobId> encode_vault_manifest(std::vector<ManifestEntry> entries);
Result<std::array<uint8_t, 32>, DuplicateBlobId> vault_manifest_digest(std::vector<ManifestEntry> entries);
// False without an expected hash or when the digest cannot be computed.
bool local_manifest_matches(const std::map<std::array<uint8_t, 16>, std::array<uint8_t, 24>>& local,
                            const std::optional<std::array<uint8_t, 32>>& expected);

// The greatest non-negative integer "updated_at" among "directives"; 0 otherwise.
uint64_t personality_directives_updated_at(ByteView plaintext);

// ------------------------------------------------------------ progress

struct ProgressCounts {
  uint32_t done = 0;
  uint32_t total = 0;
  uint64_t generation = 0;
  bool active = false;
};

void begin_materialisation_progress(uint32_t total);
void advance_materialisation_progress();
void finish_materialisation_progress();
ProgressCounts reconcile_progress_snapshot();
// {"done":…,"total":…,"generation":…,"active":…}
std::string progress_counts_json(const ProgressCounts& counts);

}  // namespace zuvo::sync
