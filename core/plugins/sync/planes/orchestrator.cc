// One run of the cycle body: scan, pull, planes, notes, push.
#include "core/plugins/sync/planes/orchestrator.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <list>
#include <mutex>
#include <numeric>
#include <span>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/co_try.h"
#include "core/log.h"
#include "core/note_txn.h"
#include "core/plugins/device_binding/store.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/planes/disk_failure.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/planes/note_merge.h"
#include "core/plugins/sync/planes/rekey_rebase.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/task.h"
#include "core/test_kill_switch.h"
#include "core/utc_stamp.h"
#include "core/vault_io_batch.h"
#include "protocol/hex.h"
#include "protocol/person_rekey.h"
#include "protocol/secure.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";

std::string lower_hex(std::span<const uint8_t> b) { return hex_lower(ByteView(b.data(), b.size())); }

using Run = Result<void, SyncError>;

struct NoteCycle {
  NoteCycle(CycleBodyInput& i, BodyOutcome& o) : in(i), out(o) {}
  CycleBodyInput& in;
  BodyOutcome& out;
  std::map<BlobId, ContentNonce> note_nonces;  // the note nonce map
  const std::map<BlobId, ContentNonce>* attachment_blobs = nullptr;  // the planes' index
  std::map<BlobId, ContentNonce> local_nonces;
  std::set<BlobId> claimed;
  PullPage pull;
  bool reconcile = false;
  // A served note was refused: the cursor stays, so the next cycle is
  // offered the same change again instead of passing it by for good.
  bool refused = false;
  // The cursor as the note plane found it, which a refusal after the apply
  // stage (local_changes) puts back.
  uint64_t cursor_before_notes = 0;
  std::map<BlobId, std::vector<std::string>> doc_heads;
  // Served notes taken here sealed again from a retired key: each goes out
  // again under the current one, so a device that never held that key can
  // open the server's copy.
  std::set<BlobId> resealed;
  std::vector<PushBlob> push;
  // Plane entries the push left out as stale (`BodyOutcome::held_back_blob_ids`).
  std::set<BlobId> held_back;
  // `rekey_rebase_pending` as the cycle found it.
  bool rebase_pending_at_start = false;
  // The content digest of the head this run ends on: the one it pushed,
  // else the one it pulled.
  std::optional<std::array<uint8_t, 32>> head_digest;
  // The note apply stage ended on a batch reply that named none of its notes.
  bool batch_answered_nothing = false;
  // A plane asked for the whole listing (`PlaneContext::whole_listing`).
  bool list_from_start = false;
  // The pull listed everything from cursor 0.
  bool from_start = false;
};

bool whole_listing(const NoteCycle& c) { return c.from_start || c.reconcile; }

// Plain builders: GCC 12 refuses aggregate initialisation of records that
// hold arrays inside a coroutine.
// The nonce listed for a note is the one its bytes carry: a note file read
// after the walk took its nonce (a live session flushed meanwhile) goes out
// under its own, or other devices would refuse the served copy as not the
// listed one, cycle after cycle, while this one holds the push as landed.
PushBlob make_push(const BlobId& id, uint64_t base, const ContentNonce& nonce, Bytes bytes, bool tombstone) {
  PushBlob b;
  b.blob_id = id;
  b.base_version = base;
  b.content_nonce = notes::read_note_nonce_header(bytes).value_or(nonce);
  b.ciphertext = std::move(bytes);
  b.tombstone = tombstone;
  return b;
}
ConflictRecord make_conflict(const std::string& hex, const ContentNonce& nonce) {
  ConflictRecord r;
  r.id_hex = hex;
  r.server_nonce = nonce;
  return r;
}
LiveMerge make_live(Bytes bytes, const PulledMeta& meta, const std::optional<BlobSyncState>& record) {
  LiveMerge m;
  m.bytes = std::move(bytes);
  m.id = meta.blob_id;
  m.record = record;
  m.served = BlobSyncState{hex_lower(ByteView(meta.content_nonce.data(), 24)), {}, meta.version};
  return m;
}

// Read through the const map: a look does not take the shared map apart.
const BlobSyncState* record_of(const SyncState& s, const BlobId& id) {
  auto it = s.blobs.find(lower_hex(id));
  return it == s.blobs.end() ? nullptr : &it->second;
}
BlobSyncState* record_to_change(SyncState& s, const BlobId& id) {
  auto it = s.blobs.find(lower_hex(id));
  return it == s.blobs.end() ? nullptr : &it->second;
}

asio::awaitable<Run> save_state(CycleBodyInput& in) {
  auto saved = co_await apply_sync_state_update(in.storage, in.vault_root, in.sync_state_base, in.sync_state);
  if (!saved) co_return std::unexpected(disk_failure(saved.error()));
  co_return Run{};
}

// The push's saves. A pulled change of a note open live is merged into its
// session only once the body has ended (cycle.cc), so until then a save
// keeps the cursor the cycle found: a cycle that fails after it, or a kill,
// leaves the next cycle listing that change again.
asio::awaitable<Run> save_push_state(NoteCycle& c) {
  if (c.out.live_merges.empty()) co_return co_await save_state(c.in);
  const uint64_t cursor = c.in.sync_state.cursor;
  c.in.sync_state.cursor = std::min(cursor, c.in.sync_state_base.cursor);
  auto saved = co_await save_state(c.in);
  c.in.sync_state.cursor = cursor;
  co_return saved;
}

// Saves the state as some pages left it once they had landed (none: nothing
// to save), while the cycle goes on with the next pages.
asio::awaitable<Run> save_landed(CycleBodyInput& in, std::optional<SyncState> landed) {
  if (!landed) co_return Run{};
  auto saved = co_await apply_sync_state_update(in.storage, in.vault_root, in.sync_state_base, *landed);
  if (!saved) co_return std::unexpected(disk_failure(saved.error()));
  co_return Run{};
}

std::vector<VersionEntry> last_observed_vector(const SyncState& s) {
  std::vector<VersionEntry> out;
  if (s.vv_log.empty()) return out;
  for (const auto& e : s.vv_log.back().version_vector)
    if (auto id = parse_hex_16(e.device_id_hex)) out.push_back({*id, e.counter});
  return out;
}

// Every counter of `seen` at least, per device.
void raise_to_observed(std::vector<VersionEntry>& vector, const std::vector<VersionEntry>& seen) {
  for (const auto& e : seen) {
    auto held = std::find_if(vector.begin(), vector.end(), [&](const VersionEntry& v) { return v.actor_id == e.actor_id; });
    if (held == vector.end()) vector.push_back(e);
    else held->counter = std::max(held->counter, e.counter);
  }
}

void observe_head(SyncState& s, const HeadId& id, const std::vector<VersionEntry>& vector) {
  std::vector<std::pair<std::array<uint8_t, 16>, uint64_t>> pairs;
  for (const auto& e : vector) pairs.emplace_back(e.actor_id, e.counter);
  record_vv_observation(s, id, pairs);
}

// ---- pull, with the reactions to an expired cursor and an unknown signer

void refresh_event(LogLevel level, std::string_view event, std::string_view message) {
  log_event(level, kTarget, {{"message", message}, {"stage", "sync_head_signers"}, {"event", event}});
}

// A pulled head names a device the cycle's authority does not know: the
// server's binding store, merged with the local one, may bind it. Only rows
// that verify for a roster member give signers; nothing is written here.
asio::awaitable<Run> refresh_head_signers(NoteCycle& c) {
  const auto invalid = std::unexpected(SyncError::pull(FetchError::HeadInvalid));
  const HeadAuthority* authority = c.in.head_authority;
  if (!authority || authority->person_signers.empty() || !c.in.extra_head_signers || !c.in.key_material ||
      c.in.key_material->kind != KeyTier::Kind::Group)
    co_return invalid;
  auto id = device_bindings_sync_id(*c.in.key_material);
  auto context = co_await device_binding::read_binding_group_tier(c.in.storage, c.in.vault_root,
                                                                  c.in.key_material->key);
  if (!id || !context) co_return invalid;
  auto served = fetch_blob_with_retry(c.in.transport, c.in.token, *id);
  if (!served) {
    refresh_event(LogLevel::Warn, "binding_store_fetch_failed", "the device-binding store could not be fetched to verify a peer's head; the refusal stands");
    co_return std::unexpected(SyncError::pull(served.error()));
  }
  auto theirs = open_device_binding_blob(context->key.span(), context->vault_id, context->epoch, *served);
  if (!theirs) {
    refresh_event(LogLevel::Warn, "binding_store_refused", "the served device-binding blob did not decode; no signer is added");
    co_return invalid;
  }
  auto mine = co_await device_binding::load_device_bindings(c.in.storage, c.in.vault_root, *context);
  if (!mine) co_return invalid;
  auto rows = union_device_binding_maps(*mine, *theirs);
  if (!rows) {
    refresh_event(LogLevel::Warn, "binding_store_merge_conflict",
                  "the served device-binding store conflicts with the local one; the retry uses local truth only");
    rows = std::move(*mine);
  }
  std::vector<DeviceSigner> fresh;
  for (const auto& s : collect_binding_signers(*rows, authority->person_signers))
    if (!signers_contain(authority->device_signers, s.device_id, s.ed25519_public_key, s.mldsa65_verifying_key))
      fresh.push_back(s);
  if (fresh.empty()) {
    refresh_event(LogLevel::Warn, "binding_store_silent",
                  "the fetched device-binding store knows no new signer for this head");
    co_return std::unexpected(SyncError::pull(FetchError::HeadSignerUnknown));
  }
  log_event(LogLevel::Info, kTarget,
            {{"message", "fetched the device-binding store to verify a peer's device-signed head"},
             {"stage", "sync_head_signers"},
             {"event", "binding_store_refreshed"},
             {"extra", std::to_string(fresh.size())}});
  *c.in.extra_head_signers = std::move(fresh);
  co_return Run{};
}

// A head that does not verify may be the first one another device of this
// vault published after making the vault shared: when the server's
// vault.meta is of a later generation than this device's, it is staged as
// "vault.meta.incoming" for the next password unlock to open and adopt.
// A "ZUV1" record takes any later one, an owner-held "ZUV5" record one of
// the shared generations.
asio::awaitable<bool> stage_newer_meta(NoteCycle& c) {
  auto local = co_await c.in.storage.read_prefix(c.in.vault_root / "vault.meta", 4);
  if (!local) co_return false;
  auto mine = read_vault_meta_generation(*local);
  if (mine != VaultMetaGeneration::Zuv1 && mine != VaultMetaGeneration::Zuv5) co_return false;
  auto answer = c.in.transport.request(HttpMethod::Get, "/vault.meta", {}, std::string_view(c.in.token));
  if (!answer || answer->status != 200) co_return false;
  auto served = read_vault_meta_generation(answer->body);
  if (!served || *served == VaultMetaGeneration::Zuv1) co_return false;
  if (mine == VaultMetaGeneration::Zuv5 && *served == VaultMetaGeneration::Zuv5) co_return false;
  if (!co_await c.in.storage.write(c.in.vault_root / "vault.meta.incoming", std::move(answer->body),
                                   WriteOptions::replace()))
    co_return false;
  log_event(LogLevel::Info, kTarget,
            {{"message", "the server holds a later vault.meta generation; staged it for the next password unlock"},
             {"stage", "meta_phase"},
             {"event", "meta_generation_staged"}});
  co_return true;
}

asio::awaitable<Run> pull(NoteCycle& c) {
  PullInputs p;
  p.token = c.in.token;
  p.check_head = c.in.check_head;
  p.local_vector = last_observed_vector(c.in.sync_state);
  p.known_nonces = &c.local_nonces;
  p.tolerate_unverified_head = rekey_rebase_tolerates_head(c.in.sync_state);
  note_rekey_rebase_pull(c.in.sync_state);
  uint64_t cursor = c.list_from_start ? 0 : c.in.start_cursor;
  SyncTransport& t = c.in.transport;
  auto job = [&]() { return pull_all_pages(t, p, cursor); };
  auto page = job();
  auto reset_expired = [&] {
    if (page || page.error() != FetchError::CursorExpired || c.reconcile) return;
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the server no longer knows this cursor; pulling everything to reconcile"},
               {"stage", "sync_pull"}, {"event", "cursor_reset"}});
    c.reconcile = true;
    p.reconcile = true;
    cursor = 0;
    page = job();
  };
  reset_expired();
  if (!page && page.error() == FetchError::HeadSignerUnknown) {
    CO_TRY_VOID(co_await refresh_head_signers(c));
    page = job();
    // The listing again may meet the cursor expired.
    reset_expired();
  }
  if (!page && (page.error() == FetchError::HeadInvalid || page.error() == FetchError::HeadSignerUnknown)) {
    const bool staged = co_await stage_newer_meta(c);
    if (staged) co_return std::unexpected(SyncError{SyncErrorKind::RekeyedElsewhere, 0});
  }
  if (!page) co_return std::unexpected(SyncError::pull(page.error()));
  c.pull = std::move(*page);
  c.from_start = cursor == 0;
  co_return Run{};
}

// ---- note plane: apply

bool note_like(const NoteCycle& c, const PulledMeta& m) { return !m.attachment_id && !c.claimed.count(m.blob_id); }

// The version a listed blob held here without a record is put on record at.
// A note file that is not the listed copy (a first pull cut before its
// record was saved, a vault restored from a backup) came from no sync this
// device remembers: its bytes may be older than the server's or hold an edit
// the server lacks. It goes on record below every version the server gives,
// so the note plane reads it as changed on both sides and merges the two, or
// keeps the server's copy beside it, and never pushes it over the listed one.
uint64_t seeded_version(const NoteCycle& c, const PulledMeta& m) {
  if (!note_like(c, m)) return m.version;
  auto local = c.note_nonces.find(m.blob_id);
  if (local == c.note_nonces.end() || local->second == m.content_nonce) return m.version;
  return 0;
}

// A note file that is the listed copy while its record names an earlier
// one: a pull wrote it and was killed before its state was saved. Left so,
// the note reads as changed on both sides, to be merged and pushed again or
// filed as a conflict copy of itself. A record at the listed version stays:
// one without a nonce there marks a copy sealed again here, which goes out.
bool written_off_record(const NoteCycle& c, const PulledMeta& m, const BlobSyncState& r) {
  if (!note_like(c, m) || r.version >= m.version || r.content_nonce_hex == lower_hex(m.content_nonce)) return false;
  auto local = c.note_nonces.find(m.blob_id);
  return local != c.note_nonces.end() && local->second == m.content_nonce;
}

// `Live`: the note was opened live since the cycle began; `bytes` are
// left as they were.
enum class Guarded : uint8_t { Written, LocalChanged, Live, DiskFull, Failed };

// Whether the note is open live now; asked under the note write lock, which
// a session's open holds from its read of the file to its insert.
bool opened_live(const NoteCycle& c, const notes::NoteId& id) {
  return c.in.live_note_ids.count(id) || (c.in.live_now && c.in.live_now(id));
}

asio::awaitable<Guarded> guarded_write(NoteCycle& c, const notes::NoteId& id, Bytes& bytes,
                                       const std::optional<std::string>& expected) {
  auto guard = co_await notes::note_write_lock();
  if (opened_live(c, id)) co_return Guarded::Live;
  Path file = notes::note_path(c.in.notes_dir, id);
  // A batch committed here whose promotion is still pending holds newer
  // text than the file: it goes in first, so the check below sees it as a
  // local change, and the unlock's replay never puts it over what is
  // written now.
  if (auto pending = co_await finish_pending_note_batch(c.in.storage, c.in.notes_dir); !pending)
    co_return pending.error() == IoFailureKind::NoSpace ? Guarded::DiskFull : Guarded::Failed;
  if (expected) {
    auto local = co_await c.in.storage.read(file);
    if (!local) co_return Guarded::LocalChanged;
    auto n = notes::read_note_nonce_header(*local);
    if (!n || lower_hex(*n) != *expected) co_return Guarded::LocalChanged;
  }
  auto made = co_await c.in.storage.create_vault_dir(c.in.vault_root, c.in.notes_dir);
  if (!made) co_return made.error() == IoFailureKind::NoSpace ? Guarded::DiskFull : Guarded::Failed;
  auto w = co_await c.in.storage.write(file, std::move(bytes), WriteOptions::replace());
  if (w) co_return Guarded::Written;
  co_return w.error() == IoFailureKind::NoSpace ? Guarded::DiskFull : Guarded::Failed;
}

// A served note must carry the listed nonce and open under its own id with
// the vault's keys before it may replace anything.
bool opens_with(const notes::NoteKeys& keys, ByteView bytes, const notes::NoteId& id) {
  return notes::decode_note_text(bytes, id, keys.items_key.span(), keys.items_key_id).has_value();
}
bool opens_as(const NoteCycle& c, ByteView bytes, const notes::NoteId& id) { return opens_with(c.in.note_keys, bytes, id); }

// A served note that another device pushed under the items key a rotation
// retired here meanwhile (it synced before this device took the rotation,
// and its own re-push has not landed yet) opens under that key while this
// program still holds it: it is taken sealed again under the current key,
// with its content nonce and heads as they were, so that it merges instead
// of standing as a conflict copy nobody can open. True when it was.
bool reseal_from_retired_key(const NoteCycle& c, Bytes& bytes, const notes::NoteId& id) {
  if (c.in.retired_items_keys.empty() || opens_as(c, bytes, id)) return false;
  const auto& keys = c.in.note_keys;
  for (const Key32& retired : c.in.retired_items_keys) {
    Nonce24 nonce{};
    if (!secure_random(nonce)) return false;
    auto resealed = rekey_note_blob(bytes, id, keys.items_key_id, retired.span(), keys.items_key.span(), nonce);
    if (!resealed || !opens_with(keys, resealed->bytes, id)) continue;
    bytes = std::move(resealed->bytes);
    log_event(LogLevel::Info, kTarget,
              {{"message", "a served note sealed under a retired items key is taken under the current one"},
               {"stage", "note_apply"}, {"event", "retired_key_resealed"}, {"note_id", notes::note_id_text(id)}});
    return true;
  }
  return false;
}

bool ai_store_record(ByteView bytes, const ContentNonce& listed) {
  for (auto nonce_of : {chats_catalog_nonce, conversation_blob_nonce, memory_catalog_nonce, memory_entry_blob_nonce,
                        personality_blob_nonce})
    if (auto n = nonce_of(bytes); n && *n == listed) return true;
  return false;
}

// Whether served bytes under a note's id are surely no version of that note:
// bytes of no note record at all, or the record of another note held here
// (it opens under that note's id). A record that only fails to open may
// still be the note's, sealed under a key this device no longer holds (the
// server keeps copies under the key a member's removal retired; the items
// key id does not tell them apart).
bool surely_another_record(const NoteCycle& c, ByteView bytes, const notes::NoteId& id) {
  const bool nc05 = notes::has_nc05_magic(bytes);
  const auto& keys = c.in.note_keys;
  auto check = [&](const notes::NoteId& as) {
    return notes::check_note_record(bytes, nc05 ? "NC05" : "ZU01", nc05 ? 2 : 1, as, keys.items_key.span(),
                                    keys.items_key_id);
  };
  auto checked = check(id);
  if (checked) return false;
  if (checked.error() == notes::NoteDecodeError::Parse) return true;
  for (const auto& entry : c.note_nonces)
    if (entry.first != id && check(entry.first)) return true;
  return false;
}

// The server serves, under a note held here, bytes that are surely no
// version of it. Nothing is made of them, no conflict copy either: a person
// could not read it to decide. The cursor stays, so every cycle asks for the
// note again until the server serves a copy that opens; meanwhile the
// status names the note. Any other copy that does not open is skipped as
// before (a record of a store whose plane is off here, a copy under a
// retired key).
void served_copy_unopened(NoteCycle& c, const BlobId& id, ByteView bytes, std::string_view stage) {
  c.refused = true;
  if (!c.note_nonces.count(id) || !surely_another_record(c, bytes, id)) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "a served note does not open with this vault's keys under its id; skipped"},
               {"stage", std::string(stage)}, {"event", "remote_refused"}, {"note_id", notes::note_id_text(id)}});
    return;
  }
  c.out.refused_note_ids.push_back(notes::note_id_text(id));
  log_event(LogLevel::Warn, kTarget,
            {{"message", "the server's copy of a note cannot be opened with this vault's keys under its id; the note "
                         "waits until it can"},
             {"stage", std::string(stage)}, {"event", "remote_refused"}, {"note_id", notes::note_id_text(id)}});
}

// The server's copy of a note changed here opens under no key this device
// holds, though it may well be the note's: another device pushed it under a
// key a rotation retired before this device held that key (it took a later
// epoch at once). Pushed over, that device's lines would go from every
// device, since it takes a later copy of its own push whole. So the local
// note waits, as it does for a copy that is surely not the note: every
// device that held the key keeps it, and the first of them to pull the
// copy seals it again under the current key and pushes it. The status names
// the note meanwhile.
void served_copy_waits(NoteCycle& c, const BlobId& id) {
  c.refused = true;
  c.out.refused_note_ids.push_back(notes::note_id_text(id));
  log_event(LogLevel::Warn, kTarget,
            {{"message", "the server's copy of a note changed here opens under no key this device holds; the note "
                         "waits until a device that holds it seals it again"},
             {"stage", "note_push"}, {"event", "remote_refused"}, {"note_id", notes::note_id_text(id)}});
}

// The checks a served note passes before it is written. Refused and live
// notes are dealt with here; the rest come back with the nonce the local
// file must still carry (none when the note is new here).
// `opens`: whether the note opens as it should, when that is known already.
enum class Screened : uint8_t { Write, Done };
Screened screen_pulled(NoteCycle& c, const PulledMeta& m, Bytes& bytes, std::optional<std::string>& expected,
                       std::optional<bool> opens = std::nullopt) {
  std::optional<BlobSyncState> record;
  if (auto* r = record_of(c.in.sync_state, m.blob_id)) record = *r;
  if ((!opens || !*opens) && reseal_from_retired_key(c, bytes, m.blob_id)) {
    opens = true;
    c.resealed.insert(m.blob_id);
  }
  auto served = notes::read_note_nonce_header(bytes);
  if (!served || *served != m.content_nonce) {
    ++c.out.notes_skipped;
    // A deletion with no body (a store record retired with its sync id) of
    // a blob not held here leaves nothing to take: held for, the cursor
    // would stop before it for good.
    if (bytes.empty() && m.size == 0 && !c.note_nonces.count(m.blob_id)) return Screened::Done;
    // A record of an AI store that no plane took this cycle (the vault's AI
    // is off here) is no note gone wrong: held for, it would be listed and
    // fetched again every cycle.
    if (!served && ai_store_record(bytes, m.content_nonce)) return Screened::Done;
    // A copy of the note that opens, only not the listed one, is most
    // likely one pushed since the listing: the next cycle lists it.
    if (!c.note_nonces.count(m.blob_id) || opens_as(c, bytes, m.blob_id)) c.refused = true;
    else served_copy_unopened(c, m.blob_id, bytes, "note_apply");
    return Screened::Done;
  }
  if (!(opens ? *opens : opens_as(c, bytes, m.blob_id))) {
    ++c.out.notes_skipped;
    served_copy_unopened(c, m.blob_id, bytes, "note_apply");
    return Screened::Done;
  }
  if (c.in.live_note_ids.count(m.blob_id)) {
    c.out.live_merges.push_back(make_live(std::move(bytes), m, record));
    return Screened::Done;
  }
  // A note removed here is written where no file is.
  if (record && c.local_nonces.count(m.blob_id)) expected = record->content_nonce_hex;
  return Screened::Write;
}

// A note file written here with the server's side of it.
void note_written(NoteCycle& c, const BlobId& id) {
  std::string text = notes::note_id_text(id);
  if (c.in.written_note_ids) c.in.written_note_ids->push_back(text);
  c.out.applied_note_ids.push_back(std::move(text));
}

void record_applied(NoteCycle& c, const PulledMeta& m) {
  c.note_nonces[m.blob_id] = m.content_nonce;
  // A copy sealed again here reads as changed here, and so goes out again.
  const std::string nonce = c.resealed.count(m.blob_id) ? std::string() : lower_hex(m.content_nonce);
  c.in.sync_state.blobs[lower_hex(m.blob_id)] = BlobSyncState{nonce, {}, m.version};
  ++c.out.applied_count;
  note_written(c, m.blob_id);
  advance_materialisation_progress();
}

// A note the listing named whose copy the server reclaimed before it was
// fetched: a deletion whose tombstone went meanwhile. For a note held here
// the cursor stays before it, or the deletion would be passed over for good
// and the note stay live here alone; the next pull, below the server's
// reclaim floor then, lists everything again, and the note moves to
// quarantine as after any expired cursor.
void reclaimed_since_listing(NoteCycle& c, const BlobId& id) {
  ++c.out.notes_skipped;
  if (!c.note_nonces.count(id) && !record_of(c.in.sync_state, id)) return;
  c.refused = true;
  log_event(LogLevel::Info, kTarget,
            {{"message", "a listed note was reclaimed on the server before it was fetched; the cursor stays before it"},
             {"stage", "note_apply"}, {"event", "listed_note_reclaimed"}, {"note_id", notes::note_id_text(id)}});
}

asio::awaitable<Run> process_pulled(NoteCycle& c, const PulledMeta& m, Bytes bytes) {
  std::optional<std::string> expected;
  if (screen_pulled(c, m, bytes, expected) == Screened::Done) co_return Run{};
  switch (co_await guarded_write(c, m.blob_id, bytes, expected)) {
    case Guarded::Written: record_applied(c, m); co_return Run{};
    case Guarded::LocalChanged: co_return Run{};
    case Guarded::Live: {
      std::optional<BlobSyncState> record;
      if (auto* r = record_of(c.in.sync_state, m.blob_id)) record = *r;
      c.out.live_merges.push_back(make_live(std::move(bytes), m, record));
      co_return Run{};
    }
    case Guarded::DiskFull: co_return std::unexpected(SyncError{SyncErrorKind::StorageFull, 0});
    case Guarded::Failed: co_return std::unexpected(SyncError::io());
  }
  co_return Run{};
}

// Whether each note of a batch opens under its id with `keys`, found on
// several pool threads; none where a share's job did not end.
asio::awaitable<std::vector<std::optional<bool>>> open_checks(const notes::NoteKeys& keys,
                                                             const std::vector<std::pair<PulledMeta, Bytes>>& batch) {
  using Share = std::vector<std::pair<size_t, bool>>;
  std::vector<size_t> all(batch.size());
  std::iota(all.begin(), all.end(), size_t{0});
  std::vector<std::move_only_function<Share()>> jobs;
  for (auto& share : split_into_shares(std::move(all), 32))
    jobs.push_back([&keys, &batch, share = std::move(share)] {
      Share out;
      for (size_t i : share) out.emplace_back(i, opens_with(keys, batch[i].second, batch[i].first.blob_id));
      return out;
    });
  std::vector<std::optional<bool>> opens(batch.size());
  for (auto& joined : co_await run_blocking_all(std::move(jobs)))
    if (joined)
      for (auto [i, ok] : *joined) opens[i] = ok;
  co_return opens;
}

// One batch request's outcome with its notes' open checks: the error, or
// no batch endpoint, or the notes delivered for the leading `answered`
// entries of the asked run (`omitted` of them left out by the server).
struct FetchedPage {
  std::optional<SyncError> error;
  bool no_batch_endpoint = false;
  bool none_answered = false;  // the reply named none of the asked notes
  size_t answered = 0;
  size_t omitted = 0;
  std::vector<BlobId> reclaimed;  // omitted as reclaimed since the listing named them
  std::vector<std::pair<PulledMeta, Bytes>> notes;
  std::vector<std::optional<bool>> opens;
};

// Fetches the notes of `asked` in one request on a pool thread and checks
// them there too. It owns copies of all it reads but the transport, which
// nothing else uses while it runs, so it may overlap the writing of the
// page before it.
asio::awaitable<FetchedPage> fetch_page(SyncTransport& t, std::string token, std::vector<PulledMeta> asked,
                                        notes::NoteKeys keys) {
  FetchedPage page;
  std::vector<BlobId> ids;
  for (const auto& m : asked) ids.push_back(m.blob_id);
  auto job = [&t, token = std::move(token), ids = std::move(ids)] {
    return with_rate_limit_retry<std::variant<BlobBatch, NoBatchEndpoint>, FetchError>(
        FetchError::RateLimited, [&] { return fetch_blob_batch(t, token, ids); });
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    page.error = SyncError::io();
    co_return page;
  }
  auto& batch = *joined;
  if (!batch) {
    page.error = SyncError::pull(batch.error());
    co_return page;
  }
  if (std::holds_alternative<NoBatchEndpoint>(*batch)) {
    page.no_batch_endpoint = true;
    co_return page;
  }
  const BlobBatch& reply = std::get<BlobBatch>(*batch);
  for (auto& m : asked) {
    auto found = find_in_batch(reply, m.blob_id);
    if (std::holds_alternative<std::monostate>(found)) break;
    if (auto* bytes = std::get_if<const Bytes*>(&found)) {
      page.notes.emplace_back(std::move(m), Bytes(**bytes));
    } else {
      ++page.omitted;
      if (std::get<BatchOmission::Reason>(found) == BatchOmission::Reason::Reclaimed) page.reclaimed.push_back(m.blob_id);
    }
    ++page.answered;
  }
  if (page.answered == 0) {
    page.none_answered = true;
    page.error = SyncError::pull(FetchError::BadResponse);
    co_return page;
  }
  page.opens = co_await open_checks(keys, page.notes);
  co_return page;
}

// Two pages in a row, the second asked for once the first's answer shows
// where it starts; none when the first failed or ended `metas`.
struct FetchedPages {
  FetchedPage first;
  std::optional<FetchedPage> second;
};

// The leading run of `metas` that one request asks for.
std::vector<PulledMeta> batch_run(std::span<const PulledMeta> metas) {
  std::vector<uint64_t> sizes;
  for (const auto& m : metas) sizes.push_back(m.size);
  const size_t n = next_batch_len(sizes);
  return std::vector<PulledMeta>(metas.begin(), metas.begin() + static_cast<long>(n));
}

asio::awaitable<FetchedPages> fetch_pages(SyncTransport& t, std::string token, std::vector<PulledMeta> metas,
                                          notes::NoteKeys keys) {
  FetchedPages pages;
  pages.first = co_await fetch_page(t, token, batch_run(metas), keys.copy());
  const FetchedPage& first = pages.first;
  if (first.error || first.no_batch_endpoint || first.answered >= metas.size()) co_return pages;
  pages.second = co_await fetch_page(t, token, batch_run(std::span(metas).subspan(first.answered)), keys.copy());
  co_return pages;
}

// A fetched batch applied as process_pulled applies one note, with the
// writes made durable together: one flush for the batch instead of one a
// note. The caller saves the sync state (and so moves on) only after this.
asio::awaitable<Run> process_pulled_batch(NoteCycle& c, std::vector<std::pair<PulledMeta, Bytes>> batch,
                                          std::vector<std::optional<bool>> opens) {
  std::vector<std::pair<const PulledMeta*, std::optional<std::string>>> staged;
  std::vector<std::pair<Path, Bytes>> files;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& [m, bytes] = batch[i];
    std::optional<std::string> expected;
    if (screen_pulled(c, m, bytes, expected, opens[i]) == Screened::Done) continue;
    staged.emplace_back(&m, std::move(expected));
    files.emplace_back(notes::note_path(c.in.notes_dir, m.blob_id), std::move(bytes));
  }
  if (files.empty()) co_return Run{};
  auto guard = co_await notes::note_write_lock();
  // A batch still to finish here goes in first, as for a single note.
  if (auto pending = co_await finish_pending_note_batch(c.in.storage, c.in.notes_dir); !pending)
    co_return std::unexpected(disk_failure(pending.error()));
  // A note edited here since its last sync keeps the local edit.
  std::vector<std::pair<Path, Bytes>> kept_files;
  std::vector<const PulledMeta*> written;
  for (size_t i = 0; i < files.size(); ++i) {
    const PulledMeta& m = *staged[i].first;
    if (opened_live(c, m.blob_id)) {
      std::optional<BlobSyncState> record;
      if (auto* r = record_of(c.in.sync_state, m.blob_id)) record = *r;
      c.out.live_merges.push_back(make_live(std::move(files[i].second), m, record));
      continue;
    }
    if (const auto& expected = staged[i].second) {
      auto local = co_await c.in.storage.read(files[i].first);
      if (!local) continue;
      auto n = notes::read_note_nonce_header(*local);
      if (!n || lower_hex(*n) != *expected) continue;
    }
    kept_files.push_back(std::move(files[i]));
    written.push_back(staged[i].first);
  }
  if (kept_files.empty()) co_return Run{};
  co_await test_hold_point("pulled_notes_write");
  auto made = co_await c.in.storage.create_vault_dir(c.in.vault_root, c.in.notes_dir);
  if (!made) co_return std::unexpected(disk_failure(made.error()));
  auto w = co_await write_files_together(c.in.storage, std::move(kept_files));
  if (!w) co_return std::unexpected(disk_failure(w.error()));
  for (const auto* m : written) record_applied(c, *m);
  co_return Run{};
}

// `queued`: the removals waiting to go out (none when the queue could not
// be read).
bool taken(const NoteCycle& c, const PulledMeta& m, const std::optional<std::set<std::string>>& queued) {
  if (c.in.live_note_ids.count(m.blob_id)) return true;
  auto local = c.local_nonces.find(m.blob_id);
  const auto* record = record_of(c.in.sync_state, m.blob_id);
  if (!record) return true;  // new here, or local but never recorded
  if (local == c.local_nonces.end()) {
    // Removed here. A removal still waiting to go out is settled by the
    // push side; one that went out stands until another device changes the
    // note after it (keeps it against the removal, say): that copy is taken
    // back, so no device holds as gone what the others hold as live.
    return queued && !queued->count(lower_hex(m.blob_id)) && m.version > record->version;
  }
  return record->content_nonce_hex == lower_hex(local->second);
}

asio::awaitable<Run> materialise_notes(NoteCycle& c, std::vector<PulledMeta> list);

// A note file that holds just the changes its record names, sealed again
// since (a live session's flush of a pulled change): nothing was changed
// here, and the record takes the file's nonce, as the local walk would. Left
// as a local change, a cycle that does not push would pass over the newer
// server copy, and the next one would find nothing to push against it.
asio::awaitable<void> adopt_resealed(NoteCycle& c, const PulledMeta& m) {
  BlobSyncState* r = record_to_change(c.in.sync_state, m.blob_id);
  auto local = c.local_nonces.find(m.blob_id);
  if (!r || local == c.local_nonces.end() || r->doc_heads_hex.empty() || m.version <= r->version) co_return;
  const std::string nonce = lower_hex(local->second);
  if (r->content_nonce_hex == nonce) co_return;
  auto bytes = co_await c.in.storage.read(notes::note_path(c.in.notes_dir, m.blob_id));
  if (!bytes || !notes::has_nc05_magic(*bytes) || notes::read_note_nonce_header(*bytes) != local->second) co_return;
  auto heads = note_heads_changed(*bytes, r->doc_heads_hex, c.in.note_keys, m.blob_id);
  if (heads && !heads->changed) r->content_nonce_hex = nonce;
}

// The progress run the interface shows counts every note the listing
// changed, taken or not. It ends with the stage, also when the stage ends on
// a batch reply that named none of its notes or on a full disk; any other
// failure leaves the counters where they stopped until the next run starts.
asio::awaitable<Run> apply_notes(NoteCycle& c) {
  std::vector<PulledMeta> list;
  uint32_t listed = 0;
  const auto queued = co_await read_note_tombstones(c.in.storage, c.in.vault_root);
  for (const auto& m : c.pull.changed) {
    if (!note_like(c, m)) continue;
    if (!taken(c, m, queued)) co_await adopt_resealed(c, m);
    ++listed;
    if (taken(c, m, queued)) list.push_back(m);
  }
  begin_materialisation_progress(listed);
  auto ran = co_await materialise_notes(c, std::move(list));
  if (ran || ran.error().kind == SyncErrorKind::StorageFull || c.batch_answered_nothing)
    finish_materialisation_progress();
  co_return ran;
}

asio::awaitable<Run> materialise_notes(NoteCycle& c, std::vector<PulledMeta> list) {
  bool batch_mode = true;
  size_t at = 0;
  SyncTransport& t = c.in.transport;
  const std::string token = c.in.token;
  // What the next two requests from `from` may ask for.
  auto metas_from = [&list](size_t from) {
    const size_t end = std::min(list.size(), from + 2 * kBatchMaxEntries);
    return std::vector<PulledMeta>(list.begin() + static_cast<long>(from), list.begin() + static_cast<long>(end));
  };
  std::optional<FetchedPages> ahead;
  // The state as the pages landed so far left it, saved beside the next
  // pages' work: it names only notes already in place.
  std::optional<SyncState> landed;
  while (at < list.size()) {
    if (batch_mode) {
      // Pages are fetched two at a time, the next two while these are
      // written, and two fetched together land with one flush. A failure is
      // met where its page comes, after the pages before it are saved.
      if (!ahead) ahead = co_await fetch_pages(t, token, metas_from(at), c.in.note_keys.copy());
      FetchedPages fetched = std::move(*ahead);
      ahead.reset();
      FetchedPage& page = fetched.first;
      c.batch_answered_nothing = page.none_answered;
      if (page.error || page.no_batch_endpoint) CO_TRY_VOID(co_await save_landed(c.in, std::exchange(landed, std::nullopt)));
      if (page.error) co_return std::unexpected(*page.error);
      if (page.no_batch_endpoint) {
        batch_mode = false;
        continue;
      }
      c.out.notes_skipped += page.omitted - page.reclaimed.size();
      for (const auto& id : page.reclaimed) reclaimed_since_listing(c, id);
      size_t after = at + page.answered;
      std::optional<FetchedPage> held;  // a second page that failed, met next round
      if (auto& second = fetched.second) {
        if (second->error || second->no_batch_endpoint) {
          held = std::move(second);
        } else {
          c.out.notes_skipped += second->omitted - second->reclaimed.size();
          for (const auto& id : second->reclaimed) reclaimed_since_listing(c, id);
          after += second->answered;
          std::move(second->notes.begin(), second->notes.end(), std::back_inserter(page.notes));
          page.opens.insert(page.opens.end(), second->opens.begin(), second->opens.end());
        }
      }
      if (after < list.size() && !held) {
        auto fetch = fetch_pages(t, token, metas_from(after), c.in.note_keys.copy());
        auto write = process_pulled_batch(c, std::move(page.notes), std::move(page.opens));
        auto save = save_landed(c.in, std::exchange(landed, std::nullopt));
        using namespace asio::experimental::awaitable_operators;
        auto [written, next, saved] = co_await (std::move(write) && std::move(fetch) && std::move(save));
        ahead = std::move(next);
        // When both failed, a full disk is said whichever of the two met it.
        if (!written && written.error().kind == SyncErrorKind::StorageFull)
          co_return std::unexpected(written.error());
        CO_TRY_VOID(saved);
        CO_TRY_VOID(written);
      } else {
        CO_TRY_VOID(co_await save_landed(c.in, std::exchange(landed, std::nullopt)));
        CO_TRY_VOID(co_await process_pulled_batch(c, std::move(page.notes), std::move(page.opens)));
      }
      at = after;
      // Saved after every landing, so that a cut pull leaves no note it
      // wrote under its earlier record: the next cycle would read such a
      // note as changed on both sides. The last save is awaited here; the
      // others go with the next pages.
      if (at == list.size()) CO_TRY_VOID(co_await save_state(c.in));
      else landed = c.in.sync_state;
      if (held) {
        FetchedPages next;
        next.first = std::move(*held);
        ahead = std::move(next);
      }
    } else {
      for (; at < list.size(); ++at) {
        auto bytes = fetch_blob_with_retry(t, token, list[at].blob_id);
        if (!bytes) {
          if (bytes.error() == FetchError::BlobReclaimed) {
            reclaimed_since_listing(c, list[at].blob_id);
            continue;
          }
          if (bytes.error() == FetchError::BlobNotFound) {
            ++c.out.notes_skipped;
            continue;
          }
          co_return std::unexpected(SyncError::pull(bytes.error()));
        }
        CO_TRY_VOID(co_await process_pulled(c, list[at], std::move(*bytes)));
      }
    }
  }
  if (!c.refused) c.in.sync_state.cursor = c.pull.next_cursor;
  co_return Run{};
}

// A whole listing leaves out what the server no longer holds: a note on
// record that it does not name had its deletion reclaimed meanwhile. After
// an expired cursor (reconcile mode) every such note goes to quarantine; in
// a listing from the start asked for another reason, one unchanged here
// does (one changed here goes out as a new note, local_changes), so that
// the deletion is not missed for good once the cursor passes it.
asio::awaitable<Run> reconcile_quarantine(NoteCycle& c, bool only_unchanged) {
  auto stems = co_await list_pending_conflicts(c.in.storage, c.in.vault_root);
  std::set<BlobId> listed;
  for (const auto& m : c.pull.listed)
    if (note_like(c, m)) listed.insert(m.blob_id);
  std::vector<BlobId> candidates;
  for (const auto& entry : c.note_nonces) {
    const BlobSyncState* r = record_of(c.in.sync_state, entry.first);
    if (!r || listed.count(entry.first)) continue;
    if (only_unchanged && (r->content_nonce_hex != lower_hex(entry.second) || c.in.live_note_ids.count(entry.first)))
      continue;
    candidates.push_back(entry.first);
  }
  std::vector<std::string> dropped;
  for (const auto& id : candidates) {
    if (stems.count(lower_hex(id))) continue;
    std::optional<notes::NoteNonceState> expect = c.note_nonces[id];
    auto moved = co_await quarantine_incoming_note(c.in.storage, c.in.vault_root, c.in.notes_dir, id, expect);
    if (!moved) co_return std::unexpected(SyncError::io());
    if (*moved != QuarantineMove::Moved) continue;
    c.note_nonces.erase(id);
    c.in.sync_state.blobs.erase(lower_hex(id));
    dropped.push_back(lower_hex(id));
    ++c.out.notes_quarantined;
  }
  (void)co_await drop_note_tombstones(c.in.storage, c.in.vault_root, dropped);
  co_return Run{};
}

// ---- note plane: local changes

// Writes a merge result over the local note only while it still carries
// the nonce the walk saw; an edit made meanwhile wins and waits a cycle.
// The file of a note open live is its session's to write: the server's
// change goes into the session (apply_live_merges), whose flush writes the
// file; written here, the file alone would hold the change, the next cycle
// would find nothing new to take, and the session's next flush would write
// over it.
asio::awaitable<Guarded> merge_write(NoteCycle& c, const notes::NoteId& id, Bytes bytes, const ContentNonce& seen) {
  if (c.in.live_note_ids.count(id)) co_return Guarded::LocalChanged;
  const Guarded w = co_await guarded_write(c, id, bytes, lower_hex(seen));
  co_return w == Guarded::Live ? Guarded::LocalChanged : w;
}

// The server's copy of a note with a deletion mark, sealed again: what a
// deleted note's tombstone carries, so that other devices learn of the
// deletion from the note itself. None when the copy does not open.
std::optional<Bytes> marked_deleted(const NoteCycle& c, const notes::NoteId& id, const Bytes& server) {
  auto plain = notes::decode_note_text(server, id, c.in.note_keys.items_key.span(), c.in.note_keys.items_key_id);
  if (!plain) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(plain->view().data()), plain->view().size());
  if (notes::note_deleted_at(text)) {
    secure_wipe(text.data(), text.size());
    return server;
  }
  auto patched = notes::patch_frontmatter_field(text, "deleted", utc_stamp_now());
  secure_wipe(text.data(), text.size());
  if (!patched.text) return std::nullopt;
  std::optional<Bytes> sealed;
  if (notes::has_nc05_magic(server)) {
    auto r = notes::update_nc05_text(server, id, c.in.note_keys, *patched.text, c.in.device_id,
                                     static_cast<int64_t>(std::time(nullptr)) * 1000);
    if (r) sealed = std::move(*r);
  } else if (auto dec = notes::decode_note(server, id, c.in.note_keys.items_key.span(), c.in.note_keys.items_key_id)) {
    auto r = notes::encode_update(std::move(*dec), ByteView(reinterpret_cast<const uint8_t*>(patched.text->data()),
                                                            patched.text->size()));
    if (r) sealed = std::move(*r);
  }
  secure_wipe(patched.text->data(), patched.text->size());
  return sealed;
}

// Whether a note's sealed bytes open to a text with a deletion mark.
bool text_marked_deleted(const NoteCycle& c, const notes::NoteId& id, ByteView bytes) {
  auto plain = notes::decode_note_text(bytes, id, c.in.note_keys.items_key.span(), c.in.note_keys.items_key_id);
  if (!plain) return false;
  return notes::note_deleted_at(std::string_view(reinterpret_cast<const char*>(plain->view().data()),
                                                 plain->view().size()))
      .has_value();
}

// A note deleted as last synced, whose text here lost its mark since (an
// edit of it, by hand or by a tool): the mark goes back with `stamp`, the
// rest of the edit stays, so no device takes the note as live again. None
// when the text is still marked or does not open.
std::optional<Bytes> deletion_kept(const NoteCycle& c, const notes::NoteId& id, const Bytes& local,
                                   const std::string& stamp) {
  auto plain = notes::decode_note_text(local, id, c.in.note_keys.items_key.span(), c.in.note_keys.items_key_id);
  if (!plain) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(plain->view().data()), plain->view().size());
  std::optional<Bytes> sealed;
  if (!notes::note_deleted_at(text)) {
    auto patched = notes::patch_frontmatter_field(text, "deleted", stamp);
    if (patched.text) {
      auto r = notes::update_nc05_text(local, id, c.in.note_keys, *patched.text, c.in.device_id,
                                       static_cast<int64_t>(std::time(nullptr)) * 1000);
      if (r) sealed = std::move(*r);
      secure_wipe(patched.text->data(), patched.text->size());
    }
  }
  secure_wipe(text.data(), text.size());
  return sealed;
}

// Queued deletions whose note file is already gone (the note was removed
// before or after it was queued): the tombstone carries the server's copy
// marked deleted. A deletion of a note the server never held is forgotten;
// one whose note the server changed meanwhile gives way, and the server's
// copy comes back, unless that copy adds no line to what the deletion saw
// (the changes its record took at the deletion): a session's flush that
// only sealed again, a frontmatter change, lines taken out, lines this
// device already held.
asio::awaitable<Run> removed_here(NoteCycle& c, const std::set<std::string>& pending,
                                  const std::set<std::string>& stems,
                                  const std::map<BlobId, std::pair<uint64_t, ContentNonce>>& pulled) {
  std::vector<std::string> dropped;
  SyncTransport& t = c.in.transport;
  for (const auto& hex : pending) {
    if (stems.count(hex)) continue;
    auto raw = parse_hex_16(hex);
    if (!raw || lower_hex(*raw) != hex) continue;
    const BlobId id = *raw;
    if (c.note_nonces.count(id)) continue;
    auto present = co_await c.in.storage.exists(notes::note_path(c.in.notes_dir, id));
    if (!present || *present) continue;
    BlobSyncState* r = record_to_change(c.in.sync_state, id);
    if (!r) {
      dropped.push_back(hex);
      continue;
    }
    auto server = fetch_blob_with_retry(t, c.in.token, id);
    if (!server) {
      if (server.error() == FetchError::BlobNotFound || server.error() == FetchError::BlobReclaimed) {
        c.in.sync_state.blobs.erase(hex);
        dropped.push_back(hex);
      }
      continue;
    }
    if (server) (void)reseal_from_retired_key(c, *server, id);
    auto served = notes::read_note_nonce_header(*server);
    if (!served || !opens_as(c, *server, id)) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "the server's copy of a note deleted here does not open with this vault's keys; the "
                             "deletion stays queued"},
                 {"stage", "note_push"}, {"note_id", notes::note_id_text(id)}});
      continue;
    }
    uint64_t base = r->version;
    std::optional<Bytes> marked;
    if (auto p = pulled.find(id); p != pulled.end() && p->second.first > r->version) {
      if (*served != p->second.second) continue;
      if (notes::has_nc05_magic(*server) && note_adds_no_line_since(*server, r->doc_heads_hex, c.in.note_keys, id)) {
        marked = marked_deleted(c, id, *server);
        if (marked && *marked == *server) marked.reset();  // deleted there too: taken as it is
      }
      if (!marked) {
        auto w = co_await guarded_write(c, id, *server, std::nullopt);
        if (w == Guarded::Live) continue;  // open live, so its file is back: not removed here
        if (w == Guarded::DiskFull) co_return std::unexpected(SyncError{SyncErrorKind::StorageFull, 0});
        if (w != Guarded::Written) co_return std::unexpected(SyncError::io());
        c.note_nonces[id] = *served;
        *r = BlobSyncState{lower_hex(*served), {}, p->second.first};
        note_written(c, id);
        dropped.push_back(hex);
        log_event(LogLevel::Info, kTarget,
                  {{"message", "a note deleted here was changed on the server meanwhile; the server's copy is kept"},
                   {"stage", "note_push"}, {"note_id", notes::note_id_text(id)}});
        continue;
      }
      base = p->second.first;
      log_event(LogLevel::Info, kTarget,
                {{"message", "a note deleted here was changed on the server meanwhile, adding no line the deletion "
                             "had not seen; the deletion holds"},
                 {"stage", "note_push"}, {"note_id", notes::note_id_text(id)}});
    }
    if (!marked) marked = marked_deleted(c, id, *server);
    if (!marked) continue;
    auto nonce = notes::read_note_nonce_header(*marked);
    if (!nonce) continue;
    c.push.push_back(make_push(id, base, *nonce, std::move(*marked), true));
  }
  (void)co_await drop_note_tombstones(c.in.storage, c.in.vault_root, std::move(dropped));
  co_return Run{};
}

// A deletion queued here of a note still held, marked deleted (kept so
// because the server's copy was under a key a rotation here retired), whose
// server copy moved on since: decided as for a note whose file is gone. A
// copy that adds no line to what the deleted note held lets the deletion go
// out over it; one that does brings the note back, its deletion dropped, so
// that the later line ends on every device and no copy waits in conflicts.
// NotHandled when the note is no such deletion: the caller goes on as before.
enum class DeletionMet : uint8_t { NotHandled = 0, Held, GaveWay, Waits };
asio::awaitable<Result<DeletionMet, SyncError>> deletion_meets_server_copy(NoteCycle& c, const BlobId& id,
                                                                           BlobSyncState& r, const Bytes& server,
                                                                           uint64_t v, const ContentNonce& server_nonce,
                                                                           const ContentNonce& local_nonce,
                                                                           bool resealed) {
  using Out = Result<DeletionMet, SyncError>;
  if (notes::read_note_nonce_header(server) != server_nonce || !opens_as(c, server, id)) co_return DeletionMet::NotHandled;
  auto local = co_await c.in.storage.read(notes::note_path(c.in.notes_dir, id));
  if (!local || !notes::has_nc05_magic(*local) || !text_marked_deleted(c, id, *local)) co_return DeletionMet::NotHandled;
  auto held = note_change_hashes(*local, c.in.note_keys, id);
  if (!held) co_return DeletionMet::NotHandled;
  if (note_adds_no_line_since(server, *held, c.in.note_keys, id)) {
    log_event(LogLevel::Info, kTarget,
              {{"message", "a note deleted here was changed on the server meanwhile, adding no line the deletion "
                           "had not seen; the deletion holds"},
               {"stage", "note_push"}, {"note_id", notes::note_id_text(id)}});
    c.push.push_back(make_push(id, v, local_nonce, std::move(*local), true));
    co_return DeletionMet::Held;
  }
  auto w = co_await merge_write(c, id, server, local_nonce);
  if (w == Guarded::DiskFull) co_return Out(std::unexpected(SyncError{SyncErrorKind::StorageFull, 0}));
  if (w == Guarded::Failed) co_return Out(std::unexpected(SyncError::io()));
  if (w != Guarded::Written) co_return DeletionMet::Waits;  // changed again here or open live: next cycle
  // A copy taken here sealed again from a retired key goes out again.
  r = BlobSyncState{resealed ? std::string() : lower_hex(server_nonce), {}, v};
  note_written(c, id);
  log_event(LogLevel::Info, kTarget,
            {{"message", "a note deleted here was changed on the server meanwhile; the server's copy is kept"},
             {"stage", "note_push"}, {"note_id", notes::note_id_text(id)}});
  co_return DeletionMet::GaveWay;
}

using ReadShare = std::vector<std::pair<BlobId, Bytes>>;

asio::awaitable<ReadShare> read_share(VaultIo& io, Path notes_dir, std::vector<BlobId> ids) {
  ReadShare out;
  for (const auto& id : ids)
    if (auto bytes = co_await io.read(notes::note_path(notes_dir, id))) out.emplace_back(id, std::move(*bytes));
  co_return out;
}

// The files of the notes changed here since their last sync, read on
// several pool threads at once; one that could not be read is left out.
using PulledVersions = std::map<BlobId, std::pair<uint64_t, ContentNonce>>;

// The local notes whose nonce is not the one the sync state last recorded
// for them, ascending. The state's keys are the ids' lowercase hex, which
// sorts as the ids do, so one walk pairs the two maps.
std::vector<std::pair<BlobId, ContentNonce>> walk_changed_since_sync(const std::map<BlobId, ContentNonce>& nonces,
                                                                     const SyncState& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_into = [](std::span<const uint8_t> bytes, char* out) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      out[2 * i] = kHex[bytes[i] >> 4];
      out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    return std::string_view(out, 2 * bytes.size());
  };
  std::vector<std::pair<BlobId, ContentNonce>> out;
  auto r = s.blobs.begin();
  char id_hex[2 * sizeof(BlobId)], nonce_hex[2 * sizeof(ContentNonce)];
  for (const auto& [id, nonce] : nonces) {
    const std::string_view key = hex_into(id, id_hex);
    while (r != s.blobs.end() && std::string_view(r->first) < key) ++r;
    if (r != s.blobs.end() && r->first == key && r->second.content_nonce_hex == hex_into(nonce, nonce_hex)) continue;
    out.emplace_back(id, nonce);
  }
  return out;
}

// The last walk, with the notes it took and the records it took them
// against. Held, the records cannot change in place (a holder that changes
// them copies them first), so the same notes against the same records have
// the same answer: a cycle with nothing new skips the walk over every
// record, which is most of its time in a large vault.
struct ChangedWalk {
  std::shared_ptr<const void> records;
  std::vector<std::pair<BlobId, ContentNonce>> notes;
  std::vector<std::pair<BlobId, ContentNonce>> changed;
};

std::mutex& changed_walk_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
ChangedWalk& last_changed_walk() {
  static auto* w = new ChangedWalk();
  return *w;
}

bool same_notes(const std::map<BlobId, ContentNonce>& nonces, const std::vector<std::pair<BlobId, ContentNonce>>& v) {
  return nonces.size() == v.size() && std::equal(nonces.begin(), nonces.end(), v.begin(), [](const auto& a, const auto& b) {
           return a.first == b.first && a.second == b.second;
         });
}

std::vector<std::pair<BlobId, ContentNonce>> changed_since_sync(const std::map<BlobId, ContentNonce>& nonces,
                                                                const SyncState& s) {
  std::shared_ptr<const void> records = s.blobs.frozen();
  if (records) {
    std::lock_guard lock(changed_walk_mutex());
    const ChangedWalk& last = last_changed_walk();
    if (last.records == records && same_notes(nonces, last.notes)) return last.changed;
  }
  auto changed = walk_changed_since_sync(nonces, s);
  if (records) {
    ChangedWalk walk{std::move(records), {nonces.begin(), nonces.end()}, changed};
    std::lock_guard lock(changed_walk_mutex());
    std::swap(last_changed_walk(), walk);
  }
  return changed;
}

asio::awaitable<std::map<BlobId, Bytes>> read_changed_notes(NoteCycle& c,
                                                            const std::vector<std::pair<BlobId, ContentNonce>>& changed,
                                                            const std::set<std::string>& stems,
                                                            const PulledVersions& pulled) {
  std::vector<BlobId> ids;
  for (const auto& [id, nonce] : changed) {
    const BlobSyncState* r = record_of(c.in.sync_state, id);
    if (r && r->content_nonce_hex == lower_hex(nonce)) continue;
    if (stems.count(lower_hex(id))) continue;
    // Changed on both sides: read after the server's copy, by the merge.
    if (auto p = pulled.find(id); r && p != pulled.end() && p->second.first > r->version) continue;
    ids.push_back(id);
  }
  std::vector<std::move_only_function<ReadShare()>> jobs;
  for (auto& share : split_into_shares(std::move(ids), 128))
    jobs.push_back(inline_job<ReadShare>([&c, share = std::move(share)]() mutable {
      return read_share(c.in.storage, c.in.notes_dir, std::move(share));
    }));
  std::map<BlobId, Bytes> out;
  for (auto& joined : co_await run_blocking_all(std::move(jobs)))
    if (joined)
      for (auto& [id, bytes] : *joined) out.emplace(id, std::move(bytes));
  co_return out;
}

asio::awaitable<Run> local_changes(NoteCycle& c) {
  PulledVersions pulled;
  for (const auto& m : c.pull.listed) pulled[m.blob_id] = std::make_pair(m.version, m.content_nonce);
  auto queued = co_await read_note_tombstones(c.in.storage, c.in.vault_root);
  const std::set<std::string> pending = queued.value_or(std::set<std::string>{});
  auto stems = co_await list_pending_conflicts(c.in.storage, c.in.vault_root);
  SyncTransport& t = c.in.transport;
  const std::string token = c.in.token;
  const bool full_pull = whole_listing(c);
  const auto changed = changed_since_sync(c.note_nonces, c.in.sync_state);
  auto read_ahead = co_await read_changed_notes(c, changed, stems, pulled);
  // The version a changed note goes out against. A note on record that a
  // whole listing leaves out is one the server no longer holds (a deletion
  // of it was reclaimed; the note was kept against it here): it goes out as
  // a new note.
  auto base_of = [&](const BlobSyncState* r, const BlobId& id) -> uint64_t {
    if (!r || (full_pull && !pulled.count(id))) return 0;
    return r->version;
  };
  auto read_local = [&](const Path& file, const BlobId& id) -> asio::awaitable<IoResult<Bytes>> {
    if (auto it = read_ahead.find(id); it != read_ahead.end()) {
      Bytes bytes = std::move(it->second);
      read_ahead.erase(it);
      co_return bytes;
    }
    co_return co_await c.in.storage.read(file);
  };

  // Deletions queued here that gave way to the server's copy.
  std::vector<std::string> gave_way;
  for (const auto& entry : changed) {
    BlobId id = entry.first;
    ContentNonce local_nonce = entry.second;
    const std::string hex = lower_hex(id);
    BlobSyncState* r = record_to_change(c.in.sync_state, id);
    if (r && r->content_nonce_hex == lower_hex(local_nonce)) continue;
    if (stems.count(hex)) continue;
    const bool tomb = pending.count(hex) > 0;
    bool deletion = tomb;  // the push entry's tombstone flag
    Path file = notes::note_path(c.in.notes_dir, id);
    std::optional<Bytes> local_bytes;

    if (!r) {
      if (c.pull.head && full_pull) {
        auto probe = fetch_blob(t, token, id);
        if (!probe && probe.error() == FetchError::BlobReclaimed) {
          std::optional<notes::NoteNonceState> expect = local_nonce;
          auto moved = co_await quarantine_incoming_note(c.in.storage, c.in.vault_root, c.in.notes_dir, id, expect);
          if (!moved) co_return std::unexpected(SyncError::io());
          if (*moved == QuarantineMove::Moved) {
            c.in.sync_state.blobs.erase(hex);
            std::vector<std::string> dropped(1, hex);
            (void)co_await drop_note_tombstones(c.in.storage, c.in.vault_root, std::move(dropped));
            ++c.out.notes_quarantined;
          }
          continue;
        }
      }
    } else if (auto p = pulled.find(id); p != pulled.end() && p->second.first > r->version) {
      // Both sides changed.
      const uint64_t v = p->second.first;
      ContentNonce server_nonce = p->second.second;
      auto server = fetch_blob_with_retry(t, token, id);
      // A copy another device pushed under a key retired here goes out again
      // once merged: the server's stays under that key otherwise.
      const bool resealed = server && reseal_from_retired_key(c, *server, id);
      const bool opens = server && opens_as(c, *server, id);
      if (server && !opens) {
        // The local edit waits, unpushed, for a copy it can be merged with:
        // the note's own once a device that holds its key seals it again
        // under the current one.
        if (surely_another_record(c, *server, id)) served_copy_unopened(c, id, *server, "note_push");
        else served_copy_waits(c, id);
        c.in.sync_state.cursor = std::min(c.in.sync_state.cursor, c.cursor_before_notes);
        continue;
      }
      if (server && tomb && notes::has_nc05_magic(*server)) {
        auto met = co_await deletion_meets_server_copy(c, id, *r, *server, v, server_nonce, local_nonce, resealed);
        if (!met) co_return std::unexpected(met.error());
        if (*met == DeletionMet::GaveWay) gave_way.push_back(hex);
        // A note written meanwhile is met again: the cursor stays before it.
        if (*met == DeletionMet::Waits) c.in.sync_state.cursor = std::min(c.in.sync_state.cursor, c.cursor_before_notes);
        if (*met != DeletionMet::NotHandled) continue;
      }
      bool merged = false;
      if (server && !tomb && notes::has_nc05_magic(*server) && opens) {
        auto local = co_await c.in.storage.read(file);
        Result<NoteMergeResult, NoteMergeFailure> result = std::unexpected(NoteMergeFailure::BlobUnreadable);
        if (local && notes::has_nc05_magic(*local)) result = merge_remote_note(*local, *server, c.in.note_keys, id);
        std::optional<ContentNonce> m_nonce;
        if (result) m_nonce = notes::read_note_nonce_header(result->blob);
        // A deletion marker on the server's side goes to the user as a
        // conflict: the local note stays and is not pushed. A local copy
        // the deleted one grew from (a restored backup's, a cut pull's)
        // holds nothing the server lacks, and one whose own changes add no
        // line to what the deletion held (a line taken out, a frontmatter
        // change) nothing the person deleting had not seen: the deletion
        // is taken. A deletion held here that the server's copy was kept
        // against gives way to that copy (merge_remote_note).
        auto adds_nothing_to_deletion = [&] {
          auto held = note_change_hashes(*server, c.in.note_keys, id);
          return held && note_adds_no_line_since(*local, *held, c.in.note_keys, id);
        };
        const bool deleted_after_local = result && result->remote_deleted &&
                                         result->outcome == NoteMergeOutcome::TookRemote &&
                                         (note_holds_heads(*server, result->local_heads, c.in.note_keys, id) ||
                                          adds_nothing_to_deletion());
        if (result && m_nonce && (!result->remote_deleted || deleted_after_local)) {
          merged = true;
          // A copy sealed again here goes out again: the server's is under
          // the retired key.
          const bool server_holds_all =
              !resealed && (result->outcome == NoteMergeOutcome::TookRemote ||
                            (result->outcome == NoteMergeOutcome::Merged && result->heads == result->remote_heads));
          const bool local_holds_all = result->outcome == NoteMergeOutcome::KeptLocal ||
                                       (result->outcome == NoteMergeOutcome::Merged && result->heads == result->local_heads);
          if (local_holds_all) {
            // Nothing new here: the local file goes out as it is.
            c.doc_heads[id] = result->heads;
            c.push.push_back(make_push(id, v, local_nonce, std::move(*local), false));
          } else {
            // When the server's copy already holds everything, its own bytes are kept.
            auto w = co_await merge_write(c, id, server_holds_all ? *server : result->blob, local_nonce);
            if (w == Guarded::DiskFull) co_return std::unexpected(SyncError{SyncErrorKind::StorageFull, 0});
            if (w == Guarded::Failed) co_return std::unexpected(SyncError::io());
            if (w == Guarded::Written) {
              note_written(c, id);
              if (server_holds_all) {
                // The server's copy is the whole story: keep its bytes, push nothing.
                *r = BlobSyncState{lower_hex(server_nonce), result->remote_heads, v};
              } else {
                c.out.merged_note_ids.push_back(notes::note_id_text(id));
                c.doc_heads[id] = result->heads;
                c.push.push_back(make_push(id, v, *m_nonce, std::move(result->blob), false));
              }
            }
          }
        }
      }
      if (!merged) {
        if (server) co_await write_conflict_copy(c.in.storage, c.in.vault_root, id, *server, v, lower_hex(server_nonce));
        c.out.conflicts.push_back(make_conflict(hex, server_nonce));
      }
      continue;
    } else if (!tomb) {
      auto local = co_await read_local(file, id);
      if (local && notes::has_nc05_magic(*local)) {
        auto heads = note_heads_changed(*local, r->doc_heads_hex, c.in.note_keys, id);
        if (heads && !heads->changed && !r->doc_heads_hex.empty()) {
          r->content_nonce_hex = lower_hex(local_nonce);
          continue;
        }
        if (heads) c.doc_heads[id] = heads->heads;
        // A deletion wins over a later edit: a note deleted as last synced
        // goes out marked again, never live.
        std::optional<Bytes> kept;
        if (heads && heads->changed)
          if (auto stamp = note_deleted_at_heads(*local, r->doc_heads_hex, c.in.note_keys, id))
            kept = deletion_kept(c, id, *local, *stamp);
        if (kept) {
          const auto nonce = notes::read_note_nonce_header(*kept);
          auto kept_heads = note_heads_changed(*kept, {}, c.in.note_keys, id);
          if (!nonce || !kept_heads) continue;
          auto w = co_await merge_write(c, id, *kept, local_nonce);
          if (w == Guarded::DiskFull) co_return std::unexpected(SyncError{SyncErrorKind::StorageFull, 0});
          if (w == Guarded::Failed) co_return std::unexpected(SyncError::io());
          if (w != Guarded::Written) continue;
          note_written(c, id);
          c.out.merged_note_ids.push_back(notes::note_id_text(id));
          c.doc_heads[id] = kept_heads->heads;
          c.push.push_back(make_push(id, base_of(r, id), *nonce, std::move(*kept), true));
          continue;
        }
      }
      if (local) local_bytes = std::move(*local);
      // A deleted note sealed again here (a rotation's re-key, a copy taken
      // from a retired key) goes out as the deletion it is: without the
      // flag the server would keep it for good, past the horizon at which
      // it reclaims deletions, and hand it to every device that joins.
      if (local_bytes && (r->content_nonce_hex.empty() || r->doc_heads_hex.empty()))
        deletion = text_marked_deleted(c, id, *local_bytes);
    }
    if (!local_bytes) {
      auto local = co_await read_local(file, id);
      if (!local) co_return std::unexpected(SyncError::io());
      local_bytes = std::move(*local);
    }
    c.push.push_back(make_push(id, base_of(r, id), local_nonce, std::move(*local_bytes), deletion));
  }
  if (!gave_way.empty()) (void)co_await drop_note_tombstones(c.in.storage, c.in.vault_root, std::move(gave_way));
  co_return co_await removed_here(c, pending, stems, pulled);
}

// ---- push

// Entries of a batch the server refused as stale that it is sure to refuse
// again: this run's full listing names another version than the entry's
// base (or none, where the base is not 0). What the new head names (notes,
// attachment blobs) is never among them: a head that names what the server
// lacks is worse than a cycle that ends and runs again.
struct StaleSplit {
  std::vector<PushBlob> stale, kept;
};
StaleSplit take_stale(const NoteCycle& c, std::span<const PushBlob> batch, const std::map<BlobId, ContentNonce>& named) {
  StaleSplit out;
  if (!whole_listing(c)) return out;
  std::map<BlobId, uint64_t> listed;
  for (const auto& m : c.pull.listed) listed.emplace(m.blob_id, m.version);
  for (const auto& b : batch) {
    auto v = listed.find(b.blob_id);
    const uint64_t current = v == listed.end() ? 0 : v->second;
    if (!named.count(b.blob_id) && b.base_version != current) out.stale.push_back(b);
    else out.kept.push_back(b);
  }
  return out;
}

void note_held_back(NoteCycle& c, const std::vector<PushBlob>& stale) {
  std::string ids;
  for (const auto& b : stale) {
    const std::string hex = lower_hex(b.blob_id);
    if (c.held_back.insert(b.blob_id).second) c.out.held_back_blob_ids.push_back(hex);
    if (!ids.empty()) ids += ",";
    ids += hex;
  }
  log_event(LogLevel::Warn, kTarget,
            {{"message", "the server refused records as stale that this cycle could not merge in time; the rest went "
                         "out without them, and they wait for the next cycle"},
             {"stage", "sync_push"}, {"event", "push_held_back"}, {"blob_ids", ids},
             {"count", std::to_string(stale.size())}});
}

// The server's versions run on its change sequence, the one its cursor
// counts. When this push's versions are exactly the numbers that follow
// the cursor the pull ended on, nothing else changed on the server between
// that pull and this push, and a pull from the last of them lists all the
// pull from the old cursor would, but this device's own writes. The next
// cycle starts there instead of listing every pushed blob again. Any gap,
// repeat or other start keeps the cursor: another writer came between, or
// the versions are not counted that way. `cursor` is the one the note plane
// committed; it must be the pull's own (a refused note or a plane that held
// it back keeps the older one).
std::optional<uint64_t> cursor_after_push(uint64_t cursor, uint64_t pulled, std::vector<uint64_t> versions) {
  if (versions.empty() || cursor != pulled) return std::nullopt;
  std::sort(versions.begin(), versions.end());
  if (versions.front() <= pulled) return std::nullopt;
  for (size_t i = 0; i < versions.size(); ++i)
    if (versions[i] != pulled + 1 + i) return std::nullopt;
  return versions.back();
}

asio::awaitable<Run> push(NoteCycle& c) {
  const bool has_head = c.pull.head.has_value();
  const bool publish = !c.push.empty() || c.pull.head_unverified ||
                       (!c.in.pull_only && !has_head && c.note_nonces.empty());
  if (!publish) {
    if (has_head) {
      if (!co_await write_head_state(c.in.storage, c.in.vault_root, c.pull.head->record, c.in.head_state_kind))
        co_return std::unexpected(SyncError::io());
      c.out.head_id = c.pull.head->head_id;
      c.head_digest = c.pull.head->head.content_digest;
      observe_head(c.in.sync_state, c.pull.head->head_id, c.pull.head->head.version_vector);
    }
    co_return Run{};
  }
  HeadId prev{};
  if (has_head) prev = c.pull.head->head_id;
  else if (c.pull.head_unverified) prev = c.pull.unverified_head_id;
  VaultHead head;
  head.subject_id = c.in.vault_id;
  if (has_head) head.head_counter = c.pull.head->head.head_counter + 1;
  else if (c.in.stored_head) head.head_counter = c.in.stored_head->head.head_counter + 1;
  else head.head_counter = 1;
  if (has_head) head.version_vector = c.pull.head->head.version_vector;
  else if (c.in.stored_head) head.version_vector = c.in.stored_head->head.version_vector;
  // No counter falls below one observed here. A re-base builds on a head it
  // cannot verify, after a local re-key left no stored head either: without
  // the observed vector the new head would start afresh, and the other
  // devices would take it for a rollback.
  raise_to_observed(head.version_vector, last_observed_vector(c.in.sync_state));
  auto own = std::find_if(head.version_vector.begin(), head.version_vector.end(),
                          [&](const VersionEntry& e) { return e.actor_id == c.in.device_id; });
  if (own == head.version_vector.end()) head.version_vector.push_back({c.in.device_id, 1});
  else ++own->counter;
  std::sort(head.version_vector.begin(), head.version_vector.end(),
            [](const VersionEntry& a, const VersionEntry& b) { return a.actor_id < b.actor_id; });
  // The note nonce map with every attachment blob added; an attachment
  // entry replaces a note entry of the same id.
  std::map<BlobId, ContentNonce> listed = c.note_nonces;
  if (c.attachment_blobs)
    for (const auto& [id, nonce] : *c.attachment_blobs) listed[id] = nonce;
  std::vector<ManifestEntry> manifest;
  for (const auto& [id, nonce] : listed) manifest.push_back({id, nonce});
  auto digest = vault_manifest_digest(std::move(manifest));
  if (!digest) co_return std::unexpected(SyncError{SyncErrorKind::Head, 0});
  head.content_digest = *digest;
  auto signed_head = sign_head(c.in.signer, head);
  if (!signed_head) co_return std::unexpected(SyncError{SyncErrorKind::Head, 0});
  NewHead new_head;
  new_head.prev_head_hash = prev;
  new_head.record = signed_head->record;

  auto batches = split_push_batches(c.push);
  std::list<std::vector<PushBlob>> trimmed;  // batches sent again without their stale entries
  SyncTransport& t = c.in.transport;
  auto body_of = [&](size_t i) {
    return encode_push_req_wire(batches[i], i + 1 == batches.size() ? &new_head : nullptr);
  };
  std::string body = body_of(0);
  // The versions the server gave this push's entries, and whether every
  // entry was answered exactly once (see cursor_after_push).
  std::vector<uint64_t> versions;
  bool all_answered = true;
  for (size_t i = 0; i < batches.size(); ++i) {
    const bool last = i + 1 == batches.size();
    std::optional<Result<PushOutcome, PushError>> reply;
    std::string next;
    if (last) {
      reply = send_push_body(t, c.in.token, body);
    } else {
      // The next batch's body is built while this one is on the wire; the
      // answers are still taken one batch at a time, in order.
      std::vector<std::move_only_function<bool()>> jobs;
      jobs.push_back([&] {
        reply = send_push_body(t, c.in.token, body);
        return true;
      });
      jobs.push_back([&] {
        next = body_of(i + 1);
        return true;
      });
      auto joined = co_await run_blocking_all(std::move(jobs));
      if (!joined[1]) next = body_of(i + 1);
    }
    if (!reply) co_return std::unexpected(SyncError::push(PushError::TransportNetwork));
    // On the last run the records the server is sure to refuse stay here,
    // so the rest of the batch (the notes among it) still goes out.
    while (!*reply && reply->error() == PushError::BlobStale && c.in.final_run) {
      auto split = take_stale(c, batches[i], listed);
      if (split.stale.empty()) break;
      note_held_back(c, split.stale);
      trimmed.push_back(std::move(split.kept));
      batches[i] = std::span<const PushBlob>(trimmed.back());
      body = body_of(i);
      reply = send_push_body(t, c.in.token, body);
      if (!reply) co_return std::unexpected(SyncError::push(PushError::TransportNetwork));
    }
    if (!*reply) co_return std::unexpected(SyncError::push(reply->error()));
    if ((*reply)->results.size() != batches[i].size()) all_answered = false;
    for (const auto& result : (*reply)->results) {
      BlobId id = result.first;
      const uint64_t version = result.second;
      auto entry = std::find_if(batches[i].begin(), batches[i].end(), [&](const PushBlob& b) { return b.blob_id == id; });
      if (entry == batches[i].end()) {
        all_answered = false;
        continue;
      }
      versions.push_back(version);
      auto heads = c.doc_heads.find(id);
      c.in.sync_state.blobs[lower_hex(id)] = BlobSyncState{
          lower_hex(entry->content_nonce), heads == c.doc_heads.end() ? std::vector<std::string>{} : heads->second,
          version};
    }
    c.out.confirmed_blobs += (*reply)->results.size();
    if ((*reply)->head_id) {
      c.out.head_landed = true;
      replace_rekey_verifier(t, c.in.token, c.in.vault_id, c.in.owner_root_key, c.rebase_pending_at_start,
                             c.in.sync_state);
    }
    std::vector<std::string> tombs;
    for (const auto& b : batches[i]) {
      c.out.bytes_pushed += b.ciphertext.size();
      if (b.tombstone) tombs.push_back(lower_hex(b.blob_id));
    }
    c.out.tombstones_pushed += tombs.size();
    (void)co_await drop_note_tombstones(c.in.storage, c.in.vault_root, tombs);
    // Every landed batch's answers are on disk before the next batch goes:
    // a store whose answer was lost would find the server holding its own
    // bytes at a version it never recorded, and push against the old one.
    CO_TRY_VOID(co_await save_push_state(c));
    body = std::move(next);
  }
  if (!c.in.sync_state.pending_orphan_tombstones.empty()) {
    all_answered = false;  // their versions are not seen here
    c.out.orphans_tombstoned = push_orphan_tombstones(t, c.in.token, c.in.sync_state);
    CO_TRY_VOID(co_await save_push_state(c));
  }
  if (all_answered && c.held_back.empty())
    if (auto cursor = cursor_after_push(c.in.sync_state.cursor, c.pull.next_cursor, std::move(versions)))
      c.in.sync_state.cursor = *cursor;
  if (!co_await write_head_state(c.in.storage, c.in.vault_root, signed_head->record, c.in.head_state_kind)) {
    CO_TRY_VOID(co_await save_push_state(c));
    co_return std::unexpected(SyncError::io());
  }
  c.out.head_id = signed_head->head_id;
  c.head_digest = head.content_digest;
  observe_head(c.in.sync_state, signed_head->head_id, head.version_vector);
  // The head goes into the file with the rest of the cycle's state, in the
  // one write at the end of the cycle.
  co_return Run{};
}

// Whether this device now holds every note the server lists. It does when
// its notes and attachment blobs are the manifest of the head the run ends
// on. A head another device pushed after a deletion leaves the deleted note
// out, while this device keeps it marked deleted, so the listing decides
// too: when this run saw the whole listing (a pull from cursor 0), or the
// last run held everything up to the cursor this one began at, every note
// it listed as changed must be here, live, or on record at the listed
// nonce. A served note refused, or a plane that held the cursor, leaves it
// unproven.
bool corpus_held(const NoteCycle& c, bool cursor_held) {
  if (c.refused || cursor_held) return false;
  // The notes' own map when no attachment joins it: a vault of many notes
  // is not copied for nothing.
  std::map<BlobId, ContentNonce> with_attachments;
  if (c.attachment_blobs && !c.attachment_blobs->empty()) {
    with_attachments = c.note_nonces;
    for (const auto& [id, nonce] : *c.attachment_blobs) with_attachments[id] = nonce;
  }
  const auto& manifest = with_attachments.empty() ? c.note_nonces : with_attachments;
  if (local_manifest_matches(manifest, c.head_digest)) return true;
  if (!whole_listing(c) && !c.in.corpus_was_complete) return false;
  for (const auto& m : c.pull.changed) {
    if (!note_like(c, m) || c.note_nonces.count(m.blob_id) || c.in.live_note_ids.count(m.blob_id)) continue;
    const auto* r = record_of(c.in.sync_state, m.blob_id);
    if (!r || r->content_nonce_hex != lower_hex(m.content_nonce)) return false;
  }
  return true;
}

}  // namespace

bool left_out_of_whole_listing(const PlaneContext& ctx, const BlobId& id) {
  if (!ctx.whole_listing || !ctx.pull) return false;
  return std::none_of(ctx.pull->listed.begin(), ctx.pull->listed.end(),
                      [&](const PulledMeta& m) { return m.blob_id == id; });
}

std::string sync_error_name(const SyncError& e) {
  switch (e.kind) {
    case SyncErrorKind::Pull: return "Pull(" + fetch_error_name(e.fetch_error()) + ")";
    case SyncErrorKind::Push: return "Push(" + push_error_name(e.push_error()) + ")";
    case SyncErrorKind::Io: return "Io";
    case SyncErrorKind::StorageFull: return "StorageFull";
    case SyncErrorKind::Head: return "Head";
    case SyncErrorKind::RekeyedElsewhere: return "RekeyedElsewhere";
  }
  return "Io";
}

// A singleton store's blob that a past cycle wrote into the notes folder
// would be taken for a note; such files go before the note scan.
// Answers the ids of the files it removed.
asio::awaitable<std::vector<notes::NoteId>> remove_stray_singleton_notes(CycleBodyInput& in) {
  std::vector<notes::NoteId> removed_ids;
  if (!in.key_material) co_return removed_ids;
  const KeyTier& tier = *in.key_material;
  std::vector<SyncId> ids = {shared_singleton_sync_id(tier, SubkeyLabel::AttachmentsCatalogSyncId),
                             shared_singleton_sync_id(tier, SubkeyLabel::PrefsSyncId),
                             shared_singleton_sync_id(tier, SubkeyLabel::ThemesSyncId),
                             shared_singleton_sync_id(tier, SubkeyLabel::PersonalDictionarySyncId)};
  if (auto id = member_names_sync_id(tier)) ids.push_back(*id);
  if (auto id = device_bindings_sync_id(tier)) ids.push_back(*id);
  if (auto id = retired_keys_sync_id(tier)) ids.push_back(*id);
  if (in.owner_root_key) {
    const auto owner = in.owner_root_key->span();
    for (SubkeyLabel l : {SubkeyLabel::ChatsCatalogSyncId, SubkeyLabel::AgentMemoryCatalogSyncId,
                          SubkeyLabel::AgentPersonalitySyncId})
      ids.push_back(owner_singleton_sync_id(owner, l));
  }
  for (const auto& id : ids) {
    Path file = notes::note_path(in.notes_dir, id);
    if (!co_await in.storage.read_prefix(file, 1)) continue;
    if (co_await in.storage.remove_file(file)) removed_ids.push_back(id);
  }
  if (!removed_ids.empty())
    log_event(LogLevel::Warn, kTarget,
              {{"message", "removed singleton blobs that a past cycle filed as notes"},
               {"event", "sync_stray_singleton_note"}, {"removed", std::to_string(removed_ids.size())}});
  co_return removed_ids;
}

// Whether the server's vault.meta is at a later group-key epoch than this
// device's: another device rotated the keys while this cycle ran. A blob
// uploaded now would be sealed under the retired key, and the server never
// replaces a complete blob. False when either record cannot be read.
asio::awaitable<bool> served_epoch_ahead(CycleBodyInput& in) {
  if (!in.key_material || in.key_material->kind != KeyTier::Kind::Group || !in.roster) co_return false;
  // Only a roster with a live member can be rotated away from.
  const auto& members = in.roster->payload.members;
  if (std::none_of(members.begin(), members.end(), [](const auto& m) {
        return m.role == GroupRosterRole::Member && m.state == RosterMemberState::Live;
      }))
    co_return false;
  auto local = co_await in.storage.read(in.vault_root / "vault.meta");
  if (!local) co_return false;
  auto mine = parse_vault_meta_ext(*local);
  if (!mine) co_return false;
  auto answer = in.transport.request(HttpMethod::Get, "/vault.meta", {}, std::string_view(in.token));
  if (!answer || answer->status != 200) co_return false;
  auto served = parse_vault_meta_ext(answer->body);
  if (!served || served->group_key_epoch <= mine->group_key_epoch) co_return false;
  log_event(LogLevel::Warn, kTarget,
            {{"message", "the vault moved to a newer group-key epoch while this cycle ran; nothing goes out under the "
                         "retired key, the next cycle pushes under the new one"},
             {"stage", "sync_cycle"}, {"event", "epoch_moved_before_push"},
             {"key_epoch", std::to_string(mine->group_key_epoch)},
             {"served_epoch", std::to_string(served->group_key_epoch)}});
  co_return true;
}

asio::awaitable<Result<BodyOutcome, SyncError>> orchestrate_cycle(CycleBodyInput& in) {
  BodyOutcome out;
  // A re-key stopped after vault.meta and before the files: nothing may go
  // out under the retired key, nor be merged into files still under it.
  auto content_epoch = co_await read_content_epoch(in.storage, in.vault_root);
  if (content_epoch && *content_epoch) {
    if (auto meta = co_await in.storage.read(in.vault_root / "vault.meta")) {
      auto ext = parse_vault_meta_ext(*meta);
      if (ext && **content_epoch < ext->group_key_epoch) {
        log_event(LogLevel::Warn, kTarget,
                  {{"message", "local content is still sealed under a retired itemsKey; standing down until the next "
                               "unlock re-keys it"},
                   {"stage", "sync_cycle"}, {"event", "content_epoch_lagging"},
                   {"content_epoch", std::to_string(**content_epoch)},
                   {"key_epoch", std::to_string(ext->group_key_epoch)}});
        co_return out;
      }
    }
  }
  NoteCycle c(in, out);
  c.rebase_pending_at_start = in.sync_state.rekey_rebase_pending;
  PlaneContext ctx{in, c.local_nonces, c.claimed};
  c.attachment_blobs = &ctx.attachment_blobs;
  ctx.outcome = &out;
  for (auto* plane : in.planes) co_await plane->scan(ctx);
  std::vector<std::pair<notes::NoteId, notes::NoteNonceState>> states;
  const bool scanned = in.scanned_notes && *in.scanned_notes;
  if (scanned) {
    states = std::move(**in.scanned_notes);
    in.scanned_notes->reset();
  }
  const std::vector<notes::NoteId> strays = co_await remove_stray_singleton_notes(in);
  if (!scanned) states = co_await notes::collect_note_nonces_by_id(in.storage, in.notes_dir);
  else if (!strays.empty())
    std::erase_if(states, [&](const auto& s) { return std::find(strays.begin(), strays.end(), s.first) != strays.end(); });
  // Ascending ids: each goes in at the end.
  for (const auto& [id, nonce] : states)
    if (!c.claimed.count(id)) c.note_nonces.insert_or_assign(c.note_nonces.end(), id, nonce);
  for (const auto& entry : c.note_nonces) c.local_nonces.emplace_hint(c.local_nonces.end(), entry.first, entry.second);

  c.list_from_start = ctx.whole_listing;
  CO_TRY_VOID(co_await pull(c));
  ctx.whole_listing = whole_listing(c);
  // A plane that asked for the whole listing is owed it until a run gets
  // past the planes: the state is saved with the cursor at 0 at once, so a
  // run cut short before then leaves the next cycle listing everything again
  // (the seeding below may give that plane's stores records it has not
  // taken yet).
  // After an expired cursor the one found is below the server's floor: a
  // hold goes back to the start, which the server still lists from, instead
  // of to a cursor every later pull would pay a 410 for.
  const uint64_t cursor_found = c.reconcile ? 0 : in.sync_state.cursor;
  if (c.list_from_start) in.sync_state.cursor = 0;
  out.reconcile = c.reconcile;
  for (const auto& m : c.pull.listed) {
    if (!c.local_nonces.count(m.blob_id)) continue;
    if (BlobSyncState* r = record_to_change(in.sync_state, m.blob_id)) {
      if (written_off_record(c, m, *r)) *r = BlobSyncState{lower_hex(m.content_nonce), {}, m.version};
      continue;
    }
    in.sync_state.blobs[lower_hex(m.blob_id)] = BlobSyncState{lower_hex(m.content_nonce), {}, seeded_version(c, m)};
    ctx.seeded.insert(m.blob_id);
  }
  bool save = c.list_from_start;
  if (c.pull.head) {
    bool seen = !in.sync_state.vv_log.empty() && in.sync_state.vv_log.back().head_id_hex == lower_hex(c.pull.head->head_id);
    observe_head(in.sync_state, c.pull.head->head_id, c.pull.head->head.version_vector);
    save = save || !seen;
  }
  if (save) CO_TRY_VOID(co_await save_state(in));
  if (save) test_kill_point("listing_saved");
  ctx.pull = &c.pull;
  for (auto* plane : in.planes) CO_TRY_VOID(co_await plane->apply(ctx));

  // Before the note plane's saves: a cycle cut short after them still lists
  // everything next time.
  in.sync_state.cursor = ctx.hold_whole_listing ? 0 : cursor_found;
  const uint64_t cursor_before = in.sync_state.cursor;
  c.cursor_before_notes = cursor_before;
  CO_TRY_VOID(co_await apply_notes(c));
  if (ctx.hold_cursor) in.sync_state.cursor = cursor_before;
  if (c.reconcile) CO_TRY_VOID(co_await reconcile_quarantine(c, false));
  else if (c.from_start) CO_TRY_VOID(co_await reconcile_quarantine(c, true));
  // Checked once the pull and the planes, which take the longest, are done:
  // what follows goes out at once.
  const bool pushing = !in.pull_only && !co_await served_epoch_ahead(in);
  if (pushing) {
    CO_TRY_VOID(co_await local_changes(c));
    std::vector<CyclePlane*> by_rank(in.planes.begin(), in.planes.end());
    std::stable_sort(by_rank.begin(), by_rank.end(),
                     [](const CyclePlane* a, const CyclePlane* b) { return a->push_rank() < b->push_rank(); });
    for (auto* plane : by_rank) CO_TRY_VOID(co_await plane->push_entries(ctx, c.push));
    auto pushed = co_await push(c);
    if (!pushed) {
      for (auto* plane : in.planes) co_await plane->settle_taken(ctx);
      co_return std::unexpected(pushed.error());
    }
    ctx.held_back = c.held_back;
    for (auto* plane : in.planes) co_await plane->settle(ctx);
  } else if (c.pull.head) {
    // A device that may not author a head still keeps the verified one it
    // pulled: later pulls check the served head against it.
    if (!co_await write_head_state(in.storage, in.vault_root, c.pull.head->record, in.head_state_kind))
      co_return std::unexpected(SyncError::io());
    out.head_id = c.pull.head->head_id;
    c.head_digest = c.pull.head->head.content_digest;
  }
  in.sync_state.corpus_complete = corpus_held(c, ctx.hold_cursor);
  out.cursor = in.sync_state.cursor;
  co_return out;
}

}  // namespace zuvo::sync
