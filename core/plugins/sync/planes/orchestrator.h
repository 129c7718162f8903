// The body of one sync cycle: scan the vault, pull the server's listing
// once, reconcile each kind of sealed file with it (the planes, then the
// notes), push what changed here under a new vault head, and report.
//
// Planes of other features plug in through `CyclePlane`; the notes are the
// body's own plane and always run last before the push. A plane that cannot
// take a served change sets `PlaneContext::hold_cursor`. Pulled changes of
// notes open live are handed out as live merges and applied after the body
// (live_apply.h). Note merge and files: note_merge.h, note_files.h.
//
// Pages and saves: a pull fetches and open-checks its pages on the pool two
// at a time while the two before are written, and two fetched together land
// with one flush (core/vault_io_batch.h). "sync-state.json" is saved once 1,
// 2, 4, 8... pages have landed, and after each batch the server took. A
// push builds each batch's body while the one before is on the wire. The
// cycle reads the file once and hands that copy on while
// sync_state_write_count() is unchanged; the note-header scan reads again
// only a file whose identity moved (VaultIo::identify).
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/plugins/notes/record.h"
#include "core/plugins/sync/planes/head_signer.h"
#include "core/plugins/sync/state/engine.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/session/slots.h"
#include "core/vault_io.h"

namespace zuvo::sync {

enum class SyncErrorKind : uint8_t { Pull = 0, Push = 1, Io = 2, StorageFull = 3, Head = 4, RekeyedElsewhere = 5 };
struct VerifiedRoster;

struct SyncError {
  SyncErrorKind kind = SyncErrorKind::Io;
  uint8_t detail = 0;  // the FetchError of Pull, the PushError of Push
  static SyncError pull(FetchError e) { return {SyncErrorKind::Pull, static_cast<uint8_t>(e)}; }
  static SyncError push(PushError e) { return {SyncErrorKind::Push, static_cast<uint8_t>(e)}; }
  static SyncError io() { return {SyncErrorKind::Io, 0}; }
  FetchError fetch_error() const { return static_cast<FetchError>(detail); }
  PushError push_error() const { return static_cast<PushError>(detail); }
  bool operator==(const SyncError&) const = default;
};
// "Pull(CursorExpired)", "Push(HeadStale)", "Io", ...
std::string sync_error_name(const SyncError& e);

struct ConflictRecord {
  std::string id_hex;
  ContentNonce server_nonce{};
};

// A pulled note whose session is open: handed to the driver, never written.
struct LiveMerge {
  Bytes bytes;
  notes::NoteId id{};
  std::optional<BlobSyncState> record;
  BlobSyncState served;  // recorded once the session holds the change
};

struct BodyOutcome {
  uint64_t applied_count = 0;
  std::vector<std::string> applied_note_ids;  // hyphenated
  std::vector<std::string> merged_note_ids;   // hyphenated
  std::vector<LiveMerge> live_merges;
  std::vector<ConflictRecord> conflicts;
  uint64_t notes_skipped = 0;
  uint64_t notes_quarantined = 0;
  // Served notes that did not open with the vault keys under their id.
  std::vector<std::string> refused_note_ids;
  uint64_t confirmed_blobs = 0;
  uint64_t tombstones_pushed = 0;
  uint64_t bytes_pushed = 0;
  bool head_landed = false;
  uint64_t orphans_tombstoned = 0;  // stranded blobs the server confirmed
  bool reconcile = false;
  uint64_t cursor = 0;
  std::optional<HeadId> head_id;  // the pushed head, else the pulled one
  // Settings files the settings stage rewrote with new content.
  bool prefs_changed = false;
  bool dictionary_changed = false;
  bool themes_changed = false;
  // Device ids (lowercase hex) of binding rows the merge found bound to two
  // people at one version; the cycle's finish re-claims this device's row.
  std::vector<std::string> binding_conflicts;
  // Blob ids (lowercase hex) of records the server refused as stale on the
  // cycle's last run, which the push sent the rest without; they stay
  // changed here and go out once their plane has merged the server's copy.
  std::vector<std::string> held_back_blob_ids;
};

// The head a cycle read from "vault.head-state".
struct StoredHead {
  VaultHead head;
};

struct CycleBodyInput;

// What a plane sees of the running cycle.
struct PlaneContext {
  CycleBodyInput& in;
  // Blob id to the record nonce of every local file known to the cycle;
  // planes add theirs in `scan`.
  std::map<BlobId, ContentNonce>& local_nonces;
  // Ids the note plane must leave alone (singleton stores, conversations).
  std::set<BlobId>& claimed_ids;
  const PullPage* pull = nullptr;  // set after the pull
  BodyOutcome* outcome = nullptr;
  // Set by a plane that could not take a served change (it stood down, or
  // an item failed): the cursor stays, so the next cycle is offered it again.
  bool hold_cursor = false;
  // Blob id to content nonce of the local attachment blob index as the
  // attachments plane leaves it; the head's manifest takes every entry.
  std::map<BlobId, ContentNonce> attachment_blobs = {};
  // Entries the push left out as stale (see `held_back_blob_ids`): a plane
  // keeps their deletions queued.
  std::set<BlobId> held_back = {};
  // Local files the sync state did not know, which the pull gave a record
  // at the version it listed: that record stands for no copy ever merged.
  std::set<BlobId> seeded = {};
  // Set in `scan` by a plane that starts taking part: the pull then lists
  // everything from cursor 0, not only what changed since the cursor, so the
  // plane is offered what the server took while it stood down. After the
  // pull: whether the listing is whole (any pull from cursor 0).
  bool whole_listing = false;
  // Set with `hold_cursor` by a plane that asked for the whole listing and
  // could not take something only that listing offered it, or that found a
  // record it lacks which a listing from the cursor cannot offer: the cursor
  // goes back to 0, so the next cycle lists everything again. A run cut
  // short before the planes are done keeps the cursor at 0 on disk too, when
  // a plane had asked for the whole listing.
  bool hold_whole_listing = false;
};

// Whether this cycle's listing was whole and left `id` out: the server holds
// no copy of it any more (a deletion of it was reclaimed). A change to it
// goes out as new, and a deletion of it has nothing left to delete.
bool left_out_of_whole_listing(const PlaneContext& ctx, const BlobId& id);

class CyclePlane {
 public:
  virtual ~CyclePlane() = default;
  virtual std::string_view name() const = 0;
  // Before the pull.
  virtual asio::awaitable<void> scan(PlaneContext& ctx) = 0;
  // After the pull, before the notes.
  virtual asio::awaitable<Result<void, SyncError>> apply(PlaneContext& ctx) = 0;
  // Appended after the notes' entries, planes of a lower push rank first
  // (in cycle order within a rank); not called in a pull-only cycle.
  virtual asio::awaitable<Result<void, SyncError>> push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) = 0;
  // The agent's stores go out after the attachments and the settings.
  virtual int push_rank() const { return 0; }
  // After every batch was accepted.
  virtual asio::awaitable<void> settle(PlaneContext& ctx) = 0;
  // After a push that failed part of the way: what the server took of the
  // batches before (its answers are on record) counts all the same.
  virtual asio::awaitable<void> settle_taken(PlaneContext&) { co_return; }
};

struct CycleBodyInput {
  VaultIo& storage;
  SyncTransport& transport;
  std::string token;
  Path notes_dir;
  Path vault_root;
  const notes::NoteKeys& note_keys;
  std::array<uint8_t, 16> vault_id{};   // the head's subject
  std::array<uint8_t, 16> device_id{};  // this device's entry in the head's vector
  bool pull_only = false;
  HeadCheck check_head;
  HeadSigner signer;
  uint8_t head_state_kind = 1;  // the kind byte of "vault.head-state"
  SyncState& sync_state;
  SyncState& sync_state_base;
  std::set<notes::NoteId> live_note_ids;
  std::optional<StoredHead> stored_head;
  uint64_t start_cursor = 0;
  std::span<CyclePlane* const> planes;
  // The vault's key tier (singleton subkeys) and, for the agent's stores,
  // its owner root key; none without one.
  const KeyTier* key_material = nullptr;
  const Key32* owner_root_key = nullptr;
  bool new_generation = true;  // "vault.meta" of the ZUV5..ZUV8 family
  // The verified roster of a shared vault (from the head context), if any.
  const VerifiedRoster* roster = nullptr;
  // Signed-head vaults: the cycle's head authority, and where the device
  // signers learned from the server's binding store go when a pulled head
  // names a device it does not know (the head check accepts them too).
  const HeadAuthority* head_authority = nullptr;
  std::vector<DeviceSigner>* extra_head_signers = nullptr;
  // Where the ids of the notes written here from the server's side also
  // go, as each is written: the caller keeps them across a run that fails
  // or is run again, whose outcome is lost with it.
  std::vector<std::string>* written_note_ids = nullptr;
  // The last run the cycle allows: a push the server refuses as stale then
  // goes out without the records it can tell are stale (never a note or an
  // attachment the new head names), instead of failing whole.
  bool final_run = false;
  // The sync state's `corpus_complete` as the cycle found it: the runs
  // before held every note listed up to `start_cursor`.
  bool corpus_was_complete = false;
  // The notes' nonce headers, read beside the reset of `corpus_complete`
  // while it was written: taken (and emptied) by the first run instead of
  // reading them again. Every later run reads them itself.
  std::optional<std::vector<std::pair<notes::NoteId, notes::NoteNonceState>>>* scanned_notes = nullptr;
  // Whether a note is open live now. A session opened after the cycle took
  // `live_note_ids` read the file before the server's change: the change
  // goes into the session too, never into the file alone.
  std::function<bool(const notes::NoteId&)> live_now = {};
  // Items keys this vault held before a re-key in this session: a served
  // attachment or note sealed under one is sealed again under `note_keys`
  // here.
  std::span<const Key32> retired_items_keys = {};
};

asio::awaitable<Result<BodyOutcome, SyncError>> orchestrate_cycle(CycleBodyInput& in);

// Whether the server's vault.meta is at a later group-key epoch than this
// device's, in a shared vault with a live member; false when either record
// cannot be read. Logs when it is.
asio::awaitable<bool> served_epoch_ahead(CycleBodyInput& in);

}  // namespace zuvo::sync
