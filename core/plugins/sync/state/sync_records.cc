// Sync state records and plane checks.
#include "core/plugins/sync/state/sync_records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "protocol/context_labels.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Updates the blob and version vector records in a caller's SyncState, tells note listings from
// other blobs, encodes and hashes the vault manifest, reads the newest personality timestamp and
// counts materialisation progress. The record functions change memory only; saving the state is
// the caller's part. Both manifest routes end in one encoder, so a list and a map with the same
// entries give the same digest. The progress counters are the only shared state: begin, advance
// and finish move them, and the snapshot loads them one after another.
std::atomic<uint32_t> g_done{0};
std::atomic<uint32_t> g_total{0};
std::atomic<uint64_t> g_generation{0};

}  // namespace

void record_blob_synced(SyncState& state, const std::string& blob_key, const PulledMeta& entry) {
  // Replaces the whole record, so document heads kept under this key before are dropped.
  state.blobs.insert_or_assign(blob_key, BlobSyncState{hex_lower(entry.content_nonce), {}, entry.version});
}

// No value means the blob has no record at all, which differs from a record with another nonce.
std::optional<std::string> recorded_content_nonce_hex(const SyncState& state, const std::string& blob_key) {
  auto it = state.blobs.find(blob_key);
  if (it == state.blobs.end()) return std::nullopt;
  return it->second.content_nonce_hex;
}

void record_listed_own_record(SyncState& state, const std::string& blob_key, const PulledMeta* listed,
                              const std::optional<ContentNonce>& local_nonce) {
  // With either side missing or the nonces different, the earlier record stays as it was.
  if (listed && local_nonce && listed->content_nonce == *local_nonce) record_blob_synced(state, blob_key, *listed);
}

bool is_note_listing(const PulledMeta& entry, const std::vector<SyncId>& singleton_ids,
                     const std::set<std::array<uint8_t, 16>>& known_conversations) {
  if (entry.attachment_id) return false;
  if (std::find(singleton_ids.begin(), singleton_ids.end(), entry.blob_id) != singleton_ids.end()) return false;
  // A note is whatever remains, so both lists must be complete: a conversation missing from the
  // set would pass as a note.
  return !known_conversations.contains(entry.blob_id);
}

void record_vv_observation(SyncState& state, const std::array<uint8_t, 32>& head_id,
                           const std::vector<std::pair<std::array<uint8_t, 16>, uint64_t>>& version_vector) {
  VvObservation o;
  o.head_id_hex = hex_lower(head_id);
  for (const auto& [device, counter] : version_vector) o.version_vector.push_back({hex_lower(device), counter});
  // Only the last entry is compared, so the sequence A, B, A is logged as three observations.
  if (!state.vv_log.empty() && state.vv_log.back() == o) return;
  state.vv_log.push_back(std::move(o));
  // Drops from the front, where the oldest are, and as many as needed: a log of 300 loses 44 at
  // once.
  if (state.vv_log.size() > kVvLogEntries)
    state.vv_log.erase(state.vv_log.begin(), state.vv_log.end() - static_cast<std::ptrdiff_t>(kVvLogEntries));
}

namespace {

// The manifest of entries already in ascending, distinct id order: a pair
// of fields a blob.
template <typename Entries, typename Fields>
Bytes encode_ordered_manifest(const Entries& entries, Fields fields) {
  Bytes out;
  // 31 is the 25-byte label, two marker bytes and the 4-byte count; 40 is a 16-byte id and a
  // 24-byte nonce. Three entries take 151 bytes.
  out.reserve(31 + 40 * entries.size());
  out.insert(out.end(), labels::kAadPrefixV1.begin(), labels::kAadPrefixV1.end());
  out.insert(out.end(), labels::kVaultManifestPurpose.begin(), labels::kVaultManifestPurpose.end());
  out.push_back(0x01);
  out.push_back(0x01);
  const auto n = static_cast<uint32_t>(entries.size());
  // Most significant byte first: 258 entries are written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  for (const auto& e : entries) {
    // The pair holds references into the entry, so no id or nonce is copied on the way to the
    // output.
    const auto& [id, nonce] = fields(e);
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
  }
  return out;
}

}  // namespace

Result<Bytes, DuplicateBlobId> encode_vault_manifest(std::vector<ManifestEntry> entries) {
  // Sorts its own copy, so the caller's order does not affect the bytes or the digest.
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.blob_id < b.blob_id; });
  // After sorting, equal ids are neighbours. A repeated id is refused even when both nonces agree.
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].blob_id == entries[i - 1].blob_id) return std::unexpected(DuplicateBlobId{});
  return encode_ordered_manifest(entries, [](const ManifestEntry& e) { return std::tie(e.blob_id, e.content_nonce); });
}

Result<std::array<uint8_t, 32>, DuplicateBlobId> vault_manifest_digest(std::vector<ManifestEntry> entries) {
  auto bytes = encode_vault_manifest(std::move(entries));
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_digest(*bytes);
}

bool local_manifest_matches(const std::map<std::array<uint8_t, 16>, std::array<uint8_t, 24>>& local,
                            const std::optional<std::array<uint8_t, 32>>& expected) {
  // An empty vault gets no exception: without an expected hash it does not match either.
  if (!expected) return false;
  // A map's keys are ascending and distinct already: no copy to sort.
  const Bytes bytes = encode_ordered_manifest(local, [](const auto& e) { return std::tie(e.first, e.second); });
  return sha256_digest(bytes) == *expected;
}

uint64_t personality_directives_updated_at(ByteView plaintext) {
  // Parsing without exceptions: broken text gives a discarded value, which is no object and so
  // answers 0.
  auto doc = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (!doc.is_object()) return 0;
  auto it = doc.find("directives");
  if (it == doc.end() || !it->is_array()) return 0;
  uint64_t best = 0;
  for (const auto& d : *it) {
    if (!d.is_object()) continue;
    auto u = d.find("updated_at");
    if (u == d.end() || !u->is_number_integer()) continue;
    // Negative numbers are skipped before the cast, since -1 would turn into the greatest possible
    // value. Timestamps 5, -1, "12" and 9 give 9.
    if (u->is_number_unsigned())
      best = std::max(best, u->get<uint64_t>());
    else if (u->get<int64_t>() >= 0)
      best = std::max(best, static_cast<uint64_t>(u->get<int64_t>()));
  }
  return best;
}

void begin_materialisation_progress(uint32_t total) {
  // A run with nothing to do leaves the previous counts and generation standing.
  if (total == 0) return;
  g_done.store(0);
  g_total.store(total);
  // Lets a reader tell a new run from the last one even when both have the same total.
  g_generation.fetch_add(1);
}

void advance_materialisation_progress() { g_done.fetch_add(1); }

// Closes the run even if some items never advanced: 7 of 10 becomes 10 of 10, and the snapshot is
// no longer active.
void finish_materialisation_progress() {
  uint32_t total = g_total.load();
  if (total != 0) g_done.store(total);
}

ProgressCounts reconcile_progress_snapshot() {
  ProgressCounts c;
  c.done = g_done.load();
  c.total = g_total.load();
  c.generation = g_generation.load();
  c.active = c.total != 0 && c.done < c.total;
  return c;
}

std::string progress_counts_json(const ProgressCounts& c) {
  // The ordered type keeps the members in the order they are set; the plain one would sort them by
  // name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["done"] = c.done;
  j["total"] = c.total;
  j["generation"] = c.generation;
  j["active"] = c.active;
  return j.dump();
}

}  // namespace zuvo::sync
